#!/bin/bash
# Fuzzes the PNG and BMP loaders for SECONDS each, both targets side by side.
# With NIVELLUM_FUZZ_DIFFERENTIAL=1, in build-fuzz-differential over the
# library's own libpng, with a third target beside them that compares that
# libpng with Debian's (fuzz_png_differential); NIVELLUM_FUZZ_TARGETS, when
# set, names the only targets to run (space-separated). The differential
# target first replays its whole corpus once.
#   fuzz/run.sh SECONDS
#   fuzz/run.sh merge      (rebuilds fuzz/corpus/ from the work corpora)
# Builds the targets in build-fuzz when needed, seeds work corpora there from
# the conformance suites (build-fuzz/corpus-png, build-fuzz/corpus-bmp; kept
# between runs), reads the minimised corpus of earlier long runs from
# fuzz/corpus/png and fuzz/corpus/bmp (the differential target also
# fuzz/corpus/png_differential: damaged image data), and keeps findings in
# build-fuzz/findings-<target>/.
# Exits non-zero when either target finds a crash, sanitizer report, leak,
# timeout or memory excess.
# Needs clang and libclang-rt-14-dev (libFuzzer); installs them with apt-get
# only when they are missing.
set -u

seconds=${1:-}
merge=0
if [ "$seconds" = merge ]; then
  merge=1
elif ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: $0 SECONDS | merge" >&2
  exit 2
fi

fuzz_dir=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$fuzz_dir")
differential=${NIVELLUM_FUZZ_DIFFERENTIAL:-0}
targets=(fuzz_png fuzz_bmp)
if [ "$differential" = 1 ]; then
  targets+=(fuzz_png_differential)
  build=${NIVELLUM_FUZZ_BUILD:-$repo/build-fuzz-differential}
else
  build=${NIVELLUM_FUZZ_BUILD:-$repo/build-fuzz}
fi
if [ -n "${NIVELLUM_FUZZ_TARGETS:-}" ]; then
  for target in $NIVELLUM_FUZZ_TARGETS; do
    [[ " ${targets[*]} " == *" $target "* ]] || { echo "no fuzz target $target here" >&2; exit 2; }
  done
  read -r -a targets <<<"$NIVELLUM_FUZZ_TARGETS"
fi
testdata=${NIVELLUM_TESTDATA:-$repo/tests/data}

missing=()
command -v clang++ >/dev/null || missing+=(clang)
[ -n "$(find /usr/lib/llvm-*/lib/clang -name 'libclang_rt.fuzzer-x86_64.a' 2>/dev/null)" ] ||
  missing+=(libclang-rt-14-dev)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}"
  apt-get install -y "${missing[@]}" ||
    { apt-get update && apt-get install -y "${missing[@]}"; } || exit 2
fi

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  cmake -S "$fuzz_dir" -B "$build" "${generator[@]}" \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DNIVELLUM_FUZZ_DIFFERENTIAL=$([ "$differential" = 1 ] && echo ON || echo OFF) || exit 2
fi
cmake --build "$build" --target "${targets[@]}" -j2 || exit 2

# PNG inputs end in a switch byte: seed each suite file once with expansion
# on and no progress handler (1), once with expansion off and a handler (2).
seed() {
  local corpus=$1 suffix=$2
  shift 2
  mkdir -p "$corpus"
  for file in "$@"; do
    [ -f "$file" ] || continue
    local name
    name=$(basename "$file")
    if [ "$suffix" = png ]; then
      [ -f "$corpus/$name.1" ] || { cat "$file"; printf '\001'; } >"$corpus/$name.1"
      [ -f "$corpus/$name.2" ] || { cat "$file"; printf '\002'; } >"$corpus/$name.2"
    else
      [ -f "$corpus/$name" ] || cp "$file" "$corpus/$name"
    fi
  done
}
shopt -s nullglob
seed "$build/seeds-png" png "$testdata"/pngsuite/*.png "$repo"/tests/fixtures/*.png
seed "$build/seeds-bmp" bmp "$testdata"/bmpsuite/g/*.bmp "$testdata"/bmpsuite/b/*.bmp \
  "$repo"/tests/fixtures/*.bmp
mkdir -p "$build/corpus-png" "$build/corpus-bmp" "$build/corpus-png_differential"

# The kept corpus: what the long runs reached, minimised with -merge=1.
kept_png="$fuzz_dir/corpus/png"
kept_bmp="$fuzz_dir/corpus/bmp"

if [ "$merge" -eq 1 ]; then
  # The smallest set of inputs that reaches what the work corpora and the kept
  # corpus reach beyond the suite seeds (which every run reads anyway).
  # The differential target's own corpus: what it reaches beyond the PNG
  # seeds and the PNG corpus.
  pairs=()
  for target in "${targets[@]}"; do pairs+=("$target ${target#fuzz_}"); done
  for pair in "${pairs[@]}"; do
    set -- $pair
    merged=$(mktemp -d)
    base=("$build/seeds-$2")
    [ "$2" = png_differential ] && base=("$build/seeds-png" "$kept_png")
    "$build/$1" -merge=1 "$merged" "${base[@]}" >"$build/$1.merge.log" 2>&1 || exit 1
    for file in "$merged"/*; do mv "$file" "$file.seed"; done
    dirs=("$build/corpus-$2")
    [ -d "$fuzz_dir/corpus/$2" ] && dirs+=("$fuzz_dir/corpus/$2")
    "$build/$1" -merge=1 -max_len=8192 "$merged" "${dirs[@]}" >>"$build/$1.merge.log" 2>&1 || exit 1
    rm -f "$merged"/*.seed
    # Named seeds (not named by their SHA-1: the hand-built streams of
    # png_zshim_tests) stay as they are.
    for file in "$fuzz_dir/corpus/$2"/*; do
      [[ -f "$file" && ! "$(basename "$file")" =~ ^[0-9a-f]{40}$ ]] && cp "$file" "$merged/"
    done
    rm -rf "$fuzz_dir/corpus/$2"
    mkdir -p "$fuzz_dir/corpus"
    mv "$merged" "$fuzz_dir/corpus/$2"
    chmod 755 "$fuzz_dir/corpus/$2"
    echo "$1: $(ls "$fuzz_dir/corpus/$2" | wc -l) files, $(du -sk "$fuzz_dir/corpus/$2" | cut -f1) KB"
  done
  exit 0
fi

# run_target TARGET WORK_CORPUS SEEDS KEPT...
run_target() {
  local target=$1 corpus=$2 seeds=$3
  shift 3
  local findings="$build/findings-$target"
  mkdir -p "$findings"
  local dirs=("$corpus" "$seeds") kept
  for kept in "$@"; do
    [ -d "$kept" ] && dirs+=("$kept")
  done
  # New inputs go to the first directory only: seeds and the kept corpus stay
  # as they are.
  # The CPU time it got, to tell a slow target from a busy machine. The
  # timeout is wall clock too: generous, so only a hang trips it.
  local TIMEFORMAT='%U %S'
  {
    time {
      # Every kept input once, whatever the time allows after it (-runs=0);
      # new inputs, if any, go to a folder of its own.
      local status=0
      if [ "$target" = fuzz_png_differential ]; then
        mkdir -p "$build/replay-$target"
        "$build/$target" "$build/replay-$target" "${dirs[@]:1}" -runs=0 -rss_limit_mb=2048 \
          -timeout=30 -max_len=65536 -artifact_prefix="$findings/" \
          >"$build/$target.replay.log" 2>&1 || status=$?
        rm -rf "$build/replay-$target"
      fi
      if [ "$status" -eq 0 ]; then
        "$build/$target" "${dirs[@]}" -max_total_time="$seconds" -rss_limit_mb=2048 \
          -timeout=30 -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" \
          >"$build/$target.log" 2>&1 || status=$?
      else
        cp "$build/$target.replay.log" "$build/$target.log"
      fi
      echo "$status" >"$build/$target.rc"
    }
  } 2>"$build/$target.cpu"
}

# Findings of earlier runs stay for inspection; only new ones count.
marker=$(mktemp)
for target in "${targets[@]}"; do
  case $target in
    fuzz_png) run_target fuzz_png "$build/corpus-png" "$build/seeds-png" "$kept_png" & ;;
    fuzz_bmp) run_target fuzz_bmp "$build/corpus-bmp" "$build/seeds-bmp" "$kept_bmp" & ;;
    # The PNG seeds and kept corpus serve the differential target too.
    fuzz_png_differential)
      run_target fuzz_png_differential "$build/corpus-png_differential" "$build/seeds-png" \
        "$kept_png" "$fuzz_dir/corpus/png_differential" &
      ;;
  esac
done
wait

status=0
for target in "${targets[@]}"; do
  rc=$(cat "$build/$target.rc")
  executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/$target.log" |
    grep -o '[0-9]*$' | tail -1)
  # Slow units are judged by the wall clock, so a busy machine makes them;
  # they are listed but do not fail the run (a hang still does: -timeout).
  new=$(find "$build/findings-$target" -type f -newer "$marker" ! -name 'slow-unit-*' | sort)
  slow=$(find "$build/findings-$target" -type f -newer "$marker" -name 'slow-unit-*' | sort)
  count=$(printf '%s' "$new" | grep -c . || true)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$build/$target.log" |
    grep -o '[0-9]*$' | tail -1)
  cpu=$(awk 'NF == 2 { printf "%.1f", $1 + $2 }' "$build/$target.cpu" 2>/dev/null)
  per_cpu=$(awk -v e="${executions:-0}" -v c="${cpu:-0}" \
    'BEGIN { if (e > 0 && c > 0) printf "%.0f", e / c; else print "unknown" }')
  echo "$target: ${seconds}s, executions ${executions:-unknown} (${rate:-unknown}/s;" \
    "${cpu:-?} s of CPU, $per_cpu per CPU second), findings $count, exit $rc"
  [ -n "$new" ] && printf '  %s\n' $new
  [ -n "$slow" ] && printf '  slow, not counted: %s\n' $slow
  # Refusals in other words: listed, not failed (README, Fuzzing).
  grep -o "differential: message differs: .*" "$build/$target.log" | sort -u | sed 's/^differential: /  /'
  if [ "$rc" -ne 0 ] || [ "$count" -gt 0 ]; then
    status=1
    grep -m1 -A12 -E '^==[0-9]+==ERROR|runtime error|ERROR: libFuzzer' "$build/$target.log" |
      sed 's/^/  /'
  fi
done
rm -f "$marker"
exit $status
