#!/usr/bin/env bash
# The codec benchmark of two build trees side by side, for a change of build
# settings (flags, compiler): each round runs both nivellum_bench programs, in
# a fresh random order, so that the load of the moment on a shared machine falls
# on both alike. Prints each benchmark's median and fastest CPU time in both
# trees and the ratio B / A.
#
#   bench/compare_builds.sh BUILD_A BUILD_B [ROUNDS]     (default 6 rounds)
#
# NIVELLUM_BENCH_PROGRAM names another benchmark program of bench/ (default
# nivellum_bench; nivellum_unfilter_bench for the row unfilters), and
# NIVELLUM_BENCH_FILTER limits the benchmarks run (Google Benchmark's regex).
set -euo pipefail
if (($# < 2)); then
  echo "usage: bench/compare_builds.sh BUILD_A BUILD_B [ROUNDS]" >&2
  exit 2
fi
a=$1 b=$2 rounds=${3:-6}
program=${NIVELLUM_BENCH_PROGRAM:-nivellum_bench}
filter=${NIVELLUM_BENCH_FILTER:-.}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for tree in "$a" "$b"; do
  cmake --build "$tree" --target "$program" >/dev/null
done
for ((round = 0; round < rounds; ++round)); do
  sides=(a b)
  ((RANDOM % 2)) && sides=(b a)
  for side in "${sides[@]}"; do
    tree=$a
    [[ $side == b ]] && tree=$b
    "$tree/bench/$program" --benchmark_filter="$filter" --benchmark_repetitions=2 --benchmark_enable_random_interleaving=true \
      --benchmark_out="$work/$side-$round.json" --benchmark_out_format=json >/dev/null 2>"$work/log" ||
      { cat "$work/log" >&2; exit 1; }
  done
done
/usr/bin/python3 - "$work" "$rounds" "$a" "$b" <<'PY'
import json, os, statistics, sys

work, rounds, a, b = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
times = {"a": {}, "b": {}}
for side in times:
    for r in range(rounds):
        for run in json.load(open(os.path.join(work, f"{side}-{r}.json")))["benchmarks"]:
            if run.get("run_type") == "iteration":
                times[side].setdefault(run["run_name"], []).append(
                    run["cpu_time"] * scale[run["time_unit"]])
print(f"A: {a}\nB: {b}\n{rounds} rounds, CPU time in ms")
print(f"{'':26}{'A median':>10}{'B median':>10}{'B/A':>7}{'A min':>9}{'B min':>9}{'B/A':>7}")
for name in times["a"]:
    ta, tb = times["a"][name], times["b"][name]
    ma, mb = statistics.median(ta), statistics.median(tb)
    print(f"  {name:24}{ma * 1e3:10.1f}{mb * 1e3:10.1f}{mb / ma:7.3f}"
          f"{min(ta) * 1e3:9.1f}{min(tb) * 1e3:9.1f}{min(tb) / min(ta):7.3f}")
PY
