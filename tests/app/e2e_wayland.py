#!/usr/bin/python3
"""End-to-end tests on Wayland compositors: the card 1:1 in device pixels at
whole-number scales, the display check there, on Xwayland and at a
fractional scale.

Each case starts its own compositor from Debian's packages, headless, with a
private XDG_RUNTIME_DIR: weston (--use-pixman, --debug so that
weston-screenshooter may work, optionally --xwayland), or sway as the
unprivileged user nobody for scale 1.5 and a clean close with swaymsg, or
KWin (--virtual) at 1.25 and 1.5 with a session bus of its own, whose
ScreenShot2 interface gives the output in device pixels and whose scripts
move the window, or mutter (--headless) on a session bus of its own.

    /usr/bin/python3 e2e_wayland.py --program build/app/nivellum \
        [--output-scale build/tests/nivellum_kwin_output_scale] CASE

Exit code 0 when the case holds; otherwise the failed check is printed.
"""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402  (the shared checks, X server start and command line)
from e2e import CheckFailed, check, wait_for  # noqa: E402

TIMEOUT = e2e.TIMEOUT
CLIENT_SIZE = (518, 482)
# The card's magnification at each output scale (96 DPI times the scale; the
# labels would collide from 1.75 on), and the client area in device pixels
# that follows: k x 518 by k x 482, rounded up to whole units of the scale.
MAGNIFICATION_AT = {1: 1, 2: 2, 3: 2, 4: 3}
MAGNIFIED_CLIENT_AT = {1: (518, 482), 2: (1036, 964), 3: (1038, 966), 4: (1556, 1448)}
CARD_POS = (16, 16)
CARD_SIZE = (400, 450)
WARNING = "nivellum: warning: "
NOT_AVAILABLE = "not checked: not available on this platform"
# The program says so on stderr when the display check has ended, with this
# variable set; a clear check says nothing else.
CHECK_END_VARIABLE = "NIVELLUM_TEST_REPORT_CHECK_END"
CHECK_END = "nivellum: display check done"


class Session:
    def __init__(self, program, artifacts, name):
        self.program = program
        self.artifacts = os.path.join(artifacts, name) if artifacts else ""
        self.root = tempfile.mkdtemp(prefix="nivellum-wayland-")
        os.chmod(self.root, 0o755)
        self.runtime = os.path.join(self.root, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.workdir = os.path.join(self.root, "work")
        os.mkdir(self.workdir)
        self.processes = []
        self.logs = []
        self.socket = None
        self.x_display = None
        self.shots = 0
        self.sway_socket = None

    # --- compositors --------------------------------------------------------------

    def start_weston(self, scale, xwayland=False, transform=None):
        """transform: weston 10's name for the output's turn, e.g. rotate-90."""
        self.socket = "nivellum-%d" % os.getpid()
        log = os.path.join(self.root, "weston.log")
        args = ["weston", "--backend=headless-backend.so", "--width=1280", "--height=1024",
                "--scale=%d" % scale, "--socket=" + self.socket, "--idle-time=0",
                "--use-pixman", "--debug"]
        if transform:
            args.append("--transform=" + transform)
        if xwayland:
            args.append("--xwayland")
        env = {"PATH": "/usr/bin:/bin", "HOME": self.root, "XDG_RUNTIME_DIR": self.runtime}
        weston = self.spawn(args, env, log)
        socket = os.path.join(self.runtime, self.socket)
        wait_for(lambda: os.path.exists(socket) or weston.poll() is not None, "weston's socket")
        check(weston.poll() is None, "weston ended:\n" + read(log))
        if xwayland:
            match = wait_for(lambda: weston.poll() is None and re.search(
                r"xserver listening on display (:\d+)", read(log)), "Xwayland's display")
            self.x_display = match.group(1)

    def start_sway(self, config_lines, outputs=1):
        """sway refuses to run as root: it runs as nobody, with a home and a
        runtime folder of its own."""
        home = os.path.join(self.root, "home")
        os.mkdir(home)
        config = os.path.join(home, "config")
        with open(config, "w") as f:
            f.write("\n".join(config_lines + ["xwayland disable"]) + "\n")
        for path in (home, config, self.runtime):
            os.chown(path, 65534, 65534)
        log = os.path.join(self.root, "sway.log")
        args = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                "env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home,
                "XDG_RUNTIME_DIR=" + self.runtime, "WLR_BACKENDS=headless",
                "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1",
                "WLR_HEADLESS_OUTPUTS=%d" % outputs, "sway", "-c", config]
        sway = self.spawn(args, {"PATH": "/usr/bin:/bin"}, log)

        def ready():
            check(sway.poll() is None, "sway ended:\n" + read(log))
            sockets = glob.glob(os.path.join(self.runtime, "wayland-*[0-9]"))
            ipc = glob.glob(os.path.join(self.runtime, "sway-ipc.*.sock"))
            return (sockets and ipc) and (sockets[0], ipc[0])
        socket, self.sway_socket = wait_for(ready, "sway's sockets")
        self.socket = os.path.basename(socket)

    def start_session_bus(self):
        bus = os.path.join(self.root, "bus")
        self.bus_address = "unix:path=" + bus
        self.spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                    "--address=" + self.bus_address],
                   {"PATH": "/usr/bin:/bin"}, os.path.join(self.root, "dbus.log"))
        wait_for(lambda: os.path.exists(bus), "the session bus's socket")

    def start_mutter(self):
        """mutter headless with one virtual monitor, on a session bus of its
        own; it offers wp_viewporter but not the fractional-scale protocol."""
        self.start_session_bus()
        self.socket = "nivellum-mutter-%d" % os.getpid()
        log = os.path.join(self.root, "mutter.log")
        env = {"PATH": "/usr/bin:/bin", "HOME": self.root, "XDG_RUNTIME_DIR": self.runtime,
               "DBUS_SESSION_BUS_ADDRESS": self.bus_address}
        mutter = self.spawn(["mutter", "--headless", "--wayland", "--no-x11",
                             "--virtual-monitor", "1280x1024", "--wayland-display", self.socket],
                            env, log)
        socket = os.path.join(self.runtime, self.socket)
        wait_for(lambda: os.path.exists(socket) or mutter.poll() is not None, "mutter's socket")
        check(mutter.poll() is None, "mutter ended:\n" + read(log))

    def start_kwin(self, scale):
        """KWin headless at a fractional scale. The packaged binary carries a
        file capability that a container refuses, so a copy of it runs; the
        session bus is a private one, and screenshots need no permission."""
        self.start_session_bus()
        kwin = os.path.join(self.root, "kwin_wayland")
        shutil.copy("/usr/bin/kwin_wayland", kwin)
        self.socket = "nivellum-kwin-%d" % os.getpid()
        log = os.path.join(self.root, "kwin.log")
        env = {"PATH": "/usr/bin:/bin", "HOME": self.root, "XDG_RUNTIME_DIR": self.runtime,
               "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
               "KWIN_SCREENSHOT_NO_PERMISSION_CHECKS": "1"}
        process = self.spawn([kwin, "--virtual", "--width", "1920", "--height", "1080",
                              "--scale", "%g" % scale, "--socket", self.socket,
                              "--no-lockscreen", "--no-global-shortcuts"], env, log)
        import dbus  # Debian's python3-dbus, for KWin's interfaces
        self.bus = dbus.bus.BusConnection(self.bus_address)

        def ready():
            check(process.poll() is None, "KWin ended:\n" + read(log))
            return (os.path.exists(os.path.join(self.runtime, self.socket)) and
                    self.bus.name_has_owner("org.kde.KWin"))
        wait_for(ready, "KWin's socket and its name on the session bus")

    def kwin_screenshot(self):
        """The output in device pixels, through ScreenShot2: raw pixels over a
        pipe, their size and format in the reply."""
        import dbus
        self.shots += 1
        shooter = dbus.Interface(self.bus.get_object("org.kde.KWin", "/org/kde/KWin/ScreenShot2"),
                                 "org.kde.KWin.ScreenShot2")
        readable, writable = os.pipe()
        try:
            reply = shooter.CaptureScreen("Virtual-0", {"native-resolution": True},
                                          dbus.types.UnixFd(writable), timeout=TIMEOUT)
        finally:
            os.close(writable)
        chunks = []
        with os.fdopen(readable, "rb") as f:
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                chunks.append(chunk)
        # QImage's ARGB32 (5) or RGB32 (4): little-endian BGRA words.
        check(int(reply["format"]) in (4, 5, 6), "screenshot format %s" % reply["format"])
        shot = Image.frombuffer("RGBA", (int(reply["width"]), int(reply["height"])),
                                b"".join(chunks), "raw", "BGRA", int(reply["stride"]), 1)
        shot = shot.convert("RGB")
        folder = os.path.join(self.root, "shot%d" % self.shots)
        os.mkdir(folder)
        shot.save(os.path.join(folder, "shot.png"))
        return shot

    def set_kwin_scale(self, scale):
        """Changes the output's scale as display settings do."""
        check(self.output_scale_tool, "no --output-scale tool given")
        result = subprocess.run([self.output_scale_tool, "%g" % scale], env=self.env(),
                                capture_output=True, text=True, timeout=TIMEOUT)
        check(result.returncode == 0, "the output's scale: %s" % result.stderr)

    def kwin_script(self, text):
        """Runs a KWin script once, as its scripting interface loads them."""
        self.scripts = getattr(self, "scripts", 0) + 1
        path = os.path.join(self.root, "script%d.js" % self.scripts)
        with open(path, "w") as f:
            f.write(text)
        name = "nivellum-test-%d" % self.scripts
        # loadScript has overloads: the signature says which one.
        number = self.bus.call_blocking("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting",
                                        "loadScript", "ss", (path, name), timeout=TIMEOUT)
        check(int(number) >= 0, "KWin did not load %s" % path)
        self.bus.call_blocking("org.kde.KWin", "/%d" % number,
                               "org.kde.kwin.Script", "run", "", (), timeout=TIMEOUT)
        self.bus.call_blocking("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting",
                               "unloadScript", "s", (name,), timeout=TIMEOUT)

    def swaymsg(self, *command):
        return subprocess.run(["swaymsg", "-s", self.sway_socket] + list(command),
                              capture_output=True, text=True, timeout=TIMEOUT)

    # --- the program ----------------------------------------------------------------

    def env(self, **extra):
        """A Wayland session's environment, without DISPLAY. Qt's own window
        decoration is left out, so the window's surface is its client area."""
        env = {"PATH": "/usr/bin:/bin", "HOME": self.root, "LANG": "C.UTF-8",
               "XDG_RUNTIME_DIR": self.runtime, "WAYLAND_DISPLAY": self.socket,
               "QT_WAYLAND_DISABLE_WINDOWDECORATION": "1", CHECK_END_VARIABLE: "1"}
        env.update(extra)
        env.update(sanitizer_options())
        return env

    def run(self, args, env):
        result = subprocess.run([self.program] + args, cwd=self.workdir, env=env,
                                capture_output=True, text=True, timeout=TIMEOUT)
        # A report on stdout: the check ran to its end and said so once.
        if args == ["--check-display"] and result.stdout:
            check(result.stderr.count(CHECK_END) == 1,
                  "the check's end not said once: %r" % result.stderr)
        return result.returncode, result.stdout, result.stderr

    def wait_check_end(self):
        """Waits for the normal run's display check to end; returns its stderr."""
        wait_for(lambda: CHECK_END in read(self.program_log)
                 or self.program_process.poll() is not None, "the display check's end")
        log = read(self.program_log)
        check(CHECK_END in log, "the program ended before its check: %s" % log)
        return log

    def start_program(self, env):
        self.program_log = os.path.join(self.root, "program.err")
        self.program_process = self.spawn([self.program], env, self.program_log,
                                          cwd=self.workdir)
        return self.program_process

    def spawn(self, args, env, log, cwd=None):
        handle = open(log, "w")
        self.logs.append(log)
        process = subprocess.Popen(args, env=env, cwd=cwd or self.root, stdout=handle,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        handle.close()
        self.processes.append(process)
        return process

    def screenshot(self, tool, output=None):
        """The whole output in device pixels, as the compositor shows it."""
        self.shots += 1
        folder = os.path.join(self.root, "shot%d" % self.shots)
        os.mkdir(folder)
        if tool == "grim":
            os.chown(folder, 65534, 65534)
            args = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                    "env", "XDG_RUNTIME_DIR=" + self.runtime, "WAYLAND_DISPLAY=" + self.socket,
                    "grim"] + (["-o", output] if output else []) + [
                        os.path.join(folder, "shot.png")]
        elif tool == "kwin":
            os.rmdir(folder)
            self.shots -= 1
            return self.kwin_screenshot()
        else:
            args = ["weston-screenshooter"]
        subprocess.run(args, cwd=folder, env=self.env(), timeout=TIMEOUT, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        files = glob.glob(os.path.join(folder, "*.png"))
        check(len(files) == 1, "the screenshot tool wrote %s" % files)
        return Image.open(files[0]).convert("RGB")

    def close(self):
        if getattr(self, "bus", None) is not None:
            self.bus.close()
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10 * e2e.FACTOR)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if self.artifacts:
            os.makedirs(self.artifacts, exist_ok=True)
            for path in self.logs:
                shutil.copy(path, self.artifacts)
            for path in glob.glob(os.path.join(self.root, "shot*", "*.png")):
                shutil.copy(path, os.path.join(
                    self.artifacts, os.path.basename(os.path.dirname(path)) + ".png"))
        shutil.rmtree(self.root, ignore_errors=True)


def sanitizer_options():
    """The sanitizers' settings of the test run, for a program built with them.
    Leaks are traced through whole stacks, so that those of Qt's Wayland
    platform, which allocates through libwayland, can be told by their caller."""
    options = {name: value for name, value in os.environ.items()
               if name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")}
    if "ASAN_OPTIONS" in options:
        options["ASAN_OPTIONS"] += ":fast_unwind_on_malloc=0"
    return options


def program_lines(err):
    """stderr's lines up to a sanitizer build's own report (its "==" banners,
    or the "----" frame of the suppressions it used). A report of an error
    (a leak of ours among them: it leaves the exit code as it was) fails."""
    check("ERROR: " not in err and "runtime error:" not in err,
          "a sanitizer reported an error: %r" % err)
    lines = []
    for line in err.splitlines():
        if line.startswith("==") or line.startswith("-----"):
            break
        lines.append(line)
    while lines and lines[-1] == "":
        lines.pop()
    return lines


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def exported_card(s):
    """The card as the program writes it, from --export (needs no display)."""
    folder = os.path.join(s.root, "export")
    os.makedirs(folder, exist_ok=True)
    env = dict({"PATH": "/usr/bin:/bin"}, **sanitizer_options())
    subprocess.run([s.program, "--export", folder], env=env, capture_output=True,
                   timeout=TIMEOUT, check=True)
    return Image.open(os.path.join(folder, "grey.bmp")).convert("L")


def find_card(shot, card):
    """The top-left corner where every pixel of the card is on screen as a grey
    of its own level, or None."""
    width, height = shot.size
    cw, ch = card.size
    cards = card.tobytes()
    # Grey pixels by level; anything coloured cannot match.
    greys = bytes(r if r == g == b else 1 for r, g, b in shot.getdata())
    # The card row with most levels gives the fewest false candidates.
    row = max(range(ch), key=lambda y: len(set(cards[y * cw:(y + 1) * cw])))
    needle = cards[row * cw:(row + 1) * cw]
    for y in range(row, height - ch + row + 1):
        x = greys.find(needle, y * width, (y + 1) * width)
        while x >= 0:
            left, top = x - y * width, y - row
            if all(greys[(top + r) * width + left:(top + r) * width + left + cw]
                   == cards[r * cw:(r + 1) * cw] for r in range(ch)):
                return left, top
            x = greys.find(needle, x + 1, (y + 1) * width)
    return None


def find_magnified_card(shot, k):
    """The top-left corner of a card shown with each pixel as k x k screen
    pixels, and the card itself (one pixel per block), or (None, None). Every
    block must be one grey of the card's levels: 0 to 31 left of the seam,
    224 to 255 right of it."""
    width, height = shot.size
    cw, ch = CARD_SIZE[0] * k, CARD_SIZE[1] * k
    greys = bytes(r if r == g == b else 1 for r, g, b in shot.getdata())
    # The card's top row holds no label: black to the seam, then white.
    needle = b"\x00" * (cw // 2) + b"\xff" * (cw // 2)
    at = greys.find(needle)
    if at < 0:
        return None, None
    left, top = at % width, at // width
    if left + cw > width or top + ch > height:
        return None, None
    rows = [greys[(top + y) * width + left:(top + y) * width + left + cw] for y in range(ch)]
    card = bytearray()
    for y in range(0, ch, k):
        block_rows = rows[y:y + k]
        if any(r != block_rows[0] for r in block_rows):
            return None, None
        row = block_rows[0]
        for x in range(0, cw, k):
            if row[x:x + k] != bytes([row[x]]) * k:
                return None, None
        card += row[::k]
    for y in range(CARD_SIZE[1]):
        line = card[y * CARD_SIZE[0]:(y + 1) * CARD_SIZE[0]]
        half = CARD_SIZE[0] // 2
        if max(line[:half]) > 31 or min(line[half:]) < 224:
            return None, None
    return (left, top), Image.frombytes("L", CARD_SIZE, bytes(card))


# The free column right of the card, above the Close button, in the client
# area's stored pixels: where a measured problem shows in the window (its
# Warning button), plain in a clean run.
FREE_COLUMN = (424, 8, 514, 430)


def region_colours(shot, origin, box, scale):
    """The colours of box (stored pixels) of a client area at origin, shown at
    scale device pixels per stored pixel."""
    x, y = origin
    return len(shot.crop((round(x + box[0] * scale), round(y + box[1] * scale),
                          round(x + box[2] * scale), round(y + box[3] * scale)))
               .getcolors(1 << 20))


def client_area(shot, card_at, card_size=CARD_SIZE):
    """The client area around the card: the run of the window's background
    colour from the card's edges to the surface's edges."""
    pixels = shot.load()
    x0, y0 = card_at
    background = pixels[x0 - 1, y0 + 100]

    def run(x, y, dx, dy):
        n = 0
        while 0 <= x < shot.size[0] and 0 <= y < shot.size[1] and pixels[x, y] == background:
            x, y, n = x + dx, y + dy, n + 1
        return n
    left = run(x0 - 1, y0 + 100, -1, 0)
    right = run(x0 + card_size[0], y0 + 100, 1, 0)
    top = run(x0 + 100, y0 - 1, 0, -1)
    bottom = run(x0 + 100, y0 + card_size[1], 0, 1)
    return (left, top, left + card_size[0] + right, top + card_size[1] + bottom)


def card_on_screen(s, tool, output=None, laid_out=False, client_size=CLIENT_SIZE):
    """Waits until the screenshot shows the card exactly (and, if asked, in a
    client area of client_size device pixels); returns it and where."""
    card = exported_card(s)
    found = {}

    def shown():
        check(s.program_process.poll() is None,
              "the program ended: %s" % read(s.program_log))
        shot = s.screenshot(tool, output)
        at = find_card(shot, card)
        if at and laid_out and client_area(shot, at)[2:] != client_size:
            found["last area"] = client_area(shot, at)
            at = None
        if at:
            found["shot"], found["at"] = shot, at
        return at
    try:
        wait_for(shown, "the card exact in a screenshot" + (" of " + output if output else ""),
                 interval=0.2)
    except CheckFailed as failure:
        if "last area" in found:
            raise CheckFailed("%s; the card is exact but the client area (left, top, width, "
                              "height) is %s device pixels" % (failure, found["last area"]))
        raise
    return found["shot"], found["at"]


def parse_report(out):
    report = {}
    for line in out.splitlines():
        name, _, rest = line.partition(": ")
        report[name] = rest
    return report


# --- the cases --------------------------------------------------------------------

def shown_one_to_one(scale):
    def run(s):
        """With WAYLAND_DISPLAY alone (no DISPLAY) the program starts on weston.
        At scale 1 the card is exact at 16, 16 in a client area of 518 x 482
        device pixels. At higher scales the output is dense enough for the
        labels to collide: the card is drawn at a lower DPI and each of its
        pixels shown as k x k device pixels of exactly its level (k = 2 at
        scales 2 and 3, 3 at 4), at 16k, 16k in a client area of k x 518 by
        k x 482 device pixels (rounded up to whole units of the scale). At
        scale 2 that card is the 96 DPI card, pixel for pixel."""
        s.start_weston(scale)
        s.start_program(s.env())
        k = MAGNIFICATION_AT[scale]
        size = MAGNIFIED_CLIENT_AT[scale]
        if k == 1:
            shot, at = card_on_screen(s, "weston", laid_out=True, client_size=size)
            area = client_area(shot, at)
        else:
            card_size = (CARD_SIZE[0] * k, CARD_SIZE[1] * k)
            found = {}

            def shown():
                check(s.program_process.poll() is None,
                      "the program ended: %s" % read(s.program_log))
                shot = s.screenshot("weston")
                at, card = find_magnified_card(shot, k)
                if at is None:
                    return None
                found["area"] = client_area(shot, at, card_size)
                found["card"] = card
                return found["area"][2:] == size
            wait_for(shown, "the card shown %d x %d in a client area of %s" % (k, k, size),
                     interval=0.2)
            area = found["area"]
            if scale == 2:
                e2e.assert_same_pixels(found["card"], exported_card(s),
                                       "the card shown x2, one pixel per block, against the "
                                       "96 DPI card")
        wanted = (CARD_POS[0] * k, CARD_POS[1] * k) + size
        check(area == wanted, "at scale %d the card lies at %s in a client area of %s device "
              "pixels, expected %s in %s" % (scale, area[:2], area[2:], wanted[:2], size))
        # A normal run on a clear output warns of nothing, once its check is over,
        # and its window shows nothing beside the card.
        log = s.wait_check_end()
        check(WARNING not in log, "warned: %s" % log)
        shot = s.screenshot("weston")
        at, _ = find_magnified_card(shot, k)
        check(at is not None, "the card is gone after the check")
        origin = (at[0] - CARD_POS[0] * k, at[1] - CARD_POS[1] * k)
        check(region_colours(shot, origin, FREE_COLUMN, k) == 1,
              "a clean run shows something right of the card")
    return run


def case_check_scale2(s):
    """At scale 2 the check says the card is 1:1 with the window laid out at 2,
    and that readback and ramps cannot be read: nothing wrong, but not
    everything checked, exit code 3."""
    s.start_weston(2)
    rc, out, err = s.run(["--check-display"], s.env())
    check(rc == 3, "--check-display: exit code %d, expected 3\n%s%s" % (rc, out, err))
    report = parse_report(out)
    check(report.get("scaling", "").startswith(
        "ok: card shown \u00d72, each card pixel 2 \u00d7 2 screen pixels (window layout \u00d72)"),
        "scaling: %r" % report.get("scaling"))
    check(report.get("card") == "not checked: card shown \u00d72, each card pixel 2 \u00d7 2 screen "
          "pixels (levels not read back)", "card: %r" % report.get("card"))
    check("mode 2560\u00d72048, logical size 1280\u00d71024" in report["scaling"],
          "scaling: %r" % report["scaling"])
    for name in ("depth", "readback", "gamma ramps", "limited range"):
        check(report.get(name) == NOT_AVAILABLE, "%s: %r" % (name, report.get(name)))
    check(report.get("result") == "no problem found, but not checked: depth, readback, "
          "card, gamma ramps, limited range", "result: %r" % report.get("result"))
    check(WARNING not in err, "--check-display warned: %r" % err)


XWAYLAND_RAMPS = "not checked: not available on Xwayland: its ramps reach no panel"
XWAYLAND_RANGE = "not checked: not available on Xwayland: its outputs are not the panel's"


def case_xwayland_scale2(s):
    """Without Qt's Wayland platform the program runs through Xwayland, which
    weston shows scaled by 2: the check finds it although the readback, taken
    before the compositor, is exact. Xwayland's ramps and outputs are its own,
    not the panel's: not available."""
    s.start_weston(2, xwayland=True)
    env = s.env(DISPLAY=s.x_display, QT_QPA_PLATFORM="xcb")
    rc, out, err = s.run(["--check-display"], env)
    check(rc == 1, "--check-display: exit code %d, expected 1\n%s%s" % (rc, out, err))
    report = parse_report(out)
    check(report.get("scaling", "").startswith(
        "problem: the compositor scales this window by 2 with smoothing"),
        "scaling: %r" % report.get("scaling"))
    check(report.get("readback", "").startswith("ok: ") and
          "before the compositor" in report["readback"], "readback: %r" % report.get("readback"))
    check(report.get("gamma ramps") == XWAYLAND_RAMPS,
          "gamma ramps: %r" % report.get("gamma ramps"))
    check(report.get("limited range") == XWAYLAND_RANGE,
          "limited range: %r" % report.get("limited range"))


def xwayland_scale1(transform):
    def run(s):
        """Through Xwayland at scale 1 (the output turned or not) nothing is
        scaled and the card is read back exact, but gamma ramps and limited
        range cannot be known: exit code 3, never 0."""
        s.start_weston(1, xwayland=True, transform=transform)
        env = s.env(DISPLAY=s.x_display, QT_QPA_PLATFORM="xcb")
        rc, out, err = s.run(["--check-display"], env)
        check(rc == 3, "--check-display: exit code %d, expected 3\n%s%s" % (rc, out, err))
        report = parse_report(out)
        check(report.get("gamma ramps") == XWAYLAND_RAMPS,
              "gamma ramps: %r" % report.get("gamma ramps"))
        check(report.get("limited range") == XWAYLAND_RANGE,
              "limited range: %r" % report.get("limited range"))
        check(report.get("scaling", "").startswith("ok: ") and
              report["scaling"].endswith("shown 1:1"), "scaling: %r" % report.get("scaling"))
        check(report.get("readback", "").startswith("ok: all 180000 card pixels"),
              "readback: %r" % report.get("readback"))
        check(report.get("result") == "no problem found, but not checked: gamma ramps, "
              "limited range", "result: %r" % report.get("result"))
        check(WARNING not in err, "--check-display warned: %r" % err)
    return run


def case_turned_scale1(s):
    """An output turned by 90 degrees at scale 1: its mode is the panel's
    1280 x 1024, its logical size 1024 x 1280. The card is 1:1, the check
    exits 3 (no problem, readback and ramps not available), and a normal run
    warns of nothing once its check has ended."""
    s.start_weston(1, transform="rotate-90")
    rc, out, err = s.run(["--check-display"], s.env())
    check(rc == 3, "--check-display: exit code %d, expected 3\n%s%s" % (rc, out, err))
    report = parse_report(out)
    check(report.get("scaling", "").startswith("ok: card 1:1 (output ") and
          "mode 1280\u00d71024 turned 90\u00b0, logical size 1024\u00d71280" in report["scaling"],
          "scaling: %r" % report.get("scaling"))
    check(WARNING not in err, "--check-display warned: %r" % err)
    s.start_program(s.env())
    log = s.wait_check_end()
    check(WARNING not in log, "normal run warned: %s" % log)


def case_sway_fractional(s):
    """At scale 1.5 Qt draws at 2 and sway shrinks the buffer by 0.75: the check
    says so, a normal run warns, and swaymsg's close ends the program
    normally with both files written."""
    s.start_sway(["output HEADLESS-1 mode 2560x1600 scale 1.5"])
    rc, out, err = s.run(["--check-display"], s.env())
    check(rc == 1, "--check-display: exit code %d, expected 1\n%s%s" % (rc, out, err))
    report = parse_report(out)
    check(report.get("scaling", "").startswith("problem: card resampled by 0.75"),
          "scaling: %r" % report.get("scaling"))

    program = s.start_program(s.env())
    warning = WARNING + "the compositor resamples the card by 0.75"
    wait_for(lambda: warning in read(s.program_log) or program.poll() is not None,
             "the normal run's warning")
    check(warning in read(s.program_log), "normal run: %s" % read(s.program_log))
    # Seen without a terminal: the Warning button right of the card, where
    # sway shows the window (its content's place in logical units, the
    # output at 1.5 device pixels each; the window is 518 x 482 logical).
    tree = json.loads(s.swaymsg("-t", "get_tree").stdout)
    nodes = [tree]
    window = None
    while nodes:
        node = nodes.pop()
        if node.get("app_id") == "nivellum":
            window = node
        nodes += node.get("nodes", []) + node.get("floating_nodes", [])
    check(window is not None, "sway knows no nivellum window")
    origin = ((window["rect"]["x"] + window["window_rect"]["x"]) * 1.5,
              (window["rect"]["y"] + window["window_rect"]["y"]) * 1.5)
    # The warning goes to stderr first, then to the window's next frame.
    wait_for(lambda: region_colours(s.screenshot("grim"), origin, FREE_COLUMN, 1.5) > 2,
             "the Warning button right of the card (the window's content at %s device "
             "pixels)" % (origin,), interval=0.2)
    result = s.swaymsg('[app_id="nivellum"] kill')
    check(result.returncode == 0, "swaymsg: %s%s" % (result.stdout, result.stderr))
    rc = program.wait(timeout=TIMEOUT)
    check(rc == 0, "exit code %d after the close: %s" % (rc, read(s.program_log)))
    check(sorted(os.listdir(s.workdir)) == ["grey.bmp", "grey.png"],
          "files after the close: %s" % os.listdir(s.workdir))


def case_sway_move_output(s):
    """Moved from an output at scale 1 to one at scale 2, the window is laid out
    again for the denser screen: the card exact at 16, 16 in 518 x 482 device
    pixels on the first, and on the second the 96 DPI card shown x2 at 32, 32
    in 1036 x 964 device pixels (518 x 482 logical)."""
    s.start_sway(["output HEADLESS-1 mode 1280x1024 position 0 0 scale 1",
                  "output HEADLESS-2 mode 2560x2048 position 1280 0 scale 2",
                  "focus output HEADLESS-1"], outputs=2)
    s.start_program(s.env())
    shot, at = card_on_screen(s, "grim", "HEADLESS-1", laid_out=True)
    area = client_area(shot, at)
    check(area == CARD_POS + CLIENT_SIZE, "on HEADLESS-1 the card lies at %s in a client area "
          "of %s device pixels" % (area[:2], area[2:]))
    result = s.swaymsg('[app_id="nivellum"] move container to output HEADLESS-2')
    check(result.returncode == 0, "swaymsg: %s%s" % (result.stdout, result.stderr))
    # Whichever shows first, the card magnified or still 1:1, is judged at once.
    exported = exported_card(s)
    seen = {}

    def moved():
        check(s.program_process.poll() is None, "the program ended: %s" % read(s.program_log))
        shot = s.screenshot("grim", "HEADLESS-2")
        at, card = find_magnified_card(shot, 2)
        if at is not None:
            seen["area"], seen["card"] = client_area(shot, at, (800, 900)), card
            return seen["area"][2:] == (1036, 964)
        seen["one to one"] = find_card(shot, exported)
        return seen["one to one"] is not None
    wait_for(moved, "the card on HEADLESS-2", interval=0.2)
    check("area" in seen, "on HEADLESS-2 the card is still shown 1:1, at %s"
          % (seen.get("one to one"),))
    area, card = seen["area"], seen["card"]
    check(area[:2] == (32, 32), "on HEADLESS-2 the card lies at %s of the client area"
          % (area[:2],))
    e2e.assert_same_pixels(card, exported, "the card shown x2 on HEADLESS-2, one pixel per "
                           "block, against the 96 DPI card")


# Logical positions for the window, odd and even, so that the card starts at
# whole and at half device pixels of the window's corner at 1.5 and at every
# quarter at 1.25.
KWIN_POSITIONS = ((40, 30), (101, 57), (333, 211), (778, 403), (1001, 522))
MOVE_SCRIPT = """
var clients = workspace.clientList();
for (var i = 0; i < clients.length; ++i) {
    var c = clients[i];
    if (c.resourceClass == "nivellum")
        c.frameGeometry = {x: %d, y: %d, width: c.frameGeometry.width,
                           height: c.frameGeometry.height};
}
"""

CLOSE_SCRIPT = """
var clients = workspace.clientList();
for (var i = 0; i < clients.length; ++i)
    if (clients[i].resourceClass == "nivellum")
        clients[i].closeWindow();
"""


def kwin_client_size(scale):
    """The stored client size rounded up to whole logical pixels, in device
    pixels."""
    return tuple(-(-n * 120 // int(scale * 120)) * scale for n in CLIENT_SIZE)


def kwin_card_exact(s, card, where, scale, near=None):
    """Waits until KWin's screenshot shows the card exactly, all its pixels,
    at 16, 16 of a client area laid out at scale, and near a device position
    if one is given; returns where. Without a card, any card whose every
    pixel is a grey of its half's levels will do; found["card"] is it."""
    found = {}
    expected = kwin_client_size(scale)

    def shown():
        check(s.program_process.poll() is None, "the program ended: %s" % read(s.program_log))
        shot = s.kwin_screenshot()
        if card is None:
            at, found["card"] = find_magnified_card(shot, 1)
        else:
            at = find_card(shot, card)
        found["at"] = at
        if not at:
            return None
        found["area"] = area = client_area(shot, at)
        if area[:2] != CARD_POS or any(abs(a - e) >= 1 for a, e in zip(area[2:], expected)):
            return None
        if near and (abs(at[0] - near[0]) > 1 or abs(at[1] - near[1]) > 1):
            return None
        return at
    try:
        at = wait_for(shown, "the card exact in KWin's screenshot " + where, interval=0.2)
        return at, found.get("card")
    except CheckFailed as failure:
        raise CheckFailed("%s: last found at %s (expected near %s) in a client area (left, top, "
                          "width, height) of %s device pixels (expected %s of about %s)"
                          % (failure, found.get("at"), near, found.get("area"), CARD_POS,
                             expected))


def kwin_closed_card(s):
    """Closes the program through the window manager: it ends normally and
    writes the card it showed; returns that card, the files taken away."""
    s.kwin_script(CLOSE_SCRIPT)
    rc = s.program_process.wait(timeout=TIMEOUT)
    check(rc == 0, "exit code %d after the close: %s" % (rc, read(s.program_log)))
    check(sorted(os.listdir(s.workdir)) == ["grey.bmp", "grey.png"],
          "files after the close: %s" % os.listdir(s.workdir))
    path = os.path.join(s.workdir, "grey.bmp")
    card = Image.open(path).convert("L")
    card.load()
    for name in ("grey.bmp", "grey.png"):
        os.remove(os.path.join(s.workdir, name))
    return card


def kwin_fractional(scale, then):
    def run(s):
        """At a fractional scale on KWin, which offers the fractional-scale
        protocol, the card is on a surface of its own in device pixels: every
        one of its 180,000 pixels exact, at 16, 16 of a client area of the
        stored size rounded up to whole logical pixels, wherever the window
        is moved, and again, drawn for the new DPI, after the output's scale
        has changed. The check says so, and a normal run warns of nothing."""
        s.start_kwin(scale)
        report = checked_report(s, "ok: card 1:1 (own surface, scale %g) (output Virtual-0" % scale)

        # The card is drawn for the output's DPI (96 times the scale, 1:1 below
        # 148): the one the program writes when it closes.
        check(report.get("dpi") == "%d" % round(96 * scale), "dpi: %r" % report.get("dpi"))
        s.start_program(s.env())
        s.wait_check_end()
        card = kwin_closed_card(s)

        s.start_program(s.env())
        kwin_card_exact(s, card, "where KWin placed the window", scale)
        log = s.wait_check_end()
        check(WARNING not in log, "normal run warned: %s" % log)
        offset = None
        for x, y in KWIN_POSITIONS:
            s.kwin_script(MOVE_SCRIPT % (x, y))
            near = None if offset is None else (x * scale + offset[0], y * scale + offset[1])
            at, _ = kwin_card_exact(s, card, "with the window moved to %d, %d" % (x, y), scale,
                                    near=near)
            if offset is None:
                offset = (at[0] - x * scale, at[1] - y * scale)
        # The card and the window follow the output to its new scale, the card
        # drawn again for its DPI: the one written at the close.
        s.set_kwin_scale(then)
        _, shown = kwin_card_exact(s, None, "after the scale changed to %g" % then, then)
        check(shown.tobytes() != card.tobytes(), "the card was not drawn again for %g" % then)
        written = kwin_closed_card(s)
        check(shown.tobytes() == written.tobytes(),
              "the card shown at %g is not the one written at the close" % then)
    return run


def checked_report(s, scaling_start):
    """Runs --check-display: exit code 3 (nothing found, readback and ramps
    not available on Wayland), a scaling line that starts so, and no warning;
    returns the report."""
    rc, out, err = s.run(["--check-display"], s.env())
    check(rc == 3, "--check-display: exit code %d, expected 3\n%s%s" % (rc, out, err))
    report = parse_report(out)
    check(report.get("scaling", "").startswith(scaling_start),
          "scaling: %r" % report.get("scaling"))
    check(WARNING not in err, "--check-display warned: %r" % err)
    return report


def case_mutter_fallback(s):
    """mutter 43 offers a viewport but no fractional scale: the card stays on
    Qt's surface, as on any compositor without the protocol. The check says
    1:1 and nothing of an own surface (exit code 3), and a normal run warns of
    nothing once its check has ended."""
    s.start_mutter()
    checked_report(s, "ok: card 1:1 (output Meta-0, mode 1280\u00d71024")
    s.start_program(s.env())
    log = s.wait_check_end()
    check(WARNING not in log, "normal run warned: %s" % log)


def case_kwin_scale2(s):
    """At scale 2 on KWin (192 DPI) the card's own surface shows the 96 DPI
    card magnified by 2, each of its pixels 2 x 2 device pixels of exactly its
    level, at 32, 32 of a client area of 1036 x 964 device pixels, as Qt's
    surface does at 2 on weston; the check says both."""
    s.start_kwin(2)
    checked_report(
        s, "ok: card shown \u00d72, each card pixel 2 \u00d7 2 screen pixels (own surface, scale 2)")
    s.start_program(s.env())
    found = {}

    def shown():
        check(s.program_process.poll() is None, "the program ended: %s" % read(s.program_log))
        shot = s.kwin_screenshot()
        at, card = find_magnified_card(shot, 2)
        found["at"] = at
        if at is None:
            return None
        found["area"] = area = client_area(shot, at, (800, 900))
        return area == (32, 32) + MAGNIFIED_CLIENT_AT[2] and card
    try:
        card = wait_for(shown, "the card x2 in a client area of 1036 x 964", interval=0.2)
    except CheckFailed as failure:
        raise CheckFailed("%s: last found at %s in a client area of %s"
                          % (failure, found.get("at"), found.get("area")))
    written = kwin_closed_card(s)
    check(card.tobytes() == written.tobytes(), "the card shown x2 is not the one written")


def case_no_compositor(s):
    """A WAYLAND_DISPLAY that nobody answers, with no DISPLAY beside it, or Qt
    told to use Wayland without one: one line, exit code 1, no files."""
    s.socket = "nivellum-nobody-%d" % os.getpid()
    for label, env in (("unanswered WAYLAND_DISPLAY", s.env()),
                       ("QT_QPA_PLATFORM=wayland alone",
                        {k: v for k, v in s.env(QT_QPA_PLATFORM="wayland").items()
                         if k != "WAYLAND_DISPLAY"})):
        for args in ([], ["--check-display"]):
            rc, out, err = s.run(args, env)
            lines = program_lines(err)
            check(rc == 1, "%s %s: exit code %d" % (label, args, rc))
            check(len(lines) == 1 and lines[0].startswith("nivellum: cannot open display"),
                  "%s %s: stderr %r" % (label, args, err))
            check(out == "", "%s %s: stdout %r" % (label, args, out))
    check(os.listdir(s.workdir) == [], "files written: %s" % os.listdir(s.workdir))


CASES = {
    "scale1": shown_one_to_one(1),
    "scale2": shown_one_to_one(2),
    "scale3": shown_one_to_one(3),
    "scale4": shown_one_to_one(4),
    "check_scale2": case_check_scale2,
    "xwayland_scale1": xwayland_scale1(None),
    "xwayland_scale2": case_xwayland_scale2,
    "xwayland_turned": xwayland_scale1("rotate-90"),
    "turned_scale1": case_turned_scale1,
    "sway_fractional": case_sway_fractional,
    "sway_move_output": case_sway_move_output,
    "no_compositor": case_no_compositor,
    "mutter_fallback": case_mutter_fallback,
    "kwin_scale125": kwin_fractional(1.25, then=1.5),
    "kwin_scale150": kwin_fractional(1.5, then=1.25),
    "kwin_scale2": case_kwin_scale2,
}


def main():
    def make_session(args, name):
        session = Session(os.path.abspath(args.program), args.artifacts, name)
        session.output_scale_tool = args.output_scale
        return session
    return e2e.run_main(CASES, make_session, "wayland_", extra_options=("--output-scale",))


if __name__ == "__main__":
    sys.exit(main())
