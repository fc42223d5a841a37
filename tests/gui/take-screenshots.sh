#!/usr/bin/env bash
# Takes docs/screenshot-dialog.png and docs/screenshot-about.png in a virtual X server with
# a window manager (Debian: xvfb, openbox), from a build's tamberlow_screenshots.
#   tests/gui/take-screenshots.sh [BUILD_FOLDER]     (default build/default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
tool=$build/tests/gui/tamberlow_screenshots
docs=$PWD/docs
mkdir -p "$docs"
xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" bash -c "
    openbox >/dev/null 2>&1 &
    sleep 2
    QT_QPA_PLATFORM=xcb '$tool' '$docs'
"
