#!/usr/bin/env bash
# Runs one Windows program under Wine: the emulator CMake gives ctest and the
# build's custom commands. Wine's output goes to files, never straight into
# the caller's pipe: Wine's helper processes inherit whatever the program
# holds open and can keep a pipe open for ever. The files are copied out
# afterwards. Exit codes come back modulo 256, as Wine returns them.
set -uo pipefail
: "${WINEPREFIX:?set WINEPREFIX to a prefix made by scripts/windows/wine-prefix.sh}"
export WINEPREFIX
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}
out=$(mktemp -d "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -rf "$out"' EXIT
timeout --kill-after=10 "${NIVELLUM_WINE_TIMEOUT:-240}" wine "$@" \
  <"${NIVELLUM_WINE_STDIN:-/dev/null}" >"$out/stdout" 2>"$out/stderr"
status=$?
cat "$out/stdout"
cat "$out/stderr" >&2
exit $status
