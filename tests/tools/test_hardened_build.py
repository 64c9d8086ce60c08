"""The programs and the library carry Debian's hardening, as binutils' readelf
sees it: relro with immediate binding, the stack protector and glibc's checked
(fortified) functions.

Run: python3 test_hardened_build.py BINARY...
Environment: NIVELLUM_TIMEOUT_FACTOR (scales the time limit).
"""

import os
import subprocess
import sys
import unittest

BINARIES = sys.argv[1:]
FACTOR = float(os.environ.get("NIVELLUM_TIMEOUT_FACTOR", "1") or "1")


def readelf(*args):
    return subprocess.run(["readelf", "--wide", *args], capture_output=True, text=True,
                          check=True, timeout=60 * FACTOR).stdout


def imported_symbols(path):
    names = set()
    for line in readelf("--dyn-syms", path).splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[6] == "UND":
            names.add(fields[7].split("@")[0])
    return names


class Hardening(unittest.TestCase):
    def test_relro(self):
        for path in BINARIES:
            with self.subTest(binary=path):
                self.assertIn("GNU_RELRO", readelf("--program-headers", path))

    def test_immediate_binding(self):
        for path in BINARIES:
            with self.subTest(binary=path):
                dynamic = readelf("--dynamic", path)
                self.assertTrue("BIND_NOW" in dynamic or
                                any("(FLAGS)" in l and "NOW" in l for l in dynamic.splitlines()),
                                dynamic)

    def test_stack_protector_and_checked_functions(self):
        for path in BINARIES:
            with self.subTest(binary=path):
                symbols = imported_symbols(path)
                self.assertIn("__stack_chk_fail", symbols)
                checked = sorted(s for s in symbols if s.startswith("__") and s.endswith("_chk")
                                 and s != "__stack_chk_fail")
                self.assertTrue(checked, sorted(symbols))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
