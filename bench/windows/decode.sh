#!/usr/bin/env bash
# The Windows build's decode under Wine, beside the Linux build's: each
# round runs, in a fresh random order, the Windows nivellum-convert --info on
# FILE.png, libpng driven directly on Windows (bench/LibpngDecode.cpp, built
# here with MinGW-w64 against the Windows build's libpng and zlib), the
# Windows program's --version (Wine's start, the same in both), and the Linux
# build's nivellum-convert --info and nivellum_libpng_decode. Prints medians
# and the medians of each round's ratios, with Wine's start taken off both
# sides of the Windows ratio as well.
#
#   bench/windows/decode.sh FILE.png [ROUNDS]
#
# Needs the Windows build (bash scripts/windows.sh; $NIVELLUM_WINDOWS_BUILD_DIR,
# default build-windows/, with its Wine prefix) and the Linux build's two
# programs ($NIVELLUM_BUILD_DIR, default build/, with NIVELLUM_BUILD_BENCH).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
windows=${NIVELLUM_WINDOWS_BUILD_DIR:-$root/build-windows}
linux=${NIVELLUM_BUILD_DIR:-$root/build}
if (($# < 1)); then
  echo "usage: bench/windows/decode.sh FILE.png [ROUNDS]" >&2
  exit 2
fi
file=$(realpath "$1")
rounds=${2:-7}
prefix=$windows/libpng/prefix
decoder=$windows/bench/nivellum_libpng_decode.exe
mkdir -p "$windows/bench"
# As the Windows build links its programs: static, libpng and zlib inside.
x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -DNDEBUG -I"$root" -I"$prefix/include" \
  "$root/bench/LibpngDecode.cpp" -o "$decoder" -L"$prefix/lib" -lpng16 -lz -static
export WINEPREFIX=${WINEPREFIX:-$windows/wineprefix}
export WINEDEBUG=-all
[[ -d "$WINEPREFIX" ]] || "$root/scripts/windows/wine-prefix.sh" "$WINEPREFIX"
/usr/bin/python3 - "$rounds" "$file" "$(winepath -w "$file")" "$windows/tools/nivellum-convert.exe" \
  "$decoder" "$linux/tools/nivellum-convert" "$linux/bench/nivellum_libpng_decode" <<'PY'
import random, statistics, subprocess, sys, time

rounds, file, wfile, wtool, wdecode, tool, decode = int(sys.argv[1]), *sys.argv[2:]
commands = {
    "windows --info": ["wine", wtool, "--info", wfile],
    "windows libpng": ["wine", wdecode, wfile],
    "windows --version": ["wine", wtool, "--version"],
    "linux --info": [tool, "--info", file],
    "linux libpng": [decode, file],
}
def run(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start
times = {name: [] for name in commands}
for argv in commands.values():
    run(argv)  # warm-up: Wine's server up, files in the page cache
order = list(commands)
for _ in range(rounds):
    random.shuffle(order)
    for name in order:
        times[name].append(run(commands[name]))
for name, t in times.items():
    print(f"  {name:20}{statistics.median(t):8.3f} s  (fastest {min(t):.3f})")
def ratio(a, b, less=None):
    start = times[less] if less else [0] * rounds
    return statistics.median((x - s) / (y - s) for x, y, s in zip(times[a], times[b], start))
print(f"  Windows codec / Windows libpng, under Wine: {ratio('windows --info', 'windows libpng'):.3f}"
      f"; Wine's start taken off: {ratio('windows --info', 'windows libpng', 'windows --version'):.3f}")
less_start = [x - s for x, s in zip(times["windows --info"], times["windows --version"])]
print("  Windows codec less Wine's start / Linux codec: "
      f"{statistics.median(x / y for x, y in zip(less_start, times['linux --info'])):.3f}")
print(f"  Linux codec / Linux libpng: {ratio('linux --info', 'linux libpng'):.3f}")
print(f"  ({rounds} rounds, wall time, medians of each round's ratio)")
PY
