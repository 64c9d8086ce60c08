#!/usr/bin/env bash
# The whole conversions of two build trees side by side, for a change of the
# code: the PNG decode (nivellum-convert --info), PNG -> BMP and BMP -> PNG of
# the 4096 x 4096 picture, and the 32 files of 2048 x 2048 to BMP at -j 1 and
# at -j JOBS. Each round runs every command of both trees once, in a fresh
# random order, after a sync, so that neither side inherits the other's
# write-back. Prints each command's median wall and CPU time in both trees and
# the median of each round's ratio B / A. libpng's decode alone runs twice a
# round, as A and as B, the same program both times: its ratio is the noise.
#
#   bench/compare_trees.sh BUILD_A BUILD_B [ROUNDS]     (default 8 rounds)
#
#   COMPARE_OUT=DIR       where the outputs go (default BUILD_B/bench-compare):
#                         a tmpfs there makes fsync free, a disk makes it cost
#   COMPARE_PICTURES=DIR  the pictures (bench/pictures.sh; default
#                         BUILD_B/bench-report, as bench/report.sh)
#   COMPARE_JOBS=N        the batch's wider -j (default: CPUs this may use)
set -euo pipefail
if (($# < 2)); then
  echo "usage: bench/compare_trees.sh BUILD_A BUILD_B [ROUNDS]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
a=$(cd "$1" && pwd) b=$(cd "$2" && pwd) rounds=${3:-8}
out=${COMPARE_OUT:-$b/bench-compare}
pictures=${COMPARE_PICTURES:-$b/bench-report}
jobs=${COMPARE_JOBS:-$(nproc)}
for tree in "$a" "$b"; do
  cmake --build "$tree" --target nivellum-convert nivellum_libpng_decode >/dev/null
done
bash "$root/bench/pictures.sh" "$pictures"
mkdir -p "$out"
echo "A: $a"
echo "B: $b"
echo "outputs: $out ($(findmnt -n -o FSTYPE -T "$out" | head -n1)), $rounds rounds, $(nproc) CPUs," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$a" "$b" "$out" "$pictures" "$rounds" "$jobs" <<'PY'
import glob, os, random, shlex, shutil, statistics, subprocess, sys, time

a, b, out, pictures, rounds, jobs = sys.argv[1:5] + [int(sys.argv[5]), sys.argv[6]]
photo = lambda ext: os.path.join(pictures, "photo." + ext)
batch = sorted(glob.glob(os.path.join(pictures, "batch", "photo-??.png")))
assert len(batch) == 32, batch
decode = os.path.join(b, "bench", "nivellum_libpng_decode")

def commands(tree, side):
    tool = os.path.join(tree, "tools", "nivellum-convert")
    o = lambda name: os.path.join(out, side, name)
    return {
        "libpng decode (noise)": ([decode, photo("png")], None),
        "PNG decode, --info": ([tool, "--info", photo("png")], None),
        "PNG -> BMP": ([tool, "-q", photo("png"), o("photo.bmp")], None),
        "BMP -> PNG": ([tool, "-q", photo("bmp"), o("photo.png")], None),
        "32 files -j 1": ([tool, "--to", "bmp", "-q", "-j", "1", "-o", o("j1"), *batch], o("j1")),
        f"32 files -j {jobs}": ([tool, "--to", "bmp", "-q", "-j", jobs, "-o", o("jn"), *batch],
                                o("jn")),
    }

table = {("A", n): c for n, c in commands(a, "A").items()}
table.update({("B", n): c for n, c in commands(b, "B").items()})
for side in ("A", "B"):
    os.makedirs(os.path.join(out, side), exist_ok=True)

def run(key):
    argv, folder = table[key]
    if folder is not None:
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
    os.sync()
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"failed ({status}): {shlex.join(argv)}")
    if folder is not None and len(os.listdir(folder)) != 32:
        sys.exit(f"{shlex.join(argv)}: {len(os.listdir(folder))} outputs instead of 32")
    return wall, usage.ru_utime + usage.ru_stime

for key in table:
    run(key)  # warm-up: inputs in the page cache, outputs in place
results = {key: {"wall": [], "cpu": []} for key in table}
order = list(table)
for _ in range(rounds):
    random.shuffle(order)
    for key in order:
        wall, cpu = run(key)
        results[key]["wall"].append(wall)
        results[key]["cpu"].append(cpu)

print(f"{'':24}{'A wall':>8}{'B wall':>8}{'B/A':>7}{'A CPU':>8}{'B CPU':>8}{'B/A':>7}"
      f"{'B/A range':>14}")
for name in commands(a, "A"):
    ra, rb = results[("A", name)], results[("B", name)]
    ratios = {k: [y / x for x, y in zip(ra[k], rb[k])] for k in ("wall", "cpu")}
    med = statistics.median
    print(f"  {name:22}{med(ra['wall']):8.3f}{med(rb['wall']):8.3f}{med(ratios['wall']):7.3f}"
          f"{med(ra['cpu']):8.3f}{med(rb['cpu']):8.3f}{med(ratios['cpu']):7.3f}"
          f"{min(ratios['wall']):7.2f}-{max(ratios['wall']):.2f}")
print("seconds, medians; B/A: median of each round's ratio; range: of the wall ratios")
PY
