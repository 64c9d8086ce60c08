"""icons_repeat_pixels.py SOURCE ICON_THEME_DIR SIZE...: exits 0 when, for
each SIZE, ICON_THEME_DIR/SIZExSIZE/apps/nivellum.png is SOURCE enlarged by
pixel repetition alone: every pixel equals the source pixel it falls on, so
no smoothing added colours. Otherwise prints the first difference, exits 1."""

import os
import sys

from PIL import Image


def check(source, icon_path, size):
    with Image.open(icon_path) as icon:
        icon = icon.convert("RGBA")
    if icon.size != (size, size):
        print(f"{icon_path}: size {icon.size}, expected {size} x {size}")
        return False
    width, height = source.size
    for y in range(size):
        for x in range(size):
            expected = source.getpixel((x * width // size, y * height // size))
            actual = icon.getpixel((x, y))
            if actual != expected:
                print(f"{icon_path}: pixel ({x}, {y}) is {actual}, expected {expected}")
                return False
    return True


def main(source_path, theme_dir, *sizes):
    if not sizes:
        print("no sizes to check")
        return 1
    with Image.open(source_path) as source:
        source = source.convert("RGBA")
    ok = True
    for size in map(int, sizes):
        path = os.path.join(theme_dir, f"{size}x{size}", "apps", "nivellum.png")
        ok = check(source, path, size) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
