#!/usr/bin/env bash
# Draws the program's icon with ImageMagick and writes it where the build and the packages take it:
#   packaging/icon/pelta2velune.ico   16, 32, 48 and 256 pixels, for the Windows program
#   packaging/icon/pelta2velune.png   256 pixels, for the desktop entry of the Linux package
# The picture: a crescent shield, gold on a deep blue tile, whose scores (three white bars) slide
# into a database drum on its right. The smaller sizes are drawn from the 256-pixel master.
# The files are committed; run this again only to change the picture. Timestamps and other
# variable chunks are left out, so the same ImageMagick makes the same bytes.
# Usage: scripts/make-icon.sh [OUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-packaging/icon}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# PNGs without time chunks or a creation date, so the output depends only on the drawing.
png_options=(-depth 8 -define png:exclude-chunks=date,time,tIME -strip)

convert -size 256x256 xc:none \
  -fill '#1b2a5c' -draw 'roundrectangle 8,8 247,247 44,44' \
  -fill '#24397a' -draw 'roundrectangle 8,8 247,140 44,44' \
  -fill '#f2b632' -draw 'circle 100,128 100,44' \
  -fill '#1b2a5c' -draw 'circle 134,128 126,60' \
  -fill '#ffffff' -draw 'roundrectangle 84,98 160,112 7,7' \
  -draw 'roundrectangle 84,121 168,135 7,7' \
  -draw 'roundrectangle 84,144 160,158 7,7' \
  -fill '#8fd3ff' -draw 'roundrectangle 176,92 230,188 27,14' \
  -fill '#5aa9e6' -draw 'ellipse 203,106 27,14 0,360' \
  -fill none -stroke '#1b2a5c' -strokewidth 5 \
  -draw 'arc 176,124 230,152 0,180' -draw 'arc 176,150 230,178 0,180' \
  "${png_options[@]}" "$work/256.png"

for size in 16 32 48; do
  convert "$work/256.png" -filter Lanczos -resize "${size}x${size}" "${png_options[@]}" \
    "$work/$size.png"
done
# The ICO keeps the 256-pixel image as PNG (as Windows expects) and the small ones as bitmaps.
convert "$work/16.png" "$work/32.png" "$work/48.png" "$work/256.png" "$out/pelta2velune.ico"
cp "$work/256.png" "$out/pelta2velune.png"
echo "Made $out/pelta2velune.ico and $out/pelta2velune.png"
