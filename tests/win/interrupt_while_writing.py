#!/usr/bin/python3
"""Ctrl-C while a temporary output is open for writing: the console's control
handler removes it, and the process ends with 130.

    interrupt_while_writing.py WINE HELPER_EXE WORKDIR

Wine turns a SIGINT to the Windows process into the console's CTRL_C_EVENT,
run on a thread of its own, as Windows does for Ctrl-C. The helper
(write_until_interrupted.exe) says when the file is open and then waits on
its standard input, so the event always comes while the file is held.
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


def main():
    wine, helper, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    env = dict(os.environ, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d")
    with open(os.path.join(work, ".stderr"), "wb") as err:
        helper_process = subprocess.Popen([wine, helper, "out.bmp"], cwd=work, env=env,
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=err)
    try:
        line = read_line(helper_process.stdout, TIMEOUT)
        check(line.startswith("writing "), "the helper said %r" % line)
        held = sorted(name for name in os.listdir(work) if name != ".stderr")
        check(len(held) == 1 and held[0].startswith(".out.bmp."),
              "no temporary file while writing: %s" % held)
        os.kill(helper_process.pid, signal.SIGINT)
        code = helper_process.wait(timeout=TIMEOUT)
    finally:
        if helper_process.poll() is None:
            helper_process.kill()
            helper_process.wait()
    with open(os.path.join(work, ".stderr"), "rb") as err:
        errors = err.read().decode("utf-8", "replace")
    check(code == 130, "exit code %d after Ctrl-C, not 130; stderr %r" % (code, errors))
    left = sorted(name for name in os.listdir(work) if name != ".stderr")
    check(left == [], "Ctrl-C left %s" % left)
    print("Ctrl-C while %s was held open: removed, exit 130" % held[0])
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except CheckFailed as failure:
        print("FAIL: %s" % failure)
        sys.exit(1)
