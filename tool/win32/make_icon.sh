#!/usr/bin/env bash
# Draws QVJ2534Config.ico (16, 32 and 48 pixels): a blue tile with a bus line
# and two nodes. Needs ImageMagick; run again only to change the icon.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for s in 16 32 48; do
    /usr/bin/convert -size 48x48 xc:none \
        -fill '#0066CC' -draw 'roundrectangle 1,1 46,46 9,9' \
        -fill white -draw 'rectangle 8,22 40,26' \
        -draw 'rectangle 14,12 18,24' -draw 'rectangle 30,24 34,36' \
        -draw 'circle 16,12 16,6' -draw 'circle 32,36 32,30' \
        -resize ${s}x${s} -depth 8 "$tmp/icon-$s.png"
done
/usr/bin/convert "$tmp/icon-16.png" "$tmp/icon-32.png" "$tmp/icon-48.png" QVJ2534Config.ico
