# Decodes an image with Pillow and writes "width height\n" and its RGB bytes,
# top row first. The bitmap tests use it as an independent reference decoder.
import sys

from PIL import Image

with Image.open(sys.argv[1]) as image:
    rgb = image.convert("RGB")
    with open(sys.argv[2], "wb") as out:
        out.write(b"%d %d\n" % rgb.size)
        out.write(rgb.tobytes())
