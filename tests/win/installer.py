#!/usr/bin/python3
"""The NSIS installer under Wine, as a user meets it.

    installer.py SETUP_EXE PROGRAM VERSION_LINE WORKDIR

Installs silently into the default folder; checks the installed files (the
console twin nivellum.com among them when PROGRAM is nivellum.exe) and that
PROGRAM --version prints VERSION_LINE; reads the Start-menu shortcut's
working folder from the .lnk file itself (it is not the install folder);
starts the program through the shortcut on a virtual display, closes it with
Space and finds grey.png and grey.bmp in that folder; then uninstalls and
finds the install folder and the shortcut gone and the card files kept.

Needs WINEPREFIX (a prefix made by scripts/windows/wine-prefix.sh).
"""

import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "winapp"))
from e2e_wine import (BMP_FILE_SIZE, CAPTION, CARD_SIZE, TIMEOUT, CheckFailed, Xvfb,  # noqa: E402
                      check, load, run_logged, wait_for, wine_env)

# NSIS takes /D= only unquoted, and Wine quotes an argument with blanks: the
# default folder it is.
INSTALLED = os.path.join("drive_c", "Program Files", "Nivellum")
SHORTCUT = os.path.join("drive_c", "ProgramData", "Microsoft", "Windows", "Start Menu",
                        "Programs", "Nivellum", "Nivellum.lnk")
PACKAGE_FILES = ("nivellum-convert.exe", "README.txt", "LICENSE.txt", "LICENSE-libpng.txt",
                 "LICENSE-zlib.txt", "uninstall.exe")


def shell_link_strings(data):
    """The working folder and the target's local path of a .lnk file, read
    by the Shell Link format ([MS-SHLLINK]): header, optional item list and
    link info, then the counted strings in their fixed order."""
    check(len(data) >= 0x4C and struct.unpack_from("<I", data, 0)[0] == 0x4C,
          "the shortcut is no shell link")
    flags = struct.unpack_from("<I", data, 0x14)[0]
    unicode = bool(flags & 0x80)
    at = 0x4C
    if flags & 0x01:  # HasLinkTargetIDList
        at += 2 + struct.unpack_from("<H", data, at)[0]
    target = None
    if flags & 0x02:  # HasLinkInfo
        info = data[at:at + struct.unpack_from("<I", data, at)[0]]
        header_size, info_flags = struct.unpack_from("<II", info, 4)
        if info_flags & 0x01:  # VolumeIDAndLocalBasePath
            if header_size >= 0x24:
                offset = struct.unpack_from("<I", info, 0x1C)[0]
                end = offset
                while info[end:end + 2] != b"\0\0":
                    end += 2
                target = info[offset:end].decode("utf-16-le")
            else:
                offset = struct.unpack_from("<I", info, 0x10)[0]
                target = info[offset:info.index(b"\0", offset)].decode("latin-1")
        at += len(info)
    strings = {}
    for bit, name in ((0x04, "name"), (0x08, "relative path"), (0x10, "working folder"),
                      (0x20, "arguments"), (0x40, "icon")):
        if flags & bit:
            count = struct.unpack_from("<H", data, at)[0]
            at += 2
            size = count * 2 if unicode else count
            raw = data[at:at + size]
            # Some writers count the terminating NUL.
            strings[name] = raw.decode("utf-16-le" if unicode else "latin-1").rstrip("\0")
            at += size
    return strings.get("working folder"), target


class Installer:
    def __init__(self, setup, work):
        self.setup = setup
        self.work = work
        self.prefix = os.environ["WINEPREFIX"]
        self.counter = 0
        self.xvfb = Xvfb(24)

    def env(self):
        return wine_env(self.prefix, self.xvfb.display)

    def run(self, *command, timeout=TIMEOUT):
        self.counter += 1
        name = os.path.basename(command[1] if command[0] == "wine" else command[0])
        log = os.path.join(self.work, "%02d-%s" % (self.counter, name))
        return run_logged(list(command), self.env(), self.work, log, timeout)

    def settle(self):
        self.run("wineserver", "-w", timeout=TIMEOUT * 2)

    def unix(self, windows_path):
        """A C: path of the prefix as a path here."""
        check(windows_path[:3].upper() == "C:\\", "not on drive C: %s" % windows_path)
        return os.path.join(self.prefix, "drive_c", *windows_path[3:].split("\\"))

    def expand(self, text):
        code, out, err = self.run("wine", "cmd", "/c", "echo " + text)
        check(code == 0, "cmd /c echo %s: %d %s" % (text, code, err))
        return out.strip()

    def close(self):
        self.run("wineserver", "-k")
        self.settle()
        self.xvfb.close()


def main():
    setup, program, expected, work = sys.argv[1:5]
    os.makedirs(work, exist_ok=True)
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    inst = Installer(os.path.abspath(setup), work)
    try:
        run_case(inst, program, expected)
    except CheckFailed as failure:
        print("FAIL: %s" % failure)
        return 1
    finally:
        inst.close()
    return 0


def run_case(inst, program, expected):
    installed = os.path.join(inst.prefix, INSTALLED)
    shortcut = os.path.join(inst.prefix, SHORTCUT)
    code, _, err = inst.run("wine", inst.setup, "/S", timeout=TIMEOUT * 2)
    check(code == 0, "setup.exe /S exited %d: %s" % (code, err))
    inst.settle()
    files = (program,) + PACKAGE_FILES
    if program == "nivellum.exe":
        files += ("nivellum.com",)
    for name in files:
        check(os.path.isfile(os.path.join(installed, name)), "not installed: " + name)
    check(os.path.isfile(shortcut), "no Start-menu shortcut")
    code, out, err = inst.run("wine", os.path.join(installed, program), "--version")
    check(code == 0 and out.replace("\r\n", "\n") == expected + "\n",
          "installed %s --version: code %d, out %r, err %r" % (program, code, out, err))

    with open(shortcut, "rb") as f:
        folder, target = shell_link_strings(f.read())
    print("shortcut: target %s, working folder %s" % (target, folder))
    check(folder, "the shortcut has no working folder")
    # Without the program in the build, the shortcut opens the README.
    opened = program if program == "nivellum.exe" else "README.txt"
    check(target is not None, "the shortcut names no target")
    check(target.lower().endswith("\\" + opened.lower()), "shortcut target %s" % target)
    install_folder = "C:\\Program Files\\Nivellum"
    # The shell expands variables in a shortcut's working folder.
    expanded = inst.expand(folder)
    check(expanded.rstrip("\\").lower() != install_folder.lower(),
          "the shortcut starts in the install folder")
    documents = inst.expand("%USERPROFILE%") + "\\Documents"
    check(expanded.lower() == documents.lower(),
          "the shortcut starts in %s, not the user's Documents %s" % (expanded, documents))
    if program != "nivellum.exe":
        print("no program to start; installed and checked the shortcut")
        uninstall(inst, installed, shortcut, [])
        return

    # Wine links a new prefix's Documents to the home folder here; the card
    # belongs in the prefix, not in the home of whoever runs the tests.
    here = inst.unix(expanded)
    if os.path.islink(here):
        os.unlink(here)
    os.makedirs(here, exist_ok=True)
    cards = [os.path.join(here, name) for name in ("grey.png", "grey.bmp")]
    keep = os.path.join(here, "letter.txt")
    for path in cards:
        if os.path.exists(path):
            os.remove(path)
    with open(keep, "w") as f:
        f.write("the user's own file\n")

    # As the Start menu does: the shell opens the shortcut.
    start = time.monotonic()
    code, _, err = inst.run("wine", "start", "C:\\ProgramData\\Microsoft\\Windows\\Start Menu"
                            "\\Programs\\Nivellum\\Nivellum.lnk")
    check(code == 0, "start Nivellum.lnk exited %d: %s" % (code, err))

    def window():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % CAPTION],
                               env=inst.env(), capture_output=True, text=True).stdout.split()
        return found[0] if found else None
    found = wait_for(window, "the window started by the shortcut")
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", found], env=inst.env(),
                              capture_output=True, text=True).stdout
    place = dict(line.split("=", 1) for line in geometry.split())
    # Without a window manager the keyboard follows the pointer; the Close
    # button has the focus.
    subprocess.run(["xdotool", "mousemove", str(int(place["X"]) + 200),
                    str(int(place["Y"]) + 200), "key", "space"], env=inst.env(), check=True)
    wait_for(lambda: window() is None, "the window to close")
    inst.settle()
    for path in cards:
        check(os.path.isfile(path), "%s not written in the shortcut's folder (%s)"
              % (os.path.basename(path), os.listdir(here)))
        check(os.path.getmtime(path) >= start - 2, os.path.basename(path) + " is not new")
    check(os.path.getsize(cards[1]) == BMP_FILE_SIZE, "grey.bmp is %d bytes"
          % os.path.getsize(cards[1]))
    check(load(cards[0]).size == CARD_SIZE, "grey.png does not hold the card")
    check(not os.path.exists(os.path.join(installed, "grey.png")),
          "the card went into the install folder")
    uninstall(inst, installed, shortcut, cards + [keep])


def uninstall(inst, installed, shortcut, kept):
    # The uninstaller runs from a copy of itself and returns at once.
    code, _, err = inst.run("wine", os.path.join(installed, "uninstall.exe"), "/S")
    check(code == 0, "uninstall.exe /S exited %d: %s" % (code, err))
    inst.settle()
    check(not os.path.exists(installed), "left behind: %s" % (
        os.listdir(installed) if os.path.isdir(installed) else installed))
    check(not os.path.exists(shortcut), "shortcut left behind")
    check(not os.path.exists(os.path.dirname(shortcut)), "Start-menu folder left behind")
    for path in kept:
        check(os.path.isfile(path), "the uninstaller removed the user's " + path)
    print("installed, started from the shortcut into %s, uninstalled; kept %s"
          % (os.path.dirname(kept[0]) if kept else "-", [os.path.basename(p) for p in kept]))


if __name__ == "__main__":
    sys.exit(main())
