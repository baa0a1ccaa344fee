#!/usr/bin/env bash
# Draws the program's mark (two opposed arrows on a rounded square) with ImageMagick, at 16x
# the largest size, then boxes it down so the small sizes stay crisp. Run by hand after a
# change; the PNGs are committed.
set -euo pipefail
cd "$(dirname "$0")/resources/icons"
big=$(mktemp --suffix=.png)
trap 'rm -f "$big"' EXIT
convert -size 1024x1024 gradient:'#14b8a6-#2563eb' \
  \( -size 1024x1024 xc:none -fill white -draw "roundrectangle 0,0 1023,1023 224,224" \) \
  -compose DstIn -composite -compose Over -fill white -stroke none \
  -draw "rectangle 192,256 703,383 polygon 640,96 864,320 640,544" \
  -draw "rectangle 320,640 831,767 polygon 384,480 160,704 384,928" "$big"
for s in 16 32 48 128 256; do
  convert "$big" -filter box -resize "${s}x${s}" -depth 8 -strip "${s}x${s}.png"
done
