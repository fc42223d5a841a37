#!/usr/bin/env bash
# End to end under Wine: the Windows tamberlow-cli.exe's station follows the stand-in
# FTD2XX.dll's device list and flashes the board that appears in it.
#
#   station-e2e.sh COM-NUMBER BOARD-PROGRAM CLI-EXE WINE IMAGE FAKE-FTD2XX-DLL
#
# The board sits behind the Wine port COMn (with-board.sh). The stand-in is installed as the
# prefix's system FTD2XX.dll, and its device list is a file (FAKE_FTD2XX_DEVICES): empty when
# the station starts, then an adapter at location 0x2131 with COMn. The station, with
# --limit 1, must flash that board once and end by itself: exit 0, one line that tells the
# slot written, the board's record equal to IMAGE byte for byte. An adapter listed at
# another location that --slot leaves out is never touched.
set -euo pipefail

number=$1 board=$2 cli=$3 wine=$4 image=$5 fake=$6
here=$(cd "$(dirname "$0")" && pwd)
station_dir=$(mktemp -d)
system32=${WINEPREFIX:-$HOME/.wine}/drive_c/windows/system32
trap 'rm -rf "$station_dir"; rm -f "$system32/FTD2XX.dll"' EXIT
cp "$fake" "$system32/FTD2XX.dll"
cp "$image" "$station_dir/image.hex"
: >"$station_dir/devices"
export FAKE_FTD2XX_DEVICES
FAKE_FTD2XX_DEVICES=$(winepath -w "$station_dir/devices")

# Values of a flash update file or a record, one upper-case two-digit value a line.
values() {
    tr -s ' \t\r\n' '\n\n\n\n' <"$1" | sed '/^$/d; s/^.$/0&/' | tr 'a-f' 'A-F'
}

run() {
    cd "$station_dir"
    "$wine" "$cli" station --slot 0x2131 --limit 1 image.hex </dev/null >out 2>&1 &
    station=$!
    sleep 2
    # Plugged in: one adapter for another slot, and the board's.
    printf '2200 FT0009 %d\n2131 FT0001 %d\n' $((number + 40)) "$number" >devices
    for _ in $(seq 300); do
        kill -0 "$station" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$station" 2>/dev/null; then
        kill "$station"
        echo "station-e2e: the station did not end after its one board" >&2
        cat out >&2
        exit 1
    fi
    set +e
    wait "$station"
    code=$?
    set -e
    tr -d '\r' <out >out.txt
    if [ "$code" -ne 0 ] || ! grep -qF '0x2131 FT0001 (\\.\COM'"$number"'): written' out.txt ||
        grep -q 0x2200 out.txt; then
        echo "station-e2e: exit $code, output:" >&2
        cat out.txt >&2
        exit 1
    fi
}
export -f run values
export station_dir number wine cli

"$here/with-board.sh" "$number" "$board" --quiet --record "$station_dir/record" -- bash -c run
if ! diff <(values "$image") <(values "$station_dir/record") >/dev/null; then
    echo "station-e2e: the board did not receive the image byte for byte" >&2
    exit 1
fi
