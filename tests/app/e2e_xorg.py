#!/usr/bin/python3
"""End-to-end tests of the display check's gamma ramps on X servers.

A real ramp needs a server that keeps one: Xorg with the dummy video driver,
run headless as root, where xrandr loads curves into the DUMMY0 output. Xvfb
keeps none, and what it hands out must not count as a problem.

    /usr/bin/python3 e2e_xorg.py --program build/app/nivellum CASE

Exit code 0 when the case holds; otherwise the failed check is printed.
"""

import ctypes
import ctypes.util
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402  (the shared checks, X server start and command line)
from e2e import check  # noqa: E402

TIMEOUT = e2e.TIMEOUT
WARNING = "nivellum: warning: "
# With this variable set the program says on stderr when the display check
# has ended; a clear check says nothing else.
CHECK_END_VARIABLE = "NIVELLUM_TEST_REPORT_CHECK_END"
CHECK_END = "nivellum: display check done"

DUMMY_CONFIG = """\
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1024x768"
  EndSubSection
EndSection
"""


class Session:
    def __init__(self, program, artifacts, name):
        self.program = program
        self.artifacts = os.path.join(artifacts, name) if artifacts else ""
        self.root = tempfile.mkdtemp(prefix="nivellum-xorg-")
        self.workdir = os.path.join(self.root, "work")
        os.mkdir(self.workdir)
        self.server = None
        self.display = None
        self.logs = []

    def start_server(self, args, name):
        log = os.path.join(self.root, name + ".log")
        self.logs.append(log)
        self.server, self.display = e2e.start_x_server(args, log)

    def start_xorg_dummy(self):
        config = os.path.join(self.root, "dummy.conf")
        with open(config, "w") as f:
            f.write(DUMMY_CONFIG)
        self.start_server(["Xorg", "-config", config, "-noreset", "-nolisten", "tcp",
                           "-logfile", os.path.join(self.root, "Xorg.log")], "xorg")
        self.logs.append(os.path.join(self.root, "Xorg.log"))

    def start_xvfb(self, reset=False):
        """reset: the server starts afresh whenever its last client leaves."""
        self.start_server(["Xvfb", "-screen", "0", "1024x768x24", "-nolisten", "tcp"]
                          + ([] if reset else ["-noreset"]), "xvfb")

    def hold_connection(self):
        """Connects a client of this process and keeps it to the end, so that a
        server started with resets does not start afresh again while the case
        runs. The connection is retried until the server answers: while it
        starts afresh after its last client left, it refuses new ones."""
        x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        held = []
        e2e.wait_for(lambda: held.append(x11.XOpenDisplay(self.display.encode())) or held[-1],
                     "a connection to the X server after its reset")
        self.held_connection = held[-1]

    def env(self):
        env = {"PATH": "/usr/bin:/bin", "HOME": self.root, "LANG": "C.UTF-8",
               "DISPLAY": self.display, "XDG_RUNTIME_DIR": self.root, CHECK_END_VARIABLE: "1"}
        # The sanitizers' settings of the test run, for a program built with them.
        env.update({name: value for name, value in os.environ.items()
                    if name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")})
        return env

    def x(self, *command):
        result = subprocess.run(list(command), env=self.env(), capture_output=True, text=True,
                                timeout=TIMEOUT)
        check(result.returncode == 0, "%s: %s" % (" ".join(command), result.stderr))
        return result.stdout

    def check_display(self, expect_code):
        result = subprocess.run([self.program, "--check-display"], cwd=self.workdir,
                                env=self.env(), capture_output=True, text=True, timeout=TIMEOUT)
        check(result.returncode == expect_code, "--check-display: exit code %d, expected %d\n%s%s"
              % (result.returncode, expect_code, result.stdout, result.stderr))
        check(os.listdir(self.workdir) == [], "files written: %s" % os.listdir(self.workdir))
        check(result.stderr.count(CHECK_END) == 1 and WARNING not in result.stderr,
              "stderr: %r" % result.stderr)
        report = {}
        for line in result.stdout.splitlines():
            name, _, rest = line.partition(": ")
            report[name] = rest
        return report

    def normal_run_warnings(self):
        """A normal run until its check has ended: the warnings it gave. The
        window is then closed with Enter and both files are written."""
        err_path = os.path.join(self.root, "program.err")
        with open(err_path, "w") as err:
            program = subprocess.Popen([self.program], cwd=self.workdir, env=self.env(),
                                       stdout=subprocess.DEVNULL, stderr=err)
        try:
            e2e.wait_for(lambda: CHECK_END in read(err_path) or program.poll() is not None,
                         "the display check's end")
            log = read(err_path)
            check(CHECK_END in log, "the program ended before its check: %r" % log)
            self.x("xdotool", "key", "Return")
            check(program.wait(timeout=TIMEOUT) == 0, "exit code %d" % program.returncode)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
        check(sorted(os.listdir(self.workdir)) == ["grey.bmp", "grey.png"],
              "files after the close: %s" % os.listdir(self.workdir))
        for name in os.listdir(self.workdir):
            os.remove(os.path.join(self.workdir, name))
        return [line for line in log.splitlines() if line.startswith(WARNING)]

    def close(self):
        if self.server is not None and self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(timeout=10 * e2e.FACTOR)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        if self.artifacts:
            os.makedirs(self.artifacts, exist_ok=True)
            for path in self.logs:
                if os.path.exists(path):
                    shutil.copy(path, self.artifacts)
        shutil.rmtree(self.root, ignore_errors=True)


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def xrandr_ramp_deviation(red_gamma):
    """The largest level shift of the ramp xrandr --gamma loads, worked out from
    xrandr's curve (level ** (1 / gamma))."""
    return max(abs(255.0 * (level / 255.0) ** (1.0 / red_gamma) - level)
               for level in range(256))


def case_real_ramp(s):
    """On Xorg's dummy driver a ramp loaded with xrandr is a problem of about 17
    levels on red, and loading the identity again clears every check."""
    s.start_xorg_dummy()
    s.x("xrandr", "--output", "DUMMY0", "--gamma", "1.2:1:1")
    report = s.check_display(1)
    match = re.fullmatch(r"problem: CRTC \d+ \(DUMMY0\): the ramp moves levels by up to "
                         r"([\d.]+) \(red\)", report.get("gamma ramps", ""))
    check(match, "gamma ramps: %r" % report.get("gamma ramps"))
    expected = xrandr_ramp_deviation(1.2)
    check(abs(float(match.group(1)) - expected) <= 0.15,
          "deviation %s, xrandr's curve gives %.2f" % (match.group(1), expected))
    for name in ("depth", "readback", "limited range", "scaling"):
        check(report.get(name, "").startswith("ok: "), "%s: %r" % (name, report.get(name)))
    warnings = s.normal_run_warnings()
    check(len(warnings) == 1 and "has a gamma ramp that moves levels" in warnings[0],
          "normal run with the curve: %s" % warnings)

    s.x("xrandr", "--output", "DUMMY0", "--gamma", "1:1:1")
    report = s.check_display(0)
    check(report.get("gamma ramps", "").startswith("ok: 1 CRTC with the identity ramp"),
          "after the identity: %r" % report.get("gamma ramps"))
    check(report.get("result") == "the card reaches the screen exactly",
          "result: %r" % report.get("result"))
    warnings = s.normal_run_warnings()
    check(warnings == [], "normal run with the identity warned: %s" % warnings)


def case_xvfb_ramp(s):
    """Xvfb keeps no ramp. What it returns after a plain client has connected is
    all zeros, which is no ramp at all and no problem: a plain 24-bit Xvfb is
    all clear."""
    s.start_xvfb()
    # Another client first, so that the check meets the server as it is once
    # any desktop has started.
    s.x("xdpyinfo")
    report = s.check_display(0)
    check(report.get("gamma ramps", "").startswith("ok: "),
          "gamma ramps: %r" % report.get("gamma ramps"))
    check(report.get("result") == "the card reaches the screen exactly",
          "result: %r" % report.get("result"))


def case_xvfb_junk_ramp(s):
    """Once Xvfb has started afresh after its last client left, it hands out
    memory nobody wrote as its ramp: no curve, so the ramp is not checked, the
    code is 3 (not 0) and a normal run warns of nothing."""
    s.start_xvfb(reset=True)
    s.x("xdpyinfo")
    # The server starts afresh as xdpyinfo leaves; a client held from then on
    # keeps it from doing so again between the check and the normal run.
    s.hold_connection()
    report = s.check_display(3)
    check(report.get("gamma ramps") == "not checked: the server returns no usable ramp",
          "gamma ramps: %r" % report.get("gamma ramps"))
    check(report.get("result") == "no problem found, but not checked: gamma ramps",
          "result: %r" % report.get("result"))
    for name in ("depth", "readback", "limited range", "scaling"):
        check(report.get(name, "").startswith("ok: "), "%s: %r" % (name, report.get(name)))
    warnings = s.normal_run_warnings()
    check(warnings == [], "normal run warned: %s" % warnings)


CASES = {
    "real_ramp": case_real_ramp,
    "xvfb_ramp": case_xvfb_ramp,
    "xvfb_junk_ramp": case_xvfb_junk_ramp,
}


def main():
    return e2e.run_main(CASES, lambda args, name: Session(os.path.abspath(args.program),
                                                          args.artifacts, name), "xorg_")


if __name__ == "__main__":
    sys.exit(main())
