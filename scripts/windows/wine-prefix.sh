#!/usr/bin/env bash
# Makes a fresh Wine prefix for one test run:
#   wine-prefix.sh DIR
# Tahoma from Debian's Wine fonts (otherwise "MS Shell Dlg 2" resolves through
# fontconfig to another face), no window manager decorations (Wine draws its
# own frame and closes windows at once), and no crash dialog (it would wait
# for ever). Every Wine call has a timeout; output goes to files.
set -euo pipefail
prefix=$1
rm -rf "$prefix"
mkdir -p "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
log=$prefix.log
: >"$log"
# A wineserver left from an earlier run of the same prefix would keep it busy.
timeout 30 wineserver -k >>"$log" 2>&1 || true
timeout 180 wine wineboot -i >>"$log" 2>&1 </dev/null
timeout 120 wineserver -w >>"$log" 2>&1 || true
cp /usr/share/wine/fonts/{tahoma,tahomabd,marlett}.ttf "$prefix/drive_c/windows/Fonts/"
reg() { timeout 60 wine reg add "$@" /f >>"$log" 2>&1 </dev/null; }
reg 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N
reg 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N
reg 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0
timeout 120 wineserver -w >>"$log" 2>&1 || true
