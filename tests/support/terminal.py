"""A program run with its standard error on a terminal of its own (a
pseudo-terminal), as a user at a terminal runs it. The terminal is read while
the program runs: a terminal holds only a few kilobytes, so a program whose
output is read only after it ends can block for ever."""

import os
import pty
import select
import subprocess
import time


def run_on_terminal(argv, timeout, cwd=None, on_output=None):
    """Runs argv with stdin and stdout on /dev/null and stderr on a new
    terminal. on_output(shown, child), when given, is called after each read
    with everything shown so far (bytes), for instance to send a signal at the
    right moment. Returns the exit code and everything shown."""
    master, slave = pty.openpty()
    try:
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=slave, cwd=cwd)
    finally:
        os.close(slave)
    shown = b""
    deadline = time.monotonic() + timeout
    try:
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("%s did not end within %g s" % (argv[0], timeout))
            ready, _, _ = select.select([master], [], [], min(remaining, 1.0))
            if not ready:
                # Ended, and whatever it wrote has been read.
                if child.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the last writer has gone
                break
            if not chunk:
                break
            shown += chunk
            if on_output is not None:
                on_output(shown, child)
        code = child.wait(timeout=max(1.0, deadline - time.monotonic()))
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        os.close(master)
    return code, shown
