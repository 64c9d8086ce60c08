#!/usr/bin/python3
"""End-to-end tests of the display check: nivellum --check-display and the
warnings of a normal run, on virtual displays made to spoil the card.

Each case starts its own Xvfb (24 or 16 bits per pixel), may force Qt's
scaling, runs the real program in a fresh directory
and holds its report against what the screen shows, as ImageMagick's import
grabs it.

    /usr/bin/python3 e2e_display.py --program build/app/nivellum CASE

Exit code 0 when the case holds; otherwise the failed check is printed.
"""

import os
import re
import select
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402  (the session, Xvfb and the window helpers)
from e2e import CAPTION, CARD_SIZE, TIMEOUT, CheckFailed, check, wait_for  # noqa: E402

CARD_PIXELS = CARD_SIZE[0] * CARD_SIZE[1]
CHECKS = ("depth", "readback", "card", "gamma ramps", "limited range", "scaling")
WARNING = "nivellum: warning: "
# With this variable set the program says on stderr when the display check
# has ended; a clear check says nothing else.
CHECK_END_VARIABLE = "NIVELLUM_TEST_REPORT_CHECK_END"
CHECK_END = "nivellum: display check done"


class Session(e2e.Session):
    depth = 24
    size = "1024x768"

    def __init__(self, *args):
        super().__init__(*args)
        # The program's stderr, outside the folder whose writes are counted.
        self.logdir = tempfile.mkdtemp(prefix="nivellum-display-log-")
        self.err_path = os.path.join(self.logdir, "program.err")

    def start_xvfb(self):
        super().start_xvfb(self.depth, self.size)
        # What Xvfb reports for a ramp nobody set is its own affair; the cases
        # start from the identity ramp, loaded as any gamma tool loads one.
        self.x("xrandr", "--output", "screen", "--gamma", "1:1:1")

    def env(self):
        env = super().env()
        env[CHECK_END_VARIABLE] = "1"
        return env

    def run(self, args, extra_env=None):
        """Runs the program to its end; returns code, stdout, stderr."""
        env = self.env()
        env.update(extra_env or {})
        result = subprocess.run([self.program] + args, cwd=self.workdir, env=env,
                                capture_output=True, text=True, timeout=TIMEOUT)
        return result.returncode, result.stdout, result.stderr

    def start_program(self, env=None, extra_env=None):
        env = dict(self.env() if env is None else env)
        env.update(extra_env or {})
        with open(self.err_path, "w") as err:
            self.app = subprocess.Popen([self.program], cwd=self.workdir, env=env,
                                        stdout=subprocess.PIPE, stderr=err, text=True)

    def program_err(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def wait_check_end(self):
        """Waits until the running program's display check has ended."""
        wait_for(lambda: CHECK_END in self.program_err() or self.app.poll() is not None,
                 "the display check's end")
        check(CHECK_END in self.program_err(),
              "the program ended before its check: %r" % self.program_err())

    def wait_exit(self):
        try:
            out, _ = self.app.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise CheckFailed("the program did not end")
        return self.app.returncode, out, self.program_err()

    def close(self):
        super().close()
        shutil.rmtree(self.logdir, ignore_errors=True)


def parse_report(out):
    """The report as {check: (status, finding)}, plus the dpi and result lines."""
    lines = out.splitlines()
    check(len(lines) == len(CHECKS) + 2, "report of %d lines:\n%s" % (len(lines), out))
    report = {}
    for name, line in zip(CHECKS, lines):
        match = re.fullmatch(r"%s: (ok|problem|not checked): (.+)" % re.escape(name), line)
        check(match, "report line %r" % line)
        report[name] = match.groups()
    # The screen's size is not known when the check failed.
    match = re.fullmatch(r"dpi: (\d+)(?: \(the screen's size gives (\d+)\))?", lines[-2])
    check(match, "dpi line %r" % lines[-2])
    report["dpi"] = int(match.group(1))
    report["size dpi"] = int(match.group(2)) if match.group(2) else None
    check(lines[-1].startswith("result: "), "result line %r" % lines[-1])
    report["result"] = lines[-1]
    return report


def check_display(s, expect_code, extra_env=None):
    """Runs --check-display; the report, the code, and no files written."""
    before = len(s.counter.collect())
    rc, out, err = s.run(["--check-display"], extra_env)
    check(rc == expect_code, "--check-display: exit code %d, expected %d\n%s%s"
          % (rc, expect_code, out, err))
    check(WARNING not in err, "--check-display warned on stderr: %r" % err)
    check(err.count(CHECK_END) == 1, "the check's end not said once: %r" % err)
    writes = s.counter.collect()[before:]
    check(writes == [], "--check-display wrote %s" % writes)
    return parse_report(out)


def expect_statuses(report, problems):
    for name in CHECKS:
        wanted = "problem" if name in problems else "ok"
        check(report[name][0] == wanted, "%s: %s: %s, expected %s"
              % (name, report[name][0], report[name][1], wanted))


def normal_run_warnings(s, extra_env=None):
    """A normal run: the card shown, closed with Enter, both files written.
    Returns the screenshot of the painted card and the stderr lines."""
    s.start_program(extra_env=extra_env)
    s.find_window(CAPTION)
    shot = s.wait_card_painted()
    # The check runs after the paint; its warnings are all out once it ends,
    # and so is what the window shows of them.
    s.wait_check_end()
    s.after_check = s.screenshot("after-check")
    s.x("xdotool", "key", "Return")
    rc, out, err = s.wait_exit()
    check(rc == 0 and out == "", "normal run: exit code %d, stdout %r" % (rc, out))
    s.expected_exports(["grey.png", "grey.bmp"])
    return shot, [line for line in err.splitlines() if line.startswith(WARNING)]


def screen_dpi(s):
    info = s.x("xdpyinfo")
    match = re.search(r"resolution:\s+(\d+)x(\d+) dots per inch", info)
    check(match, "xdpyinfo gives no resolution")
    return int(match.group(2))


# The free column right of the card, above the Close button, in client
# coordinates: where a measured problem shows in the window.
FREE_COLUMN = (e2e.CARD_POS[0] + CARD_SIZE[0] + 8, 8, e2e.CLIENT_SIZE[0] - 4, 430)
WARNING_BUTTON = (440, 16, 440 + 65, 16 + 25)


def client_crop(shot, box, k=1):
    x, y = e2e.WINDOW_POS
    return shot.crop((x + box[0] * k, y + box[1] * k, x + box[2] * k, y + box[3] * k))


def free_column_plain(shot, k=1):
    """Whether the column right of the card is the window's face alone."""
    return len(client_crop(shot, FREE_COLUMN, k).getcolors(1 << 16)) == 1


def expect_warning_in_window(s, shot):
    """The window shows the measured problem in the free column: its Warning
    button, which opens a box with the report beside the card."""
    check(not free_column_plain(shot), "the window shows nothing of the problem")
    # A frame, a face and a caption: more than two colours where the button is.
    button = client_crop(shot, WARNING_BUTTON)
    check(len(button.getcolors(1 << 16)) > 2, "no button where the warning should be")


# --- the cases ------------------------------------------------------------------

def case_clear_24bit(s):
    """A 24-bit display with nothing in the way: every check clear, exit 0, and a
    normal run says nothing."""
    s.start_xvfb()
    report = check_display(s, 0)
    expect_statuses(report, ())
    check(report["readback"][1] == "all %d card pixels on screen as drawn" % CARD_PIXELS,
          "readback: %s" % report["readback"][1])
    # The labels are drawn for the display's font resolution; the size the
    # server gives for the screen is said beside it.
    check(report["dpi"] == 96, "dpi %d without Xft.dpi" % report["dpi"])
    check(report["size dpi"] == screen_dpi(s), "the screen's size gives %d, xdpyinfo says %d"
          % (report["size dpi"], screen_dpi(s)))
    check(report["result"] == "result: the card reaches the screen exactly", report["result"])
    _, warnings = normal_run_warnings(s)
    check(warnings == [], "normal run warned: %s" % warnings)
    # A clean run's window is as it always was: nothing beside the card.
    check(free_column_plain(s.after_check), "a clean run shows something right of the card")

    # A font resolution of 120: bigger labels, still every pixel as drawn.
    subprocess.run(["xrdb", "-merge"], input="Xft.dpi: 120\n", env=s.env(), text=True,
                   check=True, timeout=TIMEOUT)
    report = check_display(s, 0)
    check(report["dpi"] == 120, "dpi %d with Xft.dpi 120" % report["dpi"])
    expect_statuses(report, ())


def case_depth_16bit(s):
    """On a 16-bit display a normal run warns of the depth and of the pixels read
    back, with the figures the screen shows; --check-display reports the same
    and exits 1."""
    s.depth = 16
    s.start_xvfb()
    shot, warnings = normal_run_warnings(s)
    # What the screen shows against what was written, pixel by pixel.
    card = s.card_region(shot).convert("RGB")
    bmp = e2e.load_grey(s.path("grey.bmp")).convert("RGB")
    differing, largest = 0, 0
    for shown, drawn in zip(card.getdata(), bmp.getdata()):
        error = max(abs(a - b) for a, b in zip(shown, drawn))
        if error:
            differing += 1
            largest = max(largest, error)
    check(differing > 0 and largest > 0, "the 16-bit screen shows the card unchanged")

    check(len(warnings) == 2, "normal run warnings: %s" % warnings)
    # Seen without a terminal: the window says so, and the card stays whole.
    expect_warning_in_window(s, s.after_check)
    e2e.assert_same_pixels(s.card_region(s.after_check), s.card_region(shot),
                           "the card once the warning is shown")
    check(warnings[0] == WARNING + "the display has 16 bits per pixel: grey levels 0\u201331 "
          "cannot be shown exactly", "depth warning %r" % warnings[0])
    figures = "in %d of %d pixels, by up to %d levels" % (differing, CARD_PIXELS, largest)
    check(warnings[1].startswith(WARNING + "the card on screen differs")
          and figures in warnings[1],
          "readback warning %r, the screen gives %s" % (warnings[1], figures))

    report = check_display(s, 1)
    expect_statuses(report, ("depth", "readback", "card"))
    check(report["card"][1] == "card 1:1 (levels not exact, see readback)",
          "card: %s" % report["card"][1])
    check(report["depth"][1] == "16 bits per pixel (red 5, green 6, blue 5 bits)",
          "depth: %s" % report["depth"][1])
    wanted = ("%d of %d card pixels differ on screen, largest level error %d"
              % (differing, CARD_PIXELS, largest))
    check(report["readback"][1] == wanted,
          "readback: %s\nthe screen gives: %s" % (report["readback"][1], wanted))


def case_scaling(s):
    """QT_SCALE_FACTOR=3 on a 96 DPI screen is found: the card is drawn for
    288 DPI, magnified by 2, and still Qt scales the window by 3. A factor of
    2 is met by the card's own magnification: no problem."""
    s.size = "1600x1200"
    s.start_xvfb()
    report = check_display(s, 1, {"QT_SCALE_FACTOR": "3"})
    expect_statuses(report, ("scaling",))
    check(report["scaling"][1] == "device-pixel ratio 3, QT_SCALE_FACTOR=3",
          "scaling: %s" % report["scaling"][1])
    report = check_display(s, 0, {"QT_SCALE_FACTOR": "2"})
    expect_statuses(report, ())
    check(report["scaling"][1] == "device-pixel ratio 2, QT_SCALE_FACTOR=2; the card drawn for "
          "it and magnified \u00d72", "scaling: %s" % report["scaling"][1])
    check(report["readback"][1] == "all %d screen pixels of the card on screen as drawn, each "
          "card pixel 2 \u00d7 2" % (4 * CARD_PIXELS), "readback: %s" % report["readback"][1])


def magnified(xft_dpi, scale_factor, k):
    def run(s):
        """A screen dense enough that the labels would collide (Xft.dpi, or
        Qt's scale factor over 96 DPI): the card is drawn at DPI / k and shown
        with each pixel as k x k screen pixels of exactly its level, in a
        client area of k x 518 by k x 482 with the card at 16k, 16k. The
        check says so as measured; grey.bmp holds the card as drawn, 400 x
        450, and equals the screen's card shrunk by k."""
        s.size = "1800x1600"
        s.start_xvfb()
        env = {"QT_SCALE_FACTOR": scale_factor} if scale_factor else {}
        if xft_dpi:
            subprocess.run(["xrdb", "-merge"], input="Xft.dpi: %d\n" % xft_dpi, env=s.env(),
                           text=True, check=True, timeout=TIMEOUT)
        report = check_display(s, 0, env)
        expect_statuses(report, ())
        check(report["card"][1] == "card shown \u00d7%d, each card pixel %d \u00d7 %d screen "
              "pixels (levels exact)" % (k, k, k), "card: %s" % report["card"][1])
        check(report["readback"][1].startswith("all %d screen pixels of the card on screen as "
                                               "drawn" % (k * k * CARD_PIXELS)),
              "readback: %s" % report["readback"][1])

        s.start_program(extra_env=env)
        window = s.find_window(CAPTION)
        # Qt places the window in its own units: at a scale of 2 the corner
        # may be a device pixel off the stored place.
        info = s.window_info(window)
        client = (int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"]))
        left, top = client[0] + 16 * k, client[1] + 16 * k
        width, height = CARD_SIZE[0] * k, CARD_SIZE[1] * k

        # The check runs once the first paint is on the screen: from its end
        # the screen shows what the window drew, judged at once below rather
        # than waited for.
        s.wait_check_end()
        shot = s.screenshot("magnified")
        info = s.window_info(window)
        check((int(info["Width"]), int(info["Height"])) == (518 * k, 482 * k),
              "client area %sx%s, expected %dx%d" % (info["Width"], info["Height"], 518 * k,
                                                     482 * k))
        check(WARNING not in s.program_err(), "normal run warned: %r" % s.program_err())
        s.x("xdotool", "key", "Return")
        rc, out, _ = s.wait_exit()
        check(rc == 0, "exit code %d" % rc)
        s.expected_exports(["grey.png", "grey.bmp"])
        bmp = e2e.load_grey(s.path("grey.bmp")).convert("RGB")
        check(bmp.size == CARD_SIZE, "grey.bmp is %s" % (bmp.size,))
        # Pillow's nearest-neighbour resize by a whole factor is replication.
        shown = shot.crop((left, top, left + width, top + height))
        e2e.assert_same_pixels(shown, bmp.resize((width, height), e2e.Image.NEAREST),
                               "the card on screen against grey.bmp replicated %d x %d" % (k, k))
        # The free column is still plain: a clean run.
        check(len(shot.crop((left + width + 8 * k, top, left + width + 80 * k, top + 400 * k))
                  .getcolors(1 << 16)) == 1, "something shown right of the magnified card")
    return run


def case_screen_factors(s):
    """QT_SCREEN_SCALE_FACTORS as desktops export it, every factor 1, is no
    scaling: the check is clear and a normal run says nothing. A factor of 2
    for another screen does not count; one for the window's own screen
    ("screen", Xvfb's RandR output) does."""
    s.start_xvfb()
    for value in ("X=1;", "screen=1;X=1;", "X=2;screen=1"):
        report = check_display(s, 0, {"QT_SCREEN_SCALE_FACTORS": value})
        expect_statuses(report, ())
        check(report["scaling"][1] == "device-pixel ratio 1, no scaling in the environment",
              "%s: scaling: %s" % (value, report["scaling"][1]))
    _, warnings = normal_run_warnings(s, {"QT_SCREEN_SCALE_FACTORS": "X=1;"})
    check(warnings == [], "normal run warned: %s" % warnings)
    report = check_display(s, 1, {"QT_SCREEN_SCALE_FACTORS": "screen=2"})
    check(report["scaling"][0] == "problem" and
          "QT_SCREEN_SCALE_FACTORS=screen=2" in report["scaling"][1],
          "scaling: %s: %s" % report["scaling"])


def case_report_to_full_output(s):
    """A report that cannot be written (a full disk) is a failure: code 1, one
    line on stderr with the system's reason, and still no files."""
    s.start_xvfb()
    with open("/dev/full", "w") as full:
        result = subprocess.run([s.program, "--check-display"], cwd=s.workdir, env=s.env(),
                                stdout=full, stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
    lines = [line for line in result.stderr.splitlines() if line != CHECK_END]
    check((result.returncode, lines) ==
          (1, ["nivellum: cannot write to standard output: No space left on device"]),
          "code %d, stderr %r" % (result.returncode, result.stderr))
    check(s.counter.collect() == [], "--check-display wrote %s" % s.counter.collect())


def case_check_failed(s):
    """A check that fails to run finds nothing: every line says so, the code
    is 3; a normal run shows the card all the same, warns of nothing and
    writes both files when closed."""
    s.start_xvfb()
    failing = {"NIVELLUM_TEST_FAIL_DISPLAY_CHECK": "1"}
    report = check_display(s, 3, failing)
    for name in CHECKS:
        check(report[name] == ("not checked", "the check failed: made to fail for a test"),
              "%s: %s: %s" % ((name,) + report[name]))
    check(report["result"] == "result: no problem found, but not checked: " + ", ".join(CHECKS),
          report["result"])
    check(report["dpi"] == 96 and report["size dpi"] is None,
          "dpi %s, the screen's size gives %s" % (report["dpi"], report["size dpi"]))
    shot, warnings = normal_run_warnings(s, failing)
    check(warnings == [], "normal run warned: %s" % warnings)
    e2e.assert_same_pixels(s.card_region(shot), e2e.load_grey(s.path("grey.bmp")),
                           "the card on screen against grey.bmp")


# A client that takes the window manager's part and never maps a window:
# MapWindow requests of other clients come to it as events it ignores.
NEVER_MAP = r"""
import ctypes, sys
x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
display = x11.XOpenDisplay(None)
if not display:
    sys.exit(1)
SUBSTRUCTURE_REDIRECT = 1 << 20
x11.XSelectInput(display, x11.XDefaultRootWindow(display), SUBSTRUCTURE_REDIRECT)
x11.XSync(display, 0)
print("redirecting", flush=True)
sys.stdin.read()
"""


def case_not_painted(s):
    """A window manager that never maps the window: the check runs at the
    paint's time limit without the readback, and says why; code 3."""
    s.start_xvfb()
    holder = subprocess.Popen(["/usr/bin/python3", "-c", NEVER_MAP], env=s.env(),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        started = select.select([holder.stdout], [], [], TIMEOUT)[0]
        check(started and holder.stdout.readline().strip() == "redirecting",
              "the never-mapping window manager did not start")
        report = check_display(s, 3)
        check(report["readback"] == ("not checked", "the window was not painted in time"),
              "readback: %s: %s" % report["readback"])
        for name in ("depth", "gamma ramps", "limited range", "scaling"):
            check(report[name][0] == "ok", "%s: %s: %s" % ((name,) + report[name]))
        check(report["card"] == ("not checked", "card 1:1 (levels not read back)"),
              "card: %s: %s" % report["card"])
        check(report["result"] == "result: no problem found, but not checked: readback, card",
              report["result"])
    finally:
        holder.stdin.close()
        holder.wait(timeout=TIMEOUT)


# Sets a RandR output property on every output, as a driver would: an atom
# property named by the first argument with the atom named by the second.
# Xvfb lets a client make output properties of its own.
SET_OUTPUT_PROPERTY = r"""
import ctypes, sys
x11 = ctypes.CDLL("libX11.so.6")
xrandr = ctypes.CDLL("libXrandr.so.2")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
class Resources(ctypes.Structure):
    _fields_ = [("timestamp", ctypes.c_ulong), ("configTimestamp", ctypes.c_ulong),
                ("ncrtc", ctypes.c_int), ("crtcs", ctypes.POINTER(ctypes.c_ulong)),
                ("noutput", ctypes.c_int), ("outputs", ctypes.POINTER(ctypes.c_ulong))]
xrandr.XRRGetScreenResourcesCurrent.restype = ctypes.POINTER(Resources)
xrandr.XRRGetScreenResourcesCurrent.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xrandr.XRRChangeOutputProperty.argtypes = [
    ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
    ctypes.c_void_p, ctypes.c_int]
display = x11.XOpenDisplay(None)
resources = xrandr.XRRGetScreenResourcesCurrent(display, x11.XDefaultRootWindow(display))
XA_ATOM, REPLACE = 4, 0
name = x11.XInternAtom(display, sys.argv[1].encode(), 0)
value = (ctypes.c_long * 1)(x11.XInternAtom(display, sys.argv[2].encode(), 0))
for i in range(resources.contents.noutput):
    xrandr.XRRChangeOutputProperty(display, resources.contents.outputs[i], name, XA_ATOM, 32,
                                   REPLACE, value, 1)
x11.XSync(display, 0)
"""


def case_limited_range(s):
    """An output whose "Broadcast RGB" asks for limited range: the property as
    xrandr --verbose shows it, the check's line names it, the code is 1 and a
    normal run warns; set to Full, the check is clear again."""
    s.start_xvfb()

    def set_range(value):
        s.x("/usr/bin/python3", "-c", SET_OUTPUT_PROPERTY, "Broadcast RGB", value)
        check("Broadcast RGB: %s" % value in s.x("xrandr", "--verbose"),
              "xrandr does not show Broadcast RGB set to %s" % value)

    set_range("Limited 16:235")
    report = check_display(s, 1)
    expect_statuses(report, ("limited range",))
    check(report["limited range"][1] == "screen: Broadcast RGB = Limited 16:235, a limited range",
          "limited range: %s" % report["limited range"][1])
    _, warnings = normal_run_warnings(s)
    check(len(warnings) == 1 and warnings[0].startswith(
        WARNING + "output screen sends a limited range (Broadcast RGB: Limited 16:235)"),
        "normal run warnings: %s" % warnings)

    set_range("Full")
    report = check_display(s, 0)
    expect_statuses(report, ())


def case_check_no_display(s):
    """Without a display --check-display says so in one line and exits 1."""
    base = e2e.no_display_env()
    for label, env in (("no DISPLAY", base),
                       ("no server", dict(base, DISPLAY=e2e.unused_display()))):
        rc, out, err = e2e.run_program(s, ["--check-display"], env)
        lines = err.splitlines()
        check(rc == 1, "%s: exit code %d" % (label, rc))
        check(len(lines) == 1 and lines[0].startswith("nivellum: cannot open display"),
              "%s: stderr %r" % (label, err))
        check(out == "", "%s: stdout %r" % (label, out))
    check(not os.listdir(s.workdir), "files written: %s" % os.listdir(s.workdir))


CASES = {
    "clear_24bit": case_clear_24bit,
    "depth_16bit": case_depth_16bit,
    "scaling": case_scaling,
    # 96 DPI times 1.75, 2 (by Xft.dpi and by Qt's scale) and 3.5.
    "magnified_168dpi": magnified(168, None, 2),
    "magnified_192dpi": magnified(192, None, 2),
    "magnified_qt_scale2": magnified(None, "2", 2),
    "magnified_336dpi": magnified(336, None, 3),
    "screen_factors": case_screen_factors,
    "report_to_full_output": case_report_to_full_output,
    "check_failed": case_check_failed,
    "not_painted": case_not_painted,
    "limited_range": case_limited_range,
    "check_no_display": case_check_no_display,
}


def main():
    return e2e.run_main(CASES, lambda args, name: Session(os.path.abspath(args.program),
                                                          args.artifacts, name), "display_")


if __name__ == "__main__":
    sys.exit(main())
