#!/usr/bin/python3
"""nivellum-convert.exe with names that differ only in case, on a file
system that ignores case (Wine's view of the Linux one, as NTFS does): the
batch's outputs and inputs are compared by the file system's rules, and a
single conversion to another case of an existing name replaces that file
rather than adding a second one.

    case_names.py WINE_RUN CONVERT_EXE WORKDIR

Pixels are compared by Pillow (Debian's /usr/bin/python3).
"""

import os
import shutil
import subprocess
import sys

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "winapp"))
from e2e_wine import CheckFailed, check  # noqa: E402


def ramp(seed):
    image = Image.new("L", (7, 5))
    image.putdata([(x * 37 + y * 11 + seed) % 256 for y in range(5) for x in range(7)])
    return image


def pixels(path):
    with Image.open(path) as image:
        return image.size, list(image.convert("L").getdata())


def main():
    wine_run, convert, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    logs = os.path.join(work, ".logs")
    os.makedirs(logs)
    count = [0]

    def run(*arguments):
        count[0] += 1
        log = os.path.join(logs, "%02d" % count[0])
        with open(log + ".out", "wb") as out, open(log + ".err", "wb") as err:
            code = subprocess.call([wine_run, convert] + list(arguments), cwd=work,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        with open(log + ".err", "rb") as err:
            return code, err.read().decode("utf-8", "replace")

    def path(*parts):
        return os.path.join(work, *parts)

    def listing(*parts):
        return sorted(name for name in os.listdir(path(*parts)))

    first, second = ramp(0), ramp(100)

    # Two inputs whose outputs in -o DIR differ only in case: one file.
    for folder in ("a", "b", "out"):
        os.makedirs(path(folder))
    first.save(path("a", "pic.png"))
    second.save(path("b", "PIC.png"))
    code, err = run("--to", "bmp", "-q", "-o", "out", "a\\pic.png", "b\\PIC.png")
    check(code == 1, "-o out, outputs in two cases: code %d, err %r" % (code, err))
    check("is also the output of a\\pic.png" in err, "-o out: stderr %r" % err)
    check(listing("out") == ["pic.bmp"], "-o out holds %s" % listing("out"))
    check(pixels(path("out", "pic.bmp")) == (first.size, list(first.getdata())),
          "out\\pic.bmp is not a\\pic.png's")

    # An output that is an input in another case: refused, the input kept.
    os.makedirs(path("c"))
    first.save(path("c", "pic.png"))
    second.save(path("c", "PIC.BMP"))
    with open(path("c", "PIC.BMP"), "rb") as f:
        input_bytes = f.read()
    code, err = run("--to", "bmp", "-q", "c\\pic.png", "c\\PIC.BMP")
    check(code == 1, "an output that is an input in another case: code %d, err %r" % (code, err))
    check("output c\\pic.bmp is also an input" in err, "is also an input: stderr %r" % err)
    check(listing("c") == ["PIC.BMP", "pic.png"], "c holds %s" % listing("c"))
    with open(path("c", "PIC.BMP"), "rb") as f:
        check(f.read() == input_bytes, "the input c\\PIC.BMP was changed")

    # INPUT OUTPUT onto an existing file in another case: that file is
    # replaced, through the temporary file, and no second one appears.
    os.makedirs(path("d"))
    first.save(path("d", "pic.png"))
    with open(path("d", "grey.bmp"), "wb") as f:
        f.write(b"an earlier file")
    code, err = run("-q", "d\\pic.png", "d\\GREY.BMP")
    check(code == 0, "INPUT OUTPUT in another case: code %d, err %r" % (code, err))
    names = listing("d")
    check(len(names) == 2 and [n.lower() for n in names] == ["grey.bmp", "pic.png"],
          "d holds %s" % names)
    written = [n for n in names if n.lower() == "grey.bmp"][0]
    check(pixels(path("d", written)) == (first.size, list(first.getdata())),
          "d\\%s does not hold d\\pic.png's pixels" % written)
    print("names in another case: one output, inputs kept, the existing file replaced")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except CheckFailed as failure:
        print("FAIL: %s" % failure)
        sys.exit(1)
