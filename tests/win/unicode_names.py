#!/usr/bin/python3
"""nivellum-convert.exe with file and folder names outside every ANSI code
page (Cyrillic and Greek together): the names reach the files as they stand,
for a single conversion, a batch beside the inputs (their folders written with
either separator, as a full Z:\\ path or relative to a drive), a batch into
-o DIR, and the -o DIR check's refusals.

    unicode_names.py WINE_RUN CONVERT_EXE WORKDIR

Pixels are compared by Pillow (Debian's /usr/bin/python3).
"""

import os
import shutil
import subprocess
import sys

from PIL import Image

GREEK = "Κείμενο"
CYRILLIC = "Привет"
FOLDER = "Вывод-Έξοδος"


class CheckFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CheckFailed(message)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    wine_run, convert, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # Wine turns the command line into UTF-16 from the locale's encoding.
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    logs = os.path.join(work, ".logs")
    os.makedirs(logs)
    count = [0]

    def run(*arguments):
        count[0] += 1
        log = os.path.join(logs, "%02d" % count[0])
        with open(log + ".out", "wb") as out, open(log + ".err", "wb") as err:
            code = subprocess.call([wine_run, convert] + list(arguments), cwd=work, env=env,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        with open(log + ".out", "rb") as out, open(log + ".err", "rb") as err:
            return code, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")

    # A small grey ramp, not square, so that a swapped size shows.
    card = Image.new("L", (7, 5))
    card.putdata([(x * 37 + y * 11) % 256 for y in range(5) for x in range(7)])
    for name in (GREEK, CYRILLIC):
        card.save(os.path.join(work, name + ".png"))

    def same(path, what):
        check(os.path.isfile(path), "%s: no file %s among %s" % (what, path, sorted(os.listdir(
            os.path.dirname(path)))))
        with Image.open(path) as image:
            check(image.size == card.size and list(image.convert("L").getdata())
                  == list(card.getdata()), "%s: %s holds other pixels" % (what, path))

    code, out, err = run("-q", GREEK + ".png", CYRILLIC + "-" + GREEK + ".bmp")
    check(code == 0, "INPUT OUTPUT: code %d, err %r" % (code, err))
    same(os.path.join(work, CYRILLIC + "-" + GREEK + ".bmp"), "INPUT OUTPUT")

    code, out, err = run("--to", "bmp", "-q", GREEK + ".png", CYRILLIC + ".png")
    check(code == 0, "--to bmp: code %d, err %r" % (code, err))
    for name in (GREEK, CYRILLIC):
        same(os.path.join(work, name + ".bmp"), "--to bmp")

    folder = os.path.join(work, FOLDER)
    os.makedirs(folder)
    for directory in (FOLDER, windows_path(folder)):
        code, out, err = run("--to", "png", "-q", "-o", directory, GREEK + ".bmp", CYRILLIC + ".bmp")
        check(code == 0, "-o %s: code %d, err %r" % (directory, code, err))
        for name in (GREEK, CYRILLIC):
            same(os.path.join(folder, name + ".png"), "-o " + directory)
            os.remove(os.path.join(folder, name + ".png"))

    # The check of -o DIR sees the name too: a missing folder and a file are
    # refused by name, before any conversion.
    missing = FOLDER + "-нет"
    code, out, err = run("--to", "png", "-q", "-o", missing, GREEK + ".bmp")
    check(code == 1 and missing in err and not os.path.exists(os.path.join(work, missing)),
          "-o to a missing folder: code %d, err %r" % (code, err))
    code, out, err = run("--to", "png", "-q", "-o", GREEK + ".png", CYRILLIC + ".bmp")
    check(code == 1 and GREEK + ".png" in err and CYRILLIC not in err,
          "-o to a file: code %d, err %r" % (code, err))
    check(sorted(os.listdir(folder)) == [], "refused batches wrote %s" % os.listdir(folder))

    # Beside the input, however its folder is written; never in the working
    # folder instead, nor in the root that "Z:" joined with "/" would name.
    pics = os.path.join(work, "pics-" + CYRILLIC)
    os.makedirs(pics)
    shutil.copy(os.path.join(work, GREEK + ".png"), pics)
    os.remove(os.path.join(work, GREEK + ".bmp"))
    in_pics = os.path.basename(pics)
    beside = [
        ("forward slashes", in_pics + "/" + GREEK + ".png", pics),
        ("backslashes", in_pics + "\\" + GREEK + ".png", pics),
        ("a full Z:\\ path", windows_path(os.path.join(pics, GREEK + ".png")), pics),
        ("relative to drive Z's folder", "Z:" + GREEK + ".png", work),
    ]
    stray_in_root = "/" + GREEK + ".bmp"
    for what, argument, where in beside:
        before = sorted(os.listdir(work))
        code, out, err = run("--to", "bmp", "-q", argument)
        check(code == 0, "--to bmp %s: code %d, err %r" % (argument, code, err))
        same(os.path.join(where, GREEK + ".bmp"), "--to bmp, " + what)
        os.remove(os.path.join(where, GREEK + ".bmp"))
        check(sorted(os.listdir(work)) == before and not os.path.exists(stray_in_root),
              "--to bmp, %s: stray files %s" % (what, sorted(set(os.listdir(work)) - set(before))))
    print("names in Cyrillic and Greek reached their files: INPUT OUTPUT, --to bmp beside "
          "inputs named four ways, -o DIR")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except CheckFailed as failure:
        print("FAIL: %s" % failure)
        sys.exit(1)
