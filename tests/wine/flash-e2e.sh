#!/usr/bin/env bash
# End to end under Wine: the Windows tamberlow-cli.exe flashes through a Wine COM port to the
# native virtual board on a pseudo-terminal.
#
#   flash-e2e.sh CASE COM-NUMBER BOARD-PROGRAM CLI-EXE WINE IMAGE
#
# CASE:
#   written    the board accepts every block: exit 0, the completion message, and the
#              board's record equals IMAGE byte for byte
#   rejected   the board rejects block 2 four times: exit 6, the rejection message, and
#              nothing sent after the fourth try
#   silent     the board never replies: exit 1 after the reply wait, the board message
#   no-port    no device behind the COM port: exit 3, the connect message
#   korean-name the file is named in Korean, with a space: written as in `written`
#   written-path   as `written`, with the port named by its device path \\.\COMn
#   no-port-path   no device behind \\.\COMn: exit 3, the connect message and the port's
#              reason naming the device (not a usage error)
#   two-boards two boards at once, on COMn and COM(n+20): the first accepts every block,
#              the second rejects block 2 four times: exit 6, the first board's record
#              equals IMAGE, the second got blocks 0 and 1 and block 2 four times, and the
#              summary names the board not written
#   recorded   as `written`, with --record, --operator and the right --expect-sha256: one
#              whole JSON line in the record file that tells the port, the hash and the
#              outcome
#   wrong-sha  --expect-sha256 of another image: exit 5, no block sent, no record line
#   all-held   `flash --all` with three adapters listed by the stand-in FTD2XX.dll (FAKE-DLL,
#              installed as the system's for the run): the first on COMn with the board, the
#              second cannot be opened (its port held), the third has no COM number: exit 3,
#              the first board written, and the other two are failed boards with their
#              reasons, never left out
#   serial-held  `flash --port FAKE0001`, the adapter that cannot be opened: exit 3, and the
#              reason says it is in use (not that no such adapter is attached)
set -euo pipefail

case_name=$1 number=$2 board=$3 cli=$4 wine=$5 image=$6 fake_dll=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
e2e_dir=$(mktemp -d)
trap 'rm -rf "$e2e_dir"' EXIT

# Values of a flash update file or a record, one upper-case two-digit value a line.
values() {
    tr -s ' \t\r\n' '\n\n\n\n' <"$1" | sed '/^$/d; s/^.$/0&/' | tr 'a-f' 'A-F'
}

fail() {
    echo "flash-e2e $case_name: $*" >&2
    echo "--- tamberlow-cli exit code $code, output:" >&2
    cat "$e2e_dir/out" >&2
    exit 1
}

file=image.hex
[ "$case_name" = korean-name ] && file="펌웨어 이미지.hex"
cp "$image" "$e2e_dir/$file"
export file
port=$number
case $case_name in
    *-path) port='\\.\COM'$number ;;
esac
export port
# Runs the flash in the work folder (Wine takes the file by a relative Windows path), its
# output into out and its exit code into code.
flash() {
    cd "$e2e_dir" || return
    set +e
    if [ "${mode:-}" = all ]; then
        "$wine" "$cli" flash --all "$file" >out 2>&1
    elif [ -n "${second:-}" ]; then
        "$wine" "$cli" flash --port "$port" --port "$second" "$file" >out 2>&1
    else
        # shellcheck disable=SC2086 # the options are words without spaces
        "$wine" "$cli" flash --port "$port" ${flash_extra:-} "$file" >out 2>&1
    fi
    echo $? >code
}

sha256=$(sha256sum "$image" | cut -c1-64)
case $case_name in
    recorded) flash_extra="--record records.jsonl --operator wine-op --expect-sha256 $sha256" ;;
    wrong-sha) flash_extra="--record records.jsonl --expect-sha256 $(printf '0%.0s' $(seq 64))" ;;
    all-held | serial-held)
        # The stand-in library, as the system's, scripted through the environment.
        system32=${WINEPREFIX:-$HOME/.wine}/drive_c/windows/system32
        [ -f "$fake_dll" ] || { echo "no stand-in FTD2XX.dll at '$fake_dll'" >&2; exit 2; }
        cp "$fake_dll" "$system32/FTD2XX.dll"
        trap 'rm -rf "$e2e_dir"; rm -f "$system32/FTD2XX.dll"' EXIT
        export FAKE_FTD2XX_FIRST_COM=$number FAKE_FTD2XX_COUNT=3 FAKE_FTD2XX_HELD=1 \
            FAKE_FTD2XX_UNNUMBERED=2
        [ "$case_name" = all-held ] && export mode=all
        [ "$case_name" = serial-held ] && port=FAKE0001
        ;;
esac
export flash_extra

case $case_name in
    written | korean-name | written-path | two-boards | recorded | wrong-sha | all-held | \
        serial-held) board_args=() ;;
    rejected) board_args=(--reject 2:4) ;;
    silent) board_args=(--silent-from 0) ;;
    no-port | no-port-path) board_args=() ;;
    *) echo "unknown case $case_name" >&2; exit 2 ;;
esac

if [ "${case_name#no-port}" != "$case_name" ]; then
    rm -f "${WINEPREFIX:-$HOME/.wine}/dosdevices/com$number"
    (flash)
elif [ "$case_name" = two-boards ]; then
    second=$((number + 20))
    export -f flash
    export e2e_dir wine cli number second
    "$here/with-board.sh" "$number" "$board" --quiet --record "$e2e_dir/record.hex" -- \
        "$here/with-board.sh" "$second" "$board" --quiet --record "$e2e_dir/record2.hex" \
        --reject 2:4 -- bash -c flash
else
    export -f flash
    export e2e_dir wine cli number
    "$here/with-board.sh" "$number" "$board" --quiet --record "$e2e_dir/record.hex" \
        "${board_args[@]}" -- bash -c flash
fi
code=$(cat "$e2e_dir/code")

expect_message() {
    grep -qF "$1" "$e2e_dir/out" || fail "no message \"$1\""
}

case $case_name in
    recorded)
        [ "$code" -eq 0 ] || fail "exit code $code, not 0"
        expect_message "Flash Writing이 완료되었습니다."
        [ "$(wc -l <"$e2e_dir/records.jsonl")" -eq 1 ] || fail "not one record line"
        python3 - "$e2e_dir/records.jsonl" "$sha256" "$number" <<'PY' || fail "the record line: $(cat "$e2e_dir/records.jsonl")"
import json, sys
path, sha, number = sys.argv[1:]
with open(path, encoding="utf-8") as f:
    r = json.loads(f.readline())
assert r["v"] == 1 and r["outcome"] == "written" and r["exit_code"] == 0, r
assert r["image_sha256"] == sha and r["operator"] == "wine-op", r
assert r["port"] == "\\\\.\\COM" + number, r["port"]
assert r["message"] == "Flash Writing이 완료되었습니다." and r["blocks"] > 0, r
assert r["station"] and r["start"].endswith("Z") and r["failed_offset"] is None, r
PY
        ;;
    wrong-sha)
        [ "$code" -eq 5 ] || fail "exit code $code, not 5"
        expect_message "is not the image expected"
        [ ! -s "$e2e_dir/record.hex" ] || fail "blocks were sent"
        [ ! -s "$e2e_dir/records.jsonl" ] || fail "a record line for an attempt that was not made"
        ;;
    written | korean-name | written-path | two-boards)
        if [ "$case_name" = two-boards ]; then
            [ "$code" -eq 6 ] || fail "exit code $code, not 6"
            expect_message "1 of 2 boards written; not written: COM$second"
            [ "$(wc -l <"$e2e_dir/record2.hex")" -eq 6 ] ||
                fail "$(wc -l <"$e2e_dir/record2.hex") blocks received by the second board, not 6"
        else
            [ "$code" -eq 0 ] || fail "exit code $code, not 0"
        fi
        expect_message "Flash Writing이 완료되었습니다."
        values "$e2e_dir/$file" >"$e2e_dir/sent"
        values "$e2e_dir/record.hex" >"$e2e_dir/received"
        [ -s "$e2e_dir/sent" ] || fail "empty image"
        cmp -s "$e2e_dir/sent" "$e2e_dir/received" ||
            fail "the board received other bytes than the image: $(cmp "$e2e_dir/sent" "$e2e_dir/received" 2>&1)"
        ;;
    rejected)
        [ "$code" -eq 6 ] || fail "exit code $code, not 6"
        expect_message "CRC 에러. 파일이 손상되었습니다."
        # Blocks 0 and 1 once, block 2 four times, nothing after.
        [ "$(wc -l <"$e2e_dir/record.hex")" -eq 6 ] || fail "$(wc -l <"$e2e_dir/record.hex") blocks received, not 6"
        [ "$(sed -n '3,6p' "$e2e_dir/record.hex" | sort -u | wc -l)" -eq 1 ] || fail "the resends differ"
        ;;
    silent)
        [ "$code" -eq 1 ] || fail "exit code $code, not 1"
        expect_message "오류 : 보드에 문제가 있을 수 있습니다"
        [ "$(wc -l <"$e2e_dir/record.hex")" -eq 1 ] || fail "more than one block sent to a silent board"
        ;;
    no-port)
        [ "$code" -eq 3 ] || fail "exit code $code, not 3"
        expect_message "통신 설정에 문제가 있습니다"
        ;;
    no-port-path)
        [ "$code" -eq 3 ] || fail "exit code $code, not 3"
        expect_message "통신 설정에 문제가 있습니다"
        expect_message "cannot open $port:"
        ;;
    all-held)
        [ "$code" -eq 3 ] || fail "exit code $code, not 3"
        expect_message "1 of 3 boards written; not written: FTDI adapter FAKE0001, FTDI adapter FAKE0002"
        expect_message "the FTDI adapter FAKE0001 is in use or cannot be opened through FTD2XX.dll (status 3)"
        expect_message "the FTDI adapter FAKE0002 has no COM port through FTD2XX.dll"
        values "$e2e_dir/$file" >"$e2e_dir/sent"
        values "$e2e_dir/record.hex" >"$e2e_dir/received"
        cmp -s "$e2e_dir/sent" "$e2e_dir/received" || fail "the first board was not written whole"
        ;;
    serial-held)
        [ "$code" -eq 3 ] || fail "exit code $code, not 3"
        expect_message "통신 설정에 문제가 있습니다"
        expect_message "the FTDI adapter FAKE0001 is in use or cannot be opened through FTD2XX.dll (status 3)"
        ;;
esac
echo "flash-e2e $case_name: ok"
