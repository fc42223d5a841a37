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
    # libpq's and OpenSSL's notices come with the programs that link them.
    expected=$(printf '%s\n' "$folder/README.txt" "$folder/sample.hex" "$folder/tamberlow-cli.exe" \
        "$folder/TamberlowStation.exe" "$folder/licenses/COPYRIGHT.postgresql" \
        "$folder/licenses/LICENSE.openssl" | sort)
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
        secur32.dll setupapi.dll shell32.dll shlwapi.dll user32.dll uxtheme.dll version.dll
        winmm.dll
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

station-window)
    # TamberlowStation.exe started from the unpacked folder with the sample, as a new user
    # starts it: on a display of its own (Xvfb, 1366 x 768), with a stand-in for FTDI's driver library
    # (tests/wine/FakeFtd2xx.cpp, built here) whose device list stays empty, and the Korean
    # faces mapped to NanumGothic as Windows has its own. The window must come up and stay
    # up, waiting for an adapter. TAMBERLOW_SCREENSHOTS=FOLDER photographs it there
    # (screenshot-windows-station-zip.png).
    unpack
    system32=$WINEPREFIX/drive_c/windows/system32
    x86_64-w64-mingw32-g++-posix -O2 -shared -static -static-libgcc -static-libstdc++ \
        -o "$scratch/FTD2XX.dll" "$source_dir/tests/wine/FakeFtd2xx.cpp" \
        "$source_dir/tests/wine/FakeFtd2xx.def" || fail "the stand-in FTD2XX.dll was not built"
    cp "$scratch/FTD2XX.dll" "$system32/FTD2XX.dll"
    : >"$scratch/devices"
    FAKE_FTD2XX_DEVICES=$(winepath -w "$scratch/devices")
    export FAKE_FTD2XX_DEVICES
    {
        printf 'Windows Registry Editor Version 5.00\r\n\r\n'
        printf '[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n'
        for face in "MS Shell Dlg" "MS Shell Dlg 2" "Tahoma" "굴림" "Gulim" "Malgun Gothic"; do
            printf '"%s"="NanumGothic"\r\n' "$face"
        done
        printf '"Segoe UI Symbol"="DejaVu Sans"\r\n'
        # A desktop of the screen's size for this program, where Wine draws the frame and
        # maximises the window as Windows does.
        printf '\r\n[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\TamberlowStation.exe\\Explorer]\r\n'
        printf '"Desktop"="Station"\r\n'
        printf '\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]\r\n"Station"="1366x768"\r\n'
    } | iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } >"$scratch/fonts.reg"
    wine regedit "$scratch/fonts.reg"
    # The frame's symbols come from Wine's Marlett (Debian's fonts-wine).
    cp /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
    Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp 3>"$scratch/display" \
        >"$scratch/xvfb.log" 2>&1 &
    xvfb=$!
    for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
    export DISPLAY=:$(head -n1 "$scratch/display")
    (cd "$scratch/$folder" && exec wine TamberlowStation.exe sample.hex) >"$scratch/station.log" 2>&1 &
    station=$!
    shown=
    for _ in $(seq 300); do
        if xwininfo -root -tree 2>/dev/null | grep -q 'Tamberlow'; then shown=yes; break; fi
        sleep 0.1
    done
    [ -n "$shown" ] || fail "TamberlowStation.exe showed no window"
    sleep 3
    kill -0 "$station" 2>/dev/null || fail "TamberlowStation.exe ended by itself"
    if [ -n "$shown" ] && [ -n "${TAMBERLOW_SCREENSHOTS:-}" ]; then
        import -window root "$TAMBERLOW_SCREENSHOTS/screenshot-windows-station-zip.png"
    fi
    # Closing and its exit code are the Wine suite's to test (tests/wine/StationDriver.cpp);
    # here the program is ended from outside.
    kill "$station" 2>/dev/null || true
    wait "$station" 2>/dev/null || true
    wineserver -k 2>/dev/null || true
    kill "$xvfb" 2>/dev/null || true
    rm -f "$system32/FTD2XX.dll"
    ;;

*)
    echo "unknown check: $check" >&2
    exit 2
    ;;
esac

[ "$failures" -eq 0 ]
