#!/usr/bin/env bash
# End to end under Wine over the network: the Windows tamberlow-cli.exe flashes with
# --port rfc2217://127.0.0.1:N through a native ser2net on this machine, which serves the
# native virtual board's pseudo-terminal.
#
#   network-e2e.sh CASE BOARD-PROGRAM CLI-EXE WINE IMAGE
#
# CASE:
#   written   ser2net with RFC 2217 in front of the board: exit 0, the completion message,
#             and the board's record equals IMAGE byte for byte
#   refused   nothing listens at the port: exit 3, the connect message and "Connection
#             refused"
#   silent    ser2net as a raw TCP server (no Telnet): it accepts and never negotiates;
#             exit 3 with "did not answer within 3000 ms", in under 8 s (the 3 s bound
#             plus Wine starting the program, which takes seconds on a busy machine)
set -euo pipefail

case_name=$1 board=$2 cli=$3 wine=$4 image=$5
work=$(mktemp -d)
board_pid=
server_pid=
cleanup() {
    # ser2net ends by the signal (status 143): that is no failure of the test.
    for pid in $server_pid $board_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "network-e2e $case_name: $*" >&2
    echo "--- tamberlow-cli exit code ${code:-?}, output:" >&2
    cat "$work/out" >&2 2>/dev/null || true
    [ -f "$work/ser2net.log" ] && { echo "--- ser2net:" >&2; cat "$work/ser2net.log" >&2; }
    exit 1
}

values() {
    tr -s ' \t\r\n' '\n\n\n\n' <"$1" | sed '/^$/d; s/^.$/0&/' | tr 'a-f' 'A-F'
}

# A port on 127.0.0.1 that nothing listens on right now.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# True once 127.0.0.1:$1 is listening (read from the kernel's table, without connecting).
listening() {
    grep -q "0100007F:$(printf '%04X' "$1") [0-9A-F:]* 0A" /proc/net/tcp
}

ser2net=$(command -v ser2net || echo /usr/sbin/ser2net)
[ -x "$ser2net" ] || { echo "network-e2e: ser2net is not installed (scripts/install-deps)" >&2; exit 1; }

# The board, then ser2net serving it; $1 is what stacks on TCP (empty: raw TCP).
start_station() {
    local over=${1:+$1,}
    mkfifo "$work/path"
    "$board" --quiet --stay --record "$work/record.hex" >"$work/path" 2>"$work/board.log" &
    board_pid=$!
    read -r -t 10 pty <"$work/path" || fail "the board gave no pseudo-terminal"
    port=$(free_port)
    cat >"$work/ser2net.yaml" <<EOF
%YAML 1.1
---
connection: &board
  accepter: ${over}tcp,127.0.0.1,$port
  connector: serialdev,$pty,115200n81,local
  options:
    chardelay: false
EOF
    "$ser2net" -c "$work/ser2net.yaml" -n -d -u >"$work/ser2net.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 100); do
        listening "$port" && return 0
        sleep 0.05
    done
    fail "ser2net did not listen on 127.0.0.1:$port"
}

cp "$image" "$work/image.hex"
case $case_name in
    written) start_station "telnet(rfc2217)" ;;
    refused) port=$(free_port) ;;
    silent) start_station "" ;;
    *) echo "unknown case $case_name" >&2; exit 2 ;;
esac

started=$(date +%s%N)
set +e
(cd "$work" && "$wine" "$cli" flash --port "rfc2217://127.0.0.1:$port" image.hex >out 2>&1)
code=$?
set -e
elapsed_ms=$((($(date +%s%N) - started) / 1000000))

expect_message() {
    grep -qF "$1" "$work/out" || fail "no \"$1\""
}

case $case_name in
    written)
        [ "$code" -eq 0 ] || fail "exit code $code, not 0"
        expect_message "Flash Writing이 완료되었습니다."
        values "$work/image.hex" >"$work/sent"
        values "$work/record.hex" >"$work/received"
        [ -s "$work/sent" ] || fail "empty image"
        cmp -s "$work/sent" "$work/received" ||
            fail "the board received other bytes than the image: $(cmp "$work/sent" "$work/received" 2>&1)"
        ;;
    refused)
        [ "$code" -eq 3 ] || fail "exit code $code, not 3"
        expect_message "통신 설정에 문제가 있습니다"
        expect_message "cannot connect to 127.0.0.1:$port: Connection refused"
        ;;
    silent)
        [ "$code" -eq 3 ] || fail "exit code $code, not 3"
        expect_message "통신 설정에 문제가 있습니다"
        expect_message "did not answer within 3000 ms"
        [ "$elapsed_ms" -ge 3000 ] || fail "gave up after $elapsed_ms ms, before the bound"
        [ "$elapsed_ms" -lt 8000 ] || fail "took $elapsed_ms ms"
        ;;
esac
echo "network-e2e $case_name: ok ($elapsed_ms ms)"
