"""nivellum-convert and the files around it, run as a program: outputs that
would replace an input or each other through links and other names of a
folder, old outputs that survive a failed write, links and modes of replaced
files, interrupted conversions and batches, and a standard output that cannot be written.

Run: python3 test_convert_files.py [TestCaseName ...]
Environment: NIVELLUM_CONVERT (the binary), NIVELLUM_TESTDATA (corpora),
NIVELLUM_TIMEOUT_FACTOR (scales every time limit).
"""

import errno
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import terminal  # noqa: E402

CONVERT = os.environ["NIVELLUM_CONVERT"]
DATA = os.environ["NIVELLUM_TESTDATA"]
PNGSUITE = os.path.join(DATA, "pngsuite")
BMP_GOOD = os.path.join(DATA, "bmpsuite", "g")
PREFIX = "nivellum-convert: "
FACTOR = float(os.environ.get("NIVELLUM_TIMEOUT_FACTOR", "1") or "1")
# A library that makes closes in one folder fail (tests/support/FailingClose.cpp).
FAILING_CLOSE = os.environ["NIVELLUM_FAILING_CLOSE_LIBRARY"]


def run(*args, cwd=None, preexec_fn=None, stdout=subprocess.PIPE, env=None):
    return subprocess.run([CONVERT, *args], stdin=subprocess.DEVNULL, stdout=stdout,
                          stderr=subprocess.PIPE, cwd=cwd, preexec_fn=preexec_fn,
                          timeout=300 * FACTOR, env=env)


def text(data):
    return data.decode("utf-8", errors="replace")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def leftovers(folder):
    """Temporary files (hidden names) left anywhere below folder."""
    found = []
    for top, _, names in os.walk(folder):
        found += [os.path.join(top, n) for n in names if n.startswith(".")]
    return found


def rgb(path):
    with Image.open(path) as im:
        return list(im.convert("RGB").getdata())


class Identity(unittest.TestCase):
    """Outputs against inputs and each other, as files, not as names."""

    def test_an_input_reached_through_a_linked_folder_is_not_replaced(self):
        with tempfile.TemporaryDirectory() as work:
            d1, d2 = os.path.join(work, "d1"), os.path.join(work, "d2")
            os.mkdir(d1)
            os.symlink("d1", d2)
            png, bmp = os.path.join(d1, "y.png"), os.path.join(d1, "y.bmp")
            shutil.copyfile(os.path.join(PNGSUITE, "basn2c08.png"), png)
            shutil.copyfile(os.path.join(BMP_GOOD, "pal8.bmp"), bmp)
            before = read(bmp)
            result = run("--to", "bmp", "-o", d2, png, bmp)
            self.assertEqual(result.returncode, 1)
            lines = sorted(text(result.stderr).splitlines())
            # Both outputs are d2/y.bmp, which is the input d1/y.bmp.
            self.assertEqual(len(lines), 2, lines)
            self.assertTrue(lines[0].startswith(PREFIX + bmp + ": "), lines)
            self.assertTrue(lines[1].startswith(PREFIX + png + ": "), lines)
            for line in lines:
                self.assertIn("is also an input", line)
            self.assertEqual(read(bmp), before)
            self.assertEqual(sorted(os.listdir(d1)), ["y.bmp", "y.png"])

    # Run in a mount namespace of its own, so that its mounts go with it: two
    # fresh file systems number their first files alike; a bind mount shows
    # one folder under a second name that no link explains.
    FILE_SYSTEMS = r"""
set -e
in=$1/in out=$1/out bound=$1/bound
mkdir "$in" "$out" "$bound"
mount -t tmpfs nivellum-in "$in"
mount -t tmpfs nivellum-out "$out"
cp "$3" "$in/x.png"
printf old > "$out/x.bmp"
echo "numbers $(stat -c %d:%i "$in/x.png") $(stat -c %d:%i "$out/x.bmp")"
set +e
"$2" -q --to bmp -o "$out" "$in/x.png"
echo "code $?"
set -e
cp "$out/x.bmp" "$1/result.bmp"
mount --bind "$in" "$bound"
cp "$in/x.png" "$in/y.png"
cp "$4" "$in/y.bmp"
set +e
"$2" -q --to bmp -o "$bound" "$in/y.png" "$in/y.bmp"
echo "code $?"
set -e
cp "$in/y.bmp" "$1/kept.bmp"
"""

    def test_other_file_systems_and_bind_mounts(self):
        with tempfile.TemporaryDirectory() as work:
            namespace = ["unshare", "--mount", "--propagation", "private"]
            if os.geteuid() != 0:
                namespace.insert(1, "--map-root-user")
            src = os.path.join(work, "src.png")
            Image.effect_noise((40, 30), 60).convert("RGB").save(src)
            bmp = os.path.join(BMP_GOOD, "pal8.bmp")
            result = subprocess.run(namespace + ["/bin/sh", "-c", self.FILE_SYSTEMS, "sh", work,
                                                 CONVERT, src, bmp],
                                    capture_output=True, timeout=60 * FACTOR)
            out, err = text(result.stdout), text(result.stderr)
            self.assertEqual(result.returncode, 0, "the mounts failed: " + err)
            lines = out.splitlines()
            # Same file number, other device: distinct files.
            (device_in, number_in), (device_out, number_out) = (
                n.split(":") for n in lines[0].split()[1:])
            self.assertEqual(number_in, number_out, lines[0])
            self.assertNotEqual(device_in, device_out, lines[0])
            self.assertEqual(lines[1], "code 0", err)
            self.assertEqual(rgb(os.path.join(work, "result.bmp")), rgb(src))
            # bound/y.bmp is in/y.bmp: refused, and the input kept.
            self.assertEqual(lines[2], "code 1", err)
            self.assertIn(PREFIX + os.path.join(work, "in", "y.png") + ": ", err)
            self.assertIn("is also an input", err)
            self.assertEqual(read(os.path.join(work, "kept.bmp")), read(bmp))

    def test_one_output_reached_through_two_folder_names_is_written_once(self):
        with tempfile.TemporaryDirectory() as work:
            d1, d2 = os.path.join(work, "d1"), os.path.join(work, "d2")
            os.mkdir(d1)
            os.symlink(d1, d2)
            first, second = os.path.join(d1, "p.png"), os.path.join(d2, "p.PNG")
            shutil.copyfile(os.path.join(PNGSUITE, "f00n2c08.png"), first)
            shutil.copyfile(os.path.join(PNGSUITE, "f01n0g08.png"), second)
            for jobs in ("1", "2"):
                with self.subTest(jobs=jobs):
                    result = run("--to", "bmp", "-j", jobs, first, second)
                    self.assertEqual(result.returncode, 1)
                    lines = text(result.stderr).splitlines()
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith(PREFIX + second + ": "), lines)
                    self.assertIn("is also the output of " + first, lines[0])
                    # The first one named keeps the output: its colour picture.
                    self.assertEqual(rgb(os.path.join(d1, "p.bmp")), rgb(first))
                    self.assertEqual(sorted(os.listdir(d1)), ["p.PNG", "p.bmp", "p.png"])

    def test_an_output_name_linked_to_an_input_is_refused(self):
        with tempfile.TemporaryDirectory() as work:
            os.mkdir(os.path.join(work, "in"))
            os.mkdir(os.path.join(work, "out"))
            a, b = os.path.join(work, "in", "a.bmp"), os.path.join(work, "in", "b.bmp")
            shutil.copyfile(os.path.join(BMP_GOOD, "pal8.bmp"), a)
            shutil.copyfile(os.path.join(BMP_GOOD, "rgb24.bmp"), b)
            os.symlink("../in/b.bmp", os.path.join(work, "out", "a.png"))
            before = read(b)
            result = run("--to", "png", "-o", os.path.join(work, "out"), a, b)
            self.assertEqual(result.returncode, 1)
            lines = text(result.stderr).splitlines()
            self.assertEqual(len(lines), 1, lines)
            self.assertTrue(lines[0].startswith(PREFIX + a + ": "), lines)
            self.assertIn("is also an input", lines[0])
            self.assertEqual(read(b), before)
            self.assertEqual(rgb(os.path.join(work, "out", "b.png")), rgb(b))


def limit_file_size(limit):
    """A child's preexec: files may grow to limit bytes, and a write past it
    fails (EFBIG) instead of killing the process, as on a disk that is full."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


class SafeOutput(unittest.TestCase):
    # Each way through the converter: PNG to BMP without a bitmap (opaque
    # RGB), PNG to BMP through a bitmap (palette), BMP to PNG, PNG to PNG.
    CASES = [("png to bmp, direct", PNGSUITE, "basn2c08.png", "bmp"),
             ("png to bmp, through a bitmap", PNGSUITE, "basn3p04.png", "bmp"),
             ("bmp to png", BMP_GOOD, "pal8.bmp", "png"),
             ("png to png", PNGSUITE, "basn0g08.png", "png")]

    def test_a_write_that_fails_part_way_keeps_the_old_output(self):
        for name, folder, source, ext in self.CASES:
            with self.subTest(case=name), tempfile.TemporaryDirectory() as work:
                src = os.path.join(work, source)
                shutil.copyfile(os.path.join(folder, source), src)
                out = os.path.join(work, "out." + ext)
                old = bytes(range(256)) * 8
                write(out, old)
                # Room for the headers, not for the picture.
                result = run("-q", src, out, preexec_fn=limit_file_size(100))
                self.assertEqual(result.returncode, 1, text(result.stderr))
                lines = text(result.stderr).splitlines()
                self.assertEqual(lines, [PREFIX + src + ': Stream write error ("%s": %s)'
                                         % (out, os.strerror(errno.EFBIG))])
                self.assertEqual(read(out), old)
                self.assertEqual(leftovers(work), [])
                # The batch alike.
                result = run("--to", ext, "-q", "-o", work, src,
                             preexec_fn=limit_file_size(100))
                self.assertEqual(result.returncode, 1, text(result.stderr))
                self.assertEqual(leftovers(work), [])

    def test_a_close_that_fails_keeps_the_old_output(self):
        """A close that reports a write it could not finish, as a network
        file system's does, fails the conversion on every way through."""
        for name, folder, source, ext in self.CASES:
            with self.subTest(case=name), tempfile.TemporaryDirectory() as work:
                src = os.path.join(folder, source)
                out_dir = os.path.join(work, "out")
                os.mkdir(out_dir)
                out = os.path.join(out_dir, "out." + ext)
                old = bytes(range(256)) * 8
                write(out, old)
                env = dict(os.environ, LD_PRELOAD=FAILING_CLOSE, NIVELLUM_FAILING_CLOSE=out_dir,
                           ASAN_OPTIONS="verify_asan_link_order=0:"
                           + os.environ.get("ASAN_OPTIONS", ""))
                result = run("-q", src, out, env=env)
                self.assertEqual(result.returncode, 1, text(result.stderr))
                self.assertEqual(text(result.stderr).splitlines(),
                                 [PREFIX + src + ': Stream write error ("%s": %s)'
                                  % (out, os.strerror(errno.EIO))])
                self.assertEqual(read(out), old)
                self.assertEqual(leftovers(work), [])

    def test_a_linked_output_stays_a_link_and_keeps_its_mode(self):
        with tempfile.TemporaryDirectory() as work:
            os.mkdir(os.path.join(work, "real"))
            real = os.path.join(work, "real", "picture.bmp")
            write(real, b"old")
            os.chmod(real, 0o640)
            link = os.path.join(work, "link.bmp")
            os.symlink("real/picture.bmp", link)
            # No gamma chunk, which Pillow would not apply.
            src = os.path.join(PNGSUITE, "f00n2c08.png")
            result = run("-q", src, link)
            self.assertEqual(result.returncode, 0, text(result.stderr))
            self.assertTrue(os.path.islink(link))
            self.assertEqual(os.readlink(link), "real/picture.bmp")
            self.assertEqual(stat.S_IMODE(os.stat(real).st_mode), 0o640)
            self.assertEqual(rgb(real), rgb(src))
            self.assertEqual(leftovers(work), [])

    def test_an_output_name_near_the_length_limit(self):
        with tempfile.TemporaryDirectory() as work:
            limit = os.pathconf(work, "PC_NAME_MAX")
            out = os.path.join(work, "n" * (limit - 4) + ".bmp")
            write(out, b"old")
            src = os.path.join(PNGSUITE, "f99n0g04.png")
            result = run("-q", src, out)
            self.assertEqual(result.returncode, 0, text(result.stderr))
            self.assertEqual(rgb(out), rgb(src))
            self.assertEqual(os.listdir(work), [os.path.basename(out)])


class Interrupt(unittest.TestCase):
    LINE = re.compile(r"Converting (\d+)/(\d+) \[[#.]{30}\] +(\d+)%")
    FILES = 12

    def make_inputs(self, folder):
        """Pictures big enough that each one takes a while to write, each
        different."""
        noise = Image.effect_noise((1024, 1024), 80)
        paths = []
        for i in range(self.FILES):
            picture = Image.merge("RGB", (noise, noise.rotate(90), noise.rotate(90 * (i % 4))))
            path = os.path.join(folder, "p%02d.png" % i)
            picture.save(path, compress_level=1)
            paths.append(path)
        return paths

    def interrupt_while_writing(self, args, sig):
        """Starts the batch on a terminal and sends sig once the progress line
        shows a file in its writing stage (its second half): a temporary file
        is there at that moment. Exit code and what the terminal showed."""
        sent = []

        def signal_while_writing(shown, child):
            if sent:
                return
            for match in self.LINE.finditer(text(shown)):
                done, total, percent = map(int, match.groups())
                if int(percent) * total / 100 - done >= 0.6 and done < total - 1:
                    child.send_signal(sig)
                    sent.append(sig)
                    return
        code, shown = terminal.run_on_terminal([CONVERT, *args], timeout=300 * FACTOR,
                                               on_output=signal_while_writing)
        self.assertTrue(sent, "the batch ended before a file was being written: " + repr(text(shown)))
        return code

    def test_no_temporary_file_is_left(self):
        with tempfile.TemporaryDirectory() as work:
            inputs = self.make_inputs(work)
            for name, sig, status in [("SIGINT", signal.SIGINT, 130),
                                      ("SIGTERM", signal.SIGTERM, 143),
                                      ("SIGHUP", signal.SIGHUP, 129)]:
                with self.subTest(signal=name):
                    out = os.path.join(work, "out-" + name)
                    os.mkdir(out)
                    code = self.interrupt_while_writing(
                        ["--to", "png", "-j", "1", "-o", out, *inputs], sig)
                    self.assertEqual(code, status)
                    self.assertEqual(leftovers(work), [])
                    written = sorted(os.listdir(out))
                    self.assertLess(len(written), self.FILES)
                    # What is there is whole.
                    for name_ in written:
                        source = os.path.join(work, name_)
                        self.assertEqual(rgb(os.path.join(out, name_)), rgb(source), name_)


    def test_the_single_file_form_leaves_the_old_output_and_no_temporary_file(self):
        """Stopped while it writes, with its temporary file there, then sent
        the signal and let go: the old output stays, the temporary goes."""
        with tempfile.TemporaryDirectory() as work:
            noise = Image.effect_noise((2048, 2048), 80)
            src = os.path.join(work, "big.png")
            Image.merge("RGB", (noise, noise.rotate(90), noise)).save(src, compress_level=1)
            for name, sig, status in [("SIGINT", signal.SIGINT, 130),
                                      ("SIGTERM", signal.SIGTERM, 143)]:
                with self.subTest(signal=name):
                    out = os.path.join(work, "out.png")
                    old = bytes(range(256)) * 4
                    write(out, old)
                    seen = []

                    def stop_while_writing(shown, child):
                        if seen or b"Writing" not in shown:
                            return
                        child.send_signal(signal.SIGSTOP)
                        wait_stopped(child.pid)
                        seen.append(leftovers(work))
                        child.send_signal(sig)
                        child.send_signal(signal.SIGCONT)
                    code, shown = terminal.run_on_terminal([CONVERT, src, out],
                                                           timeout=300 * FACTOR,
                                                           on_output=stop_while_writing)
                    self.assertTrue(seen, "no writing stage shown: " + repr(text(shown)))
                    self.assertEqual(len(seen[0]), 1, "temporary files while writing: %s" % seen)
                    self.assertEqual(code, status)
                    self.assertEqual(leftovers(work), [])
                    self.assertEqual(read(out), old)


def wait_stopped(pid):
    """Waits until the child is stopped: the kernel reports it to its parent
    (SIGSTOP cannot be caught, so this never waits for the program)."""
    _, status = os.waitpid(pid, os.WUNTRACED)
    if not os.WIFSTOPPED(status):
        raise AssertionError("process %d ended instead of stopping (status %#x)" % (pid, status))


class StandardOutput(unittest.TestCase):
    def test_a_full_device_is_a_failure_with_one_line(self):
        cases = {"--info": ["--info", os.path.join(PNGSUITE, "basn2c08.png")],
                 "--help": ["--help"], "--version": ["--version"]}
        for name, args in cases.items():
            with self.subTest(option=name), open("/dev/full", "wb") as full:
                result = run(*args, stdout=full)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(text(result.stderr),
                                 PREFIX + "write error: No space left on device\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
