#!/usr/bin/env bash
# Runs a command with a virtual board behind a Wine COM port.
#
#   with-board.sh COM-NUMBER BOARD-PROGRAM [BOARD-OPTIONS...] -- COMMAND [ARGS...]
#
# Starts BOARD-PROGRAM (tamberlow-board) with the options, links the Wine prefix's
# dosdevices/comN to the board's pseudo-terminal, and runs COMMAND with
# TAMBERLOW_WINE_PORT=COMn. Exits with COMMAND's status; the board is stopped afterwards
# and the link removed. The prefix is $WINEPREFIX (default ~/.wine): several of these may
# run at once when each has its own COM number.
set -euo pipefail

number=$1
board=$2
shift 2
board_args=()
while (($#)) && [ "$1" != "--" ]; do
    board_args+=("$1")
    shift
done
[ "${1:-}" = "--" ] || { echo "usage: with-board.sh N BOARD [OPTIONS] -- COMMAND" >&2; exit 2; }
shift

if [ ! -x "$board" ]; then
    echo "with-board.sh: no board program at $board (build the native tamberlow-board)" >&2
    exit 1
fi
prefix=${WINEPREFIX:-$HOME/.wine}
link=$prefix/dosdevices/com$number
work=$(mktemp -d)
board_pid=
cleanup() {
    [ -n "$board_pid" ] && kill "$board_pid" 2>/dev/null && wait "$board_pid" 2>/dev/null
    rm -f "$link"
    rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/path"
"$board" "${board_args[@]}" >"$work/path" 2>"$work/board.log" &
board_pid=$!
# The board's first line is its pseudo-terminal; it has it open before printing.
if ! read -r -t 10 pty <"$work/path" || [ ! -e "$pty" ]; then
    echo "with-board.sh: the board gave no pseudo-terminal" >&2
    cat "$work/board.log" >&2
    exit 1
fi
ln -sfn "$pty" "$link"

status=0
TAMBERLOW_WINE_PORT=COM$number "$@" || status=$?
if [ "$status" -ne 0 ]; then
    echo "--- board log:" >&2
    cat "$work/board.log" >&2
fi
exit "$status"
