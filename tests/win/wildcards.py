#!/usr/bin/python3
"""Wildcards as a Windows user types them: cmd passes '*' and '?' to the
program unexpanded, and nivellum-convert.exe expands them itself.

    wildcards.py WINE_RUN CONVERT_EXE WORKDIR

Each command line is a line of a batch file run by Wine's cmd, so the quotes
reach the program as typed. Checked: an unquoted pattern converts exactly the
files it names (any case of the extension, names outside the ANSI code page,
a quoted folder before the pattern); the expansion is sorted (the failures of
a one-thread batch come in name order); '?' stands for one character; a
quoted pattern is taken as a name; a pattern matching nothing fails, naming
it, before anything is written. Pixels are compared by Pillow.
"""

import os
import shutil
import subprocess
import sys

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "winapp"))
from e2e_wine import CheckFailed, check, windows_path  # noqa: E402


def main():
    wine_run, convert, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    logs = os.path.join(work, ".logs")
    os.makedirs(logs)
    pics = os.path.join(work, "pics")
    os.makedirs(pics)
    count = [0]

    def typed(line):
        """Runs line (after the converter's name) at a cmd prompt in pics."""
        count[0] += 1
        base = os.path.join(logs, "%02d" % count[0])
        # UTF-8 in the batch file, read by cmd in code page 65001.
        with open(base + ".bat", "w", encoding="utf-8", newline="\r\n") as bat:
            bat.write("@chcp 65001 >NUL\n@cd /d \"%s\"\n@\"%s\" %s\n@exit /b %%ERRORLEVEL%%\n"
                      % (windows_path(pics), windows_path(convert), line))
        with open(base + ".out", "wb") as out, open(base + ".err", "wb") as err:
            code = subprocess.call([wine_run, "cmd", "/c", windows_path(base + ".bat")], cwd=pics,
                                   env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        with open(base + ".err", "rb") as err:
            return code, err.read().decode("utf-8", "replace").replace("\r\n", "\n")

    card = Image.new("L", (7, 5))
    card.putdata([(x * 37 + y * 11) % 256 for y in range(5) for x in range(7)])
    pngs = ["a.png", "B.png", "c.PNG", "Жёлтый.png"]
    for name in pngs + ["x.bmp", "xy.bmp"]:
        card.save(os.path.join(pics, name), "PNG" if name.lower().endswith(".png") else "BMP")
    for name in ("notes.txt", "a.pngx", "a.png.txt"):
        with open(os.path.join(pics, name), "w") as f:
            f.write("not a picture\n")
    blank = os.path.join(pics, "my pics")
    os.makedirs(blank)
    card.save(os.path.join(blank, "inner.png"))

    def names():
        return sorted(os.listdir(pics))

    def same(path, what):
        check(os.path.isfile(path), "%s: no %s among %s" % (what, os.path.basename(path), names()))
        with Image.open(path) as image:
            check(image.size == card.size and list(image.convert("L").getdata())
                  == list(card.getdata()), "%s: %s holds other pixels" % (what, path))

    before = names()
    code, err = typed("--to bmp -q *.png")
    check(code == 0, "--to bmp *.png: code %d, err %r" % (code, err))
    made = sorted(set(names()) - set(before))
    check(made == sorted(os.path.splitext(n)[0] + ".bmp" for n in pngs),
          "--to bmp *.png wrote %s" % made)
    for name in made:
        same(os.path.join(pics, name), "--to bmp *.png")
        os.remove(os.path.join(pics, name))

    code, err = typed('--to bmp -q "my pics"\\*.png')
    check(code == 0, 'a quoted folder before *.png: code %d, err %r' % (code, err))
    same(os.path.join(blank, "inner.bmp"), 'a quoted folder before *.png')
    os.remove(os.path.join(blank, "inner.bmp"))

    out = os.path.join(pics, "out")
    os.makedirs(out)
    code, err = typed("--to png -q -o out ?.bmp")
    check(code == 0 and sorted(os.listdir(out)) == ["x.png"],
          "--to png -o out ?.bmp: code %d, wrote %s, err %r" % (code, os.listdir(out), err))
    same(os.path.join(out, "x.png"), "?.bmp")

    # The README's folder conversion: full paths, -o into a folder that exists.
    into = os.path.join(work, "converted")
    os.makedirs(into)
    code, err = typed("--to bmp -q -o %s %s\\*.png" % (windows_path(into), windows_path(pics)))
    check(code == 0 and sorted(os.listdir(into)) == sorted(
        os.path.splitext(n)[0] + ".bmp" for n in pngs),
        "a folder by full paths: code %d, wrote %s, err %r" % (code, os.listdir(into), err))

    # Quoted: a name as typed, which no file has ('*' is no character of a
    # Windows name).
    before = names()
    code, err = typed('--to bmp -q "*.png"')
    check(code == 1 and "*.png" in err and names() == before,
          'a quoted "*.png": code %d, err %r, wrote %s' % (code, err,
                                                         sorted(set(names()) - set(before))))

    code, err = typed("--to bmp -q a.png *.gif")
    check(code == 1 and err.startswith("nivellum-convert: *.gif: no file matches")
          and names() == before,
          "*.gif, matching nothing: code %d, err %r, wrote %s" % (
              code, err, sorted(set(names()) - set(before))))

    # Sorted: with one thread a batch reports its failures in its own order.
    broken = os.path.join(pics, "broken")
    os.makedirs(broken)
    order = ["a1.png", "B2.png", "c3.png", "Z4.png", "_5.png"]
    for name in reversed(order):
        with open(os.path.join(broken, name), "wb") as f:
            f.write(b"not a PNG file\n")
    code, err = typed("--to bmp -q -j 1 broken\\*.png")
    reported = [line.split(": ")[1] for line in err.splitlines()
                if line.startswith("nivellum-convert: ")]
    check(code == 1 and reported == ["broken\\" + n for n in order],
          "broken\\*.png: code %d, failures in the order %s" % (code, reported))
    print("patterns expanded by nivellum-convert.exe: *.png, a quoted folder before it, ?.bmp, "
          "sorted; a quoted pattern and one matching nothing refused")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except CheckFailed as failure:
        print("FAIL: %s" % failure)
        sys.exit(1)
