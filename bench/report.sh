#!/usr/bin/env bash
# Prints, in one run, every speed and memory goal as a ratio beside its limit,
# and at the end the same figures as markdown tables for docs/speed.md:
#  (a) in memory (nivellum_bench): the PNG codec against libpng driven
#      directly, decoding the four 4096 x 4096 pictures of bench/pictures.sh
#      (photo-like RGB, RGBA and grey, screenshot-like RGB) and writing; where
#      the decode's time goes (inflate, CRC-32, filters, the rest) with the
#      physical floor beside it, the time to write the decoded bytes once;
#  (b) whole processes: the decode of each picture (nivellum-convert --info)
#      against libpng's decode alone of the same file (nivellum_libpng_decode);
#      PNG -> BMP of the photo-like RGB picture against libpng's decode
#      alone, Pillow and ImageMagick, and BMP -> PNG against both at the same
#      zlib level, with the files' sizes; peak memory of each; the photo's
#      decode again after the machine idled (see REPORT_IDLE_RUNS);
#  (c) a batch of 32 photo-like 2048 x 2048 RGB PNG files to BMP:
#      nivellum-convert --to bmp with -j 1, -j 2 and its default against
#      ImageMagick's mogrify and a Pillow loop over the same files.
#
#   bench/report.sh            build dir: $NIVELLUM_BUILD_DIR or build/
#   REPORT_RUNS=10 REPORT_REPETITIONS=5 REPORT_BATCH_RUNS=5 bench/report.sh
#   REPORT_IDLE_RUNS=3         rounds of the decode after an idle pause (0: none)
#
# The machine may be shared: the whole processes run in rounds, each round
# every command once in a fresh random order, and the figures are medians; a
# goal comparing two commands is the median of each round's ratio of the two,
# both having run in the same round (in memory, the same repetition). Wall
# time is what the goals speak of; CPU time (user + system), steadier under
# others' load, stands beside it. Peak memory is the largest resident set of
# the process (the kernel's maxrss).
#
# Fresh memory: the kernel clears every page it gives a process, and on a
# virtual machine that hands free memory back to its host (free page
# reporting) a page taken from such memory comes back from the host first.
# How much of the picture's memory a process meets in that state depends on
# what ran before it and how long the machine idled, so the system time of a
# decode varies from run to run (more for the codec, whose buffer is in 2 MiB
# pages, than for libpng alone). That cost is real and stays in the wall and
# CPU figures; the user-time ratio beside them is the code's own work, and
# the steady one. A decode runs twice in a row in its turn: the second run,
# whose memory the first has just freed, is the figure of the goals, the
# first stands beside it, and the idle rounds show the decode after 3 s
# without other work.
#
# Needs /usr/bin/python3 with Pillow and ImageMagick's convert; builds
# nivellum_bench, nivellum_libpng_decode and nivellum-convert when missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NIVELLUM_BUILD_DIR:-$root/build}
runs=${REPORT_RUNS:-10}
repetitions=${REPORT_REPETITIONS:-5}
batch_runs=${REPORT_BATCH_RUNS:-5}
idle_runs=${REPORT_IDLE_RUNS:-3}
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
if grep -q '^NIVELLUM_SYSTEM_LIBPNG:BOOL=OFF' "$build/CMakeCache.txt"; then
  libpng_used="the library's own libpng $(sed -n 's/^#define PNG_LIBPNG_VER_STRING "\(.*\)"/\1/p' \
    "$build/private-libpng/prefix/include/png.h" 2>/dev/null) over ISA-L's inflate"
else
  libpng_used="Debian's libpng $(pkg-config --modversion libpng 2>/dev/null || echo '?')"
fi
echo "build: $(grep -m1 '^CMAKE_BUILD_TYPE:' "$build/CMakeCache.txt" | cut -d= -f2), $libpng_used;" \
  "libpng driven directly: Debian's $(pkg-config --modversion libpng 2>/dev/null || echo '?')," \
  "Pillow $($python -c 'import PIL; print(PIL.__version__)')," \
  "$("$magick" -version | head -n1 | cut -d' ' -f2-3)"
echo

# ---------------------------------------------------------------------------
# The pictures, made once, deterministically (bench/pictures.sh), and kept in
# the work folder.
bash "$root/bench/pictures.sh" "$work"

# ---------------------------------------------------------------------------
# (a) In memory, 4096 x 4096.
echo "== (a) In memory (4096 x 4096, CPU time, $repetitions repetitions in random order)"
# Repetitions interleaved at random, so that load from others on a shared
# machine falls on both sides alike.
NIVELLUM_BENCH_PICTURES="$work" "$bench" --benchmark_repetitions="$repetitions" \
  --benchmark_display_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$work/bench.json" --benchmark_out_format=json >/dev/null 2>"$work/bench.log" ||
  { cat "$work/bench.log" >&2; exit 1; }
"$python" - "$work/bench.json" <<'PY'
import json, re, sys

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
pairs += [(f"decode {p}", f"Decode/codec/{p}", f"Decode/libpng/{p}")
          for p in ("photo-rgb", "photo-rgba", "photo-grey", "screen-rgb")]
print(f"{'':22}{'codec ms':>10}{'MP/s':>8}{'libpng ms':>11}{'MP/s':>8}{'ratio':>8}   (median; fastest)")
for label, codec, libpng in pairs:
    for stat in ("median", "min"):
        c, l = times[(codec, stat)], times[(libpng, stat)]
        name = label if stat == "median" else "  fastest"
        print(f"{name:22}{c * 1e3:10.1f}{megapixels / c:8.1f}{l * 1e3:11.1f}{megapixels / l:8.1f}"
              f"{c / l:8.3f}")
print("ratio: codec time / libpng time (1.000 = as fast as libpng); read RGB: the codec's own")
print("generated picture; decode: the pictures of bench/pictures.sh")
print()
print(f"{'both in every iteration':26}{'codec ms':>10}{'libpng ms':>11}{'ratio':>8}   (medians)")
for r in runs:
    if r.get("run_type") == "aggregate" and r["aggregate_name"] == "median" and "ratio" in r:
        name = re.sub(r"/min_time:[0-9.]+", "", r["run_name"])
        print(f"  {name:24}{r['a_ms']:10.1f}{r['b_ms']:11.1f}{r['ratio']:8.3f}")
print("ratio: the median of the iterations' ratios, median over the repetitions")
PY
echo

# ---------------------------------------------------------------------------
# (b) Whole programs.
echo "== (b) Whole processes, 4096 x 4096 ($runs rounds, each command once per round in random order)"
"$python" - "$work" "$runs" "$idle_runs" "$tool" "$decode" "$magick" <<'PY'
import json, os, random, shlex, statistics, subprocess, sys, time

work, runs, idle_runs, tool, decode, magick = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                               *sys.argv[4:])
w = lambda name: os.path.join(work, name)
pictures = {"photo-rgb": "photo.png", "photo-rgba": "photo-rgba.png",
            "photo-grey": "photo-grey.png", "screen-rgb": "screen.png"}
# PNG output at our tool's zlib level (3) for everyone; each keeps its own
# filter choice.
pillow = ("import sys; from PIL import Image; "
          "Image.open(sys.argv[1]).save(sys.argv[2], compress_level=3)")
commands = {"start": [tool, "--version"]}
for picture, name in pictures.items():
    commands[f"decode.libpng.{picture}"] = [decode, w(name)]
    commands[f"decode.nivellum.{picture}"] = [tool, "--info", w(name)]
commands.update({
    "png2bmp.libpng": [decode, w("photo.png"), w("out-libpng.bmp")],
    "png2bmp.nivellum": [tool, "-q", w("photo.png"), w("out-nivellum.bmp")],
    "png2bmp.pillow": ["/usr/bin/python3", "-c", pillow, w("photo.png"), w("out-pillow.bmp")],
    "png2bmp.imagemagick": [magick, w("photo.png"), w("out-imagemagick.bmp")],
    "bmp2png.nivellum": [tool, "-q", w("photo.bmp"), w("out-nivellum.png")],
    "bmp2png.pillow": ["/usr/bin/python3", "-c", pillow, w("photo.bmp"), w("out-pillow.png")],
    "bmp2png.imagemagick": [magick, w("photo.bmp"), "-quality", "35", w("out-imagemagick.png")],
})

def run(argv):
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"failed ({status}): {shlex.join(argv)}")
    return (wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024, usage.ru_stime,
            usage.ru_utime)

def record(results, name, measured):
    for key, value in zip(("wall", "cpu", "rss", "sys", "user"), measured):
        results.setdefault(name, {}).setdefault(key, []).append(value)

results = {}
for name, argv in commands.items():
    run(argv)  # warm-up: files in the page cache, outputs in place
order = list(commands)
# A decode runs twice in its turn: the first run meets fresh memory as the
# machine has it at that moment, the second the memory the first just freed
# (see the top of bench/report.sh). Both are kept; the second is the goals'
# figure.
first = {}
for _ in range(runs):
    random.shuffle(order)
    for name in order:
        if name.startswith("decode."):
            record(first, name, run(commands[name]))
        record(results, name, run(commands[name]))
# The photo's decode after the machine idled: long enough for the kernel to
# have handed freed memory back to the host, where it does.
idle = {}
pair = ["decode.libpng.photo-rgb", "decode.nivellum.photo-rgb"]
for _ in range(idle_runs):
    random.shuffle(pair)
    for name in pair:
        time.sleep(3)  # the idle time is the condition measured, not a wait
        record(idle, name, run(commands[name]))
sizes = {n: os.path.getsize(w(f"out-{n}.png")) for n in ("nivellum", "pillow", "imagemagick")}
json.dump({"rounds": results, "first": first, "idle": idle, "png_sizes": sizes}, open(w("processes.json"), "w"))

labels = [("start", "nivellum-convert --version")]
for picture in pictures:
    labels += [(f"decode.libpng.{picture}", f"decode {picture}, libpng"),
               (f"decode.nivellum.{picture}", f"decode {picture}, nivellum")]
labels += [("png2bmp.libpng", "PNG -> BMP libpng + write"),
           ("png2bmp.nivellum", "PNG -> BMP nivellum-convert"),
           ("png2bmp.pillow", "PNG -> BMP Pillow"),
           ("png2bmp.imagemagick", "PNG -> BMP ImageMagick"),
           ("bmp2png.nivellum", "BMP -> PNG nivellum-convert"),
           ("bmp2png.pillow", "BMP -> PNG Pillow"),
           ("bmp2png.imagemagick", "BMP -> PNG ImageMagick")]
print(f"{'':34}{'wall s':>8}{'min s':>8}{'CPU s':>8}{'sys s':>8}{'MP/s':>7}{'peak MiB':>10}")
def line(label, r):
    wall = statistics.median(r["wall"])
    print(f"  {label:32}{wall:8.3f}{min(r['wall']):8.3f}{statistics.median(r['cpu']):8.3f}"
          f"{statistics.median(r['sys']):8.3f}{16.777216 / wall:7.1f}{max(r['rss']):10.1f}")
for name, label in labels:
    line(label, results[name])
for name in first:
    if name.endswith("photo-rgb"):
        line(f"first run: {name.split('.')[1]}", first[name])
for name in idle:
    line(f"after idle: {name.split('.')[1]}", idle[name])
print("wall s: median wall time; min s: fastest run; CPU s: median user + system time;")
print("decode: the second of two runs in a row; first run: the first of them;")
print(f"sys s: its system part; after idle: the command 3 s after the previous one ({idle_runs} rounds)")
print("PNG written by BMP -> PNG, bytes: " +
      ", ".join(f"{n} {s:,}" for n, s in sizes.items()))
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
"$python" - "$work" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import json, os, re, statistics, sys

work, load = sys.argv[1], sys.argv[2]
processes = json.load(open(os.path.join(work, "processes.json")))
results, first, idle, sizes = (processes["rounds"], processes["first"], processes["idle"],
                               processes["png_sizes"])
rss = lambda n: max(results[n]["rss"])
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
codec, pairs = {}, {}
for r in json.load(open(os.path.join(work, "bench.json")))["benchmarks"]:
    if r.get("run_type") != "aggregate":
        continue
    name = re.sub(r"/min_time:[0-9.]+", "", r["run_name"])
    codec[(name, r["aggregate_name"])] = r["cpu_time"] * scale[r["time_unit"]]
    if "ratio" in r:
        pairs[(name, r["aggregate_name"])] = r["ratio"]

# Paired: the median of each round's ratio, both commands having run in the
# same round, under the same load.
def paired(a, b, runs=results):
    keys = ("wall", "cpu", "user") if "user" in runs[a] else ("wall", "cpu")
    values = tuple(statistics.median(x / y for x, y in zip(runs[a][k], runs[b][k])) for k in keys)
    return values if len(values) == 3 else values + (None,)

# In memory: both sides ran in every iteration of a Paired case, which counts
# the median of its iterations' ratios; the median over the repetitions.
def paired_codec(name):
    return pairs[(name, "median")]

names = {"photo-rgb": "photo-like RGB", "photo-rgba": "photo-like RGBA",
         "photo-grey": "photo-like grey", "screen-rgb": "screenshot-like RGB"}
# (label, wall, CPU, user, limit); wall None: a CPU-time figure alone.
goals = []
for p, label in names.items():
    goals.append((f"decode / libpng directly, {label}, in memory", None,
                  paired_codec(f"Paired/decode/{p}"), None, 0.55))
for p, label in names.items():
    goals.append((f"decode / libpng's decode alone, {label}, processes",
                  *paired(f"decode.nivellum.{p}", f"decode.libpng.{p}"), 0.55))
for p, label in names.items():
    goals.append((f"the same, first of two runs, {label}",
                  *paired(f"decode.nivellum.{p}", f"decode.libpng.{p}", first), 0.55))
if idle:
    goals.append(("the same, after 3 s idle, photo-like RGB",
                  *paired("decode.nivellum.photo-rgb", "decode.libpng.photo-rgb", idle), 0.55))
goals += [
    ("PNG -> BMP / ImageMagick, on disk", *paired("png2bmp.nivellum", "png2bmp.imagemagick"), 0.55),
    ("PNG -> BMP / Pillow", *paired("png2bmp.nivellum", "png2bmp.pillow"), 0.50),
    ("BMP -> PNG / Pillow, zlib level 3", *paired("bmp2png.nivellum", "bmp2png.pillow"), 0.40),
    ("BMP -> PNG file size / Pillow's", sizes["nivellum"] / sizes["pillow"], None, None, 1.00),
]
batch_file = os.path.join(work, "batch.json")
batch = json.load(open(batch_file)) if os.path.exists(batch_file) else None
if batch:
    goals.append(("32 files, default -j / mogrify", *paired("nivellum.default", "mogrify", batch), 0.30))
older = [
    ("PNG -> BMP / libpng's decode alone", *paired("png2bmp.nivellum", "decode.libpng.photo-rgb"), 0.90),
    ("(libpng's decode + BMP write / its decode alone)",
     *paired("png2bmp.libpng", "decode.libpng.photo-rgb"), None),
]
if batch:
    older += [("32 files, -j 2 / -j 1", *paired("nivellum.j2", "nivellum.j1", batch), 0.55),
              ("32 files, default -j / Pillow loop", *paired("nivellum.default", "pillow", batch), 0.50)]
for label, name in [("codec / libpng, write RGB", "BM_Paired_Write/2"),
                    ("codec / libpng, write grey", "BM_Paired_Write/0"),
                    ("codec / libpng, read generated RGB", "BM_Paired_Read")]:
    older.append((label, None, paired_codec(name), None, 1.05))

peak = rss("decode.nivellum.photo-rgb")
memory = [("peak memory, decode photo-like RGB (MiB)", peak, rss("decode.libpng.photo-rgb"), 52.0),
          ("peak memory, PNG -> BMP (MiB)", rss("png2bmp.nivellum"), rss("png2bmp.libpng"), None),
          ("peak memory, BMP -> PNG (MiB)", rss("bmp2png.nivellum"), None, None)]

def met(value, limit):
    if limit is None:
        return ""
    # Memory: "unchanged" is 52 MiB to the whole MiB, as the goal gives it.
    return "yes" if round(value, 0 if limit == 52.0 else 3) <= limit else "NO"

def text(v, digits=3):
    return "" if v is None else f"{v:.{digits}f}"

def table(rows, title):
    print(f"{title:58}{'wall':>7}{'CPU':>7}{'user':>7}{'limit':>7}  met")
    for label, wall, cpu, user, limit in rows:
        value = wall if wall is not None else cpu
        print(f"  {label:56}{text(wall):>7}{text(cpu):>7}{text(user):>7}{text(limit, 2):>7}"
              f"  {met(value, limit)}")

table(goals, "goals")
print()
table(older, "older goals, still kept")
print()
print(f"{'':58}{'ours':>7}{'libpng':>7}{'limit':>7}  met")
for label, ours, theirs, limit in memory:
    print(f"  {label:56}{text(ours, 1):>7}{text(theirs, 1):>7}{text(limit, 1):>7}  {met(ours, limit)}")
print("in memory: CPU time, both sides in every iteration, the median of the iterations' ratios")
print("(median over the repetitions); processes: median of each")
print("round's ratio of wall, CPU (user + system) and user time; the goal is met on wall time,")
print("or CPU time in memory; file size: bytes of our BMP -> PNG output over Pillow's; libpng: its")
print("decode alone (nivellum_libpng_decode) for the same work")

# Where the decode's time goes, from the in-memory cases (medians, CPU time).
def ms(name):
    return codec.get((name, "median"), float("nan")) * 1e3
has_isal = any(k[0].startswith("Breakdown/inflate-isal/") for k in codec)
breakdown = []
for p in names:
    decode = ms(f"Decode/codec/{p}")
    inflate = ms(f"Breakdown/inflate-{'isal' if has_isal else 'zlib'}/{p}")
    crc = ms(f"Breakdown/crc32/{p}")
    filters = ms(f"Breakdown/stored-filtered/{p}") - ms(f"Breakdown/stored-none/{p}")
    rest = (ms(f"Breakdown/stored-none/{p}") - ms(f"Breakdown/inflate-stored/{p}")
            - ms(f"Breakdown/crc32-stored/{p}"))
    breakdown.append((p, decode, inflate, ms(f"Breakdown/inflate-zlib/{p}"), crc, filters, rest,
                      inflate + crc + filters + rest, ms(f"Floor/fresh/{p}"),
                      ms(f"Floor/fresh-4k/{p}"), ms(f"Floor/reused/{p}")))
inflater = "ISA-L" if has_isal else "zlib"
print()
print(f"where the decode's time goes, ms (in memory, CPU time, medians; inflate on {inflater})")
print(f"  {'':12}{'decode':>8}{'inflate':>8}{'(zlib)':>8}{'CRC-32':>8}{'filters':>8}{'rest':>8}{'sum':>8}"
      f"{'floor':>8}{'4K':>8}{'reused':>8}")
for row in breakdown:
    print(f"  {row[0]:12}" + "".join(f"{v:8.1f}" for v in row[1:]))
print("  inflate: the image data alone into a row buffer; filters: the codec's decode of the rows")
print("  in stored blocks with their filters less with filter None; rest: the latter less its")
print("  inflate and CRC-32; floor: every decoded byte written once into fresh memory as the")
print("  codec gets it (2 MiB pages), fresh 4 KiB pages (4K), the same buffer again (reused)")

# The same, ready for docs/speed.md.
print()
print("== Markdown")
print()
print(f"Load average at the end: {load}.")
print()
print("| goal | wall | CPU | user | limit | met |")
print("|---|---:|---:|---:|---:|---|")
for label, wall, cpu, user, limit in goals + [(f"{l[1:-1] if l.startswith('(') else l} (older goal)",
                                               w, c, u, m) for l, w, c, u, m in older]:
    value = wall if wall is not None else cpu
    print(f"| {label.replace('->', '→')} | {text(wall)} | {text(cpu)} | {text(user)} | "
          f"{text(limit, 2)} | {met(value, limit)} |")
for label, ours, theirs, limit in memory:
    print(f"| {label.replace('->', '→')} | {text(ours, 1)} | | | {text(limit, 1)} | {met(ours, limit)} |")
print()
print("| whole process | wall s | fastest s | CPU s | sys s | peak MiB |")
print("|---|---:|---:|---:|---:|---:|")
for name, r in (sorted(results.items()) + [(f"first run: {n}", r) for n, r in sorted(first.items())]
                + [(f"after idle: {n}", r) for n, r in idle.items()]):
    print(f"| {name} | {statistics.median(r['wall']):.3f} | {min(r['wall']):.3f} | "
          f"{statistics.median(r['cpu']):.3f} | {statistics.median(r['sys']):.3f} | {max(r['rss']):.1f} |")
print()
print(f"| ms, 4096 × 4096 | decode | inflate ({inflater}) | inflate (zlib) | CRC-32 | filters | rest | sum | floor, fresh | fresh 4 KiB pages | reused |")
print("|---|" + "---:|" * 10)
for row in breakdown:
    print(f"| {names[row[0]]} | " + " | ".join(f"{v:.1f}" for v in row[1:]) + " |")
PY
