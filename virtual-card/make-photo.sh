#!/bin/sh
# Draws the sample card's photo: an obviously synthetic cartoon face, 140x200, greyscale JPEG of a
# few kilobytes like a real card's. Run by hand; the build only embeds the committed sample-photo.jpg.
set -eu
out="${1:-$(dirname "$0")/sample-photo.jpg}"
convert -size 140x200 xc:'#d8d8d8' \
  -fill '#4a4a4a' -draw 'ellipse 70 78 50 58 180 360' \
  -fill '#bdbdbd' -stroke '#5a5a5a' -strokewidth 2 -draw 'ellipse 70 100 42 54 0 360' \
  -fill '#4a4a4a' -stroke none -draw 'ellipse 70 56 44 18 180 360' \
  -fill white -stroke '#303030' -strokewidth 2 -draw 'ellipse 54 94 9 6 0 360' -draw 'ellipse 86 94 9 6 0 360' \
  -fill '#202020' -stroke none -draw 'circle 54 94 54 98' -draw 'circle 86 94 86 98' \
  -fill none -stroke '#505050' -strokewidth 2 -draw 'line 43 82 63 80' -draw 'line 77 80 97 82' \
  -draw 'line 70 98 66 116' -draw 'line 66 116 73 117' \
  -draw 'arc 55 118 85 138 20 160' \
  -fill '#9a9a9a' -stroke '#5a5a5a' -draw 'rectangle 52 152 88 176' \
  -fill '#7a7a7a' -stroke none -draw 'ellipse 70 205 64 34 180 360' \
  -colorspace Gray -strip -quality 70 -sampling-factor 1x1 "$out"
