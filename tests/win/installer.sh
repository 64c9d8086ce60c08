#!/usr/bin/env bash
# The NSIS installer under Wine: installs silently, the installed program
# runs, the Start-menu shortcut is there, and the uninstaller removes it all.
#   installer.sh WINE_RUN SETUP_EXE PROGRAM VERSION_LINE WORKDIR
# PROGRAM is the installed program to run with --version (nivellum.exe when
# the build has it, else nivellum-convert.exe); VERSION_LINE what it prints.
set -uo pipefail
wine_run=$1 setup=$2 program=$3 expected=$4 work=$5
: "${WINEPREFIX:?}"
rm -rf "$work"
mkdir -p "$work"
# The default folder: NSIS takes /D= only unquoted, and Wine quotes an
# argument with blanks.
installed="$WINEPREFIX/drive_c/Program Files/Nivellum"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Nivellum/Nivellum.lnk"
fail() { echo "FAIL: $*"; exit 1; }

"$wine_run" "$setup" /S >"$work/setup.log" 2>&1 || fail "setup.exe /S exited $?"
timeout 120 wineserver -w
for file in "$program" nivellum-convert.exe README.txt LICENSE.txt LICENSE-libpng.txt \
    LICENSE-zlib.txt uninstall.exe; do
  [[ -f "$installed/$file" ]] || fail "not installed: $file"
done
[[ -f "$shortcut" ]] || fail "no Start-menu shortcut"

"$wine_run" "$installed/$program" --version >"$work/version.txt" 2>"$work/version.err" ||
  fail "installed $program --version exited $?"
[[ "$(tr -d '\r' <"$work/version.txt")" == "$expected" ]] ||
  fail "installed $program --version printed: $(cat "$work/version.txt")"

# The uninstaller runs from a copy of itself and returns at once; wait for it.
"$wine_run" "$installed/uninstall.exe" /S >"$work/uninstall.log" 2>&1 ||
  fail "uninstall.exe /S exited $?"
timeout 120 wineserver -w
[[ ! -e "$installed" ]] || fail "left behind: $(ls -A "$installed")"
[[ ! -e "$shortcut" ]] || fail "shortcut left behind"
echo "installed, ran $program --version, uninstalled"
