"""SOURCE_DATE_EPOCH in the programs that write PNG files: nivellum-convert and
nivellum --export write that time (UTC) into tIME, so the same input gives
the same bytes; a value that is not a number of seconds fails before any file
is written. tIME is read with the tests' chunk reader, the expected time
computed by Python's datetime.

Run: python3 test_source_date.py [TestCaseName ...]
Environment: NIVELLUM_CONVERT, NIVELLUM_TESTDATA, NIVELLUM_PROGRAM (optional:
the program, when it is built).
"""

import datetime
import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import pngfile  # noqa: E402

CONVERT = os.environ["NIVELLUM_CONVERT"]
PROGRAM = os.environ.get("NIVELLUM_PROGRAM", "")
DATA = os.environ["NIVELLUM_TESTDATA"]
FACTOR = float(os.environ.get("NIVELLUM_TIMEOUT_FACTOR", "1") or "1")
# 2023-11-14 22:13:20 UTC, a time whose local hour differs from UTC's in
# the zone set below, two leap days and the last second the date type holds.
EPOCHS = ["1700000000", "86399", "951782400", "1709251199", "253402300799"]


def run(command, epoch, cwd=None):
    env = dict(os.environ, TZ="Pacific/Kiritimati")  # UTC+14: local time is not UTC
    env.pop("SOURCE_DATE_EPOCH", None)
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = epoch
    return subprocess.run(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120 * FACTOR)


def modified(path):
    with open(path, "rb") as f:
        chunks = pngfile.chunks(f.read())
    times = [data for kind, data in chunks if kind == b"tIME"]
    assert len(times) == 1, "%s has %d tIME chunks" % (path, len(times))
    return struct.unpack(">HBBBBB", times[0])


def expected(epoch):
    t = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
    return (t.year, t.month, t.day, t.hour, t.minute, t.second)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Converter(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="nivellum-source-date-")
        self.inputs = [os.path.join(DATA, "pngsuite", "basn0g08.png"),
                       os.path.join(DATA, "bmpsuite", "g", "pal8.bmp")]

    def convert(self, source, name, epoch):
        output = os.path.join(self.work, name)
        result = run([CONVERT, "-q", source, output], epoch)
        self.assertEqual(result.returncode, 0, result.stderr)
        return output

    def test_same_input_same_bytes_with_the_given_time(self):
        for epoch in EPOCHS:
            for source in self.inputs:
                with self.subTest(epoch=epoch, source=os.path.basename(source)):
                    first = self.convert(source, "first.png", epoch)
                    second = self.convert(source, "second.png", epoch)
                    self.assertEqual(read(first), read(second))
                    self.assertEqual(modified(first), expected(epoch))

    def test_batch_form_too(self):
        out = os.path.join(self.work, "out")
        os.mkdir(out)
        result = run([CONVERT, "--to", "png", "-q", "-o", out, self.inputs[1]], "1700000000")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(modified(os.path.join(out, "pal8.png")), expected("1700000000"))

    def test_without_it_the_clock(self):
        before = datetime.datetime.now().replace(microsecond=0)
        output = self.convert(self.inputs[0], "clock.png", None)
        # The local clock of the zone the program ran in.
        zone = datetime.timezone(datetime.timedelta(hours=14))
        stamp = datetime.datetime(*modified(output), tzinfo=zone)
        now = datetime.datetime.now(datetime.timezone.utc)
        self.assertLess(abs((now - stamp).total_seconds()), 120 * FACTOR, (stamp, before))

    def test_a_value_that_is_no_number_fails_and_writes_nothing(self):
        for epoch in ["soon", "-5", "1.5", "253402300800", "99999999999999999999"]:
            with self.subTest(epoch=epoch):
                output = os.path.join(self.work, "refused.png")
                result = run([CONVERT, self.inputs[0], output], epoch)
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"SOURCE_DATE_EPOCH", result.stderr)
                self.assertFalse(os.path.exists(output))


@unittest.skipUnless(PROGRAM, "the program is not built")
class Export(unittest.TestCase):
    def export(self, epoch):
        folder = tempfile.mkdtemp(prefix="nivellum-source-date-export-")
        result = run([PROGRAM, "--export", folder], epoch)
        return result, folder

    def test_same_card_same_bytes_with_the_given_time(self):
        for epoch in EPOCHS:
            with self.subTest(epoch=epoch):
                (first, a), (second, b) = self.export(epoch), self.export(epoch)
                self.assertEqual((first.returncode, second.returncode), (0, 0), first.stderr)
                self.assertEqual(read(os.path.join(a, "grey.png")), read(os.path.join(b, "grey.png")))
                self.assertEqual(modified(os.path.join(a, "grey.png")), expected(epoch))

    def test_a_value_that_is_no_number_fails_and_writes_nothing(self):
        result, folder = self.export("yesterday")
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"SOURCE_DATE_EPOCH", result.stderr)
        self.assertEqual(os.listdir(folder), [])


if __name__ == "__main__":
    unittest.main()
