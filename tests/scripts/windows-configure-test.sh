#!/usr/bin/env bash
# The documented Windows build (cmake with cmake/mingw-w64.cmake and nothing else) against
# scripts/windows-libs' cache, as a developer meets it:
#   no build in the cache       configure stops and says how to go on (scripts/windows-libs,
#                               -DTAMBERLOW_WINDOWS_LIBS, -DTAMBERLOW_WINDOWS_DATABASE=OFF)
#   a complete build there      taken by itself: the programs record to PostgreSQL
#   a build still being made    (no `complete` file) not taken
#   TAMBERLOW_WINDOWS_DATABASE=OFF   programs that keep records in files only, asked for
# Skipped (77) where the MinGW-w64 compiler is not installed.
#
#   windows-configure-test.sh SOURCE-DIR
set -euo pipefail
source_dir=$1
command -v x86_64-w64-mingw32-g++-posix >/dev/null || { echo "no MinGW-w64 compiler"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
fail() { echo "FAIL: $*" >&2; status=1; }

# A build of the libraries as scripts/windows-libs leaves it (the files' contents do not
# matter to configure).
fake_build() {  # FOLDER COMPLETE(yes|no)
    mkdir -p "$1/include" "$1/lib"
    for library in libpq libpgcommon libpgport libssl libcrypto; do : >"$1/lib/$library.a"; done
    [ "$2" = no ] || echo "postgresql-15 15.0" >"$1/complete"
}

configure() {  # NAME CACHE [OPTIONS...]: the exit code into $code, the output into NAME.log
    local name=$1 cache=$2
    shift 2
    set +e
    TAMBERLOW_WINDOWS_LIBS_CACHE=$cache cmake -S "$source_dir" -B "$work/$name" \
        -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DTAMBERLOW_BUILD_TESTS=OFF "$@" >"$work/$name.log" 2>&1
    code=$?
    set -e
}
cached() { sed -n "s/^$1:[A-Z]*=//p" "$work/$2/CMakeCache.txt"; }

mkdir -p "$work/empty"
configure none "$work/empty"
if [ "$code" -eq 0 ]; then
    fail "configure went on without libpq and OpenSSL"
else
    for said in scripts/windows-libs -DTAMBERLOW_WINDOWS_LIBS=FOLDER \
        -DTAMBERLOW_WINDOWS_DATABASE=OFF "$work/empty"; do
        tr -s ' \n' ' ' <"$work/none.log" | grep -qF -- "$said" || fail "the stop does not name $said"
    done
fi

fake_build "$work/cache/postgresql-15.0-1_openssl-3.0.1-1" yes
fake_build "$work/cache/postgresql-15.1-1_openssl-3.0.2-1" no
configure found "$work/cache"
if [ "$code" -ne 0 ]; then
    fail "configure with a build in the cache failed: $(tail -n 5 "$work/found.log")"
else
    [ "$(cached TAMBERLOW_WINDOWS_LIBS found)" = "$work/cache/postgresql-15.0-1_openssl-3.0.1-1" ] ||
        fail "not the complete build: '$(cached TAMBERLOW_WINDOWS_LIBS found)'"
    grep -q "RecordDatabase_libpq" "$work/found/src/records/Makefile" ||
        fail "the database's sources are not built"
fi

configure files "$work/empty" -DTAMBERLOW_WINDOWS_DATABASE=OFF
if [ "$code" -ne 0 ]; then
    fail "configure asked for files only failed: $(tail -n 5 "$work/files.log")"
else
    ! grep -q "RecordDatabase_libpq" "$work/files/src/records/Makefile" ||
        fail "files only, and the database's sources are built"
fi
exit "$status"
