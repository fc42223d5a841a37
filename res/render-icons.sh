#!/usr/bin/env bash
# Renders the icon from tamberlow.svg into the committed PNGs and the Windows .ico.
# Run after editing the SVG (needs librsvg2-bin and icoutils); the build uses the results.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 24 32 48 256; do
    rsvg-convert -w "$size" -h "$size" tamberlow.svg -o "icons/tamberlow-$size.png"
done
# 256 pixels stored as PNG inside the .ico, the smaller sizes as 32-bit bitmaps.
icotool -c -o tamberlow.ico icons/tamberlow-16.png icons/tamberlow-24.png \
    icons/tamberlow-32.png icons/tamberlow-48.png -r icons/tamberlow-256.png
