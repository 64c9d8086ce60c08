"""same_pixels.py PNG BMP: exits 0 when Pillow reads the same RGB pixels from
both files, otherwise prints the first difference and exits 1."""

import sys

from PIL import Image


def main(png_path, bmp_path):
    with Image.open(png_path) as png, Image.open(bmp_path) as bmp:
        if bmp.format != "BMP":
            print(f"{bmp_path}: not a BMP but {bmp.format}")
            return 1
        expected = png.convert("RGB")
        actual = bmp.convert("RGB")
    if expected.size != actual.size:
        print(f"size {actual.size}, expected {expected.size}")
        return 1
    width, height = expected.size
    for y in range(height):
        for x in range(width):
            if expected.getpixel((x, y)) != actual.getpixel((x, y)):
                print(f"pixel ({x}, {y}) is {actual.getpixel((x, y))}, "
                      f"expected {expected.getpixel((x, y))}")
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
