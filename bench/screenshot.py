#!/usr/bin/python3
"""Draws a screenshot-like 4096 x 4096 RGB picture, the same on every run.

What a PNG of a desktop holds: large flat areas, long runs of one colour,
sharp edges of text and frames, and some gradients (the wallpaper, title
bars), and a window showing a photo. Drawn with Pillow from a seeded random generator, so the picture, and
the file Pillow writes at its default settings, are the same on every run.

    /usr/bin/python3 bench/screenshot.py PHOTO OUT.png

PHOTO is the photo-like picture whose middle the image viewer's window shows.
"""
import random
import sys

from PIL import Image, ImageDraw, ImageFont

SIDE = 4096
WORDS = ("file edit view window help open save close image level black white "
         "grey patch monitor display test card pixel scale ok cancel apply "
         "settings colour profile gamma brightness contrast 0 1 16 31 224 255").split()


def gradient(draw, box, top, bottom):
    x0, y0, x1, y1 = box
    height = max(1, y1 - y0)
    for y in range(y0, y1):
        t = (y - y0) / height
        colour = tuple(round(a + (b - a) * t) for a, b in zip(top, bottom))
        draw.line([(x0, y), (x1 - 1, y)], fill=colour)


def text_lines(draw, rng, font, box, colour):
    x0, y0, x1, y1 = box
    y = y0
    while y + 12 < y1:
        line, width = [], 0
        limit = rng.randrange((x1 - x0) // 3, x1 - x0)
        while True:
            word = rng.choice(WORDS)
            if width + 6 * (len(word) + 1) > limit:
                break
            line.append(word)
            width += 6 * (len(word) + 1)
        draw.text((x0, y), " ".join(line), font=font, fill=colour)
        # Paragraphs: now and then an empty line.
        y += 14 if rng.random() > 0.15 else 28


def window(draw, rng, font, box):
    x0, y0, x1, y1 = box
    frame = (rng.randrange(40, 90),) * 3
    draw.rectangle(box, fill=(246, 246, 246), outline=frame)
    accent = (rng.randrange(30, 90), rng.randrange(80, 150), rng.randrange(160, 230))
    gradient(draw, (x0 + 1, y0 + 1, x1, y0 + 28), accent,
             tuple(min(255, c + 60) for c in accent))
    draw.text((x0 + 10, y0 + 9), " ".join(rng.choice(WORDS) for _ in range(3)),
              font=font, fill=(255, 255, 255))
    for i in range(3):
        cx = x1 - 20 - 22 * i
        draw.rectangle((cx - 7, y0 + 7, cx + 7, y0 + 21), fill=(230, 230, 230), outline=frame)
    # A menu bar, a side panel and the text of a document.
    draw.rectangle((x0 + 1, y0 + 29, x1 - 1, y0 + 48), fill=(232, 232, 232))
    draw.text((x0 + 8, y0 + 34), "  ".join(WORDS[:5]), font=font, fill=(20, 20, 20))
    panel = x0 + (x1 - x0) // 5
    draw.rectangle((x0 + 1, y0 + 49, panel, y1 - 1), fill=(225, 229, 236))
    text_lines(draw, rng, font, (x0 + 8, y0 + 56, panel - 4, y1 - 40), (40, 40, 60))
    text_lines(draw, rng, font, (panel + 12, y0 + 60, x1 - 12, y1 - 40), (0, 0, 0))
    # Buttons at the bottom right.
    for i in range(2):
        bx = x1 - 100 - 96 * i
        draw.rectangle((bx, y1 - 32, bx + 84, y1 - 10), fill=(215, 215, 215), outline=frame)
        draw.text((bx + 22, y1 - 26), ("ok", "cancel")[i], font=font, fill=(0, 0, 0))


def main():
    rng = random.Random(30)
    image = Image.new("RGB", (SIDE, SIDE))
    draw = ImageDraw.Draw(image)
    font = ImageFont.load_default()
    gradient(draw, (0, 0, SIDE, SIDE), (18, 52, 96), (120, 160, 190))
    # Desktop icons down the left edge.
    for y in range(60, SIDE - 120, 110):
        colour = (rng.randrange(256), rng.randrange(256), rng.randrange(256))
        draw.rectangle((40, y, 104, y + 64), fill=colour, outline=(255, 255, 255))
        draw.text((36, y + 72), rng.choice(WORDS), font=font, fill=(255, 255, 255))
    # Overlapping windows, the later ones on top.
    for _ in range(14):
        w, h = rng.randrange(900, 2600), rng.randrange(600, 2200)
        x, y = rng.randrange(160, SIDE - w), rng.randrange(0, SIDE - h - 48)
        window(draw, rng, font, (x, y, x + w, y + h))
    # An image viewer on top, showing part of the photo.
    with Image.open(sys.argv[1]) as photo:
        x, y = 2300, 2100
        window(draw, rng, font, (x, y, x + 1500, y + 1200))
        image.paste(photo.convert("RGB").crop((1200, 1200, 2680, 2340)), (x + 10, y + 50))
    # A task bar.
    gradient(draw, (0, SIDE - 48, SIDE, SIDE), (60, 60, 70), (25, 25, 30))
    for i in range(12):
        draw.rectangle((60 + 180 * i, SIDE - 40, 220 + 180 * i, SIDE - 8), fill=(80, 80, 95))
        draw.text((72 + 180 * i, SIDE - 30), rng.choice(WORDS), font=font, fill=(235, 235, 235))
    image.save(sys.argv[2])


if __name__ == "__main__":
    main()
