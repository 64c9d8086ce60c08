#!/usr/bin/env bash
# Prints, in one run, every speed and memory goal as a ratio beside its limit:
#  (a) the PNG codec against libpng driven directly, in memory (nivellum_bench);
#  (b) whole processes on a 4096 x 4096 photo-like RGB picture: nivellum-convert
#      PNG -> BMP against libpng's decode alone of the same file
#      (nivellum_libpng_decode), against Pillow and against ImageMagick, and
#      BMP -> PNG against both at the same zlib level; peak memory of each;
#  (c) a batch of 32 photo-like 2048 x 2048 RGB PNG files to BMP:
#      nivellum-convert --to bmp with -j 1, -j 2 and its default against
#      ImageMagick's mogrify and a Pillow loop over the same files.
#
#   bench/report.sh            build dir: $NIVELLUM_BUILD_DIR or build/
#   REPORT_RUNS=10 REPORT_REPETITIONS=5 REPORT_BATCH_RUNS=5 bench/report.sh
#
# The machine may be shared: the whole processes run in rounds, each round
# every command once in a fresh random order, and the figures are medians.
# Wall time is what the goals speak of; CPU time (user + system), steadier
# under others' load, stands beside it. Peak memory is the largest resident
# set of the process (the kernel's maxrss).
#
# Needs /usr/bin/python3 with Pillow and ImageMagick's convert; builds
# nivellum_bench, nivellum_libpng_decode and nivellum-convert when missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NIVELLUM_BUILD_DIR:-$root/build}
runs=${REPORT_RUNS:-10}
repetitions=${REPORT_REPETITIONS:-5}
batch_runs=${REPORT_BATCH_RUNS:-5}
python=/usr/bin/python3
# ImageMagick's own program, not whatever else answers to the name.
magick=$(command -v convert-im6.q16 || command -v convert)
mogrify=$(command -v mogrify-im6.q16 || command -v mogrify)
work="$build/bench-report"
mkdir -p "$work"

if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if ! grep -q '^NIVELLUM_BUILD_BENCH:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" -DNIVELLUM_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target nivellum_bench nivellum_libpng_decode nivellum-convert >/dev/null
bench="$build/bench/nivellum_bench"
decode="$build/bench/nivellum_libpng_decode"
tool="$build/tools/nivellum-convert"

echo "Nivellum benchmark report, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "build: $(grep -m1 '^CMAKE_BUILD_TYPE:' "$build/CMakeCache.txt" | cut -d= -f2)," \
  "libpng $(pkg-config --modversion libpng 2>/dev/null || echo '?')," \
  "Pillow $($python -c 'import PIL; print(PIL.__version__)')," \
  "$("$magick" -version | head -n1 | cut -d' ' -f2-3)"
echo

# ---------------------------------------------------------------------------
# (a) The codec against libpng, in memory, 4096 x 4096.
echo "== (a) PNG codec against libpng driven directly (4096 x 4096, in memory, CPU time)"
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
# (b) Whole programs on a large photo-like picture. The pictures of (b) and (c)
# are made once, deterministically (bench/pictures.sh), and kept in the work
# folder.
bash "$root/bench/pictures.sh" "$work"

echo "== (b) Whole processes, 4096 x 4096 RGB ($runs rounds, each command once per round in random order)"
"$python" - "$work" "$runs" "$tool" "$decode" "$magick" <<'PY'
import json, os, random, shlex, statistics, subprocess, sys, time

work, runs, tool, decode, magick = sys.argv[1], int(sys.argv[2]), *sys.argv[3:]
w = lambda name: os.path.join(work, name)
# PNG output at our tool's zlib level (3) for everyone; each keeps its own
# filter choice.
pillow = ("import sys; from PIL import Image; "
          "Image.open(sys.argv[1]).save(sys.argv[2], compress_level=3)")
commands = {
    "start": [tool, "--version"],
    "decode.libpng": [decode, w("photo.png")],
    "png2bmp.libpng": [decode, w("photo.png"), w("out-libpng.bmp")],
    "decode.nivellum": [tool, "--info", w("photo.png")],
    "png2bmp.nivellum": [tool, "-q", w("photo.png"), w("out-nivellum.bmp")],
    "png2bmp.pillow": ["/usr/bin/python3", "-c", pillow, w("photo.png"), w("out-pillow.bmp")],
    "png2bmp.imagemagick": [magick, w("photo.png"), w("out-imagemagick.bmp")],
    "bmp2png.nivellum": [tool, "-q", w("photo.bmp"), w("out-nivellum.png")],
    "bmp2png.pillow": ["/usr/bin/python3", "-c", pillow, w("photo.bmp"), w("out-pillow.png")],
    "bmp2png.imagemagick": [magick, w("photo.bmp"), "-quality", "35", w("out-imagemagick.png")],
}

def run(argv):
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"failed ({status}): {shlex.join(argv)}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024

results = {name: {"wall": [], "cpu": [], "rss": []} for name in commands}
for name, argv in commands.items():
    run(argv)  # warm-up: files in the page cache, outputs in place
order = list(commands)
for _ in range(runs):
    random.shuffle(order)
    for name in order:
        wall, cpu, rss = run(commands[name])
        results[name]["wall"].append(wall)
        results[name]["cpu"].append(cpu)
        results[name]["rss"].append(rss)
json.dump(results, open(w("processes.json"), "w"))

med = {n: statistics.median(r["wall"]) for n, r in results.items()}
cpu = {n: statistics.median(r["cpu"]) for n, r in results.items()}
rss = {n: max(r["rss"]) for n, r in results.items()}
labels = [("start", "nivellum-convert --version"),
          ("decode.libpng", "PNG decode, libpng alone"),
          ("decode.nivellum", "PNG decode, nivellum --info"),
          ("png2bmp.libpng", "PNG -> BMP libpng + write"),
          ("png2bmp.nivellum", "PNG -> BMP nivellum-convert"),
          ("png2bmp.pillow", "PNG -> BMP Pillow"),
          ("png2bmp.imagemagick", "PNG -> BMP ImageMagick"),
          ("bmp2png.nivellum", "BMP -> PNG nivellum-convert"),
          ("bmp2png.pillow", "BMP -> PNG Pillow"),
          ("bmp2png.imagemagick", "BMP -> PNG ImageMagick")]
print(f"{'':30}{'wall s':>8}{'min s':>8}{'CPU s':>8}{'MP/s':>7}{'peak MiB':>10}")
for name, label in labels:
    r = results[name]
    print(f"  {label:28}{med[name]:8.3f}{min(r['wall']):8.3f}{cpu[name]:8.3f}"
          f"{16.777216 / med[name]:7.1f}{rss[name]:10.1f}")
print("wall s: median wall time; min s: fastest run; CPU s: median user + system time")
PY
echo

# ---------------------------------------------------------------------------
# (c) Many files at once: 32 photo-like 2048 x 2048 RGB pictures, the four
# quarters of the large picture each in its eight orientations, so that no two
# files are alike; written by Pillow at its default settings.
echo "== (c) 32 files of 2048 x 2048 RGB, PNG -> BMP ($batch_runs rounds, each command once per round in random order)"
"$python" - "$work" "$batch_runs" "$tool" "$mogrify" <<'PY'
import glob, json, os, random, shlex, shutil, statistics, subprocess, sys, time

work, runs, tool, mogrify = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
files = sorted(glob.glob(os.path.join(work, "batch", "photo-??.png")))
assert len(files) == 32, files
out = lambda name: os.path.join(work, "batch-out", name)
pillow = ("import os, sys; from PIL import Image\n"
          "for f in sys.argv[2:]:\n"
          "    Image.open(f).save(os.path.join(sys.argv[1], os.path.basename(f)[:-4] + '.bmp'))")
commands = {
    "nivellum.j1": [tool, "--to", "bmp", "-q", "-j", "1", "-o", out("j1"), *files],
    "nivellum.j2": [tool, "--to", "bmp", "-q", "-j", "2", "-o", out("j2"), *files],
    "nivellum.default": [tool, "--to", "bmp", "-q", "-o", out("default"), *files],
    "mogrify": [mogrify, "-path", out("mogrify"), "-format", "bmp", *files],
    "pillow": ["/usr/bin/python3", "-c", pillow, out("pillow"), *files],
}

def run(name):
    folder = out(name.split(".")[-1])
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    start = time.perf_counter()
    child = subprocess.Popen(commands[name], stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"failed ({status}): {shlex.join(commands[name])}")
    if len(os.listdir(folder)) != 32:
        sys.exit(f"{name}: {len(os.listdir(folder))} outputs instead of 32")
    return wall, usage.ru_utime + usage.ru_stime

results = {name: {"wall": [], "cpu": []} for name in commands}
for name in commands:
    run(name)  # warm-up: inputs in the page cache
order = list(commands)
for _ in range(runs):
    random.shuffle(order)
    for name in order:
        wall, cpu = run(name)
        results[name]["wall"].append(wall)
        results[name]["cpu"].append(cpu)
json.dump(results, open(os.path.join(work, "batch.json"), "w"))
print(f"{'':30}{'wall s':>8}{'min s':>8}{'CPU s':>8}{'MP/s':>7}")
for name, label in [("nivellum.j1", "nivellum-convert -j 1"),
                    ("nivellum.j2", "nivellum-convert -j 2"),
                    ("nivellum.default", f"nivellum-convert (-j {os.cpu_count()})"),
                    ("mogrify", "ImageMagick mogrify"),
                    ("pillow", "Pillow loop")]:
    r = results[name]
    wall = statistics.median(r["wall"])
    print(f"  {label:28}{wall:8.3f}{min(r['wall']):8.3f}{statistics.median(r['cpu']):8.3f}"
          f"{32 * 2048 * 2048 / 1e6 / wall:7.1f}")
print("CPU s: user + system time of all the process's threads")
PY
echo

# ---------------------------------------------------------------------------
echo "== Goals"
"$python" - "$work" <<'PY'
import json, os, statistics, sys

work = sys.argv[1]
results = json.load(open(os.path.join(work, "processes.json")))
med = lambda n, k="wall", runs=results: statistics.median(runs[n][k])
rss = lambda n: max(results[n]["rss"])
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
codec = {}
for r in json.load(open(os.path.join(work, "bench.json")))["benchmarks"]:
    if r.get("run_type") == "aggregate":
        codec[(r["run_name"], r["aggregate_name"])] = r["cpu_time"] * scale[r["time_unit"]]

def ratio(a, b, runs=results):
    return med(a, runs=runs) / med(b, runs=runs), med(a, "cpu", runs) / med(b, "cpu", runs)

# Paired: the median of each round's ratio, both commands having run in the
# same round, under the same load.
def paired(a, b, runs=results):
    return tuple(statistics.median(x / y for x, y in zip(runs[a][k], runs[b][k]))
                 for k in ("wall", "cpu"))

rows = [
    ("PNG decode / libpng decode alone", *paired("decode.nivellum", "decode.libpng"), 0.75),
    ("PNG->BMP / libpng decode alone", *paired("png2bmp.nivellum", "decode.libpng"), 0.90),
    ("  (libpng decode + BMP write", *paired("png2bmp.libpng", "decode.libpng"), None),
    ("PNG->BMP / Pillow", *ratio("png2bmp.nivellum", "png2bmp.pillow"), 0.75),
    ("PNG->BMP / ImageMagick", *paired("png2bmp.nivellum", "png2bmp.imagemagick"), 0.65),
    ("BMP->PNG / Pillow, zlib level 3", *ratio("bmp2png.nivellum", "bmp2png.pillow"), 0.85),
]
batch_file = os.path.join(work, "batch.json")
if os.path.exists(batch_file):
    batch = json.load(open(batch_file))
    rows += [
        ("32 files: -j 2 / -j 1", *paired("nivellum.j2", "nivellum.j1", batch), 0.55),
        ("32 files: default -j / mogrify", *paired("nivellum.default", "mogrify", batch), 0.50),
        ("32 files: default -j / Pillow", *paired("nivellum.default", "pillow", batch), 0.50),
    ]
print(f"{'':34}{'wall':>7}{'CPU':>7}{'limit':>7}  met")
for label, wall, cpu_ratio, limit in rows:
    cpu_text = f"{cpu_ratio:7.3f}" if cpu_ratio is not None else f"{'':7}"
    if limit is None:
        print(f"  {label + ')':32}{wall:7.3f}{cpu_text}")
        continue
    print(f"  {label:32}{wall:7.3f}{cpu_text}{limit:7.2f}  {'yes' if wall <= limit else 'NO'}")

print()
print(f"{'codec / libpng, CPU time, (a)':34}{'median':>7}{'fastest':>8}{'limit':>6}  met")
for label, ours, theirs in [("read RGB", "BM_Read_Codec", "BM_Read_Libpng"),
                            ("write RGB", "BM_Write_Codec/2", "BM_Write_Libpng/2"),
                            ("write grey", "BM_Write_Codec/0", "BM_Write_Libpng/0")]:
    median = codec[(ours, "median")] / codec[(theirs, "median")]
    fastest = codec[(ours, "min")] / codec[(theirs, "min")]
    print(f"  {label:32}{median:7.3f}{fastest:8.3f}{1.05:6.2f}  {'yes' if median <= 1.05 else 'NO'}")

# Memory in pixel buffers of 4096 x 4096 x 3 bytes above a started process.
buffer = 4096 * 4096 * 3 / 2**20
base = rss("start")
print()
print(f"{'peak memory':34}{'MiB':>7}{'buffers':>9}{'limit':>7}  met")
for label, name, limit in [("PNG decode, libpng alone", "decode.libpng", None),
                           ("PNG decode, nivellum", "decode.nivellum", 1),
                           ("PNG->BMP, nivellum", "png2bmp.nivellum", 2),
                           ("BMP->PNG, nivellum", "bmp2png.nivellum", 2)]:
    buffers = (rss(name) - base) / buffer
    # "Small constant": up to a tenth of a buffer beyond the buffers allowed.
    met = "" if limit is None else ("yes" if buffers <= limit + 0.1 else "NO")
    limit_text = "" if limit is None else f"{limit:7d}"
    print(f"  {label:32}{rss(name):7.1f}{buffers:9.2f}{limit_text:>7}  {met}")
print(f"  buffers: (peak - {base:.1f} MiB of a started process) / {buffer:.0f} MiB")
PY
