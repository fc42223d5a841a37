#!/usr/bin/env bash
# End to end under Wine: tamberlow-cli.exe with Korean names in every path it is given or
# makes, in a prefix whose user has a Korean name (scripts/suites/wine), so that its
# %LOCALAPPDATA% and temporary folder are Korean too. A path must reach the file call whole:
# a name turned into mojibake (김민지 as ê¹ë¯¼ì§) shows as a file or folder that should not
# be there, or as one that is missing.
#
#   korean-paths.sh CASE COM-NUMBER BOARD-PROGRAM CLI-EXE WINE IMAGE FAKE-FTD2XX-DLL
#
# CASE:
#   job      `station --job 'Z:\...\펌웨어 폴더\작업.txt' --limit 1`, started from another
#            folder, with the job's image, slot names and record file named relative to the
#            job (보드펌웨어.hex, 고정구.slots, 기록.jsonl): the board is written with the
#            image, the record lands in 기록.jsonl beside the job with the slot's Korean name,
#            and the folder holds no other new file
#   records  from the folder 보고서: `flash --record 기록.jsonl` (relative), then
#            `records --csv 'Z:\...\보고서\실패.csv'` of a source that is not there (exit 4, no
#            CSV left behind), then of 기록.jsonl (the header and the board's row), then
#            `records --html` over 기록.jsonl itself (exit 2, the record kept); the
#            folder holds those files and nothing else
#   naming   `station --name-slots 'Z:\...\고정구 이름\라인1.slots'`: the adapter plugged in
#            takes position 1 and the file holds it, with no other file left beside it
#   spool    `flash --record postgresql://...` to a server that is not there: the board is
#            written, the record waits in the spool under %LOCALAPPDATA%\Tamberlow\spool\ of
#            the user's own profile folder, and no other folder appears under C:\users
set -euo pipefail

case_name=$1 number=$2 board=$3 cli=$4 wine=$5 image=$6 fake=$7
here=$(cd "$(dirname "$0")" && pwd)
kp_dir=$(mktemp -d)
prefix=${WINEPREFIX:-$HOME/.wine}
system32=$prefix/drive_c/windows/system32
cleanup_extra=:
trap 'rm -rf "$kp_dir"; rm -f "$system32/FTD2XX.dll"; eval "$cleanup_extra"' EXIT

# A Linux path as a Windows program under Wine names it (drive Z: is the root).
win() { local path=$1; printf 'Z:%s' "${path//\//\\}"; }

# Values of a flash update file or a record, one upper-case two-digit value a line.
values() {
    tr -s ' \t\r\n' '\n\n\n\n' <"$1" | sed '/^$/d; s/^.$/0&/' | tr 'a-f' 'A-F'
}

fail() {
    echo "korean-paths $case_name: $*" >&2
    for out in "$kp_dir"/*.out; do
        [ -f "$out" ] && { echo "--- $(basename "$out"):" >&2; tr -d '\r' <"$out" >&2; }
    done
    echo "--- files:" >&2
    (cd "$kp_dir" && find . -mindepth 1 | sort) >&2
    exit 1
}

# The names in FOLDER, one a line, sorted.
names() { (cd "$1" && find . -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort); }

sha256=$(sha256sum "$image" | cut -c1-64)
export kp_dir number wine cli

# The stand-in FTD2XX.dll as the prefix's, its device list a file (empty until plugged in).
install_fake() {
    cp "$fake" "$system32/FTD2XX.dll"
    : >"$kp_dir/devices"
    FAKE_FTD2XX_DEVICES=$(win "$kp_dir/devices")
    export FAKE_FTD2XX_DEVICES
}
# Adds the adapter at 0x2131 with the board's COM number to the list, after SECONDS.
plug_in_after() {
    (sleep "$1" && printf '2131 FT0001 %d\n' "$number" >"$kp_dir/devices") &
}

case $case_name in
job)
    folder=$kp_dir/펌웨어\ 폴더
    mkdir -p "$folder" "$kp_dir/elsewhere"
    cp "$image" "$folder/보드펌웨어.hex"
    printf '# 고정구\n0x2131 왼쪽 1\n' >"$folder/고정구.slots"
    printf 'image = 보드펌웨어.hex\nsha256 = %s\nslot-names = 고정구.slots\nrecord = 기록.jsonl\noperator = 김민지\n' \
        "$sha256" >"$folder/작업.txt"
    before=$(names "$folder")
    install_fake
    export job
    job=$(win "$folder/작업.txt")
    run() {
        cd "$kp_dir/elsewhere"
        plug_in_after 2
        timeout 60 "$wine" "$cli" station --job "$job" --limit 1 </dev/null >"$kp_dir/station.out" 2>&1
        echo $? >"$kp_dir/code"
    }
    export -f run plug_in_after
    "$here/with-board.sh" "$number" "$board" --quiet --record "$kp_dir/board.hex" -- bash -c run ||
        fail "the board's run failed"
    code=$(cat "$kp_dir/code")
    [ "$code" -eq 0 ] || fail "station exit code $code, not 0"
    cmp -s <(values "$image") <(values "$kp_dir/board.hex") || fail "the board did not get the image"
    [ -f "$folder/기록.jsonl" ] || fail "no record in 펌웨어 폴더/기록.jsonl"
    python3 - "$folder/기록.jsonl" <<'PY' || fail "the record: $(cat "$folder/기록.jsonl")"
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
assert len(lines) == 1, lines
r = json.loads(lines[0])
assert r["outcome"] == "written" and r["slot_name"] == "왼쪽 1" and r["operator"] == "김민지", r
assert r["image"].endswith("\\펌웨어 폴더\\보드펌웨어.hex"), r["image"]
PY
    [ "$(names "$folder")" = "$(printf '%s\n' "$before" 기록.jsonl | LC_ALL=C sort)" ] ||
        fail "other files beside the job: $(names "$folder" | tr '\n' ' ')"
    [ -z "$(names "$kp_dir/elsewhere")" ] || fail "files in the folder it was started from"
    ;;
records)
    folder=$kp_dir/보고서
    mkdir -p "$folder"
    cp "$image" "$folder/보드펌웨어.hex"
    run() {
        cd "$kp_dir/보고서"
        "$wine" "$cli" flash --port "$number" --record 기록.jsonl 보드펌웨어.hex >"$kp_dir/flash.out" 2>&1
        echo $? >"$kp_dir/code"
    }
    export -f run
    "$here/with-board.sh" "$number" "$board" --quiet -- bash -c run || fail "the board's run failed"
    [ "$(cat "$kp_dir/code")" -eq 0 ] || fail "flash exit code $(cat "$kp_dir/code"), not 0"
    [ "$(wc -l <"$folder/기록.jsonl" 2>/dev/null || echo 0)" -eq 1 ] ||
        fail "no record line in 보고서/기록.jsonl"
    csv=$(win "$folder/실패.csv")
    set +e
    (cd "$folder" && "$wine" "$cli" records --csv "$csv" "$(win "$folder/없는.jsonl")" >"$kp_dir/missing.out" 2>&1)
    code=$?
    set -e
    [ "$code" -eq 4 ] || fail "records of a missing source: exit code $code, not 4"
    [ ! -e "$folder/실패.csv" ] || fail "a CSV left behind for a source that is not there"
    (cd "$folder" && "$wine" "$cli" records --csv "$csv" 기록.jsonl >"$kp_dir/csv.out" 2>&1) ||
        fail "records --csv of 기록.jsonl failed"
    [ "$(tr -d '\r' <"$folder/실패.csv" | wc -l)" -eq 2 ] || fail "not a header and one row: $(cat "$folder/실패.csv")"
    grep -q written "$folder/실패.csv" || fail "the board's row is not in the CSV"
    # The record itself named as the report, by its full Windows path: refused, and kept.
    kept=$(sha256sum <"$folder/기록.jsonl")
    set +e
    (cd "$folder" && "$wine" "$cli" records --html "$(win "$folder/기록.jsonl")" 기록.jsonl >"$kp_dir/same.out" 2>&1)
    code=$?
    set -e
    [ "$code" -eq 2 ] || fail "records --html over its own source: exit code $code, not 2"
    [ "$(sha256sum <"$folder/기록.jsonl")" = "$kept" ] || fail "the record was overwritten by its report"
    [ "$(names "$folder")" = "$(printf '%s\n' 기록.jsonl 보드펌웨어.hex 실패.csv | LC_ALL=C sort)" ] ||
        fail "other files in 보고서: $(names "$folder" | tr '\n' ' ')"
    ;;
naming)
    folder=$kp_dir/고정구\ 이름
    mkdir -p "$folder"
    install_fake
    file=$(win "$folder/라인1.slots")
    mkfifo "$kp_dir/input"
    timeout 120 "$wine" "$cli" station --name-slots "$file" <"$kp_dir/input" >"$kp_dir/naming.out" 2>&1 &
    naming=$!
    exec 8>"$kp_dir/input"
    # Plugged in once naming asks for position 1: an adapter there before is not taken.
    waited=0
    until grep -q "슬롯 1에" "$kp_dir/naming.out"; do
        [ "$waited" -lt 600 ] || fail "naming did not ask for position 1 within 60 s"
        sleep 0.1
        waited=$((waited + 1))
    done
    printf '2131 FT0001 %d\n' "$number" >"$kp_dir/devices"
    waited=0
    until grep -q "0x2131 -> 1" "$kp_dir/naming.out"; do
        [ "$waited" -lt 300 ] || fail "the adapter plugged in was not named within 30 s"
        sleep 0.1
        waited=$((waited + 1))
    done
    echo >&8  # Enter: naming ends
    exec 8>&-
    set +e
    wait "$naming"
    code=$?
    set -e
    [ "$code" -eq 0 ] || fail "naming exit code $code, not 0"
    grep -qP '^0x2131\t1\r?$' "$folder/라인1.slots" 2>/dev/null || fail "position 1 is not in 라인1.slots"
    [ "$(names "$folder")" = 라인1.slots ] || fail "other files in 고정구 이름: $(names "$folder" | tr '\n' ' ')"
    ;;
spool)
    users=$prefix/drive_c/users
    before=$(names "$users")
    spools() { find "$users" -path '*/AppData/Local/Tamberlow/spool/*.jsonl' 2>/dev/null | sort; }
    spools_before=$(spools)
    run() {
        cd "$kp_dir"
        cp "$image" image.hex
        "$wine" "$cli" flash --port "$number" --record \
            "postgresql://nobody:secret@127.0.0.1:1/korean_paths_$$?connect_timeout=2" \
            image.hex >"$kp_dir/flash.out" 2>&1
        echo $? >"$kp_dir/code"
    }
    export -f run
    export image
    "$here/with-board.sh" "$number" "$board" --quiet -- bash -c run || fail "the board's run failed"
    made=$(comm -13 <(echo "$spools_before") <(spools))
    # This run's spool goes with the prefix's other files once looked at.
    for spool in $made; do cleanup_extra="$cleanup_extra; rm -f '$spool' '$spool.forwarded'"; done
    [ "$(cat "$kp_dir/code")" -eq 0 ] || fail "flash exit code $(cat "$kp_dir/code"), not 0"
    [ "$(names "$users")" = "$before" ] || fail "new folders under C:\\users: $(names "$users" | tr '\n' ' ')"
    [ "$(echo "$made" | grep -c .)" -eq 1 ] || fail "not one new spool under %LOCALAPPDATA%\\Tamberlow\\spool: '$made'"
    # The profile folder is the user's (김민지 in the suite's prefix), by the name Wine gave it.
    case $made in
        "$users/$USER/AppData/Local/Tamberlow/spool/"*) ;;
        *) fail "the spool is not under C:\\users\\$USER\\AppData\\Local: $made" ;;
    esac
    grep -q '"outcome":"written"' "$made" || fail "the board's record is not in the spool"
    grep -q "wait" "$kp_dir/flash.out" || fail "the waiting record is not told"
    ;;
*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "korean-paths $case_name: ok"
