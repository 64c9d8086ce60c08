"""The examples of docs/library.md, taken from the page itself: each C++
example is built against the library's Debian packages (libnivellum2 and
libnivellum-dev, made by cpack and unpacked into a folder of their own, so
only what they hold is there) with the page's CMake lines and with its
pkg-config line, then run; its output and the files it writes
are checked against the page's rules, with Pillow and the tests' chunk
reader, never with the library under test.

Run: python3 library_examples.py
Environment: NIVELLUM_BUILD_DIR, NIVELLUM_WORK_DIR, NIVELLUM_LIBDIR,
NIVELLUM_GENERATOR, NIVELLUM_PAGE (docs/library.md), NIVELLUM_TESTDATA.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import unittest

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import pngfile  # noqa: E402

BUILD = os.environ["NIVELLUM_BUILD_DIR"]
WORK = os.environ["NIVELLUM_WORK_DIR"]
LIBDIR = os.environ["NIVELLUM_LIBDIR"]
GENERATOR = os.environ["NIVELLUM_GENERATOR"]
PAGE = os.environ["NIVELLUM_PAGE"]
PNGSUITE = os.path.join(os.environ["NIVELLUM_TESTDATA"], "pngsuite")
FACTOR = float(os.environ.get("NIVELLUM_TIMEOUT_FACTOR", "1") or "1")
# The packages' /usr.
STAGING = os.path.join(WORK, "root", "usr")
# A sanitizer build's library wants its runtime in the program too.
FLAGS = os.environ.get("NIVELLUM_CONSUMER_FLAGS", "")


def blocks(text, marker):
    """The fenced blocks that follow <!-- marker --> on the page."""
    pattern = r"<!-- %s -->\n```\w+\n(.*?)```" % re.escape(marker)
    return re.findall(pattern, text, re.S)


def examples(text):
    return dict(re.findall(r"<!-- example: ([\w-]+) -->\n```cpp\n(.*?)```", text, re.S))


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=300 * FACTOR,
                            **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s\n%s" % (command, result.returncode,
                                                           result.stdout, result.stderr))
    return result


def build_both(name, source, cmake_lines, pkg_config_line):
    """The example built with CMake and with pkg-config; both binaries."""
    folder = os.path.join(WORK, name)
    os.makedirs(folder)
    with open(os.path.join(folder, "myprogram.cpp"), "w") as f:
        f.write(source)
    with open(os.path.join(folder, "CMakeLists.txt"), "w") as f:
        f.write("cmake_minimum_required(VERSION 3.25)\nproject(%s CXX)\n"
                "add_executable(myprogram myprogram.cpp)\n%s" % (name.replace("-", "_"),
                                                                  cmake_lines))
    build = os.path.join(folder, "build")
    # Only the staged prefix may satisfy find_package.
    run(["cmake", "-S", folder, "-B", build, "-G", GENERATOR, "-DCMAKE_BUILD_TYPE=Release",
         "-DCMAKE_CXX_FLAGS=" + FLAGS,
         "-DCMAKE_PREFIX_PATH=" + STAGING, "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF",
         "-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF", "-DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF"])
    run(["cmake", "--build", build])
    env = dict(os.environ, PKG_CONFIG_LIBDIR=os.path.join(STAGING, LIBDIR, "pkgconfig"))
    env.pop("PKG_CONFIG_PATH", None)
    line = pkg_config_line.replace("g++ ", "g++ %s " % FLAGS, 1) if FLAGS else pkg_config_line
    run(["sh", "-c", line], cwd=folder, env=env)
    return [os.path.join(build, "myprogram"), os.path.join(folder, "a.out")]


def gamma_corrected(value, file_gamma):
    # The page's rule: samples raised to 1 / (gamma x 2.2).
    return round(255 * (value / 255) ** (1 / (file_gamma * 2.2)))


def file_gamma(path):
    data = next(d for k, d in pngfile.read_chunks(path) if k == b"gAMA")
    return struct.unpack(">I", data)[0] / 100000


class Examples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        debs = os.path.join(WORK, "debs")
        run(["cpack", "-G", "DEB", "-B", debs, "--config", os.path.join(BUILD, "CPackConfig.cmake")],
            cwd=BUILD)
        made = sorted(f for f in os.listdir(debs) if f.endswith(".deb"))
        for prefix in ("libnivellum2_", "libnivellum-dev_"):
            deb = [f for f in made if f.startswith(prefix)]
            assert len(deb) == 1, "cpack made %s" % made
            run(["dpkg-deb", "-x", os.path.join(debs, deb[0]), os.path.join(WORK, "root")])
        with open(PAGE) as f:
            cls.page = f.read()
        cls.examples = examples(cls.page)
        cmake = blocks(cls.page, "example-cmake")
        pkg_config = blocks(cls.page, "example-pkg-config")
        assert len(cmake) == 1 and len(pkg_config) == 1, "the page's build lines"
        cls.cmake, cls.pkg_config = cmake[0], pkg_config[0].strip()
        cls.env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(STAGING, LIBDIR))

    def programs(self, name):
        self.assertIn(name, self.examples)
        return build_both(name, self.examples[name], self.cmake, self.pkg_config)

    def convert(self, program, source, target):
        return subprocess.run([program, source, target], capture_output=True, text=True,
                              env=self.env, timeout=60 * FACTOR)

    def test_the_page_has_the_examples_the_test_knows(self):
        self.assertEqual(sorted(self.examples), ["own-stream", "png-to-bmp"])

    def test_own_stream(self):
        # The caller's class derives from the library's: its vtable and type
        # information come from the shared library.
        source = os.path.join(PNGSUITE, "basn2c08.png")
        width, height = struct.unpack(">II", pngfile.read_chunks(source)[0][1][:8])
        with open(source, "rb") as f:
            data = f.read()
        short = os.path.join(WORK, "short.png")
        with open(short, "wb") as f:
            f.write(data[:len(data) // 2])
        not_png = os.path.join(WORK, "not-a-png.png")
        with open(not_png, "w") as f:
            f.write("GIF89a")
        for program in self.programs("own-stream"):
            with self.subTest(program=program):
                cases = [(source, 0, "%d x %d\n" % (width, height)),
                         (short, 1, "file cut short: Stream read error\n"),
                         (not_png, 1, "bad file: Is not a valid PNG !\n")]
                for path, code, output in cases:
                    result = subprocess.run([program, path], capture_output=True, text=True,
                                            env=self.env, timeout=60 * FACTOR)
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (code, output, ""), path)

    def test_png_to_bmp(self):
        for program in self.programs("png-to-bmp"):
            with self.subTest(program=program):
                self.check_grey_with_gamma(program)
                self.check_alpha(program)
                self.check_errors(program)

    def check_grey_with_gamma(self, program):
        source = os.path.join(PNGSUITE, "basn0g08.png")
        target = os.path.join(WORK, "grey.bmp")
        result = self.convert(program, source, target)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        width, height = struct.unpack(">II", pngfile.read_chunks(source)[0][1][:8])
        # Grey comes out as RGB: three channels.
        self.assertEqual(result.stdout, "%d x %d, colour type 0, 3 channels\n" % (width, height))
        gamma = file_gamma(source)
        grey = Image.open(source).convert("L")  # Pillow ignores gAMA: the stored samples
        bmp = Image.open(target).convert("RGB")
        self.assertEqual(bmp.size, grey.size)
        seen = set()
        for y in range(height):
            for x in range(width):
                v = grey.getpixel((x, y))
                want = gamma_corrected(v, gamma)
                got = bmp.getpixel((x, y))
                self.assertTrue(all(abs(c - want) <= 1 for c in got), (x, y, v, want, got))
                seen.add((v, got[0]))
        # The page's own figure.
        self.assertIn((128, 186), seen)

    def check_alpha(self, program):
        source = os.path.join(PNGSUITE, "basn6a08.png")  # RGBA, gAMA, no bKGD
        target = os.path.join(WORK, "alpha.bmp")
        result = self.convert(program, source, target)
        self.assertEqual(result.returncode, 0, result.stderr)
        gamma = file_gamma(source)
        rgba = Image.open(source).convert("RGBA")
        bmp = Image.open(target).convert("RGB")
        transparent = partial = 0
        for y in range(rgba.size[1]):
            for x in range(rgba.size[0]):
                r, g, b, a = rgba.getpixel((x, y))
                got = bmp.getpixel((x, y))
                if a == 0:
                    # No bKGD: FBackgroundColor 0, black.
                    self.assertEqual(got, (0, 0, 0), (x, y))
                    transparent += 1
                    continue
                if a < 255:
                    partial += 1
                # Over white: (255 x (255 - a) + a x sample) div 255.
                want = [(255 * (255 - a) + a * gamma_corrected(s, gamma)) // 255
                        for s in (r, g, b)]
                self.assertTrue(all(abs(c - w) <= 1 for c, w in zip(got, want)),
                                (x, y, (r, g, b, a), want, got))
        self.assertGreater(transparent, 0)
        self.assertGreater(partial, 0)

    def check_errors(self, program):
        not_png = os.path.join(WORK, "not-a-png.png")
        with open(not_png, "w") as f:
            f.write("GIF89a")
        result = self.convert(program, not_png, os.path.join(WORK, "x.bmp"))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "bad file %s: Is not a valid PNG !\n" % not_png)

        missing = os.path.join(WORK, "missing.png")
        result = self.convert(program, missing, os.path.join(WORK, "x.bmp"))
        self.assertEqual(result.returncode, 1)
        reason = os.strerror(2)
        self.assertEqual(result.stderr, 'cannot read or write %s: Cannot open file "%s". %s (%s)\n'
                         % (missing, missing, reason, reason))

        result = self.convert(program, os.path.join(PNGSUITE, "basn0g08.png"),
                              os.path.join(WORK, "no-such-folder", "x.bmp"))
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith("cannot read or write %s: Cannot create file"
                                                 % os.path.join(WORK, "no-such-folder", "x.bmp")),
                        result.stderr)
        self.assertFalse(os.path.exists(os.path.join(WORK, "x.bmp")))


if __name__ == "__main__":
    unittest.main()
