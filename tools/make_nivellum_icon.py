#!/usr/bin/env python3
"""Writes app/nivellum.png, the program's 32 x 32 icon: a small grey-level
card, black with dark patches on the left and white with light patches on the
right, in a 16-colour grey palette stored at 4 bits per pixel.

Standard library only; run it again after changing the drawing:
    python3 tools/make_nivellum_icon.py app/nivellum.png
    python3 tools/make_nivellum_icon.py --sizes app/icons
    python3 tools/make_nivellum_icon.py --ico app/nivellum.ico

--ico writes the same 32 x 32 picture as a Windows icon file, the program's
MAINICON resource: one image at 4 bits per pixel with the 16 greys.

--sizes writes the larger icons software centres ask for, DIR/NxN/nivellum.png,
by repeating the 32 x 32 pixels (nearest pixel, no smoothing): sharp edges
keep the patches readable, as on the card.
"""

import os
import struct
import sys
import zlib

SIZE = 32
LARGER_SIZES = (48, 64, 128)
# Sixteen evenly spaced greys: index i is level 17 * i.
PALETTE = [(17 * i,) * 3 for i in range(16)]
BLACK, FRAME, WHITE = 0, 7, 15


def draw():
    pixels = [[BLACK if x < SIZE // 2 else WHITE for x in range(SIZE)] for _ in range(SIZE)]
    # Four patches a side, one grey step apart, as on the card itself.
    for n, top in enumerate((4, 11, 18, 25)):
        for y in range(top, top + 4):
            for x in range(5, 11):
                pixels[y][x] = 1 + n
            for x in range(21, 27):
                pixels[y][x] = 14 - n
    for i in range(SIZE):
        pixels[0][i] = pixels[SIZE - 1][i] = FRAME
        pixels[i][0] = pixels[i][SIZE - 1] = FRAME
    return pixels


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def enlarge(pixels, size):
    return [[pixels[y * SIZE // size][x * SIZE // size] for x in range(size)]
            for y in range(size)]


def encode(pixels):
    size = len(pixels)
    raw = bytearray()
    for row in pixels:
        raw.append(0)  # filter None
        for x in range(0, size, 2):
            raw.append((row[x] << 4) | row[x + 1])
    header = struct.pack(">IIBBBBB", size, size, 4, 3, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"PLTE", bytes(c for rgb in PALETTE for c in rgb)) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def encode_ico(pixels):
    size = len(pixels)
    # Rows bottom up: the colour rows (4 bits per pixel), then the all-opaque
    # mask (1 bit per pixel), each padded to 4 bytes.
    colour = bytearray()
    for row in reversed(pixels):
        for x in range(0, size, 2):
            colour.append((row[x] << 4) | row[x + 1])
    mask = bytes(((size + 31) // 32) * 4 * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 4, 0, len(colour) + len(mask),
                         0, 0, 16, 0)
    table = bytes(c for r, g, b in PALETTE for c in (b, g, r, 0))
    image = header + table + bytes(colour) + mask
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack(
        "<BBBBHHII", size, size, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + image


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--ico":
        target = sys.argv[2] if len(sys.argv) > 2 else "app/nivellum.ico"
        with open(target, "wb") as f:
            f.write(encode_ico(draw()))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--sizes":
        folder = sys.argv[2] if len(sys.argv) > 2 else "app/icons"
        for size in LARGER_SIZES:
            target = os.path.join(folder, f"{size}x{size}", "nivellum.png")
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(encode(enlarge(draw(), size)))
        return
    target = sys.argv[1] if len(sys.argv) > 1 else "app/nivellum.png"
    with open(target, "wb") as f:
        f.write(encode(draw()))


if __name__ == "__main__":
    main()
