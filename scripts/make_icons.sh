#!/usr/bin/env bash
# Draws the program's icons (a blue rounded square with a white mountain and
# sun) with ImageMagick and writes them under src/icons/. Run by hand when the
# artwork changes; the results are committed.
set -euo pipefail
cd "$(dirname "$0")/../src/icons"
draw() {
  local s=$1 out=$2
  convert -size "${s}x${s}" xc:none \
    -fill '#2f6fde' -draw "roundrectangle 0,0 $((s - 1)),$((s - 1)) $((s / 5)),$((s / 5))" \
    -fill white -draw "polygon $((s / 8)),$((s * 13 / 16)) $((s * 7 / 16)),$((s * 5 / 16)) $((s * 5 / 8)),$((s * 5 / 8)) $((s * 3 / 4)),$((s / 2)) $((s * 7 / 8)),$((s * 13 / 16))" \
    -fill '#ffd23f' -draw "circle $((s * 11 / 16)),$((s / 4)) $((s * 11 / 16 + s / 10 + 1)),$((s / 4))" \
    -strip -depth 8 "PNG32:$out"
}
draw 16 16x16.png
draw 32 32x32.png
draw 128 128x128.png
convert 16x16.png 32x32.png 128x128.png icon.ico
# The window's default icon, as raw RGBA pixels (16 x 16 x 4 = 1024 bytes).
convert 16x16.png -depth 8 rgba:16x16.rgba
rm 16x16.png
