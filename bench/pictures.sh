#!/usr/bin/env bash
# Makes the benchmarks' pictures in FOLDER, once, deterministically: a
# 4096 x 4096 photo-like RGB picture (ImageMagick's seeded plasma with noise)
# as photo-4096.ppm, written by a third party, Pillow, at its default settings
# as photo.png and photo.bmp; and batch/photo-00.png to photo-31.png, 32
# photo-like 2048 x 2048 RGB pictures (the four quarters of the large picture
# each in its eight orientations, so that no two files are alike), also
# written by Pillow.
#
# Beside them, for the decode cases, three more 4096 x 4096 pictures, each
# written by Pillow at its default settings:
# - photo-rgba.png: photo-4096.ppm with an alpha channel from a second
#   seeded plasma (grey, with the same noise), so that the alpha varies
#   smoothly as a photo's colours do;
# - photo-grey.png: photo-4096.ppm in grey (Pillow's "L" conversion);
# - screen.png: a screenshot-like RGB picture (bench/screenshot.py, seeded):
#   a desktop of vertical gradients, flat windows with title bars, lines of
#   text drawn with Pillow's bitmap font, buttons and icons, and an image
#   viewer's window showing the middle of the photo.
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


alpha="$work/alpha-4096.pgm"
if [[ ! -f "$alpha" ]]; then
  echo "(making the 4096 x 4096 alpha plane, once)"
  "$magick" -size 4096x4096 -seed 43 plasma:fractal -attenuate 0.3 +noise Gaussian \
    -colorspace Gray -depth 8 "pgm:$alpha.tmp"
  mv "$alpha.tmp" "$alpha"
fi
if [[ ! -f "$work/photo-rgba.png" || ! -f "$work/photo-grey.png" ]]; then
  "$python" - "$image" "$alpha" "$work" <<'PY'
import os, sys
from PIL import Image

source, alpha, folder = sys.argv[1:]
with Image.open(source) as im, Image.open(alpha) as a:
    rgba = im.convert("RGB")
    rgba.putalpha(a.convert("L"))
    rgba.save(os.path.join(folder, "photo-rgba.tmp.png"))
    im.convert("L").save(os.path.join(folder, "photo-grey.tmp.png"))
for name in ("photo-rgba", "photo-grey"):
    os.replace(os.path.join(folder, name + ".tmp.png"), os.path.join(folder, name + ".png"))
PY
fi
if [[ ! -f "$work/screen.png" ]]; then
  "$python" "$(dirname "$0")/screenshot.py" "$image" "$work/screen.tmp.png"
  mv "$work/screen.tmp.png" "$work/screen.png"
fi
