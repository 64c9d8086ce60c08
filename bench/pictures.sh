#!/usr/bin/env bash
# Makes the benchmarks' pictures in FOLDER, once, deterministically: a
# 4096 x 4096 photo-like RGB picture (ImageMagick's seeded plasma with noise)
# as photo-4096.ppm, written by a third party, Pillow, at its default settings
# as photo.png and photo.bmp; and batch/photo-00.png to photo-31.png, 32
# photo-like 2048 x 2048 RGB pictures (the four quarters of the large picture
# each in its eight orientations, so that no two files are alike), also
# written by Pillow.
#
#   bench/pictures.sh FOLDER
#
# Needs /usr/bin/python3 with Pillow and ImageMagick's convert.
set -euo pipefail
if (($# != 1)); then
  echo "usage: bench/pictures.sh FOLDER" >&2
  exit 2
fi
work=$1
python=/usr/bin/python3
# ImageMagick's own program, not whatever else answers to the name.
magick=$(command -v convert-im6.q16 || command -v convert)
mkdir -p "$work"

image="$work/photo-4096.ppm"
if [[ ! -f "$image" ]]; then
  echo "(making the 4096 x 4096 test picture, once)"
  "$magick" -size 4096x4096 -seed 42 plasma:fractal -attenuate 0.3 +noise Gaussian \
    -depth 8 "ppm:$image.tmp"
  mv "$image.tmp" "$image"
fi
if [[ ! -f "$work/photo.png" || ! -f "$work/photo.bmp" ]]; then
  "$python" -c 'import sys; from PIL import Image
im = Image.open(sys.argv[1]); im.save(sys.argv[2]); im.save(sys.argv[3])' \
    "$image" "$work/photo.png" "$work/photo.bmp"
fi

batch_dir="$work/batch"
if [[ ! -f "$batch_dir/photo-31.png" ]]; then
  echo "(making the 32 batch pictures, once)"
  mkdir -p "$batch_dir"
  "$python" - "$image" "$batch_dir" <<'PY'
import os, sys
from PIL import Image

source, folder = sys.argv[1], sys.argv[2]
orientations = [None, Image.Transpose.FLIP_LEFT_RIGHT, Image.Transpose.FLIP_TOP_BOTTOM,
                Image.Transpose.ROTATE_90, Image.Transpose.ROTATE_180, Image.Transpose.ROTATE_270,
                Image.Transpose.TRANSPOSE, Image.Transpose.TRANSVERSE]
with Image.open(source) as im:
    for i in range(32):
        x, y = (i % 2) * 2048, (i // 2 % 2) * 2048
        part = im.crop((x, y, x + 2048, y + 2048))
        turn = orientations[i // 4]
        if turn is not None:
            part = part.transpose(turn)
        part.save(os.path.join(folder, f"photo-{i:02}.tmp.png"))
        os.replace(os.path.join(folder, f"photo-{i:02}.tmp.png"),
                   os.path.join(folder, f"photo-{i:02}.png"))
PY
fi

