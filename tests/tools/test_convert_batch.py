"""nivellum-convert's batch form, --to bmp|png [-o DIR] [-j N] FILE..., run as a
program. A batch must give the very bytes of one single-file conversion per
file, whatever the number of threads; pixels are checked with Pillow.

Run: python3 test_convert_batch.py [TestCaseName ...]
Environment: NIVELLUM_CONVERT (the binary), NIVELLUM_TESTDATA (corpora).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import pngfile  # noqa: E402
import terminal  # noqa: E402

CONVERT = os.environ["NIVELLUM_CONVERT"]
DATA = os.environ["NIVELLUM_TESTDATA"]
PNGSUITE = os.path.join(DATA, "pngsuite")
BMP_GOOD = os.path.join(DATA, "bmpsuite", "g")
PREFIX = "nivellum-convert: "
# Scales every time limit (sanitizer builds run slower).
FACTOR = float(os.environ.get("NIVELLUM_TIMEOUT_FACTOR", "1") or "1")

# Every way through the tool: opaque 8-bit RGB (written to BMP without a
# bitmap in between), grey, palette, alpha, 16-bit, interlaced; and BMP
# inputs of each depth.
PNG_INPUTS = ["basn2c08.png", "basn0g08.png", "basn3p04.png", "basn6a08.png", "basn2c16.png",
              "basi2c08.png", "basi0g16.png", "basn4a08.png", "f04n2c08.png", "basi3p08.png"]
BMP_INPUTS = ["pal8.bmp", "pal4.bmp", "rgb24.bmp", "rgb16.bmp", "pal1.bmp", "pal8rle.bmp"]


def run(*args, cwd=None, timeout=300 * FACTOR):
    return subprocess.run([CONVERT, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          cwd=cwd, timeout=timeout)


def text(data):
    return data.decode("utf-8", errors="replace")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def comparable(data):
    """A file's bytes, but for a PNG's modification time (tIME), which is the
    moment of writing: the other chunks, in order, each checked against its
    CRC."""
    if not data.startswith(pngfile.SIGNATURE):
        return data
    return pngfile.without(pngfile.chunks(data), b"tIME")


def copy_inputs(work, names, folder):
    os.makedirs(work, exist_ok=True)
    paths = []
    for name in names:
        path = os.path.join(work, name)
        shutil.copyfile(os.path.join(folder, name), path)
        paths.append(path)
    return paths


def leftovers(folder):
    """Temporary files (hidden names) left anywhere below folder."""
    found = []
    for top, _, names in os.walk(folder):
        found += [os.path.join(top, n) for n in names if n.startswith(".")]
    return found


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def with_extension(path, ext):
    return os.path.splitext(path)[0] + "." + ext


class SameBytes(unittest.TestCase):
    """A batch's outputs against one single-file run per input."""

    def check(self, names, folder, ext):
        with tempfile.TemporaryDirectory() as work:
            inputs = copy_inputs(os.path.join(work, "in"), names, folder)
            single = os.path.join(work, "single")
            os.mkdir(single)
            expected = {}
            for path in inputs:
                out = os.path.join(single, os.path.basename(with_extension(path, ext)))
                result = run("-q", path, out)
                self.assertEqual(result.returncode, 0, text(result.stderr))
                expected[os.path.basename(out)] = comparable(read(out))
            for jobs in ("1", "4"):
                with self.subTest(jobs=jobs):
                    out_dir = os.path.join(work, "j" + jobs)
                    os.mkdir(out_dir)
                    result = run("--to", ext, "-o", out_dir, "-j", jobs, *inputs)
                    self.assertEqual(result.returncode, 0, text(result.stderr))
                    self.assertEqual(result.stderr, b"")
                    self.assertEqual(sorted(os.listdir(out_dir)), sorted(expected))
                    for name, data in expected.items():
                        self.assertEqual(comparable(read(os.path.join(out_dir, name))), data,
                                         name)
            return work, expected

    def test_png_to_bmp(self):
        self.check(PNG_INPUTS, PNGSUITE, "bmp")

    def test_bmp_to_png(self):
        self.check(BMP_INPUTS, BMP_GOOD, "png")

    def test_png_to_png(self):
        self.check(PNG_INPUTS[:6], PNGSUITE, "png")

    def test_opaque_pictures_keep_their_pixels(self):
        # Pillow, not the library, says what the pixels are. Files without a
        # gamma chunk, which Pillow would not apply.
        names = ["f00n2c08.png", "f01n0g08.png", "f02n2c08.png", "f04n0g08.png", "f99n0g04.png"]
        with tempfile.TemporaryDirectory() as work:
            inputs = copy_inputs(work, names, PNGSUITE)
            result = run("--to", "bmp", "-j", "3", *inputs)
            self.assertEqual(result.returncode, 0, text(result.stderr))
            for path in inputs:
                with Image.open(path) as a, Image.open(with_extension(path, "bmp")) as b:
                    self.assertEqual(b.format, "BMP")
                    self.assertEqual(list(a.convert("RGB").getdata()),
                                     list(b.convert("RGB").getdata()), path)

    def test_many_files_on_more_threads_than_files(self):
        # Each input a different picture, so that a mix-up between threads
        # shows in the bytes.
        names = sorted(f for f in os.listdir(PNGSUITE)
                       if f.endswith(".png") and not f.startswith("x"))
        with tempfile.TemporaryDirectory() as work:
            inputs = copy_inputs(os.path.join(work, "in"), names, PNGSUITE)
            single = {}
            for path in inputs:
                out = os.path.join(work, "single.bmp")
                result = run("-q", path, out)
                self.assertEqual(result.returncode, 0, text(result.stderr))
                single[path] = read(out)
            result = run("--to", "bmp", "-j", "8", *inputs)
            self.assertEqual(result.returncode, 0, text(result.stderr))
            for path in inputs:
                self.assertEqual(read(with_extension(path, "bmp")), single[path], path)


class Places(unittest.TestCase):
    def test_beside_each_input_whatever_the_extension_case(self):
        with tempfile.TemporaryDirectory() as work:
            os.makedirs(os.path.join(work, "a"))
            os.makedirs(os.path.join(work, "b"))
            shutil.copyfile(os.path.join(PNGSUITE, "basn2c08.png"),
                            os.path.join(work, "a", "photo.PNG"))
            shutil.copyfile(os.path.join(BMP_GOOD, "pal8.bmp"), os.path.join(work, "b", "p.v1.bmp"))
            shutil.copyfile(os.path.join(PNGSUITE, "basn0g08.png"), os.path.join(work, "grey.png"))
            result = run("--to", "bmp", "a/photo.PNG", "grey.png", cwd=work)
            self.assertEqual(result.returncode, 0, text(result.stderr))
            self.assertEqual(sorted(os.listdir(os.path.join(work, "a"))), ["photo.PNG", "photo.bmp"])
            self.assertTrue(os.path.isfile(os.path.join(work, "grey.bmp")))
            result = run("--to", "png", os.path.join(work, "b", "p.v1.bmp"))
            self.assertEqual(result.returncode, 0, text(result.stderr))
            self.assertEqual(sorted(os.listdir(os.path.join(work, "b"))), ["p.v1.bmp", "p.v1.png"])
            with Image.open(os.path.join(work, "b", "p.v1.png")) as im:
                self.assertEqual(im.format, "PNG")

    def test_into_a_directory(self):
        with tempfile.TemporaryDirectory() as work:
            inputs = copy_inputs(os.path.join(work, "in"), PNG_INPUTS[:3], PNGSUITE)
            out_dir = os.path.join(work, "out")
            os.mkdir(out_dir)
            result = run("--to", "bmp", "-o", out_dir + "/", *inputs)
            self.assertEqual(result.returncode, 0, text(result.stderr))
            self.assertEqual(sorted(os.listdir(out_dir)),
                             sorted(with_extension(n, "bmp") for n in PNG_INPUTS[:3]))
            self.assertEqual(sorted(os.listdir(os.path.join(work, "in"))), sorted(PNG_INPUTS[:3]))

    def test_missing_or_wrong_directory(self):
        with tempfile.TemporaryDirectory() as work:
            inputs = copy_inputs(os.path.join(work, "in"), PNG_INPUTS[:2], PNGSUITE)
            a_file = os.path.join(work, "a-file")
            open(a_file, "wb").close()
            for name, folder, reason in [("missing", os.path.join(work, "none"), "No such file"),
                                         ("a file", a_file, "Not a directory")]:
                with self.subTest(case=name):
                    result = run("--to", "bmp", "-o", folder, *inputs)
                    self.assertEqual(result.returncode, 1)
                    lines = text(result.stderr).splitlines()
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith(PREFIX + folder + ": " + reason), lines)
            self.assertEqual(sorted(os.listdir(work)), ["a-file", "in"])
            self.assertEqual(sorted(os.listdir(os.path.join(work, "in"))), sorted(PNG_INPUTS[:2]))


class Failures(unittest.TestCase):
    def test_a_failing_file_in_the_middle(self):
        # Cases: a corrupt PNG (bad CRC), a file that is no picture at all, an
        # input that does not exist.
        bad_cases = {
            "corrupt": lambda work: shutil.copyfile(os.path.join(PNGSUITE, "xcrn0g04.png"),
                                                    os.path.join(work, "bad.png")),
            "no picture": lambda work: write(os.path.join(work, "bad.png"), b"x" * 100),
            "missing": lambda work: None,
        }
        for case, make_bad in bad_cases.items():
            for jobs in ("1", "3"):
                with self.subTest(case=case, jobs=jobs), tempfile.TemporaryDirectory() as work:
                    first, last = copy_inputs(work, ["basn2c08.png", "basn0g08.png"], PNGSUITE)
                    make_bad(work)
                    bad = os.path.join(work, "bad.png")
                    result = run("--to", "bmp", "-j", jobs, first, bad, last)
                    self.assertEqual(result.returncode, 1)
                    lines = text(result.stderr).splitlines()
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith(PREFIX + bad + ": "), lines)
                    self.assertGreater(len(lines[0]), len(PREFIX + bad + ": "))
                    self.assertTrue(os.path.isfile(with_extension(first, "bmp")))
                    self.assertTrue(os.path.isfile(with_extension(last, "bmp")))
                    self.assertFalse(os.path.exists(with_extension(bad, "bmp")))
                    self.assertEqual(leftovers(work), [])

    def test_two_inputs_for_one_output(self):
        with tempfile.TemporaryDirectory() as work:
            one = copy_inputs(os.path.join(work, "one"), ["f00n2c08.png"], PNGSUITE)[0]
            two = os.path.join(work, "two", "f00n2c08.png")
            os.makedirs(os.path.dirname(two))
            shutil.copyfile(os.path.join(PNGSUITE, "f01n0g08.png"), two)
            out_dir = os.path.join(work, "out")
            os.mkdir(out_dir)
            result = run("--to", "bmp", "-o", out_dir, "-j", "2", one, two)
            self.assertEqual(result.returncode, 1)
            lines = text(result.stderr).splitlines()
            self.assertEqual(len(lines), 1, lines)
            self.assertTrue(lines[0].startswith(PREFIX + two + ": "), lines)
            self.assertIn(one, lines[0])
            # The first one named keeps the output: its colour picture.
            with Image.open(os.path.join(out_dir, "f00n2c08.bmp")) as im, \
                    Image.open(one) as original:
                self.assertEqual(list(im.convert("RGB").getdata()),
                                 list(original.convert("RGB").getdata()))
            self.assertEqual(os.listdir(out_dir), ["f00n2c08.bmp"])

    def test_an_output_that_is_an_input(self):
        with tempfile.TemporaryDirectory() as work:
            # basn2c08.png would write basn2c08.bmp, itself an input, which
            # in turn would replace itself.
            png, other = copy_inputs(work, ["basn2c08.png", "basn0g08.png"], PNGSUITE)
            bmp = os.path.join(work, "basn2c08.bmp")
            shutil.copyfile(os.path.join(BMP_GOOD, "pal8.bmp"), bmp)
            before = read(bmp)
            result = run("--to", "bmp", png, bmp, other)
            self.assertEqual(result.returncode, 1)
            lines = sorted(text(result.stderr).splitlines())
            self.assertEqual(len(lines), 2, lines)
            self.assertTrue(lines[0].startswith(PREFIX + bmp + ": "), lines)
            self.assertTrue(lines[1].startswith(PREFIX + png + ": "), lines)
            self.assertEqual(read(bmp), before)
            self.assertTrue(os.path.isfile(with_extension(other, "bmp")))

    def test_a_directory_in_the_way(self):
        with tempfile.TemporaryDirectory() as work:
            first, blocked, last = copy_inputs(
                work, ["basn2c08.png", "basn0g08.png", "basn3p04.png"], PNGSUITE)
            os.mkdir(with_extension(blocked, "bmp"))
            result = run("--to", "bmp", "-j", "2", first, blocked, last)
            self.assertEqual(result.returncode, 1)
            lines = text(result.stderr).splitlines()
            self.assertEqual(len(lines), 1, lines)
            self.assertTrue(lines[0].startswith(PREFIX + blocked + ": "), lines)
            self.assertTrue(os.path.isdir(with_extension(blocked, "bmp")))
            self.assertEqual(os.listdir(with_extension(blocked, "bmp")), [])
            self.assertTrue(os.path.isfile(with_extension(first, "bmp")))
            self.assertTrue(os.path.isfile(with_extension(last, "bmp")))
            self.assertEqual(leftovers(work), [])

    def test_usage_errors(self):
        png = os.path.join(PNGSUITE, "basn2c08.png")
        cases = {
            "unknown format": ["--to", "gif", png],
            "format in capitals": ["--to", "BMP", png],
            "no format": ["-o", ".", png],
            "jobs without format": ["-j", "2", png],
            "no files": ["--to", "bmp"],
            "no files, quiet": ["--to", "bmp", "-q"],
            "format missing its value": [png, "--to"],
            "zero jobs": ["--to", "bmp", "-j", "0", png],
            "jobs not a number": ["--to", "bmp", "-j", "two", png],
            "negative jobs": ["--to", "bmp", "-j", "-2", png],
            "jobs with a tail": ["--to", "bmp", "-j", "2x", png],
            "jobs above 256": ["--to", "bmp", "-j", "257", png],
            "jobs past 32 bits": ["--to", "bmp", "-j", "4294967553", png],
            "empty directory name": ["--to", "bmp", "-o", "", png],
        }
        with tempfile.TemporaryDirectory() as work:
            for name, args in cases.items():
                with self.subTest(case=name):
                    result = run(*args, cwd=work)
                    self.assertEqual(result.returncode, 2, text(result.stderr))
                    self.assertIn("usage: nivellum-convert", text(result.stderr))
                    self.assertEqual(os.listdir(work), [])


    def test_jobs_up_to_256(self):
        # The limit itself is taken, and gives the bytes one job gives.
        with tempfile.TemporaryDirectory() as work:
            inputs = copy_inputs(work, ["basn2c08.png", "basn0g08.png"], PNGSUITE)
            for jobs in ("1", "256"):
                os.mkdir(os.path.join(work, jobs))
                result = run("--to", "bmp", "-j", jobs, "-o", os.path.join(work, jobs), *inputs)
                self.assertEqual(result.returncode, 0, text(result.stderr))
            for name in ("basn2c08.bmp", "basn0g08.bmp"):
                self.assertEqual(read(os.path.join(work, "256", name)),
                                 read(os.path.join(work, "1", name)), name)
            result = run("--to", "bmp", "-j", "257", inputs[0])
            self.assertEqual(result.returncode, 2)
            self.assertIn("-j takes a number from 1 to 256", text(result.stderr))


class WithoutAccess(unittest.TestCase):
    """Run as a user the files deny (nobody, when the tests run as root, as
    permissions mean nothing to root): an -o folder it cannot write to, and an
    input it cannot read. Each fails with the system's reason and leaves
    nothing behind."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="nivellum-access-")
        os.chmod(self.work, 0o755)
        self.addCleanup(shutil.rmtree, self.work, True)
        # The tool and its library where the user can reach them: the build
        # tree may lie below a folder only root may enter.
        tool = os.path.join(self.work, "bin")
        os.mkdir(tool)
        shutil.copy2(CONVERT, tool)
        self.env = dict(os.environ)
        libraries = subprocess.run(["ldd", CONVERT], capture_output=True, text=True,
                                   check=True, timeout=60 * FACTOR).stdout
        for line in libraries.splitlines():
            parts = line.split()
            if parts and parts[0].startswith("libnivellum") and len(parts) > 2:
                shutil.copy2(parts[2], os.path.join(tool, parts[0]))
        self.env["LD_LIBRARY_PATH"] = tool
        self.convert = os.path.join(tool, os.path.basename(CONVERT))
        self.input = copy_inputs(self.work, ["basn2c08.png"], PNGSUITE)[0]
        os.chmod(self.input, 0o644)

    def run_denied(self, *args):
        def drop():
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setgroups([])
                os.setuid(65534)
        return subprocess.run([self.convert, *args], stdin=subprocess.DEVNULL,
                              capture_output=True, cwd=self.work, env=self.env,
                              timeout=60 * FACTOR, preexec_fn=drop)

    def test_an_output_folder_it_cannot_write_to(self):
        locked = os.path.join(self.work, "locked")
        os.mkdir(locked, 0o755)
        result = self.run_denied("--to", "bmp", "-o", locked, self.input)
        self.assertEqual(result.returncode, 1)
        lines = text(result.stderr).splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(PREFIX), lines)
        self.assertIn(os.path.join(locked, "basn2c08.bmp"), lines[0])
        self.assertTrue(lines[0].endswith("Permission denied"), lines)
        self.assertEqual(os.listdir(locked), [])

    def test_an_input_it_cannot_read(self):
        os.chmod(self.input, 0o600)
        out = os.path.join(self.work, "out")
        os.mkdir(out, 0o777)
        os.chmod(out, 0o777)
        result = self.run_denied("--to", "bmp", "-o", out, self.input)
        self.assertEqual(result.returncode, 1)
        lines = text(result.stderr).splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(PREFIX + self.input + ": "), lines)
        self.assertTrue(lines[0].endswith("Permission denied"), lines)
        self.assertEqual(os.listdir(out), [])


class Progress(unittest.TestCase):
    LINE = re.compile(r"Converting (\d+)/(\d+) \[([#.]{30})\] +(\d+)%$")

    def run_on_terminal(self, *args, cwd=None):
        """Exit code and everything written to a terminal on stderr."""
        code, shown = terminal.run_on_terminal([CONVERT, *args], timeout=300 * FACTOR, cwd=cwd)
        return code, text(shown).replace("\r\n", "\n")

    def states(self, shown):
        """The progress line's successive contents, between carriage returns."""
        return [s for s in re.split(r"[\r\n]", shown) if s.strip()]

    def test_one_line_for_the_whole_batch(self):
        with tempfile.TemporaryDirectory() as work:
            inputs = copy_inputs(work, PNG_INPUTS, PNGSUITE)
            os.mkdir(os.path.join(work, "out"))
            code, shown = self.run_on_terminal("--to", "png", "-o", work + "/out", "-j", "2",
                                               *inputs)
            self.assertEqual(code, 0, shown)
            # One line: it ends once, at the end.
            self.assertEqual(shown.count("\n"), 1, repr(shown))
            self.assertTrue(shown.endswith("\n"))
            states = self.states(shown)
            self.assertGreater(len(states), 1)
            done_before, percent_before = 0, 0
            for state in states:
                match = self.LINE.match(state)
                self.assertIsNotNone(match, repr(state))
                done, total, bar, percent = match.groups()
                self.assertEqual(int(total), len(inputs))
                self.assertGreaterEqual(int(done), done_before)
                self.assertGreaterEqual(int(percent), percent_before)
                self.assertEqual(bar.count("#"), int(percent) * 30 // 100)
                done_before, percent_before = int(done), int(percent)
            last = self.LINE.match(states[-1]).groups()
            self.assertEqual((last[0], last[3]), (str(len(inputs)), "100"))

    def test_failure_message_on_a_line_of_its_own(self):
        with tempfile.TemporaryDirectory() as work:
            first, last = copy_inputs(work, ["basn2c08.png", "basn0g08.png"], PNGSUITE)
            bad = os.path.join(work, "bad.png")
            shutil.copyfile(os.path.join(PNGSUITE, "xcrn0g04.png"), bad)
            code, shown = self.run_on_terminal("--to", "bmp", "-j", "1", first, bad, last)
            self.assertEqual(code, 1)
            lines = shown.split("\n")
            messages = [l for l in lines if PREFIX in l]
            self.assertEqual(len(messages), 1, repr(shown))
            # Written over the bar once blanked: blanks as long as the bar,
            # then the message.
            parts = messages[0].split("\r")
            self.assertTrue(parts[-1].startswith(PREFIX + bad + ": "), repr(shown))
            self.assertEqual(parts[-2].strip(), "", repr(shown))
            self.assertGreaterEqual(len(parts[-2]), len(parts[-3]), repr(shown))
            final = self.LINE.match(self.states(shown)[-1])
            self.assertEqual(final.group(1), "3")

    def test_quiet_or_not_a_terminal_shows_nothing(self):
        with tempfile.TemporaryDirectory() as work:
            inputs = copy_inputs(work, PNG_INPUTS[:3], PNGSUITE)
            code, shown = self.run_on_terminal("--to", "bmp", "-q", *inputs)
            self.assertEqual(code, 0)
            self.assertEqual(shown, "")
            result = run("--to", "bmp", *inputs)
            self.assertEqual(result.returncode, 0, text(result.stderr))
            self.assertEqual(result.stderr, b"")


if __name__ == "__main__":
    unittest.main(verbosity=2)
