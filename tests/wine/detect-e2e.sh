#!/usr/bin/env bash
# End to end under Wine: what tamberlow-cli.exe's `detect` says when it finds no adapter,
# for each reason there is.
#
#   detect-e2e.sh CASE CLI-EXE WINE FAKE-FTD2XX-DLL
#
# CASE:
#   no-library   no FTD2XX.dll in the system directory (no FTDI driver installed): exit 3,
#                the rescan's message, then that the library cannot be loaded, the folder it
#                is looked for in, and what works without it; never "no FTDI USB serial
#                adapter found", which would send the user looking for a cable
#   empty-list   the stand-in FTD2XX.dll with an empty device list: exit 3, "no FTDI USB
#                serial adapter found through FTD2XX.dll"
set -euo pipefail

case_name=$1 cli=$2 wine=$3 fake=$4
work=$(mktemp -d)
system32=${WINEPREFIX:-$HOME/.wine}/drive_c/windows/system32
trap 'rm -rf "$work"; rm -f "$system32/FTD2XX.dll"' EXIT

fail() {
    echo "detect-e2e $case_name: $*" >&2
    echo "--- exit code $code, output:" >&2
    cat "$work/out" >&2
    exit 1
}
expect() { grep -qF -- "$1" "$work/out" || fail "no \"$1\""; }
refuse() { ! grep -qF -- "$1" "$work/out" || fail "\"$1\" said"; }

case $case_name in
    no-library) rm -f "$system32/FTD2XX.dll" ;;
    empty-list)
        cp "$fake" "$system32/FTD2XX.dll"
        : >"$work/devices"
        FAKE_FTD2XX_DEVICES=Z:${work//\//\\}\\devices
        export FAKE_FTD2XX_DEVICES
        ;;
    *) echo "unknown case $case_name" >&2; exit 2 ;;
esac
set +e
"$wine" "$cli" detect >"$work/raw" 2>&1
code=$?
set -e
tr -d '\r' <"$work/raw" >"$work/out"
[ "$code" -eq 3 ] || fail "exit code $code, not 3"
case $case_name in
    no-library)
        expect "USB 시리얼 포트에 문제가 있습니다"
        expect 'FTD2XX.dll cannot be loaded from C:\windows\system32'
        expect "FTDI's D2XX driver"
        expect "--port"
        refuse "no FTDI USB serial adapter found"
        ;;
    empty-list)
        expect "no FTDI USB serial adapter found through FTD2XX.dll"
        refuse "cannot be loaded"
        ;;
esac
echo "detect-e2e $case_name: ok"
