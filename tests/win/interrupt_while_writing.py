#!/usr/bin/python3
"""Ctrl-C, Ctrl-Break or the console's close while a temporary output is
open for writing: the console's control handler removes it, and the process
ends with 130 for the interrupts and 143 for the close.

    interrupt_while_writing.py WINE HELPER_EXE WORKDIR

Wine turns a SIGINT to the Windows process into the console's CTRL_C_EVENT,
run on a thread of its own, as Windows does for Ctrl-C. The other events the
helper (write_until_interrupted.exe) delivers to itself as the console does.
It says when the file is open and then waits on its standard input, so the
event always comes while the file is held.
"""

import os
import select
import shutil
import signal
import subprocess
import sys

TIMEOUT = 60.0 * float(os.environ.get("NIVELLUM_TIMEOUT_FACTOR", "1") or "1")


class CheckFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CheckFailed(message)


def read_line(stream, deadline_seconds):
    ready, _, _ = select.select([stream], [], [], deadline_seconds)
    check(ready, "no line from the helper within %.0f s" % deadline_seconds)
    return stream.readline().decode("utf-8", "replace")


# The event, how it comes (SIGINT from here, or named to the helper), and the
# exit code.
EVENTS = (
    ("Ctrl-C", None, 130),
    ("Ctrl-Break", "break", 130),
    ("the console's close", "close", 143),
)


def run_case(wine, helper, work, what, event, expected_code):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    env = dict(os.environ, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d")
    command = [wine, helper, "out.bmp"] + ([event] if event else [])
    with open(os.path.join(work, ".stderr"), "wb") as err:
        helper_process = subprocess.Popen(command, cwd=work, env=env, stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, stderr=err)
    try:
        line = read_line(helper_process.stdout, TIMEOUT)
        check(line.startswith("writing "), "the helper said %r" % line)
        held = line[len("writing "):].strip()
        check(held.startswith(".out.bmp."), "no temporary file while writing: %r" % held)
        if event is None:
            os.kill(helper_process.pid, signal.SIGINT)
        code = helper_process.wait(timeout=TIMEOUT)
        said = helper_process.stdout.read().decode("utf-8", "replace")
    finally:
        if helper_process.poll() is None:
            helper_process.kill()
            helper_process.wait()
    with open(os.path.join(work, ".stderr"), "rb") as err:
        errors = err.read().decode("utf-8", "replace")
    check(code == expected_code, "exit code %d after %s, not %d; the helper said %r, stderr %r"
          % (code, what, expected_code, said, errors))
    left = sorted(name for name in os.listdir(work) if name != ".stderr")
    check(left == [], "%s left %s" % (what, left))
    print("%s while %s was held open: removed, exit %d" % (what, held, code))


def main():
    wine, helper, work = sys.argv[1:4]
    for what, event, expected_code in EVENTS:
        run_case(wine, helper, work, what, event, expected_code)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except CheckFailed as failure:
        print("FAIL: %s" % failure)
        sys.exit(1)
