#!/usr/bin/python3
"""The NSIS installer under Wine, as a user meets it.

    installer.py SETUP_EXE PROGRAM VERSION_LINE WORKDIR HELPERS CASE

CASE everyone (the default of an administrator, as under Wine):
  a silent install into Program Files: the files, PROGRAM --version, the
  Apps-list entry (icon, size, location, version, publisher, help link); the
  Start-menu shortcut read from the .lnk itself (it opens the program in its
  own folder); a start through the shortcut and a close leave grey.png and
  grey.bmp in Documents as Windows names it, then in a redirected Documents,
  and with Documents redirected to a missing folder the program says so in a
  box and writes nothing anywhere; a running copy stops a silent setup (exit
  2) and a setup with pages (a box asking to close Nivellum) before a file
  changes; after the close a second setup repairs; a setup into another
  folder with /AddToPath moves the install (one entry, one shortcut, the
  old folder gone) and puts the folder last on the machine's PATH; the
  uninstaller stops for a running copy too, then removes the install and
  its PATH entry and keeps the user's files.
CASE for_me: over an install for everyone, a silent /CurrentUser /AddToPath
  install replaces it with one in the user's own programs folder, with its
  entry and shortcut in the user's part of the registry and Start menu and
  the folder on the user's PATH (a new prompt runs nivellum-convert by name);
  the uninstaller takes it off PATH again and leaves nothing.
CASE for_me_pages: setup with its pages, clicked through as a user does:
  "Install just for me", Next, Next, the folder offered is the user's own
  programs folder, Install, Close; installed there for the user alone.

HELPERS is the folder of nivellum_wininfo.exe, or "-" when the build has no
program (then only the files, the entry and the shortcut are checked).
Needs WINEPREFIX (a prefix made by scripts/windows/wine-prefix.sh).
"""

import os
import re
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "winapp"))
from e2e_wine import (BMP_FILE_SIZE, CAPTION, CARD_SIZE, TIMEOUT, TITLE, CheckFailed,  # noqa: E402
                      Xvfb, check, load, run_logged, wait_for, wine_env)

VERSION = "1.3.0.3"
UNINSTALL_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\Nivellum"
SHELL_FOLDERS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders"
SETUP_CAPTION = "Nivellum %s Setup" % VERSION
EVERYONE = "C:\\Program Files\\Nivellum"
SHORTCUT = "Microsoft\\Windows\\Start Menu\\Programs\\Nivellum\\Nivellum.lnk"
PACKAGE_FILES = ("nivellum-convert.exe", "README.txt", "LICENSE.txt", "LICENSE-libpng.txt",
                 "LICENSE-zlib.txt", "uninstall.exe")
SETUP_REFUSED = 2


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


class Values(dict):
    """A registry key's values: their names ignore case, as Windows' do
    (Wine's machine PATH is "PATH")."""

    def __setitem__(self, name, value):
        super().__setitem__(name.lower(), value)

    def get(self, name, default=None):
        return super().get(name.lower(), default)


class Installer:
    def __init__(self, setup, program, work, helpers):
        self.setup = setup
        self.program = program
        self.work = work
        self.helpers = None if helpers == "-" else helpers
        self.prefix = os.environ["WINEPREFIX"]
        self.counter = 0
        self.xvfb = Xvfb(24)
        self.started = []

    def env(self):
        return wine_env(self.prefix, self.xvfb.display)

    def log(self, command):
        self.counter += 1
        name = os.path.basename(command[1] if command[0] == "wine" else command[0])
        return os.path.join(self.work, "%02d-%s" % (self.counter, name.replace("\\", "_")))

    def run(self, *command, timeout=TIMEOUT):
        return run_logged(list(command), self.env(), self.work, self.log(command), timeout)

    def start(self, *command):
        """Starts a Windows program without waiting; returns its process."""
        base = self.log(command)
        process = subprocess.Popen(["timeout", "-k", "5", str(int(TIMEOUT * 2))] + list(command),
                                   env=self.env(), cwd=self.work, stdin=subprocess.DEVNULL,
                                   stdout=open(base + ".out", "wb"),
                                   stderr=open(base + ".err", "wb"))
        self.started.append(process)
        return process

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

    def registry(self, key):
        """The values of a registry key (empty when there is none)."""
        code, out, _ = self.run("wine", "reg", "query", key)
        values = Values()
        if code != 0:
            return values
        for line in out.replace("\r\n", "\n").splitlines():
            found = re.match(r"^\s+(\S+)\s+(REG_\w+)\s+(.*)$", line)
            if found:
                name, kind, value = found.groups()
                values[name] = int(value, 16) if kind == "REG_DWORD" else value
        return values

    def set_value(self, key, name, kind, value):
        code, _, err = self.run("wine", "reg", "add", key, "/v", name, "/t", kind, "/d", value,
                                "/f")
        check(code == 0, "reg add %s %s: %s" % (key, name, err))

    def install(self, *options, expect=0, settle=True):
        """A silent setup; then, unless a program is meant to keep running,
        waits for Wine's processes to end."""
        code, _, err = self.run("wine", self.setup, "/S", *options, timeout=TIMEOUT * 2)
        if settle:
            self.settle()
        check(code == expect, "setup.exe /S %s exited %d, not %d: %s"
              % (" ".join(options), code, expect, err))

    def window(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % CAPTION],
                               env=self.env(), capture_output=True, text=True).stdout.split()
        return found[0] if found else None

    def box(self, caption=TITLE):
        """Caption and text of a message box (wininfo.exe), or None."""
        output = os.path.join(self.work, "box.txt")
        if os.path.exists(output):
            os.remove(output)
        code, _, _ = self.run("wine", os.path.join(self.helpers, "nivellum_wininfo.exe"),
                              "Z:" + output.replace("/", "\\"), "box", caption)
        if code != 0:
            return None
        with open(output, encoding="utf-8") as f:
            return dict(line.rstrip("\n").partition("=")[::2] for line in f)

    def controls(self, caption):
        """The texts of a window's visible controls (wininfo.exe), with the
        accelerators' "&" dropped, and their centres on the screen."""
        output = os.path.join(self.work, "controls.txt")
        if os.path.exists(output):
            os.remove(output)
        code, _, _ = self.run("wine", os.path.join(self.helpers, "nivellum_wininfo.exe"),
                              "Z:" + output.replace("/", "\\"), "controls", caption)
        found = {}
        if code != 0:
            return found
        with open(output, encoding="utf-8") as f:
            lines = [line.rstrip("\n").partition("=")[2] for line in f]
        for text, at in zip(lines[0::2], lines[1::2]):
            found[text.replace("&", "")] = tuple(int(v) for v in at.split(","))
        return found

    def click(self, caption, text):
        """Waits for a control showing text in the window caption, and
        clicks it."""
        place = wait_for(lambda: self.controls(caption).get(text), '"%s" in %s' % (text, caption))
        subprocess.run(["xdotool", "mousemove", str(place[0]), str(place[1]), "click", "1"],
                       env=self.env(), check=True)

    def press_over(self, name, key):
        """Moves the pointer into the X window named name (without a window
        manager the keyboard follows the pointer; the card's Close button has
        the focus, 200 pixels in is on the card) and presses key."""
        found = wait_for(lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^%s$" % re.escape(name)],
            env=self.env(), capture_output=True, text=True).stdout.split(), "a window " + name)
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", found[0]],
                                  env=self.env(), capture_output=True, text=True).stdout
        place = dict(line.split("=", 1) for line in geometry.split())
        inset = 200 if name == CAPTION else 10
        subprocess.run(["xdotool", "mousemove", str(int(place["X"]) + inset),
                        str(int(place["Y"]) + inset), "key", key], env=self.env(), check=True)

    def close(self):
        for process in self.started:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.run("wineserver", "-k")
        self.settle()
        self.xvfb.close()


def main():
    setup, program, expected, work, helpers, case = sys.argv[1:7]
    os.makedirs(work, exist_ok=True)
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    inst = Installer(os.path.abspath(setup), program, work, helpers)
    try:
        CASES[case](inst, expected)
    except CheckFailed as failure:
        print("FAIL: %s" % failure)
        return 1
    finally:
        inst.close()
    return 0


def clean_slate(inst):
    """The prefix is shared: an install a failed run left behind is
    uninstalled first, as its entry says."""
    for root in ("HKLM", "HKCU"):
        uninstaller = entry(inst, root).get("QuietUninstallString", "")
        found = re.match(r'^"(.*)" /S$', uninstaller)
        if found and os.path.isfile(inst.unix(found.group(1))):
            inst.run("wine", inst.unix(found.group(1)), "/S")
            inst.settle()
        inst.run("wine", "reg", "delete", root + "\\" + UNINSTALL_KEY, "/f")
        inst.run("wine", "reg", "delete", root + "\\Software\\Nivellum", "/f")
    path = inst.registry(r"HKCU\Environment").get("Path")
    if path is not None and "nivellum" in path.lower():
        kept = ";".join(p for p in path.split(";") if "nivellum" not in p.lower())
        if kept:
            inst.set_value(r"HKCU\Environment", "Path", "REG_EXPAND_SZ", kept)
        else:
            inst.run("wine", "reg", "delete", r"HKCU\Environment", "/v", "Path", "/f")


def entry(inst, root):
    return inst.registry(root + "\\" + UNINSTALL_KEY)


def check_installed(inst, folder, root, expected):
    """The files, the program's version and the Apps-list entry."""
    here = inst.unix(folder)
    files = (inst.program,) + PACKAGE_FILES
    if inst.program == "nivellum.exe":
        files += ("nivellum.com",)
    for name in files:
        check(os.path.isfile(os.path.join(here, name)), "not installed in %s: %s" % (folder, name))
    code, out, err = inst.run("wine", os.path.join(here, inst.program), "--version")
    check(code == 0 and out.replace("\r\n", "\n") == expected + "\n",
          "installed %s --version: code %d, out %r, err %r" % (inst.program, code, out, err))
    values = entry(inst, root)
    check(values.get("InstallLocation", "").lower() == folder.lower(),
          "%s entry's InstallLocation %r, not %s" % (root, values.get("InstallLocation"), folder))
    icon = values.get("DisplayIcon", "")
    check(icon.lower() == ('"%s\\%s",0' % (folder, inst.program)).lower(),
          "DisplayIcon %r" % icon)
    size = sum(os.path.getsize(os.path.join(here, n)) for n in os.listdir(here)
               if os.path.isfile(os.path.join(here, n)))
    check(abs(values.get("EstimatedSize", -10) - size // 1024) <= 1,
          "EstimatedSize %r KiB for %d bytes" % (values.get("EstimatedSize"), size))
    check(values.get("DisplayVersion") == VERSION, "DisplayVersion %r" % values.get("DisplayVersion"))
    check(values.get("Publisher") == "The Nivellum developers", "Publisher %r"
          % values.get("Publisher"))
    check(values.get("HelpLink", "").startswith("https://"), "HelpLink %r" % values.get("HelpLink"))
    check(values.get("DisplayName") == TITLE, "DisplayName %r" % values.get("DisplayName"))
    uninstaller = values.get("UninstallString", "").strip('"')
    check(os.path.isfile(inst.unix(uninstaller)), "UninstallString %r" % uninstaller)
    return values


def check_shortcut(inst, shortcut, folder):
    with open(inst.unix(shortcut), "rb") as f:
        working, target = shell_link_strings(f.read())
    print("shortcut: target %s, working folder %s" % (target, working))
    opened = inst.program if inst.program == "nivellum.exe" else "README.txt"
    check(target is not None and target.lower() == (folder + "\\" + opened).lower(),
          "shortcut target %s" % target)
    check(working is not None and working.rstrip("\\").lower() == folder.lower(),
          "the shortcut starts in %s, not the program's folder" % working)


def card_through_shortcut(inst, shortcut, into, elsewhere):
    """Starts the program as the Start menu does, closes it with Space and
    finds a new card in into, and none in the folders elsewhere."""
    here = inst.unix(into)
    cards = [os.path.join(here, name) for name in ("grey.png", "grey.bmp")]
    for path in cards:
        if os.path.exists(path):
            os.remove(path)
    start = time.monotonic()
    code, _, err = inst.run("wine", "start", shortcut)
    check(code == 0, "start %s exited %d: %s" % (shortcut, code, err))
    wait_for(inst.window, "the window started by the shortcut")
    inst.press_over(CAPTION, "space")
    wait_for(lambda: inst.window() is None, "the window to close")
    inst.settle()
    for path in cards:
        check(os.path.isfile(path), "%s not written in %s (%s)"
              % (os.path.basename(path), into, os.listdir(here)))
        check(os.path.getmtime(path) >= start - 2, os.path.basename(path) + " is not new")
    check(os.path.getsize(cards[1]) == BMP_FILE_SIZE, "grey.bmp is %d bytes"
          % os.path.getsize(cards[1]))
    check(load(cards[0]).size == CARD_SIZE, "grey.png does not hold the card")
    for folder in elsewhere:
        check(not os.path.exists(os.path.join(inst.unix(folder), "grey.png")),
              "the card went into " + folder)
    return cards


def fresh_folder(inst, folder):
    """folder in the prefix as a folder of its own (Wine links a new
    prefix's Documents to the home folder here)."""
    here = inst.unix(folder)
    if os.path.islink(here):
        os.unlink(here)
    os.makedirs(here, exist_ok=True)
    return here


def case_everyone(inst, expected):
    clean_slate(inst)
    inst.install()
    shortcut = "C:\\ProgramData\\" + SHORTCUT
    check(os.path.isfile(inst.unix(shortcut)), "no Start-menu shortcut for everyone")
    check_installed(inst, EVERYONE, "HKLM", expected)
    check_shortcut(inst, shortcut, EVERYONE)
    if inst.program != "nivellum.exe":
        print("no program to start; installed and checked the entry and the shortcut")
        uninstall(inst, EVERYONE, shortcut, [])
        return

    # Documents as Windows names it: the default, then redirected. The
    # prefix is shared, so the default is set, not assumed.
    default = "%USERPROFILE%\\Documents"
    inst.set_value(SHELL_FOLDERS, "Personal", "REG_EXPAND_SZ", default)
    try:
        documents_cases(inst, shortcut, inst.expand(default))
    finally:
        inst.set_value(SHELL_FOLDERS, "Personal", "REG_EXPAND_SZ", default)
    running_copy(inst, expected)

    # Into another folder: the install moves, it is not doubled.
    moved = "C:\\Tools\\Nivellum"
    system_path = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
    path_before = inst.registry(system_path).get("Path")
    inst.install("/AddToPath", "/D=" + moved)  # /D= comes last
    check_installed(inst, moved, "HKLM", expected)
    path = inst.registry(system_path).get("Path", "")
    check(path.lower().split(";")[-1] == moved.lower() and path.startswith(path_before),
          "the machine's PATH %r, before %r" % (path, path_before))
    check(not os.path.exists(inst.unix(EVERYONE)), "the old folder is left: %s"
          % (os.listdir(inst.unix(EVERYONE)) if os.path.isdir(inst.unix(EVERYONE)) else ""))
    check_shortcut(inst, shortcut, moved)
    check(entry(inst, "HKCU") == {}, "an entry for the user as well")

    # The uninstaller stops for a running copy too. Run in place (_?=, which
    # NSIS takes only unquoted: a folder without blanks), so that it is
    # waited for.
    program = os.path.join(inst.unix(moved), "nivellum.exe")
    app = inst.start("wine", program)
    wait_for(inst.window, "the moved program's window")
    code, _, err = inst.run("wine", os.path.join(inst.unix(moved), "uninstall.exe"), "/S",
                            "_?=" + moved)
    check(code == SETUP_REFUSED and os.path.isfile(program) and entry(inst, "HKLM") != {},
          "uninstall.exe /S over the running program: exit %d, %s" % (code, err))
    inst.press_over(CAPTION, "space")
    check(app.wait(timeout=TIMEOUT) == 0, "the running program's exit code")
    inst.settle()
    uninstall(inst, moved, shortcut, [inst.keep])
    check(entry(inst, "HKLM") == {}, "the entry is left")
    check(inst.registry(system_path).get("Path") == path_before,
          "the machine's PATH after the uninstall %r" % inst.registry(system_path).get("Path"))


def documents_cases(inst, shortcut, documents):
    keep = inst.keep = os.path.join(fresh_folder(inst, documents), "letter.txt")
    with open(keep, "w") as f:
        f.write("the user's own file\n")
    for path in card_through_shortcut(inst, shortcut, documents, [EVERYONE]):
        os.remove(path)
    redirected = "C:\\Redirected\\Docs"
    fresh_folder(inst, redirected)
    inst.set_value(SHELL_FOLDERS, "Personal", "REG_EXPAND_SZ", redirected)
    for path in card_through_shortcut(inst, shortcut, redirected, [EVERYONE, documents]):
        os.remove(path)

    # Redirected to a folder that is not there (a drive gone, a policy):
    # the user is told, and the card is written nowhere.
    missing = "C:\\Gone\\Docs"
    inst.set_value(SHELL_FOLDERS, "Personal", "REG_EXPAND_SZ", missing)
    code, _, err = inst.run("wine", "start", shortcut)
    check(code == 0, "start %s exited %d: %s" % (shortcut, code, err))
    box = wait_for(inst.box, "the box saying Documents is missing")
    check(missing in box["text"] and "not be saved" in box["text"], "box text %r" % box["text"])
    inst.press_over(TITLE, "Return")
    wait_for(inst.window, "the window after the box")
    inst.press_over(CAPTION, "space")
    wait_for(lambda: inst.window() is None, "the window to close")
    inst.settle()
    for folder in (EVERYONE, documents, redirected, "C:\\Gone"):
        here = inst.unix(folder)
        check(not os.path.exists(os.path.join(here, "grey.png")), "a card went into " + folder)
    check(not os.path.exists(inst.unix(missing)), "the missing folder was made")


def running_copy(inst, expected):
    """A running copy: setup stops before any file changes; closed, the
    same setup repairs the install in place."""
    program = os.path.join(inst.unix(EVERYONE), "nivellum.exe")
    # An hour back, so that the repair below shows as a change.
    before = time.time() - 3600
    os.utime(program, (before, before))
    before = os.path.getmtime(program)
    app = inst.start("wine", program)
    wait_for(inst.window, "the installed program's window")
    inst.install(expect=SETUP_REFUSED, settle=False)
    check(os.path.getmtime(program) == before and app.poll() is None,
          "a silent setup over the running program changed it (%s, %s, %s)" % (
              before, os.path.getmtime(program), app.poll()))
    setup = inst.start("wine", inst.setup)
    box = wait_for(lambda: inst.box(SETUP_CAPTION), "setup's box asking to close Nivellum")
    check("Nivellum is running" in box["text"] and "Close Nivellum" in box["text"],
          "setup's box says %r" % box["text"])
    inst.press_over(SETUP_CAPTION, "Escape")
    try:
        code = setup.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        raise CheckFailed("setup did not end after Cancel")
    check(code == SETUP_REFUSED and os.path.getmtime(program) == before,
          "setup after Cancel: exit %d, program changed %s" % (
              code, os.path.getmtime(program) != before))
    inst.press_over(CAPTION, "space")
    check(app.wait(timeout=TIMEOUT) == 0, "the running program's exit code")
    inst.settle()
    inst.install()
    check(os.path.getmtime(program) > before, "the repair did not write the program again")
    check_installed(inst, EVERYONE, "HKLM", expected)


def case_for_me(inst, expected):
    clean_slate(inst)
    inst.install()
    check_installed(inst, EVERYONE, "HKLM", expected)
    local = inst.expand("%LOCALAPPDATA%")
    mine = local + "\\Programs\\Nivellum"
    # The user's own entries, one with a variable, stay as they are.
    path_before = r"C:\Own Tools;%USERPROFILE%\bin"
    inst.set_value(r"HKCU\Environment", "Path", "REG_EXPAND_SZ", path_before)
    inst.install("/CurrentUser", "/AddToPath")
    check_installed(inst, mine, "HKCU", expected)
    check(entry(inst, "HKLM") == {}, "the install for everyone is still listed")
    check(not os.path.exists(inst.unix(EVERYONE)), "the install for everyone is left")
    shortcut = inst.expand("%APPDATA%") + "\\" + SHORTCUT
    check(os.path.isfile(inst.unix(shortcut)), "no Start-menu shortcut for the user")
    check(not os.path.exists(inst.unix("C:\\ProgramData\\" + SHORTCUT)),
          "the shortcut for everyone is left")
    check_shortcut(inst, shortcut, mine)
    user_path = inst.registry(r"HKCU\Environment").get("Path", "")
    check(mine.lower() in [p.lower() for p in user_path.split(";")],
          "the user's PATH %r lacks %s" % (user_path, mine))
    # A prompt opened afterwards finds the tools by name.
    inst.run("wineserver", "-k")
    inst.settle()
    code, out, err = inst.run("wine", "cmd", "/c", "nivellum-convert --version")
    check(code == 0 and out.strip() == "nivellum-convert " + VERSION,
          "nivellum-convert by name: code %d, out %r, err %r" % (code, out, err))
    uninstall(inst, mine, shortcut, [])
    check(entry(inst, "HKCU") == {}, "the user's entry is left")
    after = inst.registry(r"HKCU\Environment").get("Path")
    check(after == path_before, "PATH after the uninstall %r, before the install %r"
          % (after, path_before))


def case_for_me_pages(inst, expected):
    """Setup with its pages, as a user clicks through them: "Install just
    for me", the components, the folder it offers (the user's own programs
    folder), Install, Close."""
    clean_slate(inst)
    mine = inst.expand("%LOCALAPPDATA%") + "\\Programs\\Nivellum"
    setup = inst.start("wine", inst.setup)
    inst.click(SETUP_CAPTION, "Install just for me")
    wait_for(lambda: inst.controls(SETUP_CAPTION).get("Install just for me"), "the mode page")
    inst.click(SETUP_CAPTION, "Next >")
    wait_for(lambda: "Select components to install:" in inst.controls(SETUP_CAPTION),
             "the components page")
    inst.click(SETUP_CAPTION, "Next >")
    page = wait_for(lambda: (lambda c: c if "Destination Folder" in c else None)(
        inst.controls(SETUP_CAPTION)), "the folder page")
    check(mine in page, "the folder page offers %s, not %s" % (
        [t for t in page if ":\\" in t], mine))
    inst.click(SETUP_CAPTION, "Install")
    inst.click(SETUP_CAPTION, "Close")
    try:
        code = setup.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        raise CheckFailed("setup did not end after Close")
    check(code == 0, "setup with pages exited %d" % code)
    inst.settle()
    check_installed(inst, mine, "HKCU", expected)
    check(entry(inst, "HKLM") == {}, "an entry for everyone as well")
    shortcut = inst.expand("%APPDATA%") + "\\" + SHORTCUT
    check_shortcut(inst, shortcut, mine)
    uninstall(inst, mine, shortcut, [])


def uninstall(inst, folder, shortcut, kept):
    # The uninstaller runs from a copy of itself and returns at once.
    code, _, err = inst.run("wine", os.path.join(inst.unix(folder), "uninstall.exe"), "/S")
    check(code == 0, "uninstall.exe /S exited %d: %s" % (code, err))
    inst.settle()
    here = inst.unix(folder)
    check(not os.path.exists(here), "left behind: %s" % (
        os.listdir(here) if os.path.isdir(here) else here))
    check(not os.path.exists(inst.unix(shortcut)), "shortcut left behind")
    check(not os.path.exists(os.path.dirname(inst.unix(shortcut))),
          "Start-menu folder left behind")
    for path in kept:
        check(os.path.isfile(path), "the uninstaller removed the user's " + path)
    print("uninstalled %s; kept %s" % (folder, [os.path.basename(p) for p in kept]))


CASES = {"everyone": case_everyone, "for_me": case_for_me, "for_me_pages": case_for_me_pages}

if __name__ == "__main__":
    sys.exit(main())
