#!/usr/bin/env bash
# One check of the Debian package (CMakeLists.txt lists them):
#   check-deb.sh DEB VERSION SCRATCH CHECK
# DEB is the package, VERSION the one every part of it must show, SCRATCH a folder this
# check may fill (emptied first). Exit 0 when the check holds; otherwise what failed goes
# to stderr.
set -euo pipefail

deb=$(realpath "$1")
version=$2
scratch=$3/$4
check=$4
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

rm -rf "$scratch"
mkdir -p "$scratch"

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}
expect_eq() {  # what, expected, actual
    [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}
expect_in() {  # what, text that must occur, where (shown when short)
    grep -qF -- "$2" <<<"$3" && return
    if [ "${#3}" -le 300 ]; then fail "$1: no '$2' in: $3"; else fail "$1: no '$2'"; fi
}
as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    else
        sudo -n "$@"
    fi
}
# The package unpacked into $scratch/root, without installing it.
unpack() {
    dpkg-deb -x "$deb" "$scratch/root"
}
# The regular files the package holds, as absolute paths, sorted.
package_files() {
    dpkg-deb -c "$deb" | awk '$1 ~ /^-/ {print substr($6, 2)}' | sort
}

programs=(tamberlow tamberlow-cli tamberlow-board)

case "$check" in
fields)
    arch=$(dpkg --print-architecture)
    expect_eq "file name" "tamberlow_${version}_${arch}.deb" "$(basename "$deb")"
    expect_eq Package tamberlow "$(dpkg-deb -f "$deb" Package)"
    expect_eq Version "$version" "$(dpkg-deb -f "$deb" Version)"
    expect_eq Architecture "$arch" "$(dpkg-deb -f "$deb" Architecture)"
    expect_eq Section electronics "$(dpkg-deb -f "$deb" Section)"
    maintainer=$(dpkg-deb -f "$deb" Maintainer)
    [[ "$maintainer" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] || fail "Maintainer: '$maintainer'"
    description=$(dpkg-deb -f "$deb" Description)
    [ "$(wc -l <<<"$description")" -gt 3 ] || fail "Description has no long text: $description"
    # Depends comes from dpkg-shlibdeps: the C and C++ runtimes and Qt, with versions.
    depends=$(dpkg-deb -f "$deb" Depends)
    for library in libc6 libstdc++6 libqt6core6 libqt6widgets6; do
        [[ "$depends" =~ (^|, )"$library (>= "[^\)]+\) ]] ||
            fail "Depends names no versioned $library: $depends"
    done
    # libcrypto and libpq are loaded at run time, where dpkg-shlibdeps cannot see them.
    for library in libssl3 libpq5; do
        [[ "$depends" =~ (^|, )$library($|,| ) ]] || fail "Depends names no $library: $depends"
    done
    ;;

files)
    expected=(
        /usr/bin/tamberlow /usr/bin/tamberlow-cli /usr/bin/tamberlow-board
        /usr/lib/udev/rules.d/60-tamberlow.rules
        /usr/share/applications/tamberlow.desktop
        /usr/share/doc/tamberlow/changelog.gz /usr/share/doc/tamberlow/copyright
        /usr/share/icons/hicolor/scalable/apps/tamberlow.svg
        /usr/share/tamberlow/sample.hex
    )
    for size in 16 24 32 48 256; do
        expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/tamberlow.png")
    done
    for program in "${programs[@]}"; do
        expected+=("/usr/share/man/man1/$program.1.gz")
    done
    diff -u <(printf '%s\n' "${expected[@]}" | sort) <(package_files) >&2 ||
        fail "the package's files differ from the list above (- expected, + packaged)"
    unpack
    cmp "$source_dir/res/sample/sample.hex" "$scratch/root/usr/share/tamberlow/sample.hex" ||
        fail "the packaged sample is not res/sample/sample.hex"
    expect_in "the change log's entry" "tamberlow ($version)" \
        "$(zcat "$scratch/root/usr/share/doc/tamberlow/changelog.gz" | head -1)"
    ;;

lintian)
    # Errors fail the check; warnings are printed and left to the release notes.
    status=0
    lintian --fail-on error --tag-display-limit 0 "$deb" >"$scratch/lintian.txt" 2>&1 || status=$?
    cat "$scratch/lintian.txt"
    echo "lintian: $(grep -c '^E:' "$scratch/lintian.txt" || true) errors," \
        "$(grep -c '^W:' "$scratch/lintian.txt" || true) warnings"
    [ "$status" -eq 0 ] || fail "lintian reports errors (exit $status)"
    ;;

man)
    # Each page formats without a warning, carries the version, and names every long option
    # that its program's --help lists (so a new option without a word in the page fails).
    unpack
    bin=$scratch/root/usr/bin
    for program in "${programs[@]}"; do
        page=$scratch/root/usr/share/man/man1/$program.1.gz
        [ -f "$page" ] || { fail "no manual page for $program"; continue; }
        warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
            man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$program.1: $warnings"
        text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
        expect_in "$program.1's title" "${program^^}(1)" "$(head -1 <<<"$text")"
        expect_in "$program.1's footer" "Tamberlow $version" "$(tail -1 <<<"$text")"
        case "$program" in
            tamberlow) help="--demo --version" ;;  # the dialog has no --help
            tamberlow-cli)
                help=$("$bin/$program" --help)
                for command in flash inspect detect demo; do
                    help+=$'\n'$("$bin/$program" "$command" --help)
                    expect_in "$program.1's commands" "$command" "$text"
                done
                ;;
            *) help=$("$bin/$program" --help) ;;
        esac
        for option in $(grep -oE -- '--[a-z][a-z-]+' <<<"$help" | sort -u); do
            expect_in "$program.1's options" "$option" "$text"
        done
    done
    ;;

udev-rule)
    unpack
    rules=("$scratch"/root/usr/lib/udev/rules.d/*.rules)
    expect_eq "rule files" 1 "${#rules[@]}"
    rule=${rules[0]}
    # The login manager applies "uaccess" in 73-seat-late.rules: the tag must come before.
    [[ "$(basename "$rule")" < 73 ]] || fail "$(basename "$rule") sorts after 73-seat-late.rules"
    if udevadm verify --help >/dev/null 2>&1; then  # systemd 253 and later
        udevadm verify "$rule" >&2 || fail "udevadm verify refuses $rule"
    fi
    python3 "$here/parse-udev-rule.py" "$rule" >&2 || fail "$rule does not parse"
    ;;

install)
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        -o DPkg::Lock::Timeout=300 "$deb" >"$scratch/apt.log" 2>&1 || {
        cat "$scratch/apt.log" >&2
        fail "apt-get install $deb"
    }
    expect_eq "installed version" "install ok installed $version" \
        "$(dpkg-query -W -f='${Status} ${Version}' tamberlow 2>&1)"
    ;;

version)
    for program in "${programs[@]}"; do
        expect_eq "$program --version" "$program $version" \
            "$(cd "$scratch" && "/usr/bin/$program" --version 2>&1)"
    done
    ;;

cli-demo)
    # From a folder far from the sources, so that only the installed sample can be found.
    status=0
    (cd "$scratch" && timeout 60 /usr/bin/tamberlow-cli demo) >"$scratch/out" 2>"$scratch/err" ||
        status=$?
    expect_eq "tamberlow-cli demo's exit code" 0 "$status"
    expect_in "what it wrote" "writing /usr/share/tamberlow/sample.hex through /dev/pts/" \
        "$(cat "$scratch/err")"
    expect_in "its end" "Flash Writing이 완료되었습니다." "$(cat "$scratch/out")"
    expect_in "the board's account" "what it accepted equals the image" "$(cat "$scratch/out")"
    ;;

gui-demo)
    # The dialog with its virtual board, on Qt's offscreen platform: it must still be up after
    # a few seconds (a demo that cannot start ends at once), then it is ended.
    status=0
    (cd "$scratch" && QT_QPA_PLATFORM=offscreen timeout -s TERM 4 /usr/bin/tamberlow --demo) \
        >"$scratch/out" 2>"$scratch/err" || status=$?
    expect_eq "tamberlow --demo still running after 4 s (timeout's 124)" 124 "$status"
    expect_in "its demo line" "a virtual board on /dev/pts/" "$(cat "$scratch/err")"
    expect_in "its demo line" "sample image /usr/share/tamberlow/sample.hex" "$(cat "$scratch/err")"
    ;;

remove)
    if dpkg-query -W tamberlow >/dev/null 2>&1; then
        as_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q \
            -o DPkg::Lock::Timeout=300 tamberlow >"$scratch/apt.log" 2>&1 || {
            cat "$scratch/apt.log" >&2
            fail "apt-get purge tamberlow"
        }
    fi
    state=$(dpkg-query -W -f='${Status}' tamberlow 2>/dev/null || true)
    case "$state" in
        "" | *not-installed) ;;
        *) fail "tamberlow is not purged: $state" ;;
    esac
    while read -r file; do
        [ ! -e "$file" ] || fail "left behind: $file"
    done < <(package_files)
    for folder in /usr/share/tamberlow /usr/share/doc/tamberlow; do
        [ ! -e "$folder" ] || fail "left behind: $folder"
    done
    ;;

*)
    echo "unknown check: $check" >&2
    exit 2
    ;;
esac

[ "$failures" -eq 0 ]
