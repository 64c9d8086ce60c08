#!/usr/bin/env bash
# Prints, in one run, the speed of the PNG codec against libpng driven directly
# (nivellum_bench), and whole-process times of nivellum-convert against Pillow
# and ImageMagick converting a large PNG to BMP and a large BMP to PNG.
#
#   bench/report.sh            build dir: $NIVELLUM_BUILD_DIR or build/
#   REPORT_RUNS=10 REPORT_REPETITIONS=5 REPORT_TIMER=hyperfine|python bench/report.sh
#
# Needs nivellum_bench and nivellum-convert (built here if missing),
# /usr/bin/python3 with Pillow, ImageMagick's convert, and hyperfine when
# installed (otherwise repeated timing with the median).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NIVELLUM_BUILD_DIR:-$root/build}
runs=${REPORT_RUNS:-10}
repetitions=${REPORT_REPETITIONS:-5}
timer=${REPORT_TIMER:-hyperfine}
python=/usr/bin/python3
work="$build/bench-report"
mkdir -p "$work"

if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target nivellum_bench nivellum-convert >/dev/null
bench="$build/bench/nivellum_bench"
tool="$build/tools/nivellum-convert"

echo "Nivellum benchmark report, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "build: $(grep -m1 '^CMAKE_BUILD_TYPE:' "$build/CMakeCache.txt" | cut -d= -f2)," \
  "libpng $(pkg-config --modversion libpng 2>/dev/null || echo '?')," \
  "Pillow $($python -c 'import PIL; print(PIL.__version__)')," \
  "$(convert -version | head -n1 | cut -d' ' -f2-3)"
echo

# ---------------------------------------------------------------------------
# (a) The codec against libpng, in memory, 4096 x 4096.
echo "== PNG codec against libpng driven directly (4096 x 4096, in memory, CPU time)"
# Repetitions interleaved at random, so that load from others on a shared
# machine falls on both sides alike.
"$bench" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$work/bench.json" --benchmark_out_format=json >/dev/null 2>"$work/bench.log" ||
  { cat "$work/bench.log" >&2; exit 1; }
"$python" - "$work/bench.json" <<'PY'
import json, sys

runs = json.load(open(sys.argv[1]))["benchmarks"]
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
megapixels = 4096 * 4096 / 1e6
times = {}
for r in runs:
    if r.get("run_type") == "aggregate":
        times[(r["run_name"], r["aggregate_name"])] = r["cpu_time"] * scale[r["time_unit"]]

pairs = [("write RGB", "BM_Write_Codec/2", "BM_Write_Libpng/2"),
         ("write grey", "BM_Write_Codec/0", "BM_Write_Libpng/0"),
         ("read RGB", "BM_Read_Codec", "BM_Read_Libpng")]
print(f"{'':12}{'codec ms':>10}{'MP/s':>8}{'libpng ms':>11}{'MP/s':>8}{'ratio':>8}   (median; fastest)")
for label, codec, libpng in pairs:
    for stat in ("median", "min"):
        c, l = times[(codec, stat)], times[(libpng, stat)]
        name = label if stat == "median" else "  fastest"
        print(f"{name:12}{c * 1e3:10.1f}{megapixels / c:8.1f}{l * 1e3:11.1f}{megapixels / l:8.1f}"
              f"{c / l:8.3f}")
print("ratio: codec time / libpng time (1.000 = as fast as libpng)")
PY
echo

# ---------------------------------------------------------------------------
# (b) Whole programs on a large photo-like picture. The picture is made once,
# deterministically (fixed seed), and kept in the work folder.
image="$work/photo-4096.ppm"
if [[ ! -f "$image" ]]; then
  echo "(making the 4096 x 4096 test picture, once)"
  convert -size 4096x4096 -seed 42 plasma:fractal -attenuate 0.3 +noise Gaussian \
    -depth 8 "ppm:$image.tmp"
  mv "$image.tmp" "$image"
fi
# Inputs written by a third party, Pillow, at its default settings.
if [[ ! -f "$work/photo.png" || ! -f "$work/photo.bmp" ]]; then
  "$python" -c 'import sys; from PIL import Image
im = Image.open(sys.argv[1]); im.save(sys.argv[2]); im.save(sys.argv[3])' \
    "$image" "$work/photo.png" "$work/photo.bmp"
fi

# PNG output at our tool's zlib level (3) for everyone; each peer keeps its own
# filter choice.
pillow='import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2], compress_level=3)'
declare -A commands=(
  [png2bmp.nivellum]="$tool -q $work/photo.png $work/out-nivellum.bmp"
  [png2bmp.pillow]="$python -c '$pillow' $work/photo.png $work/out-pillow.bmp"
  [png2bmp.imagemagick]="convert $work/photo.png $work/out-imagemagick.bmp"
  [bmp2png.nivellum]="$tool -q $work/photo.bmp $work/out-nivellum.png"
  [bmp2png.pillow]="$python -c '$pillow' $work/photo.bmp $work/out-pillow.png"
  [bmp2png.imagemagick]="convert $work/photo.bmp -quality 35 $work/out-imagemagick.png"
)

echo "== nivellum-convert against Pillow and ImageMagick (4096 x 4096 RGB, wall time, $runs runs)"
for task in png2bmp bmp2png; do
  for peer in nivellum pillow imagemagick; do
    key="$task.$peer"
    if [[ "$timer" == hyperfine ]] && command -v hyperfine >/dev/null; then
      hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/$key.json" \
        "${commands[$key]}" >/dev/null 2>"$work/$key.log" || { cat "$work/$key.log" >&2; exit 1; }
    else
      # Repeated timing after one warm-up, in hyperfine's JSON shape.
      "$python" - "$runs" "$work/$key.json" "${commands[$key]}" <<'PY'
import json, shlex, subprocess, sys, time

runs, out, command = int(sys.argv[1]), sys.argv[2], shlex.split(sys.argv[3])
subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
times = []
for _ in range(runs):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    times.append(time.perf_counter() - start)
json.dump({"results": [{"times": times}]}, open(out, "w"))
PY
    fi
  done
done
"$python" - "$work" <<'PY'
import json, os, statistics, sys

work = sys.argv[1]
tasks = [("png2bmp", "PNG -> BMP", ".bmp"), ("bmp2png", "BMP -> PNG", ".png")]
peers = [("nivellum", "nivellum-convert"), ("pillow", "Pillow"), ("imagemagick", "ImageMagick")]
print(f"{'':30}{'median s':>10}{'min s':>8}{'MP/s':>7}{'vs ours':>9}{'output MB':>11}")
for task, title, ext in tasks:
    print(title)
    ours = None
    for peer, name in peers:
        times = json.load(open(os.path.join(work, f"{task}.{peer}.json")))["results"][0]["times"]
        median = statistics.median(times)
        ours = ours or median
        size = os.path.getsize(os.path.join(work, f"out-{peer}{ext}")) / 1e6
        print(f"  {name:28}{median:10.3f}{min(times):8.3f}{16.777216 / median:7.1f}"
              f"{median / ours:9.2f}{size:11.1f}")
print("vs ours: the peer's median time / nivellum-convert's (above 1 = we are faster)")
PY
