#!/bin/sh
# Runs a program on an X display of its own: starts Xvfb on a free display number (Xvfb
# picks it and writes it into the file given), runs the program there on Qt's xcb
# platform, and stops the server afterwards. The program's exit status is the script's.
#   run-on-xvfb.sh PROGRAM [ARGUMENT...]
set -eu

work=$(mktemp -d "${TMPDIR:-/tmp}/tamberlow-xvfb.XXXXXX")
xvfb_pid=
cleanup() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
tries=0
while [ ! -s "$work/display" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then
        echo "Xvfb did not start:" >&2
        cat "$work/xvfb.log" >&2
        exit 1
    fi
    sleep 0.1
done

# No session bus: the program needs none. With no address at all, libdbus tries to start a
# bus of its own for the display (dbus-launch --autolaunch), and a failed try leaves a buffer
# that LeakSanitizer reports.
status=0
DISPLAY=:$(head -n1 "$work/display") QT_QPA_PLATFORM=xcb \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus" "$@" || status=$?
exit "$status"
