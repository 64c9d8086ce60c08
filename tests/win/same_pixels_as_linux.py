"""nivellum-convert.exe under Wine against the Linux build of nivellum-convert:
every PngSuite file to BMP and every BMP suite file to PNG, the same exit
status and, where both succeed, the same pixels as Pillow decodes them.

Run: python3 same_pixels_as_linux.py WINE_RUN CONVERT_EXE LINUX_CONVERT TESTDATA WORKDIR
WINE_RUN is scripts/windows/wine-run.sh; WINEPREFIX names the prefix.
"""

import os
import shutil
import subprocess
import sys

from PIL import Image


def main():
    wine_run, exe, linux, data, work = sys.argv[1:6]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "linux"))
    os.makedirs(os.path.join(work, "windows"))
    cases = []
    pngsuite = os.path.join(data, "pngsuite")
    for name in sorted(os.listdir(pngsuite)):
        if name.endswith(".png"):
            cases.append((os.path.join(pngsuite, name), name[:-4] + ".bmp"))
    for group in ("g", "b"):
        folder = os.path.join(data, "bmpsuite", group)
        for name in sorted(os.listdir(folder)):
            if name.endswith(".bmp"):
                cases.append((os.path.join(folder, name), group + "-" + name[:-4] + ".png"))

    # Linux first, one process per file.
    linux_status = {}
    with open(os.path.join(work, "linux.log"), "wb") as log:
        for source, output in cases:
            linux_status[output] = subprocess.run(
                [linux, "-q", source, os.path.join(work, "linux", output)],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=120).returncode

    # Windows: every conversion from one batch file in one Wine session, since
    # starting Wine costs more than a conversion. Each exit status goes to a file.
    def windows_path(path):
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    batch = os.path.join(work, "convert.bat")
    statuses = os.path.join(work, "windows-status.txt")
    relaunched = os.path.join(work, "relaunched.txt")
    with open(batch, "w", newline="\r\n") as script:
        script.write("@echo off\n")
        for source, output in cases:
            convert = (f'"{windows_path(exe)}" -q "{windows_path(source)}" '
                       f'"{windows_path(os.path.join(work, "windows", output))}" >NUL 2>&1')
            script.write(convert + "\n")
            # 9009 is cmd's "cannot launch": Wine's cmd, busy beside other
            # tests, has failed to start a program now and then. That is no
            # answer of the converter (its codes are below 256), so the line
            # runs once more, and the run says so.
            script.write(f'if errorlevel 9009 ( >>"{windows_path(relaunched)}" echo {output}'
                         f' & {convert} )\n')
            # The redirection first: "echo name 1>>file" would redirect stream 1.
            script.write(f'>>"{windows_path(statuses)}" echo {output} %ERRORLEVEL%\n')
    with open(os.path.join(work, "windows.log"), "wb") as log:
        subprocess.run([wine_run, "cmd", "/c", windows_path(batch)], stdin=subprocess.DEVNULL,
                       stdout=log, stderr=log, timeout=1200)
    if os.path.exists(relaunched):
        with open(relaunched) as lines:
            for line in lines:
                print(f"{line.strip()}: Wine's cmd could not start the converter; started again")
    windows_status = {}
    if os.path.exists(statuses):
        with open(statuses) as lines:
            for line in lines:
                name, _, status = line.strip().rpartition(" ")
                windows_status[name] = int(status)

    failures = []
    compared = 0
    for source, output in cases:
        linux_out = os.path.join(work, "linux", output)
        windows_out = os.path.join(work, "windows", output)
        if output not in windows_status:
            failures.append(f"{source}: no exit status from Windows")
            continue
        if linux_status[output] != windows_status[output]:
            failures.append(f"{source}: exit status {windows_status[output]} on Windows, "
                            f"{linux_status[output]} on Linux")
            continue
        if linux_status[output] != 0:
            if os.path.exists(windows_out):
                failures.append(f"{source}: failed conversion left {windows_out}")
            continue
        with Image.open(linux_out) as a, Image.open(windows_out) as b:
            if (a.mode, a.size) != (b.mode, b.size):
                failures.append(f"{source}: {b.mode} {b.size} on Windows, {a.mode} {a.size} on Linux")
            elif a.convert("RGBA").tobytes() != b.convert("RGBA").tobytes():
                failures.append(f"{source}: pixels differ")
            else:
                compared += 1

    for failure in failures:
        print(failure)
    print(f"{compared} of {len(cases)} conversions with the same pixels, "
          f"{len(failures)} differences")
    # A run that compared nothing proves nothing.
    return 1 if failures or compared == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
