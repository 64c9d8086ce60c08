#!/usr/bin/python3
"""End-to-end tests of nivellum.exe's display check under Wine on Xvfb.

The check reads the card back from the screen's device context over the
window's client area; under Wine that is the X server's picture, which
ImageMagick's import grabs as well, so the two must agree pixel for pixel.
Under Wine the window's own device context holds the same pixels as the X
window, at either depth, so each case also lays a red rectangle over part of
the card, in the X server's composite overlay window, which lies above every
window whenever it was mapped: the screen shows it, the window's own pixels
do not, and the readback must count it.
The cases use the prefix, the session and the helpers of e2e_wine.py (run its
setup step first) and, like its cases, must not run side by side.

    e2e_wine_display.py --prefix DIR --program nivellum.exe --helpers DIR
                        [--zip ZIP] [--artifacts DIR] CASE

Exit code 0 when the case holds; otherwise the failed check is printed.
"""

import argparse
import ctypes
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_wine  # noqa: E402  (the prefix, the session and the checks)
from e2e_wine import (CARD_POS, CARD_SIZE, TIMEOUT, WINDOW_POS, CheckFailed,  # noqa: E402
                      check, report_lines, wait_for)

CARD_PIXELS = CARD_SIZE[0] * CARD_SIZE[1]
WARNING = "nivellum: warning: "
# With this variable set the program says on stderr when the display check
# has ended; a clear check says nothing else.
CHECK_END_VARIABLE = "NIVELLUM_TEST_REPORT_CHECK_END"
CHECK_END = "nivellum: display check done"
RANGE_NOT_AVAILABLE = "not checked: not available on Windows"
# The cover, in screen coordinates: inside the card whatever Wine's frame
# (the form's corner is at WINDOW_POS, the card 16 pixels into its client
# area), and away from the pixels that tell that the card is painted.
COVER = (WINDOW_POS[0] + 60, WINDOW_POS[1] + 80, 120, 90)
COVER_COLOUR = (255, 0, 0)


class XColor(ctypes.Structure):
    _fields_ = [("pixel", ctypes.c_ulong), ("red", ctypes.c_ushort), ("green", ctypes.c_ushort),
                ("blue", ctypes.c_ushort), ("flags", ctypes.c_char), ("pad", ctypes.c_char)]


class XRectangle(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                ("height", ctypes.c_ushort)]


class Cover:
    """A red rectangle over the screen, drawn by the X server itself as the
    background of its composite overlay window, shaped to the rectangle. Mapped
    by the server above all windows, it stays above those mapped after it, as
    no window of a client's own would without a window manager. Its input
    shape is empty, so the pointer and keys reach the windows below. Through
    Xlib by ctypes: Debian's python3 has no Xlib module. Gone when the
    connection closes."""

    SHAPE_BOUNDING, SHAPE_INPUT, SHAPE_SET = 0, 2, 0

    def __init__(self, display, rect):
        x11 = ctypes.CDLL("libX11.so.6")
        composite = ctypes.CDLL("libXcomposite.so.1")
        shape = ctypes.CDLL("libXext.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for name in ("XDefaultRootWindow", "XDefaultColormap"):
            getattr(x11, name).restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
        x11.XDefaultColormap.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XAllocColor.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XColor)]
        x11.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        x11.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        composite.XCompositeGetOverlayWindow.restype = ctypes.c_ulong
        composite.XCompositeGetOverlayWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        shape.XShapeCombineRectangles.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int,
            ctypes.POINTER(XRectangle), ctypes.c_int, ctypes.c_int, ctypes.c_int]
        self.x11 = x11
        self.connection = x11.XOpenDisplay(display.encode())
        check(self.connection, "the cover cannot open display %s" % display)
        root = x11.XDefaultRootWindow(self.connection)
        overlay = composite.XCompositeGetOverlayWindow(self.connection, root)
        check(overlay != 0, "the X server gives no composite overlay window")
        left, top, width, height = rect
        area = XRectangle(left, top, width, height)
        shape.XShapeCombineRectangles(self.connection, overlay, self.SHAPE_BOUNDING, 0, 0,
                                      ctypes.byref(area), 1, self.SHAPE_SET, 0)
        shape.XShapeCombineRectangles(self.connection, overlay, self.SHAPE_INPUT, 0, 0, None, 0,
                                      self.SHAPE_SET, 0)
        # The pixel value of red in the screen's own format, at any depth.
        red = XColor(red=0xFFFF, green=0, blue=0)
        colormap = x11.XDefaultColormap(self.connection, x11.XDefaultScreen(self.connection))
        check(x11.XAllocColor(self.connection, colormap, ctypes.byref(red)) != 0,
              "the X server gives no red")
        x11.XSetWindowBackground(self.connection, overlay, red.pixel)
        x11.XClearWindow(self.connection, overlay)
        x11.XSync(self.connection, 0)

    def close(self):
        if self.connection:
            self.x11.XCloseDisplay(self.connection)
            self.connection = None


class Session(e2e_wine.Session):
    # Room for the window magnified by 2 (its corner at 193, 107).
    screen_size = "1400x1200"

    def env(self):
        env = super().env()
        env[CHECK_END_VARIABLE] = "1"
        return env

    def program_err(self):
        self.app_err.flush()
        with open(self.app_logs + ".err", "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_check_end(self):
        """Waits for the running program's check to end; returns its stderr."""
        wait_for(lambda: CHECK_END in self.program_err() or self.app.poll() is not None,
                 "the display check's end")
        err = self.program_err()
        check(CHECK_END in err, "the program ended before its check: %r" % err)
        return err

    def check_display(self):
        for name in ("grey.png", "grey.bmp"):
            if os.path.exists(self.path(name)):
                os.remove(self.path(name))
        code, out, err = self.wine(self.program, "--check-display", timeout=TIMEOUT * 2)
        out = out.replace("\r\n", "\n")
        check(err.count(CHECK_END) == 1 and WARNING not in err,
              "--check-display's stderr: %r" % err)
        check(not os.path.exists(self.path("grey.png")), "--check-display wrote the card")
        return code, out, report_lines(out)

    def start_cover(self):
        """Shows the cover and waits until the screen does; returns it."""
        cover = Cover(self.xvfb.display, COVER)
        left, top, width, height = COVER

        def shown():
            shot = self.screenshot("cover")
            return all(shot.getpixel(corner) == COVER_COLOUR for corner in (
                (left, top), (left + width - 1, top), (left, top + height - 1),
                (left + width - 1, top + height - 1)))
        try:
            wait_for(shown, "the cover on screen", interval=0.2)
        except CheckFailed:
            cover.close()
            raise
        return cover

    def close_window(self, client):
        # Without a window manager the keyboard follows the pointer.
        self.x("xdotool", "mousemove", str(client[0] + 200), str(client[1] + 200))
        self.x("xdotool", "key", "Return")
        code, _, err = self.wait_exit()
        check(code == 0, "exit code %d after Enter: %s" % (code, err))


# The free column right of the card, above the Close button, and the Warning
# button in it, in client coordinates: where a measured problem shows.
FREE_COLUMN = (CARD_POS[0] + CARD_SIZE[0] + 8, 8, 518 - 4, 430)
WARNING_BUTTON = (440, 16, 440 + 65, 16 + 25)


def client_crop(screen, client, box):
    return screen.crop((client[0] + box[0], client[1] + box[1], client[0] + box[2],
                        client[1] + box[3]))


def free_column_plain(screen, client):
    return len(client_crop(screen, client, FREE_COLUMN).getcolors(1 << 16)) == 1


def screen_against_card(screen, client, card):
    """How many card pixels the X screen shows otherwise than drawn, and the
    largest level error of any channel."""
    left, top = client[0] + CARD_POS[0], client[1] + CARD_POS[1]
    shown = screen.crop((left, top, left + CARD_SIZE[0], top + CARD_SIZE[1])).convert("RGB")
    differing, largest = 0, 0
    for on_screen, drawn in zip(shown.getdata(), card.convert("RGB").getdata()):
        error = max(abs(a - b) for a, b in zip(on_screen, drawn))
        if error:
            differing += 1
            largest = max(largest, error)
    return differing, largest


def covered_card_pixels(client):
    """How many card pixels the cover lies over; the cover must lie wholly
    inside the card, or the figures would depend on Wine's frame."""
    left, top = client[0] + CARD_POS[0], client[1] + CARD_POS[1]
    x, y, width, height = COVER
    check(left <= x and x + width <= left + CARD_SIZE[0] and top <= y
          and y + height <= top + CARD_SIZE[1],
          "the cover %s is not inside the card at %d,%d" % (COVER, left, top))
    return width * height


def check_covered_readback(s, depth_problem):
    """With the cover over part of the card, as another program's window may
    lie over it, a normal run warns of the readback and --check-display
    reports it, with the figures of the X screen, the covered pixels among
    them: the readback is the screen's, not the window's own pixels. Exit
    code 1."""
    cover = s.start_cover()
    try:
        _, _, client, screen = s.open_window()
        err = s.wait_check_end()
        s.close_window(client)
        card = e2e_wine.check_exports(s)
        covered = covered_card_pixels(client)
        differing, largest = screen_against_card(screen, client, card)
        check(differing >= covered, "the screen shows %d card pixels otherwise, the cover "
              "alone lies over %d" % (differing, covered))
        warnings = [line for line in err.splitlines() if line.startswith(WARNING)]
        figures = "in %d of %d pixels, by up to %d levels" % (differing, CARD_PIXELS, largest)
        readback = [line for line in warnings if "the card on screen differs" in line]
        check(len(warnings) == 1 + depth_problem and len(readback) == 1
              and figures in readback[0],
              "covered, normal run warnings %s; the screen gives %s" % (warnings, figures))

        code, out, lines = s.check_display()
        check(code == 1, "--check-display with the card covered: code %d:\n%s" % (code, out))
        wanted = ("problem: %d of %d card pixels differ on screen, largest level error %d"
                  % (differing, CARD_PIXELS, largest))
        check(lines.get("readback") == wanted,
              "covered, readback: %s\nthe screen gives: %s" % (lines.get("readback"), wanted))
    finally:
        cover.close()
    return differing, covered


def case_check_display_24bit(s):
    """At 24 bits the screen shows the card exactly and the readback from it
    says so; Windows cannot tell the output range, so it is not available and
    the code is 3. A normal run warns of nothing once its check has ended.
    With the cover over the card, the readback counts exactly the covered
    pixels."""
    _, _, client, screen = s.open_window()
    err = s.wait_check_end()
    check(WARNING not in err, "normal run warned: %r" % err)
    # A clean run's window is as it always was: nothing beside the card.
    check(free_column_plain(s.screenshot("after-check"), client),
          "a clean run shows something right of the card")
    s.close_window(client)
    card = e2e_wine.check_exports(s)
    check(screen_against_card(screen, client, card) == (0, 0),
          "the 24-bit screen does not show the card as drawn")

    code, out, lines = s.check_display()
    check(code == 3, "--check-display: code %d:\n%s" % (code, out))
    check(lines.get("readback") == "ok: all %d card pixels on screen as drawn" % CARD_PIXELS,
          "report:\n" + out)
    check(lines.get("limited range") == RANGE_NOT_AVAILABLE, "report:\n" + out)
    check(lines.get("depth", "").startswith("ok: 32 bits per pixel"), "report:\n" + out)
    # Wine has no gamma hardware and reports no advanced colour: no HDR line.
    check("hdr" not in lines, "report:\n" + out)
    check(lines.get("result") == "no problem found, but not checked: gamma ramps, limited range",
          "report:\n" + out)

    # At 24 bits every differing pixel is one the cover lies over.
    differing, covered = check_covered_readback(s, depth_problem=False)
    check(differing == covered, "covered: %d card pixels differ on screen, the cover lies over "
          "%d" % (differing, covered))


def case_check_display_16bit(s):
    """At 16 bits the screen loses levels: a normal run warns of the depth and
    of the pixels read back from the screen, with the very figures the X
    screen shows; --check-display reports the same and exits 1. With the
    cover over the card, the covered pixels count as well."""
    _, _, client, screen = s.open_window()
    err = s.wait_check_end()
    warnings = [line for line in err.splitlines() if line.startswith(WARNING)]
    # Seen without a console: the window shows the Warning button right of
    # the card (a frame, a face and a caption), and the card stays as shown.
    shown = s.screenshot("after-check")
    check(not free_column_plain(shown, client), "the window shows nothing of the problem")
    check(len(client_crop(shown, client, WARNING_BUTTON).getcolors(1 << 16)) > 2,
          "no button where the warning should be")
    card_box = (CARD_POS[0], CARD_POS[1], CARD_POS[0] + CARD_SIZE[0], CARD_POS[1] + CARD_SIZE[1])
    e2e_wine.assert_same_pixels(client_crop(shown, client, card_box),
                                client_crop(screen, client, card_box),
                                "the card once the warning is shown")
    s.close_window(client)
    card = e2e_wine.check_exports(s)
    differing, largest = screen_against_card(screen, client, card)
    check(differing > 0, "the 16-bit screen shows the card unchanged")

    check(len(warnings) == 2, "normal run warnings: %s" % warnings)
    check(warnings[0].startswith(WARNING + "the display has 16 bits per pixel"),
          "depth warning %r" % warnings[0])
    figures = "in %d of %d pixels, by up to %d levels" % (differing, CARD_PIXELS, largest)
    check(figures in warnings[1], "readback warning %r, the screen gives %s"
          % (warnings[1], figures))

    code, out, lines = s.check_display()
    check(code == 1, "--check-display: code %d:\n%s" % (code, out))
    check(lines.get("depth", "").startswith("problem: 16 bits per pixel"), "report:\n" + out)
    wanted = ("problem: %d of %d card pixels differ on screen, largest level error %d"
              % (differing, CARD_PIXELS, largest))
    check(lines.get("readback") == wanted,
          "readback: %s\nthe screen gives: %s" % (lines.get("readback"), wanted))
    check(lines.get("limited range") == RANGE_NOT_AVAILABLE, "report:\n" + out)

    # The covered pixels come on top of those the depth changes.
    covered_differing, _ = check_covered_readback(s, depth_problem=True)
    check(covered_differing > differing, "covered: %d card pixels differ on screen, uncovered "
          "%d" % (covered_differing, differing))


def magnified(dpi, k):
    def run(s):
        """At a DPI where the labels would collide (Wine's LogPixels, as
        Windows sets it for 175, 200 or 300 %), the card is drawn at DPI / k
        and each of its pixels shown as k x k screen pixels of exactly its
        level, at 16k, 16k in a client area of k x 518 by k x 482 (which
        Windows reports). grey.bmp holds the card as drawn, 400 x 450, its
        label cells apart and whole; the check says so as measured."""
        e2e_wine.set_dpi(s, dpi)
        try:
            s.start_program()
            s.find_window()
            view = wait_for(s.windows_view, "Windows to report the form")
            client = tuple(int(v) for v in view["client_origin"].split(","))
            size = tuple(int(v) for v in view["client_size"].split(","))
            check(size == (518 * k, 482 * k), "client area %s at %d DPI, expected %s"
                  % (size, dpi, (518 * k, 482 * k)))
            left, top = client[0] + CARD_POS[0] * k, client[1] + CARD_POS[1] * k
            width, height = CARD_SIZE[0] * k, CARD_SIZE[1] * k

            # The check runs once the first paint is on the screen: from its
            # end the screen shows what the window drew, judged at once below
            # rather than waited for.
            err = s.wait_check_end()
            check(WARNING not in err, "normal run warned: %r" % err)
            shot = s.screenshot("magnified")
            s.close_window(client)
            bmp = e2e_wine.check_exports(s)
            # Pillow's nearest-neighbour resize by a whole factor is replication.
            e2e_wine.assert_same_pixels(
                shot.crop((left, top, left + width, top + height)),
                bmp.convert("RGB").resize((width, height), e2e_wine.Image.NEAREST),
                "the card on screen against grey.bmp replicated %d x %d" % (k, k))
            e2e_wine.check_labels(bmp)

            code, out, lines = s.check_display()
            check(lines.get("card") == "ok: card shown \u00d7%d, each card pixel %d \u00d7 %d "
                  "screen pixels (levels exact)" % (k, k, k), "report:\n" + out)
            check(lines.get("readback", "").startswith(
                "ok: all %d screen pixels of the card" % (k * k * CARD_PIXELS)), "report:\n" + out)
        finally:
            e2e_wine.set_dpi(s, 96)
    return run


CASES = {
    "check_display_24bit": (case_check_display_24bit, 24),
    "check_display_16bit": (case_check_display_16bit, 16),
    # Windows' 175, 200 and 300 %.
    "magnified_168dpi": (magnified(168, 2), 24),
    "magnified_192dpi": (magnified(192, 2), 24),
    "magnified_288dpi": (magnified(288, 2), 24),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--helpers", required=True)
    parser.add_argument("--zip")
    parser.add_argument("--artifacts")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    for name in ("prefix", "program", "helpers", "zip", "artifacts"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    return e2e_wine.run_case(args, CASES, "display_" + args.case, Session)


if __name__ == "__main__":
    sys.exit(main())
