#!/usr/bin/python3
"""End-to-end tests of nivellum.exe under Wine on a virtual display.

One Wine prefix serves a whole test run and is made afresh by the `setup`
step; each case then starts its own Xvfb (which picks a free display number
itself, -displayfd), runs the real program in a fresh temporary directory,
drives it with xdotool, looks at it with xwininfo and ImageMagick's import,
asks Windows' own view of its windows through wininfo.exe, and reads the
files it writes with PIL. Wine's output always goes to files, never to a pipe
(its helper processes would keep a pipe open), and every Wine call has a
timeout. The cases share the prefix, so they must not run side by side.

    e2e_wine.py --prefix DIR setup
    e2e_wine.py --prefix DIR --program nivellum.exe --helpers DIR [--zip ZIP]
                [--artifacts DIR] CASE

With --zip the program is the one inside the zip, which must hold the build
tree's nivellum.exe.
Exit code 0 when the case holds; otherwise the failed check is printed.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

from PIL import Image, ImageChops

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import pngfile  # noqa: E402

CAPTION = "Nivellum Monitor Test"
TITLE = "Nivellum monitor test generator"
VERSION = "1.3.0.3"
WINDOW_POS = (193, 107)
CLIENT_SIZE = (518, 482)
CARD_POS = (16, 16)
CARD_SIZE = (400, 450)
BUTTON_CENTRE = (440 + 65 // 2, 440 + 25 // 2)
BMP_FILE_SIZE = 1078 + 400 * 450
# Generous: CI machines may be busy building while these run.
TIMEOUT = 60.0 * float(os.environ.get("NIVELLUM_TIMEOUT_FACTOR", "1") or "1")
WINE_FONTS = "/usr/share/wine/fonts"


class CheckFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CheckFailed(message)


def wait_for(predicate, what, timeout=TIMEOUT, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise CheckFailed("timed out waiting for " + what)
        time.sleep(interval)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# --- the virtual display --------------------------------------------------------

class Xvfb:
    def __init__(self, depth, size="1024x768"):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%sx%d" % (size, depth),
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        # The server writes its display number once it accepts clients.
        number = b""
        deadline = time.monotonic() + TIMEOUT
        with os.fdopen(read_end, "rb") as answer:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = answer.read(1)
                if not chunk:
                    break
                number += chunk
        check(number.strip().isdigit(), "Xvfb did not report a display")
        self.display = ":" + number.strip().decode()

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# --- Wine -------------------------------------------------------------------------

def wine_env(prefix, display):
    env = {k: v for k, v in os.environ.items() if not k.startswith("WINE")}
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
               DISPLAY=display)
    return env


def run_logged(command, env, cwd, log_base, timeout):
    """Runs command with stdout and stderr in files; returns code, out, err."""
    with open(log_base + ".out", "wb") as out, open(log_base + ".err", "wb") as err:
        code = subprocess.call(["timeout", "-k", "5", str(int(timeout))] + command, env=env,
                               cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    with open(log_base + ".out", "rb") as out, open(log_base + ".err", "rb") as err:
        return code, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")


def setup_prefix(prefix):
    """A fresh prefix: Wine's own Tahoma registered, no window manager frames
    or placement, no crash dialog."""
    shutil.rmtree(prefix, ignore_errors=True)
    os.makedirs(prefix)
    logs = prefix + ".logs"
    os.makedirs(logs, exist_ok=True)
    xvfb = Xvfb(24)
    try:
        env = wine_env(prefix, xvfb.display)
        code, _, err = run_logged(["wine", "wineboot", "-i"], env, prefix,
                                  os.path.join(logs, "wineboot"), 300)
        check(code == 0, "wineboot failed (%d): %s" % (code, err[-2000:]))
        run_logged(["wineserver", "-w"], env, prefix, os.path.join(logs, "settle"), 120)
        fonts = os.path.join(prefix, "drive_c", "windows", "Fonts")
        os.makedirs(fonts, exist_ok=True)
        for name in ("tahoma.ttf", "tahomabd.ttf", "marlett.ttf"):
            shutil.copy(os.path.join(WINE_FONTS, name), fonts)
        settings = os.path.join(prefix, "nivellum-tests.reg")
        with open(settings, "w", encoding="utf-16") as f:
            f.write("Windows Registry Editor Version 5.00\r\n\r\n"
                    "[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\r\n"
                    "\"Managed\"=\"N\"\r\n\"Decorated\"=\"N\"\r\n\r\n"
                    "[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]\r\n"
                    "\"ShowCrashDialog\"=dword:00000000\r\n\r\n")
        code, _, err = run_logged(["wine", "regedit", "/S", windows_path(settings)], env, prefix,
                                  os.path.join(logs, "regedit"), 120)
        check(code == 0, "regedit failed (%d): %s" % (code, err[-2000:]))
        run_logged(["wineserver", "-w"], env, prefix, os.path.join(logs, "settle2"), 120)
        with open(os.path.join(prefix, "user.reg"), encoding="utf-8", errors="replace") as f:
            user = f.read()
        check('"Managed"="N"' in user and '"ShowCrashDialog"=dword:00000000' in user,
              "the prefix's settings did not reach user.reg")
    finally:
        xvfb.close()


def pe_without_stamp(data):
    """A PE file's bytes with the two fields that each strip writes anew, the
    time stamp and the checksum, set to zero."""
    data = bytearray(data)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    check(data[pe:pe + 4] == b"PE\0\0", "not a PE file")
    data[pe + 8:pe + 12] = bytes(4)  # COFF header: TimeDateStamp
    data[pe + 24 + 64:pe + 24 + 68] = bytes(4)  # optional header: CheckSum
    return bytes(data)


class Session:
    # The virtual screen's size; cases with the window magnified ask for more.
    screen_size = "1024x768"

    def __init__(self, args, name, depth=24, screen_size=None):
        self.args = args
        self.name = name
        self.workdir = tempfile.mkdtemp(prefix="nivellum-wine-e2e-")
        self.logs = os.path.join(self.workdir, ".logs")
        os.makedirs(self.logs)
        self.program = self.find_program()
        self.xvfb = Xvfb(depth, screen_size or self.screen_size)
        self.app = None
        self.app_logs = None
        self.counter = 0

    def find_program(self):
        """The program as users get it: from the zip, when one is named.
        Which one is newer is not guessed from file times: the zip's
        nivellum.exe must be the build tree's as the packaging strips it, or
        the zip is stale and the case fails saying so."""
        built = os.path.abspath(self.args.program)
        if not self.args.zip:
            print("program: %s, from the build tree" % built)
            return built
        check(os.path.exists(self.args.zip),
              "%s is missing: build the windows_packages target" % self.args.zip)
        folder = os.path.join(self.workdir, ".zip")
        with zipfile.ZipFile(self.args.zip) as z:
            z.extractall(folder)
        found = [os.path.join(root, "nivellum.exe") for root, _, files in os.walk(folder)
                 if "nivellum.exe" in files]
        check(len(found) == 1, "the zip holds %d nivellum.exe" % len(found))
        stripped = os.path.join(self.workdir, ".built-stripped.exe")
        subprocess.run(["x86_64-w64-mingw32-strip", "-o", stripped, built], check=True)
        with open(found[0], "rb") as a, open(stripped, "rb") as b:
            check(pe_without_stamp(a.read()) == pe_without_stamp(b.read()),
                  "%s holds another nivellum.exe than %s: the zip is stale; build the "
                  "windows_packages target" % (self.args.zip, built))
        print("program: %s, from %s" % (found[0], self.args.zip))
        return found[0]

    def env(self):
        return wine_env(self.args.prefix, self.xvfb.display)

    def x(self, *command, check_rc=True):
        result = subprocess.run(list(command), env=self.env(), capture_output=True, text=True,
                                timeout=TIMEOUT)
        if check_rc:
            check(result.returncode == 0,
                  "%s failed: %s" % (" ".join(command), result.stderr.strip()))
        return result.stdout

    def log(self, what):
        self.counter += 1
        return os.path.join(self.logs, "%02d-%s" % (self.counter, what))

    def wine(self, *arguments, cwd=None, timeout=TIMEOUT):
        """Runs a Windows program to its end: code (mod 256), stdout, stderr."""
        return run_logged(["wine"] + list(arguments), self.env(), cwd or self.workdir,
                          self.log(os.path.basename(arguments[0])), timeout)

    def wine_in_console(self, *arguments, cwd=None, timeout=TIMEOUT):
        """As wine(), for a program that must answer in a console: a message
        box of the program's instead fails at once rather than at the time
        limit, since nobody would press its OK."""
        log_base = self.log(os.path.basename(arguments[0]))
        with open(log_base + ".out", "wb") as out, open(log_base + ".err", "wb") as err:
            process = subprocess.Popen(
                ["timeout", "-k", "5", str(int(timeout)), "wine"] + list(arguments),
                env=self.env(), cwd=cwd or self.workdir, stdin=subprocess.DEVNULL, stdout=out,
                stderr=err)
        try:
            def ended():
                if process.poll() is not None:
                    return True
                box = self.windows_view("box")
                check(box is None, "%s answered in a message box, not in the console: %r"
                      % (" ".join(arguments[1:]), box and box["text"]))
                return False
            wait_for(ended, "%s to end" % os.path.basename(arguments[-1]), timeout=timeout + 10)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        with open(log_base + ".out", "rb") as out, open(log_base + ".err", "rb") as err:
            return (process.returncode, out.read().decode("utf-8", "replace"),
                    err.read().decode("utf-8", "replace"))

    def start_program(self, *arguments):
        self.start(self.program, *arguments)

    def start(self, *command):
        """Starts a Windows program (nivellum.exe, or what starts it) in the
        working folder without waiting for it."""
        self.app_logs = self.log("nivellum")
        self.app_out = open(self.app_logs + ".out", "wb")
        self.app_err = open(self.app_logs + ".err", "wb")
        self.app = subprocess.Popen(
            ["timeout", "-k", "5", str(int(TIMEOUT * 2)), "wine"] + list(command),
            env=self.env(), cwd=self.workdir, stdin=subprocess.DEVNULL, stdout=self.app_out,
            stderr=self.app_err)

    def wait_exit(self):
        try:
            self.app.wait(timeout=TIMEOUT * 2 + 10)
        except subprocess.TimeoutExpired:
            raise CheckFailed("the program did not end")
        self.app_out.close()
        self.app_err.close()
        with open(self.app_logs + ".out", "rb") as out, open(self.app_logs + ".err", "rb") as err:
            return (self.app.returncode, out.read().decode("utf-8", "replace"),
                    err.read().decode("utf-8", "replace"))

    def app_ended(self):
        if self.app is not None and self.app.poll() is not None:
            code, out, err = self.wait_exit()
            raise CheckFailed("the program ended (code %d) early: %s %s" % (code, out, err))

    def close(self):
        if self.app is not None and self.app.poll() is None:
            self.app.kill()
            self.app.wait()
        # The prefix's server and its helpers go with the display they used.
        run_logged(["wineserver", "-k"], self.env(), self.workdir, self.log("wineserver-k"), 30)
        run_logged(["wineserver", "-w"], self.env(), self.workdir, self.log("wineserver-w"), 30)
        self.xvfb.close()
        if self.args.artifacts:
            target = os.path.join(self.args.artifacts, self.name + "-logs")
            shutil.rmtree(target, ignore_errors=True)
            shutil.copytree(self.logs, target)
        shutil.rmtree(self.workdir, ignore_errors=True)

    # Windows -------------------------------------------------------------------

    def find_window(self):
        def search():
            self.app_ended()
            out = self.x("xdotool", "search", "--onlyvisible", "--name", "^%s$" % CAPTION,
                         check_rc=False).split()
            return out[0] if out else None
        return wait_for(search, 'a window named "%s"' % CAPTION)

    def xwininfo(self, window):
        info = {}
        for line in self.x("xwininfo", "-id", window).splitlines():
            key, sep, value = line.strip().partition(":")
            if sep:
                info[key.strip()] = value.strip()
        return info

    def windows_view(self, *what):
        """The form and its owner, or the error box, as Windows reports them
        (wininfo.exe)."""
        output = os.path.join(self.workdir, ".wininfo.txt")
        helper = os.path.join(self.args.helpers, "nivellum_wininfo.exe")
        code, _, err = self.wine(helper, windows_path(output), *what)
        if code == 1:
            return None
        check(code == 0, "wininfo.exe failed (code %d): %s" % (code, err))
        info = {}
        with open(output, encoding="utf-8") as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                info[key] = value
        return info

    def screenshot(self, suffix):
        path = os.path.join(self.workdir, ".screen.png")
        self.x("import", "-window", "root", path)
        image = Image.open(path).convert("RGB")
        if self.args.artifacts:
            os.makedirs(self.args.artifacts, exist_ok=True)
            image.save(os.path.join(self.args.artifacts, "%s-%s.png" % (self.name, suffix)))
        return image

    def wait_card_painted(self, client):
        """The card's corners painted at their place, then two screenshots
        alike: the screen has settled."""
        left, top = client[0] + CARD_POS[0], client[1] + CARD_POS[1]

        def painted():
            self.app_ended()
            shot = self.screenshot("screen")
            return (shot.getpixel((client[0] + 4, client[1] + 4)) != (0, 0, 0)
                    and shot.getpixel((left, top)) == (0, 0, 0)
                    and shot.getpixel((left + CARD_SIZE[0] - 1, top)) == (255, 255, 255))
        wait_for(painted, "the card on screen", interval=0.2)
        previous = self.screenshot("screen")
        while True:
            current = self.screenshot("screen")
            if ImageChops.difference(previous, current).getbbox() is None:
                return current
            previous = current

    def open_window(self):
        """Starts the program and waits for its painted window; returns the X
        window, Windows' view of it and the settled screen."""
        self.start_program()
        window = self.find_window()
        view = wait_for(self.windows_view, "Windows to report the form")
        client = tuple(int(v) for v in view["client_origin"].split(","))
        screen = self.wait_card_painted(client)
        return window, view, client, screen

    def path(self, name):
        return os.path.join(self.workdir, name)


# --- checks on files and pixels -------------------------------------------------------

def load(path):
    image = Image.open(path)
    image.load()
    return image


def assert_same_pixels(a, b, what):
    a, b = a.convert("RGB"), b.convert("RGB")
    check(a.size == b.size, "%s: sizes %s and %s differ" % (what, a.size, b.size))
    box = ImageChops.difference(a, b).getbbox()
    check(box is None, "%s: pixels differ within %s" % (what, box))


def check_exports(session):
    for name in ("grey.png", "grey.bmp"):
        check(os.path.exists(session.path(name)), name + " was not written")
    check(os.path.getsize(session.path("grey.bmp")) == BMP_FILE_SIZE,
          "grey.bmp is %d bytes" % os.path.getsize(session.path("grey.bmp")))
    bmp = load(session.path("grey.bmp"))
    png = load(session.path("grey.png"))
    check(bmp.mode in ("P", "L") and bmp.size == CARD_SIZE, "grey.bmp: %s %s" % (bmp.mode, bmp.size))
    check(png.mode == "L" and png.size == CARD_SIZE, "grey.png: %s %s" % (png.mode, png.size))
    check(list(png.getdata()) == list(bmp.getdata()),
          "grey.png samples differ from grey.bmp indices")
    assert_same_pixels(png, bmp, "grey.png against grey.bmp")
    return bmp


def png_chunks(data):
    """(type, data) of every chunk, each checked against its CRC."""
    try:
        return pngfile.chunks(data)
    except pngfile.PngFileError as error:
        raise CheckFailed("grey.png: %s" % error)


def check_labels(card):
    """Each label cell holds its own level and the glyph level of its half
    (0 on the left, 255 on the right) and nothing else; it is centred on its
    column by its own width; outside the cells each half is plain. Levels and
    cell geometry only: the glyph shapes are the font's business."""
    grey = card.convert("RGB")
    width, height = grey.size
    pixels = grey.load()
    level = [[0] * width for _ in range(height)]
    for y in range(height):
        for x in range(width):
            r, g, b = pixels[x, y]
            check(r == g == b, "pixel %d,%d is not grey: %s" % (x, y, (r, g, b)))
            level[y][x] = r
    covered = [[False] * width for _ in range(height)]
    heights = set()
    for i in range(32):
        row_top = 25 * (i + 1) if i <= 15 else 25 * (i - 15)
        for cell_level, glyph, centre in ((i, 0, 50 if i <= 15 else 150),
                                          (255 - i, 255, 350 if i <= 15 else 250)):
            if cell_level == glyph:
                continue  # the invisible label: its cell cannot be told from its half
            what = "label %d" % cell_level
            # The top row of a cell lies above the glyphs (internal leading).
            check(level[row_top][centre - 1] == cell_level or level[row_top][centre] == cell_level,
                  "%s: no cell at its row top %d" % (what, row_top))
            x = centre if level[row_top][centre] == cell_level else centre - 1
            left = x
            while left > 0 and level[row_top][left - 1] == cell_level:
                left -= 1
            right = x
            while right < width - 1 and level[row_top][right + 1] == cell_level:
                right += 1
            # The first column lies under the leading spaces.
            bottom = row_top
            while bottom < height - 1 and level[bottom + 1][left] == cell_level:
                bottom += 1
            cell_width = right - left + 1
            check(left == centre - cell_width // 2,
                  "%s: cell %d..%d is not centred on %d" % (what, left, right, centre))
            heights.add(bottom - row_top + 1)
            seen = set()
            for y in range(row_top, bottom + 1):
                for xx in range(left, right + 1):
                    seen.add(level[y][xx])
                    covered[y][xx] = True
            check(seen <= {cell_level, glyph} and glyph in seen,
                  "%s holds levels %s" % (what, sorted(seen)))
    check(len(heights) == 1, "label cells of different heights: %s" % sorted(heights))
    for y in range(height):
        for x in range(width):
            if not covered[y][x]:
                expected = 0 if x < width // 2 else 255
                # The invisible labels' glyphs are of their half's own level.
                check(level[y][x] == expected,
                      "pixel %d,%d outside the cells holds %d" % (x, y, level[y][x]))


# --- the cases ----------------------------------------------------------------------------

def case_window(s):
    window, view, client, screen = s.open_window()
    info = s.xwininfo(window)
    x_place = (int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"]))
    outer = tuple(int(v) for v in view["outer"].split(","))
    check(outer[:2] == WINDOW_POS, "Windows puts the window's corner at %s" % (outer[:2],))
    check(x_place == WINDOW_POS, "the X window's corner is at %s" % (x_place,))
    check((int(info["Width"]), int(info["Height"])) == outer[2:],
          "the X window is %sx%s, Windows says %s" % (info["Width"], info["Height"], outer[2:]))
    client_size = tuple(int(v) for v in view["client_size"].split(","))
    check(client_size == CLIENT_SIZE, "client area %s" % (client_size,))
    check(WINDOW_POS[0] < client[0] < WINDOW_POS[0] + outer[2] - CLIENT_SIZE[0]
          and WINDOW_POS[1] < client[1] < WINDOW_POS[1] + outer[3] - CLIENT_SIZE[1],
          "client origin %s lies outside the frame" % (client,))
    check(view["thick_frame"] == "0" and view["maximize_box"] == "0"
          and view["minimize_box"] == "1" and view["system_menu"] == "1",
          "border: %s" % view)
    check(view["caption"] == CAPTION, "caption %r" % view["caption"])
    # The taskbar lists the application's window, under the title; the form,
    # owned by it, has no entry of its own.
    check(view["owned"] == "1" and view["app_window"] == "0", "the form is not owned: %s" % view)
    check(view.get("owner_caption") == TITLE, "owner caption %r" % view.get("owner_caption"))
    check(view.get("owner_visible") == "1" and view.get("owner_owned") == "0"
          and view.get("owner_tool_window") == "0",
          "the owner would have no taskbar entry: %s" % view)
    check(view.get("owner_size") == "0,0", "the owner shows on screen: %s" % view.get("owner_size"))

    left, top = client[0] + CARD_POS[0], client[1] + CARD_POS[1]
    card = screen.crop((left, top, left + CARD_SIZE[0], top + CARD_SIZE[1]))
    s.x("xdotool", "mousemove", str(client[0] + BUTTON_CENTRE[0]),
        str(client[1] + BUTTON_CENTRE[1]), "click", "1")
    code, out, err = s.wait_exit()
    check(code == 0, "exit code %d: %s" % (code, err))
    bmp = check_exports(s)
    assert_same_pixels(card, bmp, "card on screen against grey.bmp")
    check_labels(card)


def close_case(keys):
    def run(s):
        _, _, client, _ = s.open_window()
        # Without a window manager the keyboard follows the pointer.
        s.x("xdotool", "mousemove", str(client[0] + 200), str(client[1] + 200))
        s.x("xdotool", "key", keys)
        code, _, err = s.wait_exit()
        check(code == 0, "exit code %d after %s: %s" % (code, keys, err))
        check_exports(s)
    return run


def set_dpi(s, dpi):
    """The DPI Wine gives its screen, for programs started from now on."""
    for key in (r"HKCU\Control Panel\Desktop", r"HKCC\Software\Fonts"):
        code, _, err = s.wine("reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d",
                             str(dpi), "/f")
        check(code == 0, "reg add %s failed: %s" % (key, err))
    run_logged(["wineserver", "-k"], s.env(), s.workdir, s.log("wineserver-k"), 30)
    run_logged(["wineserver", "-w"], s.env(), s.workdir, s.log("wineserver-w"), 30)


def label_cell_height(card):
    """The height of the label cell of level 1 (column centre 50, row top 50):
    its first column lies under a space."""
    grey = card.convert("L")
    column = [x for x in range(50, 0, -1) if grey.getpixel((x, 50)) == 1]
    check(column, "no cell of level 1 at its row top")
    x, bottom = column[-1], 50
    while grey.getpixel((x, bottom + 1)) == 1:
        bottom += 1
    return bottom - 50 + 1


def case_dpi_144(s):
    """At 144 DPI the labels' font grows (10 points at the screen's DPI) while
    the window, the card and its layout keep their pixels; Windows does not
    stretch the window."""
    set_dpi(s, 144)
    try:
        _, view, client, screen = s.open_window()
        client_size = tuple(int(v) for v in view["client_size"].split(","))
        check(client_size == CLIENT_SIZE, "client area %s at 144 DPI" % (client_size,))
        check(tuple(int(v) for v in view["outer"].split(","))[:2] == WINDOW_POS,
              "window corner %s at 144 DPI" % view["outer"])
        left, top = client[0] + CARD_POS[0], client[1] + CARD_POS[1]
        card = screen.crop((left, top, left + CARD_SIZE[0], top + CARD_SIZE[1]))
        s.x("xdotool", "mousemove", str(client[0] + BUTTON_CENTRE[0]),
            str(client[1] + BUTTON_CENTRE[1]), "click", "1")
        code, _, err = s.wait_exit()
        check(code == 0, "exit code %d: %s" % (code, err))
        bmp = check_exports(s)
        assert_same_pixels(card, bmp, "card on screen against grey.bmp at 144 DPI")
        check_labels(card)
        # --export sets its labels at 96 DPI whatever the screen.
        target = s.path("exported")
        os.makedirs(target)
        code, _, err = s.wine(s.program, "--export", windows_path(target))
        check(code == 0, "--export: exit code %d: %s" % (code, err))
        at96 = label_cell_height(load(os.path.join(target, "grey.bmp")))
        at144 = label_cell_height(bmp)
        check(at144 > at96 and abs(at144 - at96 * 1.5) <= 2,
              "label cells %d pixels high at 144 DPI, %d at 96 DPI" % (at144, at96))
        code, out, err = s.wine(s.program, "--check-display", timeout=TIMEOUT * 2)
        lines = report_lines(out.replace("\r\n", "\n"))
        check(lines.get("dpi", "").startswith("144"), "report:\n" + out)
        check(lines.get("scaling", "").startswith("ok:") and "144 DPI" in lines["scaling"],
              "report:\n" + out)
        check(lines.get("readback", "").startswith("ok:"), "report:\n" + out)
    finally:
        set_dpi(s, 96)


def case_dpi_messages(s):
    """The form's answers to WM_GETDPISCALEDSIZE and WM_DPICHANGED, which
    Wine never sends: a GoogleTest program sends them to the real form."""
    tests = os.path.join(s.args.helpers, "nivellum_dpi_tests.exe")
    code, out, err = s.wine(tests, timeout=TIMEOUT * 2)
    check(code == 0, "nivellum_dpi_tests.exe: code %d:\n%s%s" % (code, out[-4000:], err[-2000:]))
    check("[  PASSED  ] 6 tests" in out, "not all DPI tests ran:\n" + out[-2000:])


def case_minimize_restore(s):
    """Minimising goes through the taskbar entry (the owner) and hides the
    form; restoring shows the same card again; nothing is written until the
    window closes."""
    _, _, client, screen = s.open_window()
    left, top = client[0] + CARD_POS[0], client[1] + CARD_POS[1]
    box = (left, top, left + CARD_SIZE[0], top + CARD_SIZE[1])
    before = screen.crop(box)
    s.windows_view("minimize")
    wait_for(lambda: (lambda v: v["visible"] == "0" and v.get("owner_iconic") == "1")(
        s.windows_view()), "the form to be hidden with its owner minimised")
    wait_for(lambda: s.x("xdotool", "search", "--onlyvisible", "--name", "^%s$" % CAPTION,
                         check_rc=False).strip() == "", "the form to leave the screen")
    s.screenshot("minimized")
    s.windows_view("restore")
    wait_for(lambda: (lambda v: v["visible"] == "1" and v.get("owner_iconic") == "0")(
        s.windows_view()), "the form to be shown again")
    after = s.wait_card_painted(client).crop(box)
    assert_same_pixels(after, before, "card after restoring against the card before")
    check(not os.path.exists(s.path("grey.png")) and not os.path.exists(s.path("grey.bmp")),
          "minimising or restoring wrote the card")
    s.x("xdotool", "mousemove", str(client[0] + BUTTON_CENTRE[0]),
        str(client[1] + BUTTON_CENTRE[1]), "click", "1")
    code, _, err = s.wait_exit()
    check(code == 0, "exit code %d: %s" % (code, err))
    assert_same_pixels(before, check_exports(s), "card on screen against grey.bmp")


def case_focus_after_restore(s):
    """After a minimise and a restore the keyboard is back on the Close
    button: Space closes the window and the card is written."""
    _, _, client, _ = s.open_window()
    s.windows_view("minimize")
    wait_for(lambda: s.windows_view()["visible"] == "0", "the form to be hidden")
    s.windows_view("restore")
    wait_for(lambda: s.windows_view()["visible"] == "1", "the form to be shown again")
    s.wait_card_painted(client)
    # Without a window manager the keyboard follows the pointer.
    s.x("xdotool", "mousemove", str(client[0] + 200), str(client[1] + 200))
    s.x("xdotool", "key", "space")
    code, _, err = s.wait_exit()
    check(code == 0, "exit code %d after Space: %s" % (code, err))
    check_exports(s)


def case_end_session(s):
    """Log-off or shutdown while the window is open (wineboot --end-session
    sends WM_QUERYENDSESSION and WM_ENDSESSION, as Windows does) writes the
    card as a close does, replacing the earlier files whole: nothing of them
    and no temporary file is left."""
    for name in ("grey.png", "grey.bmp"):
        with open(s.path(name), "wb") as f:
            f.write(b"the card of an earlier run")
    s.open_window()
    code, _, err = s.wine("wineboot", "--end-session", timeout=TIMEOUT * 2)
    check(code == 0, "wineboot --end-session: code %d: %s" % (code, err))
    code, _, err = s.wait_exit()
    check(code == 0, "exit code %d as the session ended: %s" % (code, err))
    check_exports(s)
    left = [name for name in os.listdir(s.workdir) if name.startswith(".grey")]
    check(not left, "temporary files left: %s" % left)


EARLIER = b"the card of an earlier run"


def write_earlier_exports(s):
    for name in ("grey.png", "grey.bmp"):
        if not os.path.isdir(s.path(name)):
            with open(s.path(name), "wb") as f:
                f.write(EARLIER)


def wait_error_box(s, what):
    def box():
        s.app_ended()
        return s.windows_view("box")
    return wait_for(box, what)


def press_box_ok(s):
    """Return on the message box captioned with the title, with the pointer
    over it: without a window manager the keyboard follows the pointer."""
    boxes = s.x("xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE).split()
    check(boxes, "the message box is not on screen")
    info = s.xwininfo(boxes[0])
    s.x("xdotool", "mousemove", str(int(info["Absolute upper-left X"]) + 10),
        str(int(info["Absolute upper-left Y"]) + 10))
    s.x("xdotool", "key", "Return")


def end_session_from_box(s, *options):
    """The session ends for the program whose error box is open, and its
    process is left alive, as wineboot --end-session would not; with
    --cancelled, for the program whose form is open, and the end is called
    off."""
    helper = os.path.join(s.args.helpers, "nivellum_end_session.exe")
    code, out, err = s.wine(helper, *options)
    check(code == 0, "end_session.exe: code %d: %s %s" % (code, out, err))


def case_end_session_cancelled(s):
    """A session end called off (WM_ENDSESSION with FALSE) changes nothing:
    the window stays, nothing is written until it is closed, and then the
    card is written as any close writes it."""
    _, _, client, _ = s.open_window()
    end_session_from_box(s, "--cancelled")
    s.app_ended()
    view = s.windows_view()
    check(view is not None and view["visible"] == "1",
          "the form went as the session end was called off: %s" % view)
    check(not os.path.exists(s.path("grey.png")), "grey.png was written while the window is open")
    s.wait_card_painted(client)
    s.x("xdotool", "mousemove", str(client[0] + BUTTON_CENTRE[0]),
        str(client[1] + BUTTON_CENTRE[1]), "click", "1")
    code, _, err = s.wait_exit()
    check(code == 0, "exit code %d after the close: %s" % (code, err))
    check_exports(s)


def check_no_temporary_files(s):
    left = [name for name in os.listdir(s.workdir) if name.startswith(".grey")]
    check(not left, "temporary files left: %s" % left)


def case_end_session_destroy_box(s):
    """The session ends while the destroy event's error box is open (a folder
    in the place of grey.png): nothing more happens than the teardown already
    does. The box stays until OK, grey.bmp is not written (the failed step
    skips the rest), and the program ends normally."""
    os.makedirs(s.path("grey.png"))
    write_earlier_exports(s)
    _, _, client, _ = s.open_window()
    s.x("xdotool", "mousemove", str(client[0] + BUTTON_CENTRE[0]),
        str(client[1] + BUTTON_CENTRE[1]), "click", "1")
    wait_error_box(s, "the destroy event's error box")
    end_session_from_box(s)
    s.app_ended()
    box = s.windows_view("box")
    check(box is not None and box["text"].startswith('Cannot create file "'),
          "the destroy event's error box went as the session ended: %s" % box)
    press_box_ok(s)
    code, _, err = s.wait_exit()
    check(code == 0, "exit code %d after the session ended and OK: %s" % (code, err))
    with open(s.path("grey.bmp"), "rb") as f:
        check(f.read() == EARLIER, "grey.bmp was written after the PNG failed")
    check_no_temporary_files(s)


def event_box_case(event):
    """The session ends while the error box of the create or show event is
    open: the teardown runs once, as when the session ends with the window
    open, writing both files, and the program ends normally."""
    def run(s):
        write_earlier_exports(s)
        s.start(os.path.join(s.args.helpers, "nivellum_event_box_app.exe"), event)
        box = wait_error_box(s, "the %s event's error box" % event)
        check(box["text"] == "Planted failure of the %s event." % event,
              "error box text %r" % box["text"])
        end_session_from_box(s)
        code, _, err = s.wait_exit()
        check(code == 0, "exit code %d as the session ended: %s" % (code, err))
        bmp = check_exports(s)
        if event == "create":
            # Ended before the show event: the card was never drawn, the
            # bitmap holds one level throughout.
            low, high = bmp.convert("L").getextrema()
            check(low == high, "grey.bmp of an undrawn card holds levels %d to %d" % (low, high))
        else:
            target = s.path("exported")
            os.makedirs(target)
            code, _, err = s.wine(s.program, "--export", windows_path(target))
            check(code == 0, "--export: exit code %d: %s" % (code, err))
            with open(s.path("grey.bmp"), "rb") as a, \
                    open(os.path.join(target, "grey.bmp"), "rb") as b:
                check(a.read() == b.read(), "grey.bmp differs from the card of --export")
        check_no_temporary_files(s)
    return run


def case_export_blocked(s):
    """A folder in the place of grey.png: the error box, captioned with the
    application title, says so after the window has gone; grey.bmp is not
    written and the program still ends normally."""
    os.makedirs(s.path("grey.png"))
    _, _, client, _ = s.open_window()
    s.x("xdotool", "mousemove", str(client[0] + BUTTON_CENTRE[0]),
        str(client[1] + BUTTON_CENTRE[1]), "click", "1")
    box = wait_error_box(s, "the error box")
    s.screenshot("error-box")
    check(box["caption"] == TITLE, "error box caption %r" % box["caption"])
    check(box["text"].startswith('Cannot create file "') and "grey.png" in box["text"]
          and box["text"].endswith("."), "error box text %r" % box["text"])
    found = s.x("xdotool", "search", "--onlyvisible", "--name", "^%s$" % CAPTION, check_rc=False)
    check(found.strip() == "", "the form is still on screen behind the error box")
    press_box_ok(s)
    code, _, err = s.wait_exit()
    check(code == 0, "exit code %d after the error box: %s" % (code, err))
    check(not os.path.exists(s.path("grey.bmp")), "grey.bmp was written after the PNG failed")


def case_export_matches_window(s):
    _, _, client, _ = s.open_window()
    s.x("xdotool", "mousemove", str(client[0] + BUTTON_CENTRE[0]),
        str(client[1] + BUTTON_CENTRE[1]), "click", "1")
    code, _, err = s.wait_exit()
    check(code == 0, "window: exit code %d: %s" % (code, err))
    check_exports(s)
    target = s.path("exported")
    os.makedirs(target)
    code, out, err = s.wine(s.program, "--export", windows_path(target))
    check(code == 0, "--export: exit code %d: %s" % (code, err))
    expected = "Wrote %s\\grey.png and %s\\grey.bmp" % (windows_path(target), windows_path(target))
    check(out.strip() == expected, "--export printed %r, expected %r" % (out, expected))
    with open(s.path("grey.bmp"), "rb") as a, open(os.path.join(target, "grey.bmp"), "rb") as b:
        check(a.read() == b.read(), "grey.bmp of --export differs from the window's")
    with open(s.path("grey.png"), "rb") as a, open(os.path.join(target, "grey.png"), "rb") as b:
        window_chunks, export_chunks = png_chunks(a.read()), png_chunks(b.read())
    check([k for k, _ in window_chunks].count(b"tIME") == 1, "the window's grey.png has no tIME")
    check(pngfile.without(window_chunks, b"tIME") == pngfile.without(export_chunks, b"tIME"),
          "grey.png of --export differs from the window's apart from tIME")


def case_console(s):
    # Text-mode streams of the C runtime end lines as Windows does.
    code, out, err = s.wine(s.program, "--version")
    out = out.replace("\r\n", "\n")
    check(code == 0 and out == "nivellum %s\n" % VERSION,
          "--version: code %d, out %r, err %r" % (code, out, err))
    code, out, err = s.wine(s.program, "--help")
    out = out.replace("\r\n", "\n")
    check(code == 0 and "--export DIR" in out and "--check-display" in out and err == "",
          "--help: code %d, out %r, err %r" % (code, out, err))
    # Started from a console, with no standard handles of its own, the GUI
    # program still answers in that console.
    parent = os.path.join(s.args.helpers, "nivellum_console_parent.exe")
    # Standard error too: the usage after an unknown option.
    for option, expected, expected_code in (("--version", "nivellum %s" % VERSION, 0),
                                            ("--help", "--export DIR", 0),
                                            ("--no-such-option", "--no-such-option", 2)):
        screen = s.path(".console.txt")
        code, _, err = s.wine_in_console(parent, windows_path(screen), s.program, option)
        check(os.path.exists(screen), "the console helper wrote nothing: %s" % err)
        with open(screen, encoding="utf-8", errors="replace") as f:
            shown = f.read()
        check(code == expected_code and expected in shown,
              "%s in a console: code %d, the console shows %r" % (option, code, shown))


def case_export_unicode_folder(s):
    """A folder name outside ASCII (and outside the ANSI code page) reaches
    the files as it stands."""
    for name in ("Prüfbild", "テスト"):
        target = s.path(name)
        os.makedirs(target)
        code, out, err = s.wine(s.program, "--export", windows_path(target))
        check(code == 0, "--export to %s: code %d, err %r" % (name, code, err))
        check(os.path.isfile(os.path.join(target, "grey.png"))
              and os.path.isfile(os.path.join(target, "grey.bmp")),
              "--export to %s wrote %s" % (name, os.listdir(s.workdir)))
        check(load(os.path.join(target, "grey.bmp")).size == CARD_SIZE, "grey.bmp in " + name)


def case_bad_arguments(s):
    missing = windows_path(s.path("no-such-folder"))
    code, out, err = s.wine(s.program, "--export", missing)
    check(code == 1 and out == "" and len(err.splitlines()) == 1 and missing in err,
          "--export to a missing folder: code %d, out %r, err %r" % (code, out, err))
    with open(s.path("plain-file"), "w") as f:
        f.write("not a folder")
    code, out, err = s.wine(s.program, "--export", windows_path(s.path("plain-file")))
    check(code == 1 and out == "" and len(err.splitlines()) == 1,
          "--export to a file: code %d, out %r, err %r" % (code, out, err))
    code, out, err = s.wine(s.program, "--no-such-option")
    check(code == 2 and out == "" and "--no-such-option" in err.splitlines()[0],
          "unknown option: code %d, out %r, err %r" % (code, out, err))
    check(not os.path.exists(s.path("grey.png")) and not os.path.exists(s.path("grey.bmp")),
          "a refused command line wrote the card")


def pe_subsystem(path):
    """The subsystem field of a program's PE optional header: 2 for a GUI
    program, 3 for a console one."""
    with open(path, "rb") as f:
        data = f.read(4096)
    check(data[:2] == b"MZ", path + " is no program")
    header = struct.unpack_from("<I", data, 0x3C)[0]
    check(data[header:header + 4] == b"PE\0\0", path + " has no PE header")
    return struct.unpack_from("<H", data, header + 24 + 68)[0]


GUI_SUBSYSTEM, CONSOLE_SUBSYSTEM = 2, 3


def console_text(s, *command):
    """What a console shows after COMMAND ran in it (console_parent.exe),
    its rows joined; and the exit code."""
    screen = s.path(".console.txt")
    if os.path.exists(screen):
        os.remove(screen)
    parent = os.path.join(s.args.helpers, "nivellum_console_parent.exe")
    code, _, err = s.wine_in_console(parent, windows_path(screen), *command,
                                     cwd=os.path.dirname(s.program), timeout=TIMEOUT * 2)
    check(os.path.exists(screen), "the console helper wrote nothing: %s" % err)
    with open(screen, encoding="utf-8", errors="replace") as f:
        return code, f.read()


def case_console_twin(s):
    """nivellum.com beside nivellum.exe: a console program that cmd picks
    before the GUI one, so that the prompt waits, shows the output in order
    and gets the exit code."""
    folder = os.path.dirname(s.program)
    twin = os.path.join(folder, "nivellum.com")
    check(os.path.isfile(twin), "no nivellum.com beside " + s.program)
    check(pe_subsystem(twin) == CONSOLE_SUBSYSTEM, "nivellum.com is no console program")
    check(pe_subsystem(s.program) == GUI_SUBSYSTEM, "nivellum.exe is no GUI program")

    code, out, err = s.wine("cmd", "/c", "nivellum --version", cwd=folder)
    check(code == 0 and out.replace("\r\n", "\n") == "nivellum %s\n" % VERSION,
          'cmd /c "nivellum --version": code %d, out %r, err %r' % (code, out, err))
    code, out, err = s.wine("cmd", "/c", "nivellum --no-such-option", cwd=folder)
    check(code == 2 and out == "" and "--no-such-option" in err,
          'cmd /c "nivellum --no-such-option": code %d, out %r, err %r' % (code, out, err))
    code, out, err = s.wine("cmd", "/c", "nivellum --check-display", cwd=folder,
                            timeout=TIMEOUT * 2)
    lines = report_lines(out.replace("\r\n", "\n"))
    check(code == NOTHING_FOUND_BUT_NOT_ALL_CHECKED and lines.get("readback", "").startswith("ok:")
          and lines.get("result", "").startswith("no problem found"),
          'cmd /c "nivellum --check-display": code %d:\n%s%s' % (code, out, err))

    # A name outside every ANSI code page, to a file (UTF-8) and to a console
    # (UTF-16, whatever the console's code page).
    target = s.path("Проверка-Ελέγχου")
    os.makedirs(target)
    expected = "Wrote %s\\grey.png and %s\\grey.bmp" % (windows_path(target), windows_path(target))
    # No quotes: Wine would pass them on escaped.
    code, out, err = s.wine("cmd", "/c", "nivellum --export " + windows_path(target), cwd=folder)
    check(code == 0 and out.strip() == expected,
          "--export to a file: code %d, out %r, expected %r, err %r" % (code, out, expected, err))
    code, shown = console_text(s, "--shell", "cmd /c nivellum --export " + windows_path(target))
    check(code == 0 and expected in shown.replace("\n", ""),
          "--export in a console: code %d, the console shows %r" % (code, shown))
    code, shown = console_text(s, "--shell", "cmd /c nivellum --check-display")
    check(code == NOTHING_FOUND_BUT_NOT_ALL_CHECKED and "result: no problem found" in shown,
          "--check-display in a console: code %d, the console shows %r" % (code, shown))
    check(not os.path.exists(os.path.join(folder, "grey.png")), "--check-display wrote the card")


def case_console_twin_window(s):
    """A plain run typed at the prompt: the twin hands the window to
    nivellum.exe and waits; the close writes the card into the prompt's
    folder and the exit code comes back."""
    s.start("cmd", "/c", windows_path(os.path.dirname(s.program)) + "\\nivellum")
    s.find_window()
    view = wait_for(s.windows_view, "Windows to report the form")
    client = tuple(int(v) for v in view["client_origin"].split(","))
    s.wait_card_painted(client)
    s.x("xdotool", "mousemove", str(client[0] + 200), str(client[1] + 200))
    s.x("xdotool", "key", "space")
    code, _, err = s.wait_exit()
    check(code == 0, "exit code %d through the twin: %s" % (code, err))
    check_exports(s)


def other_windows(s):
    """The names of the visible X windows other than those of a plain run
    (the form, its owner that carries the taskbar entry, Wine's unnamed
    one); a console window is named after its program."""
    names = []
    for window in s.x("xdotool", "search", "--onlyvisible", "--name", ".*",
                      check_rc=False).split():
        name = s.x("xdotool", "getwindowname", window, check_rc=False).strip()
        if name not in (CAPTION, TITLE, ""):
            names.append(name)
    return names


def case_console_twin_from_explorer(s):
    """nivellum.com opened as Explorer opens it: Windows gives the console
    program a console of its own, which the twin lets go before it hands
    the window to nivellum.exe, so that no empty console stands behind the
    card; the close still writes the card and the exit code comes back."""
    output = s.path(".detached.txt")
    parent = os.path.join(s.args.helpers, "nivellum_console_parent.exe")
    twin = os.path.join(os.path.dirname(s.program), "nivellum.com")
    s.start(parent, windows_path(output), "--new-console", twin)
    s.find_window()
    view = wait_for(s.windows_view, "Windows to report the form")
    client = tuple(int(v) for v in view["client_origin"].split(","))
    s.wait_card_painted(client)
    # The console goes before nivellum.exe starts, so it is gone by the
    # card's first paint.
    others = other_windows(s)
    check(others == [], "beside the card: %s" % others)
    s.x("xdotool", "mousemove", str(client[0] + 200), str(client[1] + 200))
    s.x("xdotool", "key", "space")
    code, _, err = s.wait_exit()
    check(code == 0, "exit code %d: %s" % (code, err))
    with open(output) as f:
        check(f.read().strip() == "exit=0", "the helper saw another exit code")


def case_check_display_no_console(s):
    """Started as Explorer or Win+R start it, with no console and no
    standard streams, --check-display shows its report in a message box and
    still ends with the check's exit code."""
    output = s.path(".detached.txt")
    parent = os.path.join(s.args.helpers, "nivellum_console_parent.exe")
    s.start(parent, windows_path(output), "--detached", s.program, "--check-display")
    box = wait_for(lambda: s.windows_view("box"), "the report in a message box",
                   timeout=TIMEOUT * 2)
    s.screenshot("report-box")
    lines = report_lines(box["text"].replace("|", "\n"))
    check(box["caption"] == TITLE, "message box caption %r" % box["caption"])
    check(lines.get("readback", "").startswith("ok:")
          and lines.get("result", "").startswith("no problem found"),
          "message box text %r" % box["text"])
    press_box_ok(s)
    code, _, err = s.wait_exit()
    check(code == NOTHING_FOUND_BUT_NOT_ALL_CHECKED, "exit code %d: %s" % (code, err))
    with open(output) as f:
        check(f.read().strip() == "exit=%d" % NOTHING_FOUND_BUT_NOT_ALL_CHECKED,
              "the helper saw another exit code")
    check(not os.path.exists(s.path("grey.png")), "--check-display wrote the card")


def report_lines(out):
    lines = {}
    for line in out.splitlines():
        key, sep, value = line.partition(": ")
        if sep:
            lines[key] = value
    return lines


# Some checks cannot run under Xvfb (the gamma ramp, advanced colour): with no
# problem found the check exits 3, with one 1.
NOTHING_FOUND_BUT_NOT_ALL_CHECKED = 3
PROBLEM_FOUND = 1


def case_check_display(s):
    code, out, err = s.wine(s.program, "--check-display", timeout=TIMEOUT * 2)
    lines = report_lines(out)
    check(code == NOTHING_FOUND_BUT_NOT_ALL_CHECKED,
          "--check-display: code %d: %s %s" % (code, out, err))
    check(lines.get("gamma ramps", "").startswith("not checked"), "report:\n" + out)
    check(lines.get("depth", "").startswith("ok: 32 bits per pixel"), "report:\n" + out)
    check(lines.get("readback", "").startswith("ok: all 180000 card pixels"), "report:\n" + out)
    check(lines.get("scaling", "").startswith("ok:"), "report:\n" + out)
    check(lines.get("result") == "no problem found, but not checked: gamma ramps, limited range",
          "report:\n" + out)
    check(not os.path.exists(s.path("grey.png")), "--check-display wrote the card")


def case_check_display_16bit(s):
    code, out, err = s.wine(s.program, "--check-display", timeout=TIMEOUT * 2)
    lines = report_lines(out)
    check(code == PROBLEM_FOUND, "--check-display: code %d: %s %s" % (code, out, err))
    check(lines.get("depth", "").startswith("problem: 16 bits per pixel"), "report:\n" + out)
    check(lines.get("readback", "").startswith("problem:"), "report:\n" + out)
    check(lines.get("gamma ramps", "").startswith("not checked"), "report:\n" + out)


CASES = {
    "window": (case_window, 24),
    "close_enter": (close_case("Return"), 24),
    "close_space": (close_case("space"), 24),
    "close_alt_f4": (close_case("alt+F4"), 24),
    "minimize_restore": (case_minimize_restore, 24),
    "focus_after_restore": (case_focus_after_restore, 24),
    "end_session": (case_end_session, 24),
    "end_session_cancelled": (case_end_session_cancelled, 24),
    "end_session_destroy_box": (case_end_session_destroy_box, 24),
    "end_session_create_box": (event_box_case("create"), 24),
    "end_session_show_box": (event_box_case("show"), 24),
    "export_blocked": (case_export_blocked, 24),
    "export_matches_window": (case_export_matches_window, 24),
    "console": (case_console, 24),
    "export_unicode_folder": (case_export_unicode_folder, 24),
    "bad_arguments": (case_bad_arguments, 24),
    "check_display": (case_check_display, 24),
    "check_display_16bit": (case_check_display_16bit, 16),
    "check_display_no_console": (case_check_display_no_console, 24),
    "console_twin": (case_console_twin, 24),
    "console_twin_window": (case_console_twin_window, 24),
    "console_twin_from_explorer": (case_console_twin_from_explorer, 24),
    "dpi_144": (case_dpi_144, 24),
    # Room for the window moved to 200 %, its card magnified by 2.
    "dpi_messages": (case_dpi_messages, 24, "1400x1200"),
}


def run_case(args, cases, name, session_class=None):
    """Runs args.case from cases in a session (of session_class, Session by
    default) named name; prints and returns the outcome as the exit code."""
    try:
        run, depth, *screen_size = cases[args.case]
        session = (session_class or Session)(args, name, depth, *screen_size)
        try:
            run(session)
        finally:
            session.close()
    except CheckFailed as failure:
        print("FAIL %s: %s" % (args.case, failure))
        return 1
    print("ok " + args.case)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--program")
    parser.add_argument("--helpers")
    parser.add_argument("--zip")
    parser.add_argument("--artifacts")
    parser.add_argument("case", choices=["setup"] + sorted(CASES))
    args = parser.parse_args()
    for name in ("prefix", "program", "helpers", "zip", "artifacts"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    if args.case == "setup":
        try:
            setup_prefix(args.prefix)
        except CheckFailed as failure:
            print("FAIL setup: %s" % failure)
            return 1
        print("set up a fresh Wine prefix in " + args.prefix)
        return 0
    return run_case(args, CASES, args.case)


if __name__ == "__main__":
    sys.exit(main())
