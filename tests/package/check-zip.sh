#!/usr/bin/env bash
# One check of the Windows zip (CMakeLists.txt lists them):
#   check-zip.sh ZIP VERSION SCRATCH CHECK
# ZIP is the package, VERSION the one every part of it must show, SCRATCH a folder the
# checks share: the Wine prefix lives in SCRATCH/wine-prefix from `prefix` to
# `prefix-removed`.
# Exit 0 when the check holds; otherwise what failed goes to stderr.
set -euo pipefail

zip=$(realpath "$1")
version=$2
shared=$3
check=$4
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
folder=tamberlow-$version-windows-x64  # the zip's one top folder
scratch=$shared/$check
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
unpack() {
    unzip -q "$zip" -d "$scratch"
}
# The .exe files of the zip.
programs() {
    find "$scratch/$folder" -maxdepth 1 -iname '*.exe' | sort
}

export WINEPREFIX=$shared/wine-prefix WINEDEBUG=-all
# No Mono or Gecko: the prefix would offer to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="

case "$check" in
files)
    expect_eq "file name" "$folder.zip" "$(basename "$zip")"
    # The dialog joins tamberlow-cli.exe in the zip once the Windows build has it.
    listed=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
    expected=$(printf '%s\n' "$folder/README.txt" "$folder/sample.hex" "$folder/tamberlow-cli.exe")
    if grep -qix "$folder/tamberlow.exe" <<<"$listed"; then
        expected=$(printf '%s\n' "$expected" "$(grep -ix "$folder/tamberlow.exe" <<<"$listed")" | sort)
    fi
    diff -u <(echo "$expected") <(echo "$listed") >&2 ||
        fail "the zip's files differ from the list above (- expected, + zipped)"
    unpack
    cmp "$source_dir/res/sample/sample.hex" "$scratch/$folder/sample.hex" ||
        fail "the zipped sample is not res/sample/sample.hex"
    # How to start: in Korean and English, for Notepad (UTF-8 with a byte order mark, CRLF).
    readme=$scratch/$folder/README.txt
    expect_eq "README.txt's first bytes" "efbbbf" "$(head -c 3 "$readme" | od -An -tx1 | tr -d ' \n')"
    lines=$(wc -l <"$readme")
    expect_eq "README.txt's lines that end in CRLF" "$lines" "$(grep -c $'\r$' "$readme")"
    text=$(tr -d '\r' <"$readme")
    expect_in "README.txt" "Tamberlow $version" "$text"
    expect_in "README.txt" "[한국어]" "$text"
    expect_in "README.txt" "[English]" "$text"
    while read -r program; do
        expect_in "README.txt" "$(basename "$program")" "$text"
    done < <(programs)
    ;;

imports)
    # Statically linked: each .exe imports only DLLs that ship with Windows itself; no
    # MinGW runtime, no Qt, no C++ runtime to install beside it. FTD2XX.dll is loaded at run
    # time from the system folder, so it is no import.
    windows_dlls=" advapi32.dll bcrypt.dll comctl32.dll comdlg32.dll crypt32.dll dwmapi.dll
        gdi32.dll imm32.dll kernel32.dll msvcrt.dll ntdll.dll ole32.dll oleaut32.dll
        setupapi.dll shell32.dll shlwapi.dll user32.dll uxtheme.dll version.dll winmm.dll
        ws2_32.dll "
    unpack
    while read -r program; do
        imports=$(x86_64-w64-mingw32-objdump -p "$program" | awk '/DLL Name:/ {print $3}')
        [ -n "$imports" ] || fail "$(basename "$program"): no imports read"
        echo "$(basename "$program"): $(echo $imports)"
        for dll in $imports; do
            [[ "$windows_dlls" == *" ${dll,,} "* ]] ||
                fail "$(basename "$program") imports $dll, which is not part of Windows"
        done
    done < <(programs)
    ;;

version-record)
    unpack
    while read -r program; do
        python3 "$here/read-version-record.py" "$program" >"$scratch/record" ||
            { fail "$(basename "$program"): no version record"; continue; }
        record=$(cat "$scratch/record")
        expect_in "$(basename "$program")'s version record" "FILEVERSION $version" "$record"
        expect_in "$(basename "$program")'s version record" "PRODUCTVERSION $version" "$record"
        expect_in "$(basename "$program")'s version record" "FileVersion=$version" "$record"
        expect_in "$(basename "$program")'s version record" "ProductVersion=$version" "$record"
    done < <(programs)
    ;;

prefix)
    rm -rf "$WINEPREFIX"
    wineboot -i >"$scratch/wineboot.log" 2>&1 || {
        cat "$scratch/wineboot.log" >&2
        fail "wineboot could not make a prefix"
    }
    ;;

prefix-removed)
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    [ ! -e "$WINEPREFIX" ] || fail "the Wine prefix is still there"
    ;;

version)
    unpack
    out=$(cd "$scratch/$folder" && timeout 60 wine tamberlow-cli.exe --version 2>&1) ||
        fail "tamberlow-cli.exe --version: exit $?"
    expect_eq "tamberlow-cli.exe --version" "tamberlow-cli $version" "$(tr -d '\r' <<<"$out")"
    ;;

inspect)
    # The unpacked folder as a user has it: the program and the sample side by side.
    unpack
    status=0
    out=$(cd "$scratch/$folder" && timeout 60 wine tamberlow-cli.exe inspect sample.hex 2>&1) ||
        status=$?
    expect_eq "tamberlow-cli.exe inspect sample.hex's exit code" 0 "$status"
    out=$(tr -d '\r' <<<"$out")
    expect_in "its report" "file:          sample.hex" "$out"
    expect_in "its report" "verdict:       accepted" "$out"
    ;;

*)
    echo "unknown check: $check" >&2
    exit 2
    ;;
esac

[ "$failures" -eq 0 ]
