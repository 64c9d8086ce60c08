#!/usr/bin/python3
"""End-to-end tests of nivellum.exe's display check under Wine on Xvfb.

The check reads the card back from the screen's device context over the
window's client area; under Wine that is the X server's picture, which
ImageMagick's import grabs as well, so the two must agree pixel for pixel.
The cases use the prefix, the session and the helpers of e2e_wine.py (run its
setup step first) and, like its cases, must not run side by side.

    e2e_wine_display.py --prefix DIR --program nivellum.exe --helpers DIR
                        [--zip ZIP] [--artifacts DIR] CASE

Exit code 0 when the case holds; otherwise the failed check is printed.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_wine  # noqa: E402  (the prefix, the session and the checks)
from e2e_wine import (CARD_POS, CARD_SIZE, TIMEOUT, CheckFailed, check,  # noqa: E402
                      report_lines, wait_for)

CARD_PIXELS = CARD_SIZE[0] * CARD_SIZE[1]
WARNING = "nivellum: warning: "
# With this variable set the program says on stderr when the display check
# has ended; a clear check says nothing else.
CHECK_END_VARIABLE = "NIVELLUM_TEST_REPORT_CHECK_END"
CHECK_END = "nivellum: display check done"
RANGE_NOT_AVAILABLE = "not checked: not available on Windows"


class Session(e2e_wine.Session):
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

    def close_window(self, client):
        # Without a window manager the keyboard follows the pointer.
        self.x("xdotool", "mousemove", str(client[0] + 200), str(client[1] + 200))
        self.x("xdotool", "key", "Return")
        code, _, err = self.wait_exit()
        check(code == 0, "exit code %d after Enter: %s" % (code, err))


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


def case_check_display_24bit(s):
    """At 24 bits the screen shows the card exactly and the readback from it
    says so; Windows cannot tell the output range, so it is not available and
    the code is 3. A normal run warns of nothing once its check has ended."""
    _, _, client, screen = s.open_window()
    err = s.wait_check_end()
    check(WARNING not in err, "normal run warned: %r" % err)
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


def case_check_display_16bit(s):
    """At 16 bits the screen loses levels: a normal run warns of the depth and
    of the pixels read back from the screen, with the very figures the X
    screen shows; --check-display reports the same and exits 1."""
    _, _, client, screen = s.open_window()
    err = s.wait_check_end()
    warnings = [line for line in err.splitlines() if line.startswith(WARNING)]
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


CASES = {
    "check_display_24bit": (case_check_display_24bit, 24),
    "check_display_16bit": (case_check_display_16bit, 16),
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
    try:
        run, depth = CASES[args.case]
        session = Session(args, "display_" + args.case, depth)
        try:
            run(session)
        finally:
            session.close()
    except CheckFailed as failure:
        print("FAIL %s: %s" % (args.case, failure))
        return 1
    print("ok " + args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
