"""nivellum-convert run as a program; files checked with Pillow and the tests'
chunk reader (tests/support/pngfile.py), never with the library under test.

Run: python3 test_convert.py [TestCaseName ...]
Environment: NIVELLUM_CONVERT (the binary), NIVELLUM_TESTDATA (corpora),
NIVELLUM_VERSION (the project version).
"""

import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

from PIL import Image, PngImagePlugin

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bmpsuite_bad  # noqa: E402
import pngfile  # noqa: E402
import terminal  # noqa: E402

CONVERT = os.environ["NIVELLUM_CONVERT"]
DATA = os.environ["NIVELLUM_TESTDATA"]
VERSION = os.environ.get("NIVELLUM_VERSION", "")
PNGSUITE = os.path.join(DATA, "pngsuite")
BMP_GOOD = os.path.join(DATA, "bmpsuite", "g")
BMP_BAD = os.path.join(DATA, "bmpsuite", "b")
PREFIX = "nivellum-convert: "
# Scales every time limit (sanitizer builds run slower).
FACTOR = float(os.environ.get("NIVELLUM_TIMEOUT_FACTOR", "1") or "1")


def run(*args, timeout=120 * FACTOR):
    return subprocess.run([CONVERT, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout)


def text(data):
    return data.decode("utf-8", errors="replace")


def suite_files():
    return sorted(f for f in os.listdir(PNGSUITE) if f.endswith(".png") and not f.startswith("x"))


def escaped(raw):
    """The tool's escaping: one line per value, printable bytes unchanged."""
    names = {ord("\\"): b"\\\\", ord("\n"): b"\\n", ord("\r"): b"\\r", ord("\t"): b"\\t"}
    out = bytearray()
    for byte in raw:
        if byte in names:
            out += names[byte]
        elif byte < 0x20 or byte == 0x7F:
            out += b"\\x%02X" % byte
        else:
            out.append(byte)
    return out.decode("utf-8", errors="replace")


def expected_background(header, chunks):
    bit_depth, color_type = header["bit_depth"], header["color_type"]
    data = next((d for k, d in chunks if k == "bKGD"), None)
    if data is None:
        return "none"
    if color_type == 3:
        plte = next(d for k, d in chunks if k == "PLTE")
        r, g, b = plte[3 * data[0]:3 * data[0] + 3]
    elif color_type in (0, 4):
        grey = struct.unpack(">H", data[:2])[0]
        if bit_depth == 16:
            level = grey >> 8
        elif bit_depth == 8:
            level = grey & 0xFF
        else:
            level = {1: 255 if grey else 0, 2: (grey & 0xFF) * 85, 4: (grey & 0xFF) * 17}[bit_depth]
        r = g = b = level & 0xFF
    else:
        r, g, b = struct.unpack(">HHH", data[:6])
        shift = 8 if bit_depth == 16 else 0
        r, g, b = (r >> shift) & 0xFF, (g >> shift) & 0xFF, (b >> shift) & 0xFF
    return "#%02X%02X%02X" % (r, g, b)


def expected_gamma(chunks):
    data = next((d for k, d in chunks if k == "gAMA"), None)
    if data is None:
        return "none"
    s = "%.5f" % (struct.unpack(">I", data)[0] / 100000.0)
    return s.rstrip("0").rstrip(".")


def expected_modified(chunks):
    data = next((d for k, d in chunks if k == "tIME"), None)
    if data is None:
        return "none"
    year, month, day, hour, minute, second = struct.unpack(">HBBBBB", data)
    return "%04d-%02d-%02d %02d:%02d:%02d" % (year, month, day, hour, minute, second)


def info_lines(path):
    result = run("--info", path)
    return result, text(result.stdout).splitlines()


def field(lines, key):
    values = [line[len(key) + 2:] for line in lines if line.startswith(key + ": ")]
    return values


def rgb_pixels(path):
    with Image.open(path) as im:
        return im.convert("RGB").tobytes(), im.size


def files_in(directory):
    return sorted(os.listdir(directory))


class Info(unittest.TestCase):
    def test_every_suite_file_is_described_from_its_chunks(self):
        for name in suite_files():
            with self.subTest(file=name):
                path = os.path.join(PNGSUITE, name)
                raw = pngfile.read_chunks(path)
                chunks = [(kind.decode("latin-1"), data) for kind, data in raw]
                header = pngfile.ihdr(raw)
                width, height = header["width"], header["height"]
                bit_depth, color_type = header["bit_depth"], header["color_type"]
                interlace = header["interlace"]
                has_trns = any(k == "tRNS" for k, _ in chunks)
                channels = 4 if color_type in (4, 6) or has_trns else 3
                result, lines = info_lines(path)
                self.assertEqual(result.returncode, 0, text(result.stderr))
                expected_head = [
                    "format: PNG",
                    "width: %d" % width,
                    "height: %d" % height,
                    "bit depth: %d" % bit_depth,
                    "color type: %d" % color_type,
                    "interlace: %d" % interlace,
                    "channels: %d" % channels,
                ]
                self.assertEqual(lines[:7], expected_head)
                self.assertEqual(field(lines, "text"),
                                 [escaped(t) for t in pngfile.texts(raw)])
                self.assertEqual(field(lines, "background"),
                                 [expected_background(header, chunks)])
                self.assertEqual(field(lines, "gamma"), [expected_gamma(chunks)])
                self.assertEqual(field(lines, "modified"), [expected_modified(chunks)])

    # Known PngSuite files: values read off their chunks by hand.
    def test_known_values(self):
        cases = [
            ("ct1n0g04.png", "text", "Title=PngSuite"),
            ("ct1n0g04.png", "text", "Author=Willem A.J. van Schaik\\n(willem@schaik.com)"),
            ("bgbn4a08.png", "background", "#000000"),
            ("bgwn6a08.png", "background", "#FFFFFF"),
            ("bgyn6a16.png", "background", "#FFFF00"),
            ("g25n2c08.png", "gamma", "2.5"),
            ("basn2c08.png", "gamma", "1"),
            ("f00n2c08.png", "gamma", "none"),
            ("cm7n0g04.png", "modified", "1970-01-01 00:00:00"),
            ("cm9n0g04.png", "modified", "1999-12-31 23:59:59"),
            ("cm0n0g04.png", "modified", "2000-01-01 12:34:56"),
            ("basn0g04.png", "modified", "none"),
            ("basi0g08.png", "interlace", "1"),
            ("basn4a16.png", "channels", "4"),
        ]
        for name, key, value in cases:
            with self.subTest(file=name, key=key):
                result, lines = info_lines(os.path.join(PNGSUITE, name))
                self.assertEqual(result.returncode, 0, text(result.stderr))
                self.assertIn(value, field(lines, key))

    def test_bmp_header_values(self):
        for name in ["pal1.bmp", "pal4.bmp", "pal8.bmp", "pal8nonsquare.bmp", "rgb24.bmp",
                     "rgb32.bmp", "pal8topdown.bmp"]:
            with self.subTest(file=name):
                path = os.path.join(BMP_GOOD, name)
                with open(path, "rb") as f:
                    head = f.read(30)
                width, height = struct.unpack("<ii", head[18:26])
                bits = struct.unpack("<H", head[28:30])[0]
                result, lines = info_lines(path)
                self.assertEqual(result.returncode, 0, text(result.stderr))
                self.assertEqual(lines, ["format: BMP", "width: %d" % width,
                                         "height: %d" % abs(height), "bits per pixel: %d" % bits])


class Convert(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def convert_ok(self, source, target, *options):
        result = run(*options, source, target)
        self.assertEqual(result.returncode, 0, text(result.stderr))
        self.assertEqual(result.stderr, b"")
        return result

    def test_round_trip_png_bmp_png_keeps_pixels(self):
        # Files without gAMA are not gamma corrected on reading, so the
        # original's pixels must come back exactly.
        for name in ["f00n2c08.png", "z09n2c08.png", "f02n0g08.png", "f99n0g04.png"]:
            with self.subTest(file=name):
                original = os.path.join(PNGSUITE, name)
                bmp, png = self.path("mid.bmp"), self.path("back.png")
                self.convert_ok(original, bmp)
                self.convert_ok(bmp, png)
                self.assertEqual(rgb_pixels(png), rgb_pixels(original))
                self.assertEqual(rgb_pixels(bmp), rgb_pixels(original))
                self.assertEqual(sorted(os.listdir(self.dir.name)), ["back.png", "mid.bmp"])

    def test_opaque_rgb_png_to_bmp_in_several_blocks(self):
        # An opaque 8-bit RGB PNG goes to BMP a block of about 1 MiB of rows
        # at a time: 1100 rows of 3064 bytes (3063 and one byte of padding)
        # take three full blocks and a short one.
        width, height = 1021, 1100
        row = (width * 3 + 3) // 4 * 4
        source, target = self.path("photo.png"), self.path("photo.bmp")
        pixels = random.Random(17).randbytes(width * height * 3)
        Image.frombytes("RGB", (width, height), pixels).save(source)
        self.convert_ok(source, target)
        with open(target, "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 54 + row * height)
        self.assertEqual(struct.unpack("<2sIHHIIiiHHI", data[:34]),
                         (b"BM", len(data), 0, 0, 54, 40, width, height, 1, 24, 0))
        # Bottom row first, blue green red, padding zero.
        for y in (0, 341, 342, 1099):
            stored = data[54 + (height - 1 - y) * row:54 + (height - y) * row]
            line = pixels[y * width * 3:(y + 1) * width * 3]
            want = b"".join(line[x + 2:x - 1 if x else None:-1] for x in range(0, len(line), 3))
            self.assertEqual(stored, want + b"\0" * (row - width * 3), "row %d" % y)
        self.assertEqual(rgb_pixels(target), (pixels, (width, height)))

    def test_bmp_and_png_outputs_agree_for_every_suite_file(self):
        for name in suite_files():
            with self.subTest(file=name):
                bmp, png = self.path("a.bmp"), self.path("b.png")
                self.convert_ok(os.path.join(PNGSUITE, name), bmp)
                self.convert_ok(os.path.join(PNGSUITE, name), png)
                self.assertEqual(rgb_pixels(bmp), rgb_pixels(png))

    def test_rgb_rows_of_odd_width_are_padded_with_zeros(self):
        # 5 RGB pixels are 15 bytes: each BMP row gets one zero byte, and the
        # rows run bottom-up.
        source = self.path("odd.png")
        im = Image.new("RGB", (5, 3))
        im.putdata([(x * 50, y * 100, 255 - x - y) for y in range(3) for x in range(5)])
        im.save(source)
        bmp = self.path("odd.bmp")
        self.convert_ok(source, bmp)
        with open(bmp, "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 54 + 16 * 3)
        self.assertEqual(struct.unpack_from("<IiiHHI", data, 14), (40, 5, 3, 1, 24, 0))
        for y in range(3):
            row = data[54 + (2 - y) * 16:54 + (3 - y) * 16]
            expected = b"".join(bytes([255 - x - y, y * 100, x * 50]) for x in range(5))
            self.assertEqual(row, expected + b"\0", "row %d" % y)

    def alpha_fixture(self, background):
        # One row: every 17th alpha level over a few colours, no gAMA.
        im = Image.new("RGBA", (16, 3))
        for x in range(16):
            im.putpixel((x, 0), (200, 100, 0, x * 17))
            im.putpixel((x, 1), (0, 50, 250, 255 - x * 17))
            im.putpixel((x, 2), (x * 16, 255, 9, 128))
        info = PngImagePlugin.PngInfo()
        if background is not None:
            info.add(b"bKGD", struct.pack(">HHH", *background))
        path = self.path("alpha.png")
        im.save(path, pnginfo=info)
        return im, path

    def test_alpha_blends_over_white_and_transparent_takes_background(self):
        for background in [None, (0x12, 0x34, 0x56)]:
            with self.subTest(background=background):
                im, source = self.alpha_fixture(background)
                bmp = self.path("alpha.bmp")
                self.convert_ok(source, bmp)
                bg = background or (0, 0, 0)
                expected = []
                for r, g, b, a in im.getdata():
                    inverted = 255 - a
                    for s, back in zip((r, g, b), bg):
                        if inverted == 0:
                            expected.append(s)
                        elif inverted == 255:
                            expected.append(back)
                        else:
                            expected.append((255 * inverted + (255 - inverted) * s) // 255)
                self.assertEqual(rgb_pixels(bmp), (bytes(expected), im.size))

    def test_extensions_ignore_case_and_choose_the_format(self):
        source = os.path.join(PNGSUITE, "basn2c08.png")
        for name, magic in [("OUT.PNG", b"\x89PNG"), ("out.Bmp", b"BM"), ("x.bMp", b"BM")]:
            with self.subTest(name=name):
                self.convert_ok(source, self.path(name))
                with open(self.path(name), "rb") as f:
                    self.assertEqual(f.read(len(magic)), magic)
        upper = self.path("IN.PNG")
        with open(source, "rb") as src, open(upper, "wb") as dst:
            dst.write(src.read())
        self.convert_ok(upper, self.path("from_upper.bmp"))

    def test_png_output_is_grey_palette_or_rgb_at_level_3(self):
        grey = self.path("grey.bmp")
        Image.frombytes("L", (7, 3), bytes(range(0, 252, 12))).save(grey)
        for source, color_type in [(grey, 0), (os.path.join(BMP_GOOD, "pal8.bmp"), 3),
                                   (os.path.join(BMP_GOOD, "rgb24.bmp"), 2)]:
            with self.subTest(source=os.path.basename(source)):
                target = self.path("out.png")
                self.convert_ok(source, target)
                chunks = pngfile.read_chunks(target)
                header = pngfile.ihdr(chunks)
                self.assertEqual((header["bit_depth"], header["color_type"]), (8, color_type))
                # zlib's header names the level's class: 1 for levels 2 to 5.
                idat = b"".join(body for kind, body in chunks if kind == b"IDAT")
                self.assertEqual(idat[1] >> 6, 1)
                self.assertEqual(rgb_pixels(target), rgb_pixels(source))

    def test_png_to_png_and_bmp_to_bmp(self):
        png = self.path("copy.png")
        self.convert_ok(os.path.join(PNGSUITE, "f01n2c08.png"), png)
        self.assertEqual(rgb_pixels(png), rgb_pixels(os.path.join(PNGSUITE, "f01n2c08.png")))
        bmp = self.path("copy.bmp")
        self.convert_ok(os.path.join(BMP_GOOD, "pal8.bmp"), bmp)
        self.assertEqual(rgb_pixels(bmp), rgb_pixels(os.path.join(BMP_GOOD, "pal8.bmp")))

    def test_existing_output_is_replaced(self):
        target = self.path("out.bmp")
        with open(target, "wb") as f:
            f.write(b"old content" * 10000)
        self.convert_ok(os.path.join(PNGSUITE, "basn2c08.png"), target)
        self.assertEqual(rgb_pixels(target)[1], (32, 32))
        self.assertEqual(os.listdir(self.dir.name), ["out.bmp"])

    def test_output_gets_the_usual_file_mode(self):
        # A new file gets 0666 less the umask, as any program's would: two
        # umasks, so that a fixed mode cannot pass.
        for umask, mode in ((0o022, 0o644), (0o077, 0o600), (0o002, 0o664)):
            for suffix in ("png", "bmp"):
                with self.subTest(umask=oct(umask), output=suffix):
                    target = self.path("mode-%o.%s" % (umask, suffix))
                    old = os.umask(umask)
                    try:
                        self.convert_ok(os.path.join(PNGSUITE, "basn2c08.png"), target)
                    finally:
                        os.umask(old)
                    self.assertEqual(oct(os.stat(target).st_mode & 0o777), oct(mode))

    def test_failed_conversions_leave_nothing_behind(self):
        elsewhere = tempfile.TemporaryDirectory()
        self.addCleanup(elsewhere.cleanup)
        self.not_a_bitmap = os.path.join(elsewhere.name, "text.bmp")
        with open(self.not_a_bitmap, "wb") as f:
            f.write(b"This is not a bitmap at all. " * 4)
        good = os.path.join(PNGSUITE, "basn2c08.png")
        os.mkdir(self.path("taken.png"))
        corrupt = [os.path.join(PNGSUITE, f) for f in sorted(os.listdir(PNGSUITE))
                   if f.startswith("x")]
        cases = [(bad, self.path("out.bmp")) for bad in corrupt] + [
            (good, self.path("missing-dir/out.png")),
            (good, self.path("taken.png")),
            (self.path("absent.png"), self.path("out.png")),
            (self.not_a_bitmap, self.path("out.png")),
        ]
        for source, target in cases:
            with self.subTest(source=os.path.basename(source), target=target):
                result = run(source, target)
                self.assertEqual(result.returncode, 1)
                lines = text(result.stderr).splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(PREFIX + source + ": "), lines[0])
                self.assertGreater(len(lines[0]), len(PREFIX + source + ": "))
                self.assertEqual(os.listdir(self.dir.name), ["taken.png"])
                self.assertEqual(os.listdir(self.path("taken.png")), [])

    def test_failure_messages(self):
        cases = [
            (os.path.join(PNGSUITE, "xs1n0g01.png"), "Is not a valid PNG !"),
            (self.path("picture.gif"), "Unknown picture file extension (.gif)"),
        ]
        with open(self.path("picture.gif"), "wb") as f:
            f.write(b"GIF89a")
        for source, message in cases:
            with self.subTest(source=source):
                result = run(source, self.path("out.png"))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(text(result.stderr), "%s%s: %s\n" % (PREFIX, source, message))

    def test_info_failure(self):
        source = os.path.join(PNGSUITE, "xcrn0g04.png")
        result = run("--info", source)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(text(result.stderr).startswith(PREFIX + source + ": "))
        self.assertEqual(len(text(result.stderr).splitlines()), 1)


class ExitCodes(unittest.TestCase):
    def test_usage_errors(self):
        png = os.path.join(PNGSUITE, "basn2c08.png")
        cases = {
            "no arguments": [],
            "one file": [png],
            "three files": [png, "a.png", "b.png"],
            "unknown option": ["-x", png, "out.png"],
            "unknown long option": ["--frobnicate"],
            "info without input": ["--info"],
            "info with two inputs": ["--info", png, png],
            "version with argument": ["--version", "x"],
            "help with argument": ["--help", "x"],
            "output of unknown format": [png, "out.gif"],
            "output without extension": [png, "out"],
            "quiet without files": ["-q"],
        }
        with tempfile.TemporaryDirectory() as work:
            for name, args in cases.items():
                with self.subTest(case=name):
                    result = subprocess.run([CONVERT, *args], capture_output=True, cwd=work,
                                            timeout=60 * FACTOR)
                    self.assertEqual(result.returncode, 2)
                    self.assertIn("usage: nivellum-convert", text(result.stderr))
                    self.assertEqual(result.stdout, b"")
                    self.assertEqual(os.listdir(work), [])

    def test_help_and_version(self):
        result = run("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn("nivellum-convert --info INPUT", text(result.stdout))
        result = run("--version")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(text(result.stdout), "nivellum-convert %s\n" % VERSION)

    def test_quiet_conversion_and_file_named_like_an_option(self):
        with tempfile.TemporaryDirectory() as work:
            source = os.path.join(PNGSUITE, "basn2c08.png")
            result = subprocess.run([CONVERT, "-q", source, "-out.bmp"], capture_output=True,
                                    cwd=work, timeout=60 * FACTOR)
            self.assertEqual(result.returncode, 2)
            result = subprocess.run([CONVERT, "-q", "--", source, "-out.bmp"],
                                    capture_output=True, cwd=work, timeout=60 * FACTOR)
            self.assertEqual(result.returncode, 0, text(result.stderr))
            self.assertEqual(os.listdir(work), ["-out.bmp"])


# Where Pillow 9.4 cannot stand for the file itself, a file of the suite that
# holds the same picture does: it decodes RLE4 wrongly and refuses 32-bit
# bit fields in this order.
BMP_REFERENCE = {"pal4rle.bmp": "pal4.bmp", "rgb32bf.bmp": "rgb24.bmp"}

# The loaded picture's bits per pixel, which --info reports, for each format
# the bad files' table names.
BITS_PER_PIXEL = {"pf1": 1, "pf4": 4, "pf8": 8, "pf15": 16, "pf16": 16, "pf24": 24, "pf32": 32}


class Bmpsuite(unittest.TestCase):
    def test_good_files_convert_to_png_and_bmp(self):
        with tempfile.TemporaryDirectory() as work:
            for name in files_in(BMP_GOOD):
                source = os.path.join(BMP_GOOD, name)
                for target in ("out.png", "out.bmp"):
                    with self.subTest(file=name, target=target):
                        out = os.path.join(work, target)
                        result = run(source, out)
                        self.assertEqual(result.returncode, 0, text(result.stderr))
                        want = rgb_pixels(os.path.join(BMP_GOOD, BMP_REFERENCE.get(name, name)))
                        self.assertEqual(rgb_pixels(out), want)

    def test_bad_files_fail_cleanly_or_convert(self):
        # What each file gives, and the pixels of those that load, are the
        # table the loader's tests use (tests/support/bmpsuite_bad.txt); here
        # they are what the tool says and writes.
        table = bmpsuite_bad.load()
        self.assertEqual(sorted(table), files_in(BMP_BAD))
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "out.png")
            for name in files_in(BMP_BAD):
                source = os.path.join(BMP_BAD, name)
                expected = table[name]
                with self.subTest(file=name, args="--info"):
                    result = run("--info", source)
                    if expected.outcome == "loads":
                        self.assertEqual(result.returncode, 0, text(result.stderr))
                        self.assertEqual(text(result.stdout).splitlines(), [
                            "format: BMP", "width: %d" % expected.width,
                            "height: %d" % expected.height,
                            "bits per pixel: %d" % BITS_PER_PIXEL[expected.format]])
                    else:
                        self.assert_refused(result, source, expected)
                with self.subTest(file=name, args="convert"):
                    result = run(source, out)
                    try:
                        if expected.outcome == "loads":
                            self.assertEqual(result.returncode, 0, text(result.stderr))
                            self.assert_pixels_as_the_table_says(out, expected)
                        else:
                            self.assert_refused(result, source, expected)
                        self.assertEqual(os.listdir(work),
                                         ["out.png"] if expected.outcome == "loads" else [])
                    finally:
                        if os.path.exists(out):
                            os.remove(out)

    def assert_refused(self, result, source, expected):
        self.assertEqual(result.returncode, 1)
        self.assertEqual(text(result.stderr), "%s%s: %s\n" % (
            PREFIX, source, bmpsuite_bad.MESSAGES[expected.outcome]))

    def assert_pixels_as_the_table_says(self, path, expected):
        pixels, size = rgb_pixels(path)
        self.assertEqual(size, (expected.width, expected.height))

        def at(x, y):
            offset = 3 * (y * expected.width + x)
            return tuple(pixels[offset:offset + 3])
        for x0, y0, x1, y1, colour in expected.fills:
            wrong = [(x, y, at(x, y)) for y in range(y0, y1 + 1) for x in range(x0, x1 + 1)
                     if at(x, y) != colour]
            self.assertEqual(wrong[:3], [], "%d,%d to %d,%d should be %02x%02x%02x"
                             % ((x0, y0, x1, y1) + colour))
        for reference, x0, y0, x1, y1 in expected.likes:
            with Image.open(os.path.join(DATA, "bmpsuite", reference)) as im:
                want = im.convert("RGB")
            wrong = [(x, y) for y in range(y0, y1 + 1) for x in range(x0, x1 + 1)
                     if at(x, y) != want.getpixel((x, y))]
            self.assertEqual(wrong[:3], [], "against " + reference)


class IndicesPastThePalette(unittest.TestCase):
    def test_indices_past_the_palette_are_black(self):
        # The file read by the format's own layout: an 8-bit picture, rows
        # bottom-up and padded to four bytes, a colour table of biClrUsed
        # blue-green-red-reserved entries after the info header.
        source = os.path.join(BMP_BAD, "pal8badindex.bmp")
        with open(source, "rb") as f:
            data = f.read()
        offset, = struct.unpack_from("<I", data, 10)
        header_size, width, height = struct.unpack_from("<Iii", data, 14)
        bits, = struct.unpack_from("<H", data, 28)
        used, = struct.unpack_from("<I", data, 46)
        self.assertEqual((bits, height > 0), (8, True))
        table = [tuple(data[14 + header_size + 4 * i + k] for k in (2, 1, 0)) for i in range(used)]
        stride = (width + 3) // 4 * 4
        expected = []
        past = 0
        for y in range(height):
            row = data[offset + (height - 1 - y) * stride:][:width]
            for index in row:
                if index < used:
                    expected.append(table[index])
                else:
                    expected.append((0, 0, 0))
                    past += 1
        self.assertGreater(past, 0)
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "out.png")
            result = run(source, out)
            self.assertEqual(result.returncode, 0, text(result.stderr))
            self.assertEqual(rgb_pixels(out), (bytes(v for p in expected for v in p), (width, height)))


class Progress(unittest.TestCase):
    def run_on_terminal(self, *args):
        with tempfile.TemporaryDirectory() as work:
            code, shown = terminal.run_on_terminal(
                [CONVERT, *args, os.path.join(work, "o.png")], timeout=60 * FACTOR)
        return code, text(shown)

    def test_bar_on_a_terminal(self):
        code, shown = self.run_on_terminal(os.path.join(PNGSUITE, "basn2c08.png"))
        self.assertEqual(code, 0)
        self.assertIn("Reading", shown)
        self.assertIn("Writing", shown)
        self.assertIn("100%", shown)

    def test_quiet_shows_nothing(self):
        code, shown = self.run_on_terminal("-q", os.path.join(PNGSUITE, "basn2c08.png"))
        self.assertEqual(code, 0)
        self.assertEqual(shown, "")

    def test_no_bar_when_stderr_is_not_a_terminal(self):
        with tempfile.TemporaryDirectory() as work:
            result = run(os.path.join(PNGSUITE, "basn2c08.png"), os.path.join(work, "o.png"))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")

    def test_failed_read_ends_the_bar_line_before_the_message(self):
        code, shown = self.run_on_terminal(os.path.join(PNGSUITE, "xcrn0g04.png"))
        self.assertEqual(code, 1)
        last = shown.replace("\r\n", "\n").rstrip("\n").split("\n")[-1]
        self.assertTrue(last.startswith(PREFIX), shown)


if __name__ == "__main__":
    unittest.main(verbosity=2)
