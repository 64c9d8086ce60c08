#!/usr/bin/python3
"""End-to-end tests of the nivellum program on a virtual display.

Each run starts its own Xvfb (the server picks a free display number), runs
the real program in a fresh temporary directory, drives it with xdotool and
wmctrl, looks at it with xwininfo, xprop and ImageMagick's import, and reads
the files it writes with PIL.

    /usr/bin/python3 e2e.py --program build/app/nivellum [--artifacts DIR] CASE

Exit code 0 when the case holds; otherwise the failed check is printed.
"""

import argparse
import atexit
import ctypes
import ctypes.util
import os
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageChops

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import pngfile  # noqa: E402

CAPTION = "Nivellum Monitor Test"
TITLE = "Nivellum monitor test generator"
WINDOW_POS = (193, 107)
CLIENT_SIZE = (518, 482)
CARD_POS = (16, 16)
CARD_SIZE = (400, 450)
BUTTON_CENTRE = (440 + 65 // 2, 440 + 25 // 2)
BMP_FILE_SIZE = 1078 + 400 * 450
METAINFO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app",
                        "example.nivellum.nivellum.metainfo.xml")
# The maker's web address, as the AppStream metadata gives it: the card's
# Software text.
with open(METAINFO) as _metainfo:
    HOMEPAGE = re.search(r'<url type="homepage">([^<]+)</url>', _metainfo.read()).group(1)
DESKTOP_ENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app",
                             "nivellum.desktop")
# Generous: CI machines may be busy building while these run, and the
# sanitizer build runs several times slower. Every time limit of these
# scripts is a multiple of FACTOR.
FACTOR = float(os.environ.get("NIVELLUM_TIMEOUT_FACTOR", "1") or "1")
TIMEOUT = 40.0 * FACTOR
# Expected texts (strerror in the error box, Qt's own strings) are English, and
# Qt applies the locale it inherits.
LOCALE = {"LC_ALL": "C.UTF-8", "LANGUAGE": "C"}


class CheckFailed(Exception):
    pass


def start_x_server(command, log_path):
    """Starts an X server (Xvfb, Xorg) that picks a free display number itself
    and names it on -displayfd once it accepts clients; returns the process and
    the display. No other client connects first."""
    read_end, write_end = os.pipe()
    with open(log_path, "w") as log:
        server = subprocess.Popen(command + ["-displayfd", str(write_end)], pass_fds=(write_end,),
                                  stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    os.close(write_end)
    answer = b""
    deadline = time.monotonic() + TIMEOUT
    try:
        while not answer.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_end], [], [], left)[0]:
                break
            chunk = os.read(read_end, 64)
            if not chunk:
                break
            answer += chunk
    finally:
        os.close(read_end)
    if not answer.strip().isdigit():
        if server.poll() is None:
            server.kill()
        server.wait()
        with open(log_path) as log:
            raise CheckFailed("%s did not start (code %s): %s"
                              % (command[0], server.returncode, log.read().strip()[-2000:]))
    return server, ":" + answer.decode().strip()


def check(condition, message):
    if not condition:
        raise CheckFailed(message)


def wait_for(predicate, what, timeout=TIMEOUT, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise CheckFailed("timed out waiting for " + what)
        time.sleep(interval)


def desktop_entry_value(path, key):
    with open(path) as f:
        for line in f.read().splitlines():
            name, sep, value = line.partition("=")
            if sep and name == key:
                return value
    return None


# --- inotify: how often each file is written --------------------------------

IN_CLOSE_WRITE = 0x00000008
IN_MOVED_TO = 0x00000080


class WriteCounter:
    """Records every file written in one directory: closed after writing, or
    moved into its place whole (a save through a temporary file)."""

    def __init__(self, directory):
        self._libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self._fd = self._libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        check(self._fd >= 0, "inotify_init1 failed")
        wd = self._libc.inotify_add_watch(self._fd, os.fsencode(directory),
                                          IN_CLOSE_WRITE | IN_MOVED_TO)
        check(wd >= 0, "inotify_add_watch failed")
        self.writes = []

    def collect(self):
        while True:
            try:
                data = os.read(self._fd, 65536)
            except BlockingIOError:
                return self.writes
            pos = 0
            while pos < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, pos)
                name = data[pos + 16:pos + 16 + length].rstrip(b"\0").decode()
                if mask & (IN_CLOSE_WRITE | IN_MOVED_TO):
                    self.writes.append(name)
                pos += 16 + length

    def close(self):
        os.close(self._fd)


# --- the X clipboard, read through Xlib ---------------------------------------

class _XSelectionEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("requestor", ctypes.c_ulong), ("selection", ctypes.c_ulong),
                ("target", ctypes.c_ulong), ("property", ctypes.c_ulong),
                ("time", ctypes.c_ulong)]


class _XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xselection", _XSelectionEvent),
                ("pad", ctypes.c_long * 24)]


def read_clipboard(display, timeout):
    """The CLIPBOARD selection as text, or None when nobody offers one
    within timeout seconds."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XCreateSimpleWindow.restype = ctypes.c_ulong
    x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                      ctypes.c_uint, ctypes.c_uint, ctypes.c_uint,
                                      ctypes.c_ulong, ctypes.c_ulong]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XConvertSelection.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                    ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XPending.argtypes = [ctypes.c_void_p]
    x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_XEvent)]
    x.XGetWindowProperty.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
        ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    dpy = x.XOpenDisplay(display.encode())
    check(dpy, "cannot open display " + display + " to read the clipboard")
    try:
        window = x.XCreateSimpleWindow(dpy, x.XDefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0)
        clipboard = x.XInternAtom(dpy, b"CLIPBOARD", 0)
        utf8 = x.XInternAtom(dpy, b"UTF8_STRING", 0)
        prop = x.XInternAtom(dpy, b"NIVELLUM_E2E_CLIPBOARD", 0)
        x.XConvertSelection(dpy, clipboard, utf8, prop, window, 0)
        x.XFlush(dpy)
        event = _XEvent()
        deadline = time.monotonic() + timeout
        selection_notify = 31
        while True:
            if x.XPending(dpy):
                x.XNextEvent(dpy, ctypes.byref(event))
                if event.type == selection_notify:
                    break
            elif time.monotonic() > deadline:
                return None
            else:
                time.sleep(0.02)
        if event.xselection.property == 0:
            return None
        actual_type, actual_format = ctypes.c_ulong(), ctypes.c_int()
        items, remaining, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        x.XGetWindowProperty(dpy, window, prop, 0, 1 << 20, 1, 0, ctypes.byref(actual_type),
                             ctypes.byref(actual_format), ctypes.byref(items),
                             ctypes.byref(remaining), ctypes.byref(data))
        if not data.value:
            return None
        text = ctypes.string_at(data.value, items.value).decode("utf-8", "replace")
        x.XFree(data)
        x.XDestroyWindow(dpy, window)
        return text
    finally:
        x.XCloseDisplay(dpy)


# --- the session: Xvfb, optional window manager, the program ------------------

class Session:
    def __init__(self, program, artifacts, name):
        self.program = program
        self.artifacts = artifacts
        self.name = name
        self.workdir = tempfile.mkdtemp(prefix="nivellum-e2e-")
        self.xvfb = None
        self.wm = None
        self.app = None
        self.display = None
        self.counter = WriteCounter(self.workdir)
        self.build_dir = self.cmake = ""

    # Environment -------------------------------------------------------------

    def start_xvfb(self, depth=24, size="1024x768"):
        self.xvfb, self.display = start_x_server(
            ["Xvfb", "-screen", "0", "%sx%d" % (size, depth), "-nolisten", "tcp", "-noreset"],
            os.path.join(self.workdir, ".xvfb.log"))

    def env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("QT_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["DISPLAY"] = self.display
        env.update(LOCALE)
        runtime = os.path.join(self.workdir, ".runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env["XDG_RUNTIME_DIR"] = runtime
        return env

    def x(self, *command, check_rc=True):
        result = subprocess.run(list(command), env=self.env(), capture_output=True, text=True,
                                timeout=TIMEOUT)
        if check_rc:
            check(result.returncode == 0,
                  "%s failed: %s" % (" ".join(command), result.stderr.strip()))
        return result.stdout

    def start_window_manager(self):
        log = open(os.path.join(self.workdir, ".openbox.log"), "w")
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env(),
                                   stdout=log, stderr=subprocess.STDOUT)
        log.close()

        def managing():
            if self.wm.poll() is not None:
                with open(os.path.join(self.workdir, ".openbox.log")) as f:
                    raise CheckFailed("openbox ended (code %d): %s"
                                      % (self.wm.returncode, f.read().strip()))
            return "window id" in self.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK",
                                         check_rc=False)
        wait_for(managing, "openbox to take over the display")

    def start_program(self, env=None):
        self.app = subprocess.Popen([self.program], cwd=self.workdir,
                                    env=self.env() if env is None else env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def wait_exit(self):
        try:
            out, err = self.app.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise CheckFailed("the program did not end")
        return self.app.returncode, out, err

    def close(self):
        for proc in (self.app, self.wm, self.xvfb):
            if proc is not None and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=5 * FACTOR)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.counter.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    # Windows -------------------------------------------------------------------

    def find_window(self, name):
        def search():
            if self.app is not None and self.app.poll() is not None:
                _, err = self.app.communicate()
                raise CheckFailed('the program ended (code %d) before showing "%s": %s'
                                  % (self.app.returncode, name, err.strip()))
            out = self.x("xdotool", "search", "--onlyvisible", "--name", "^%s$" % name,
                         check_rc=False).split()
            return out[0] if out else None
        return wait_for(search, 'a window named "%s"' % name)

    def window_info(self, window):
        info = {}
        for line in self.x("xwininfo", "-id", window).splitlines():
            key, sep, value = line.strip().partition(":")
            if sep:
                info[key.strip()] = value.strip()
        return info

    def screenshot(self, suffix):
        path = os.path.join(self.workdir, "screen.png")
        self.x("import", "-window", "root", path)
        image = Image.open(path).convert("RGB")
        if self.artifacts:
            os.makedirs(self.artifacts, exist_ok=True)
            image.save(os.path.join(self.artifacts, "%s-%s.png" % (self.name, suffix)))
        return image

    def card_region(self, screen, client=WINDOW_POS):
        left = client[0] + CARD_POS[0]
        top = client[1] + CARD_POS[1]
        return screen.crop((left, top, left + CARD_SIZE[0], top + CARD_SIZE[1]))

    def wait_card_painted(self, client=WINDOW_POS):
        """The screen once the window's paint with the card has reached it.

        Qt paints the whole window into its backing store and sends it to the
        server in one put-image request, which the server carries out at once;
        so the first screenshot that shows the window's face and all four
        corners of the card shows the whole paint. Nothing is inferred from
        the screen staying still for a while."""
        left, top = client[0] + CARD_POS[0], client[1] + CARD_POS[1]
        right, bottom = left + CARD_SIZE[0] - 1, top + CARD_SIZE[1] - 1
        black, white = (0, 0, 0), (255, 255, 255)

        def painted():
            shot = self.screenshot("screen")
            face = shot.getpixel((client[0] + 4, client[1] + 4))
            corners = [shot.getpixel(p) for p in ((left, top), (left, bottom),
                                                  (right, top), (right, bottom))]
            return shot if face not in (black, white) and corners == [black, black, white,
                                                                      white] else None
        return wait_for(painted, "the card on screen", interval=0.1)

    # Results ---------------------------------------------------------------------

    def path(self, name):
        return os.path.join(self.workdir, name)

    def expected_exports(self, names):
        writes = self.counter.collect()
        wanted = [w for w in writes if w in ("grey.png", "grey.bmp")]
        check(wanted == names, "files written %s, expected %s" % (wanted, names))


def load_grey(path):
    image = Image.open(path)
    image.load()
    return image


def assert_same_pixels(a, b, what):
    a, b = a.convert("RGB"), b.convert("RGB")
    check(a.size == b.size, "%s: sizes %s and %s differ" % (what, a.size, b.size))
    box = ImageChops.difference(a, b).getbbox()
    check(box is None, "%s: pixels differ within %s" % (what, box))


def check_png_structure(path):
    """pngcheck finds grey.png valid, with its chunks in the card's order."""
    result = subprocess.run(["pngcheck", "-v", path], capture_output=True, text=True,
                            timeout=TIMEOUT)
    check(result.returncode == 0, "pngcheck: " + result.stdout + result.stderr)
    chunks = [line.split()[1] for line in result.stdout.splitlines()
              if line.strip().startswith("chunk ")]
    body = [c for c in chunks if c != "IDAT"]
    check(body == ["IHDR", "tEXt", "tEXt", "tEXt", "tEXt", "tIME", "IEND"]
          and "IDAT" in chunks
          and chunks.index("IDAT") == 5 and chunks[-2] == "tIME",
          "grey.png chunks: %s" % chunks)
    texts = pngfile.texts(pngfile.read_chunks(path))
    check(texts == [b"Author=Velmorin", b"Description=Nivellum testcard",
                    b"Software=" + HOMEPAGE.encode(), b"Title=Nivellum"],
          "grey.png texts: %s" % texts)


def check_exports(session, card_on_screen=None):
    bmp = load_grey(session.path("grey.bmp"))
    png = load_grey(session.path("grey.png"))
    check(os.path.getsize(session.path("grey.bmp")) == BMP_FILE_SIZE,
          "grey.bmp is %d bytes" % os.path.getsize(session.path("grey.bmp")))
    check(bmp.mode in ("P", "L") and bmp.size == CARD_SIZE, "grey.bmp: %s %s" % (bmp.mode, bmp.size))
    check(png.mode == "L" and png.size == CARD_SIZE, "grey.png: %s %s" % (png.mode, png.size))
    check(list(png.getdata()) == list(bmp.getdata()),
          "grey.png samples differ from grey.bmp indices")
    assert_same_pixels(png, bmp, "grey.png against grey.bmp")
    check_png_structure(session.path("grey.png"))
    if card_on_screen is not None:
        assert_same_pixels(card_on_screen, bmp, "card on screen against grey.bmp")


# --- the cases ------------------------------------------------------------------

def case_window_geometry(s):
    s.start_xvfb()
    s.start_program()
    window = s.find_window(CAPTION)
    s.wait_card_painted()
    info = s.window_info(window)
    check((int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])) == WINDOW_POS,
          "window at %s,%s" % (info["Absolute upper-left X"], info["Absolute upper-left Y"]))
    check((int(info["Width"]), int(info["Height"])) == CLIENT_SIZE,
          "client area %sx%s" % (info["Width"], info["Height"]))
    hints = s.x("xprop", "-id", window, "WM_NORMAL_HINTS")
    size = "%d by %d" % CLIENT_SIZE
    check("program specified minimum size: " + size in hints
          and "program specified maximum size: " + size in hints,
          "not a fixed size:\n" + hints)
    names = s.x("xprop", "-id", window, "WM_NAME", "_NET_WM_NAME")
    check('WM_NAME(STRING) = "%s"' % CAPTION in names
          and '_NET_WM_NAME(UTF8_STRING) = "%s"' % CAPTION in names, "caption:\n" + names)
    # The application title names the program where desktops list it.
    icon_names = s.x("xprop", "-id", window, "WM_ICON_NAME", "_NET_WM_ICON_NAME")
    check('WM_ICON_NAME(STRING) = "%s"' % TITLE in icon_names
          and '_NET_WM_ICON_NAME(UTF8_STRING) = "%s"' % TITLE in icon_names,
          "icon name:\n" + icon_names)
    wm_class = s.x("xprop", "-id", window, "WM_CLASS")
    check(wm_class.startswith("WM_CLASS(STRING) = "), "WM_CLASS: " + wm_class)
    window_class = [part.strip().strip('"') for part in wm_class.split("=", 1)[1].split(",")][1]
    startup_class = desktop_entry_value(DESKTOP_ENTRY, "StartupWMClass")
    check(startup_class == window_class,
          "StartupWMClass %r, window class %r" % (startup_class, window_class))
    # No maximise function or button for the window manager to offer.
    motif = s.x("xprop", "-id", window, "_MOTIF_WM_HINTS").split("=")[1]
    flags, functions, decorations = [int(v, 16) for v in motif.split(",")[:3]]
    check(flags & 1 and not functions & 0x10, "maximise function offered: " + motif)
    check(flags & 2 and not decorations & 0x40, "maximise button offered: " + motif)
    icon = s.x("xprop", "-id", window, "_NET_WM_ICON")
    check("Icon (32 x 32)" in icon, "the window does not carry the 32 x 32 icon")
    s.x("xdotool", "key", "Return")
    rc, _, err = s.wait_exit()
    check(rc == 0, "exit code %d: %s" % (rc, err))


def case_card_on_screen(s):
    s.start_xvfb()
    s.start_program()
    s.find_window(CAPTION)
    shot = s.wait_card_painted()
    s.x("xdotool", "key", "Return")
    rc, _, err = s.wait_exit()
    check(rc == 0, "exit code %d: %s" % (rc, err))
    check_exports(s, s.card_region(shot))


def close_case(how, window_manager=False):
    def run(s):
        s.start_xvfb()
        if window_manager:
            s.start_window_manager()
        s.start_program()
        window = s.find_window(CAPTION)
        shot = s.wait_card_painted() if not window_manager else None
        if how == "button":
            x, y = (WINDOW_POS[0] + BUTTON_CENTRE[0], WINDOW_POS[1] + BUTTON_CENTRE[1])
            s.x("xdotool", "mousemove", str(x), str(y), "click", "1")
        elif how == "enter":
            s.x("xdotool", "key", "Return")
        elif how == "space":
            s.x("xdotool", "key", "space")
        elif how == "alt_f4":
            s.x("xdotool", "key", "alt+F4")
        elif how == "window_manager":
            wait_for(lambda: CAPTION in s.x("wmctrl", "-l", check_rc=False),
                     "openbox to manage the window")
            s.x("wmctrl", "-F", "-c", CAPTION)
        rc, _, err = s.wait_exit()
        check(rc == 0, "exit code %d: %s" % (rc, err))
        s.expected_exports(["grey.png", "grey.bmp"])
        if shot is None:
            check_exports(s)
        else:
            check_exports(s, s.card_region(shot))
        del window
    return run


def case_window_manager_frame(s):
    """Under a window manager the frame's outer corner sits at 193,107, the window
    can be neither resized nor maximised, and minimising and restoring it shows
    the same card and writes nothing."""
    s.start_xvfb()
    s.start_window_manager()
    s.start_program()
    window = s.find_window(CAPTION)
    wait_for(lambda: "_NET_FRAME_EXTENTS(CARDINAL) =" in s.x("xprop", "-id", window,
                                                             "_NET_FRAME_EXTENTS"),
             "openbox to frame the window")
    extents = s.x("xprop", "-id", window, "_NET_FRAME_EXTENTS").split("=")[1]
    frame_left, _, frame_top, _ = [int(v) for v in extents.split(",")]
    info = s.window_info(window)
    client = (int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"]))
    check((client[0] - frame_left, client[1] - frame_top) == WINDOW_POS,
          "frame at %d,%d" % (client[0] - frame_left, client[1] - frame_top))
    actions = s.x("xprop", "-id", window, "_NET_WM_ALLOWED_ACTIONS")
    for refused in ("_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                    "_NET_WM_ACTION_MAXIMIZE_VERT"):
        check(refused not in actions, refused + " allowed:\n" + actions)
    check("_NET_WM_ACTION_MINIMIZE" in actions, "cannot be minimised:\n" + actions)
    before = s.card_region(s.wait_card_painted(client), client)

    s.x("xdotool", "windowminimize", window)
    wait_for(lambda: s.window_info(window)["Map State"] != "IsViewable", "the window to minimise")
    s.x("xdotool", "windowactivate", window)
    wait_for(lambda: s.window_info(window)["Map State"] == "IsViewable", "the window to return")
    after = s.card_region(s.wait_card_painted(client), client)
    assert_same_pixels(after, before, "card after restoring against card before")
    s.expected_exports([])

    s.x("wmctrl", "-F", "-c", CAPTION)
    rc, _, err = s.wait_exit()
    check(rc == 0, "exit code %d: %s" % (rc, err))
    s.expected_exports(["grey.png", "grey.bmp"])
    check_exports(s, after)


def case_export_bmp_blocked(s):
    """A directory in the place of grey.bmp: after the close an error box says
    why, the program still ends normally, and grey.png, written first, stays.
    Which file stops the save, and what it leaves, the unit tests of the
    export cover; this is the close path as the user meets it."""
    os.mkdir(s.path("grey.bmp"))
    s.start_xvfb()
    s.start_program()
    window = s.find_window(CAPTION)
    shot = s.wait_card_painted()
    s.x("xdotool", "key", "Return")

    box = s.find_window(TITLE)
    check(s.window_info(window)["Map State"] == "IsUnMapped",
          "the main window is still shown behind the error box")
    names = s.x("xprop", "-id", box, "WM_NAME")
    check('"%s"' % TITLE in names, "error box caption:\n" + names)
    text = copy_box_text(s)
    s.screenshot("error-box")
    expected = 'Cannot create file "%s". Is a directory.' % os.path.join(
        os.path.realpath(s.workdir), "grey.bmp")
    check(expected in text.splitlines(), "error box text:\n%s\nexpected: %s" % (text, expected))
    s.x("xdotool", "key", "Return")

    rc, _, err = s.wait_exit()
    check(rc == 0, "exit code %d: %s" % (rc, err))
    s.expected_exports(["grey.png"])
    png = load_grey(s.path("grey.png"))
    assert_same_pixels(s.card_region(shot), png, "card on screen against grey.png")


def copy_box_text(s):
    """The message box's caption and text, which it puts on the clipboard on
    Ctrl+C. A key pressed before the box has the keyboard is lost, and nothing
    tells from outside when it has: press it again until the text is there
    (copying twice does no harm). Half a second between presses is a poll
    interval; the whole wait ends at one deadline."""
    deadline = time.monotonic() + TIMEOUT

    def copied():
        s.x("xdotool", "key", "ctrl+c")
        return read_clipboard(s.display, timeout=max(0.0, min(0.5, deadline - time.monotonic())))
    return wait_for(copied, "the error box text on the clipboard",
                    timeout=deadline - time.monotonic())


def case_show_event_error(s):
    """The show event fails (no font for the labels): the error box says why,
    then the window is shown with its image control empty, and the program
    still ends normally and writes both exports. The one case of the
    program's failing show event; FormsTest holds the forms layer's rule on a
    form of its own."""
    config = s.path(".no-fonts.conf")
    with open(config, "w") as f:
        f.write('<?xml version="1.0"?>\n<fontconfig></fontconfig>\n')
    s.start_xvfb()
    # stderr goes to a file outside the work folder, to be read while the
    # program runs: the display check's end says when the first paint is done.
    logdir = tempfile.mkdtemp(prefix="nivellum-e2e-log-")
    atexit.register(shutil.rmtree, logdir, True)
    err_path = os.path.join(logdir, "program.err")
    with open(err_path, "w") as err_file:
        s.app = subprocess.Popen([s.program], cwd=s.workdir,
                                 env=dict(s.env(), FONTCONFIG_FILE=config,
                                          NIVELLUM_TEST_REPORT_CHECK_END="1"),
                                 stdout=subprocess.PIPE, stderr=err_file, text=True)

    def program_err():
        with open(err_path, errors="replace") as f:
            return f.read()
    box = s.find_window(TITLE)
    names = s.x("xprop", "-id", box, "WM_NAME")
    check('"%s"' % TITLE in names, "error box caption:\n" + names)
    text = copy_box_text(s)
    check('Cannot find font "MS Sans Serif"' in text.splitlines(), "error box text:\n" + text)
    s.x("xdotool", "key", "Return")

    s.find_window(CAPTION)

    def face_only():
        shot = s.screenshot("empty-image")
        face = shot.getpixel((WINDOW_POS[0] + 4, WINDOW_POS[1] + 4))
        colours = s.card_region(shot).getcolors()
        return face != (0, 0, 0) and colours is not None and colours == [(400 * 450, face)]
    wait_for(face_only, "the window with an empty image control", interval=0.2)
    # Still empty once the window's first paint is over: the display check
    # runs after it and says when it has ended.
    wait_for(lambda: "nivellum: display check done" in program_err(),
             "the display check's end, after the first paint")
    check(face_only(), "the image control shows a picture")
    s.x("xdotool", "key", "Return")
    rc, _, _ = s.wait_exit()
    check(rc == 0, "exit code %d: %s" % (rc, program_err()))
    s.expected_exports(["grey.png", "grey.bmp"])


def case_no_display(s):
    base = no_display_env()
    for label, env in (("no DISPLAY", base), ("no server", dict(base, DISPLAY=unused_display()))):
        s.start_program(env)
        rc, out, err = s.wait_exit()
        lines = err.splitlines()
        check(rc == 1, "%s: exit code %d" % (label, rc))
        check(len(lines) == 1 and lines[0].startswith("nivellum: cannot open display"),
              "%s: stderr %r" % (label, err))
        check(out == "", "%s: stdout %r" % (label, out))
        check(not os.listdir(s.workdir), "%s: files written" % label)


# --- the command line: no display needed ----------------------------------------

def no_display_env():
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("QT_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(LOCALE)
    return env


_NO_SERVER = []


def unused_display():
    """A display number that no server answers, claimed the way X servers
    claim theirs: this process creates the number's lock file with its own
    process id, so a server started beside it (with -displayfd, or on that
    number) passes the number by, and no socket for it can appear."""
    if not _NO_SERVER:
        for number in range(100, 1000):
            lock = "/tmp/.X%d-lock" % number
            try:
                fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
            except FileExistsError:
                continue
            os.write(fd, b"%10d\n" % os.getpid())
            os.close(fd)
            atexit.register(os.unlink, lock)
            if os.path.exists("/tmp/.X11-unix/X%d" % number):
                continue  # a socket a dead server left: a client would still connect
            _NO_SERVER.append(":%d" % number)
            break
        check(_NO_SERVER, "no free display number to claim")
    return _NO_SERVER[0]


def run_program(s, args, env=None, cwd=None, preexec_fn=None):
    result = subprocess.run([s.program] + args, cwd=cwd or s.workdir,
                            env=no_display_env() if env is None else env,
                            capture_output=True, text=True, timeout=TIMEOUT,
                            preexec_fn=preexec_fn)
    return result.returncode, result.stdout, result.stderr


def case_options(s):
    """--help, --version and a wrong option answer without a display, and the
    arguments are checked before the display is looked for."""
    for label, env in (("no DISPLAY", no_display_env()),
                       ("no server", dict(no_display_env(), DISPLAY=unused_display()))):
        rc, out, err = run_program(s, ["--help"], env)
        check(rc == 0 and err == "", "%s: --help: code %d, stderr %r" % (label, rc, err))
        check(out.startswith("Usage: nivellum [OPTION]\n")
              and all(o in out for o in ("--help", "--version", "--export DIR")),
              "%s: --help printed %r" % (label, out))
        usage = out

        rc, out, err = run_program(s, ["--version"], env)
        check((rc, out, err) == (0, "nivellum 1.3.0.3\n", ""),
              "%s: --version: code %d, %r, %r" % (label, rc, out, err))

        for wrong in (["--frobnicate"], ["-x"], ["card"], ["--export"], ["--help", "--version"]):
            rc, out, err = run_program(s, wrong, env)
            check(rc == 2 and out == "", "%s: %s: code %d, stdout %r" % (label, wrong, rc, out))
            first, _, rest = err.partition("\n")
            check(first.startswith("nivellum: ") and rest == usage,
                  "%s: %s: stderr %r" % (label, wrong, err))
    check(not os.listdir(s.workdir), "files written: %s" % os.listdir(s.workdir))


def png_chunks(path):
    """(type, data) of every chunk of the file, each checked against its CRC."""
    try:
        return pngfile.read_chunks(path)
    except (OSError, pngfile.PngFileError) as error:
        raise CheckFailed("%s: %s" % (path, error))


def case_export_matches_window(s):
    """--export writes, without a display, the files the window writes when it
    closes: the same bytes apart from the PNG's modification time."""
    s.start_xvfb()
    s.start_program()
    s.find_window(CAPTION)
    s.wait_card_painted()
    s.x("xdotool", "key", "Return")
    rc, _, err = s.wait_exit()
    check(rc == 0, "window: exit code %d: %s" % (rc, err))

    target = s.path("exported")
    os.mkdir(target)
    # A relative directory, run from elsewhere: the message names the full path.
    rc, out, err = run_program(s, ["--export", "exported"])
    real = os.path.realpath(target)
    check(rc == 0 and err == "", "--export: code %d, stderr %r" % (rc, err))
    check(out == "Wrote %s/grey.png and %s/grey.bmp\n" % (real, real), "--export said %r" % out)
    check(sorted(os.listdir(target)) == ["grey.bmp", "grey.png"],
          "exported %s" % os.listdir(target))

    with open(s.path("grey.bmp"), "rb") as a, open(os.path.join(target, "grey.bmp"), "rb") as b:
        check(a.read() == b.read(), "grey.bmp differs between the window and --export")
    window = png_chunks(s.path("grey.png"))
    exported = png_chunks(os.path.join(target, "grey.png"))
    check([c[0] for c in window] == [c[0] for c in exported],
          "chunk order differs: %s against %s" % ([c[0] for c in window],
                                                   [c[0] for c in exported]))
    check(pngfile.without(window, b"tIME") == pngfile.without(exported, b"tIME"),
          "grey.png differs between the window and --export beyond tIME")
    check_exports(s)


def case_export_errors(s):
    """Each refusal is one line on stderr, exit code 1 and nothing on stdout."""
    with open(s.path("plain-file"), "w") as f:
        f.write("x")
    cases = [
        (["--export", s.path("missing")],
         'nivellum: cannot export to "%s": No such file or directory' % s.path("missing")),
        (["--export", s.path("plain-file")],
         'nivellum: cannot export to "%s": Not a directory' % s.path("plain-file")),
    ]
    for args, expected in cases:
        rc, out, err = run_program(s, args)
        check((rc, out) == (1, ""), "%s: code %d, stdout %r" % (args, rc, out))
        check(err == expected + "\n", "%s: stderr %r, expected %r" % (args, err, expected))

    # Permissions mean nothing to root, so a read-only directory is tried as
    # an ordinary user.
    locked = tempfile.mkdtemp(prefix="nivellum-e2e-locked-")
    # The build tree may lie in a folder only root can enter (a clone in a
    # mktemp directory), so the ordinary user runs a copy of the program and
    # its library from a folder anyone can reach.
    reachable = tempfile.mkdtemp(prefix="nivellum-e2e-program-")
    try:
        os.chmod(locked, 0o555)
        program, env, drop = s.program, no_display_env(), None
        if os.geteuid() == 0:
            os.chmod(reachable, 0o755)
            program = os.path.join(reachable, os.path.basename(s.program))
            shutil.copy2(s.program, program)
            libraries = subprocess.run(["ldd", s.program], capture_output=True, text=True,
                                       check=True, timeout=TIMEOUT).stdout
            for line in libraries.splitlines():
                parts = line.split()
                if parts and parts[0].startswith("libnivellum") and len(parts) > 2:
                    shutil.copy2(parts[2], os.path.join(reachable, parts[0]))
            env["LD_LIBRARY_PATH"] = reachable

            def drop():
                os.setgid(65534)
                os.setgroups([])
                os.setuid(65534)
        result = subprocess.run([program, "--export", locked], cwd=locked, env=env,
                                capture_output=True, text=True, timeout=TIMEOUT,
                                preexec_fn=drop)
        rc, out, err = result.returncode, result.stdout, result.stderr
        check((rc, out) == (1, ""), "read-only: code %d, stdout %r" % (rc, out))
        check(err == 'nivellum: cannot export to "%s": Permission denied\n' % locked,
              "read-only: stderr %r" % err)
        check(os.listdir(locked) == [], "read-only: files written")
    finally:
        os.chmod(locked, 0o700)
        shutil.rmtree(locked, ignore_errors=True)
        shutil.rmtree(reachable, ignore_errors=True)


def case_stdout_full(s):
    """Standard output that cannot be written (a full disk) is a failure: exit
    code 1 and one line on stderr, for every option that prints."""
    for args in (["--help"], ["--version"], ["--export", s.workdir]):
        with open("/dev/full", "w") as full:
            result = subprocess.run([s.program] + args, cwd=s.workdir, env=no_display_env(),
                                    stdout=full, stderr=subprocess.PIPE, text=True,
                                    timeout=TIMEOUT)
        expected = "nivellum: cannot write to standard output: No space left on device\n"
        check((result.returncode, result.stderr) == (1, expected),
              "%s: code %d, stderr %r" % (args, result.returncode, result.stderr))


def preload_env(s, **variables):
    """The program's environment with the library of failing and stalling
    calls (tests/support/FailingClose.h) preloaded, armed by variables."""
    env = dict(s.env(), LD_PRELOAD=os.environ["NIVELLUM_FAILING_CALLS_LIBRARY"],
               ASAN_OPTIONS="verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", ""))
    env.update(variables)
    return env


def case_close_interrupted(s):
    """SIGINT (Ctrl-C), SIGTERM (a log-out) or SIGHUP (its terminal gone)
    while the close writes grey.png: the program removes its temporary file,
    ends with 128 + the signal's number, and the earlier grey.png stays as it
    was. A preloaded library holds the save at its flush and says when it is
    there."""
    s.start_xvfb()
    for name, sig in (("SIGINT", signal.SIGINT), ("SIGTERM", signal.SIGTERM),
                      ("SIGHUP", signal.SIGHUP)):
        earlier = b"an earlier grey.png"
        with open(s.path("grey.png"), "wb") as f:
            f.write(earlier)
        def temporaries():
            return sorted(n for n in os.listdir(s.workdir) if n.startswith(".grey."))
        read_end, write_end = os.pipe()
        env = preload_env(s, NIVELLUM_STALLING_FSYNC=os.path.realpath(s.workdir),
                          NIVELLUM_STALLING_FSYNC_NOTIFY=str(write_end))
        s.app = subprocess.Popen([s.program], cwd=s.workdir, env=env, pass_fds=(write_end,),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        os.close(write_end)
        try:
            s.find_window(CAPTION)
            s.wait_card_painted()
            s.x("xdotool", "key", "Return")
            ready = select.select([read_end], [], [], TIMEOUT)[0]
            check(ready and os.read(read_end, 1) == b"!",
                  "%s: the close's save of grey.png reaching its flush" % name)
        finally:
            os.close(read_end)
        check(temporaries() != [], "%s: no temporary file while saving" % name)
        s.app.send_signal(sig)
        rc, _, err = s.wait_exit()
        s.app = None
        check(rc == 128 + sig, "%s: exit code %d, expected %d: %s" % (name, rc, 128 + sig, err))
        check(temporaries() == [], "%s: left behind %s" % (name, temporaries()))
        with open(s.path("grey.png"), "rb") as f:
            check(f.read() == earlier, "%s: grey.png changed" % name)


def case_close_disk_full(s):
    """A disk too small for grey.png: the error box gives the fixed message
    with the file and the system's reason, nothing is left on the disk, and
    the program still ends normally. A tmpfs of one page where this runs as
    root, else a limit on the size of the files the program may write."""
    full = s.path("small-disk")
    os.mkdir(full)
    mounted = os.geteuid() == 0 and subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=4k", "nivellum-e2e", full]).returncode == 0
    reason, limit = "No space left on device", None
    if not mounted:
        reason = "File too large"

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
    try:
        s.start_xvfb()
        s.app = subprocess.Popen([s.program], cwd=full, env=s.env(), preexec_fn=limit,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        s.find_window(CAPTION)
        s.wait_card_painted()
        s.x("xdotool", "key", "Return")
        s.find_window(TITLE)
        text = copy_box_text(s)
        s.screenshot("disk-full-box")
        expected = 'Stream write error ("%s": %s)' % (
            os.path.join(os.path.realpath(full), "grey.png"), reason)
        check(expected in text.splitlines(), "error box text:\n%s\nexpected: %s" % (text, expected))
        s.x("xdotool", "key", "Return")
        rc, _, err = s.wait_exit()
        check(rc == 0, "exit code %d: %s" % (rc, err))
        check(os.listdir(full) == [], "left on the disk: %s" % os.listdir(full))
    finally:
        if mounted:
            subprocess.run(["umount", "-l", full])


GOLDEN_CARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden",
                           "card-96dpi-dejavu.png")


def case_card_golden(s):
    """The card --export draws (96 DPI) with Debian's DejaVu Sans, pixel for
    pixel as approved: a change in how the labels are drawn shows here."""
    fonts = s.path(".fonts")
    os.mkdir(fonts)
    for name in ("DejaVuSans.ttf", "DejaVuSans-Bold.ttf"):  # fonts-dejavu-core
        os.symlink(os.path.join("/usr/share/fonts/truetype/dejavu", name),
                   os.path.join(fonts, name))
    config = s.path(".fonts.conf")
    with open(config, "w") as f:
        f.write('<?xml version="1.0"?>\n<fontconfig><dir>%s</dir><cachedir>%s</cachedir>'
                '</fontconfig>\n' % (fonts, s.path(".fontcache")))
    target = s.path("exported")
    os.mkdir(target)
    rc, out, err = run_program(s, ["--export", target], dict(no_display_env(),
                                                            FONTCONFIG_FILE=config))
    check(rc == 0, "--export: code %d, stderr %r" % (rc, err))
    card = load_grey(os.path.join(target, "grey.bmp")).convert("L")
    golden = load_grey(GOLDEN_CARD).convert("L")
    check(card.size == golden.size, "card %s, golden %s" % (card.size, golden.size))
    box = ImageChops.difference(card, golden).getbbox()
    if box is not None:
        differing = sum(a != b for a, b in zip(card.getdata(), golden.getdata()))
        where = os.path.join(s.artifacts or s.workdir, "card-96dpi-dejavu.png")
        os.makedirs(os.path.dirname(where), exist_ok=True)
        card.save(where)
        raise CheckFailed("the card differs from %s in %d pixels within %s; if the change is "
                          "meant, look at %s and approve it by copying it over the golden image"
                          % (GOLDEN_CARD, differing, box, where))


def case_install(s):
    """cmake --install puts the program, its desktop entry and its icon in place,
    and the installed program finds the library it needs."""
    check(s.build_dir and s.cmake, "--build-dir and --cmake are needed")
    prefix = os.path.join(s.workdir, "prefix")
    result = subprocess.run([s.cmake, "--install", s.build_dir, "--prefix", prefix],
                            capture_output=True, text=True, timeout=120 * FACTOR)
    check(result.returncode == 0, "cmake --install failed: " + result.stderr.strip())
    program = os.path.join(prefix, "bin", "nivellum")
    entry = os.path.join(prefix, "share", "applications", "nivellum.desktop")
    icon = os.path.join(prefix, "share", "icons", "hicolor", "32x32", "apps", "nivellum.png")
    for path in (program, entry, icon):
        check(os.path.isfile(path), "not installed: " + path)
    check(os.access(program, os.X_OK), "program not executable")
    with open(entry) as f:
        lines = f.read().splitlines()
    check(lines[0] == "[Desktop Entry]", "desktop entry header: %r" % lines[0])
    for wanted in ("Type=Application", "Name=" + TITLE, "Exec=nivellum", "Icon=nivellum",
                   "StartupWMClass=nivellum"):
        check(wanted in lines, "desktop entry lacks " + wanted)
    with Image.open(icon) as image:
        check(image.size == (32, 32) and image.mode == "P", "icon %s %s" % (image.size, image.mode))
    with open(icon, "rb") as f:
        header = f.read(26)
    check(header[24] == 4 and header[25] == 3, "icon is not a 4-bit palette image")
    # Without a display the installed program still starts far enough to say so.
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.pop("QT_QPA_PLATFORM", None)
    env.update(LOCALE)
    run = subprocess.run([program], env=env, cwd=s.workdir, capture_output=True, text=True,
                         timeout=TIMEOUT)
    check(run.returncode == 1 and "cannot open display" in run.stderr,
          "installed program: code %d, %r" % (run.returncode, run.stderr))


CASES = {
    "window_geometry": case_window_geometry,
    "card_on_screen": case_card_on_screen,
    "close_button": close_case("button"),
    "close_enter": close_case("enter"),
    "close_space": close_case("space"),
    "close_alt_f4": close_case("alt_f4"),
    "close_window_manager": close_case("window_manager", window_manager=True),
    "window_manager_frame": case_window_manager_frame,
    "export_bmp_blocked": case_export_bmp_blocked,
    "no_display": case_no_display,
    "show_event_error": case_show_event_error,
    "options": case_options,
    "export_matches_window": case_export_matches_window,
    "export_errors": case_export_errors,
    "install": case_install,
    "card_golden": case_card_golden,
    "stdout_full": case_stdout_full,
    "close_interrupted": case_close_interrupted,
    "close_disk_full": case_close_disk_full,
}


def run_main(cases, make_session, prefix="", extra_options=()):
    """The command line of every end-to-end script: --program, --artifacts,
    the script's own options and a case; exit code 0 when the case holds."""
    parser = argparse.ArgumentParser(description=sys.modules["__main__"].__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--artifacts", default="")
    for option in extra_options:
        parser.add_argument(option, default="")
    parser.add_argument("case", choices=sorted(cases))
    args = parser.parse_args()
    session = make_session(args, prefix + args.case)
    try:
        cases[args.case](session)
    except (CheckFailed, subprocess.SubprocessError) as failure:
        print("FAIL %s: %s" % (args.case, failure), file=sys.stderr)
        return 1
    finally:
        session.close()
    print("ok %s" % args.case)
    return 0


def main():
    def make_session(args, name):
        session = Session(os.path.abspath(args.program), args.artifacts, name)
        session.build_dir, session.cmake = args.build_dir, args.cmake
        return session

    return run_main(CASES, make_session, extra_options=("--build-dir", "--cmake"))


if __name__ == "__main__":
    sys.exit(main())
