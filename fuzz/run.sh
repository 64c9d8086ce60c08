#!/bin/bash
# Fuzzes the PNG and BMP loaders for SECONDS each, both targets side by side.
#   fuzz/run.sh SECONDS
# Builds the targets in build-fuzz when needed, seeds work corpora there from
# the conformance suites (build-fuzz/corpus-png, build-fuzz/corpus-bmp; kept
# between runs) and keeps findings in build-fuzz/findings-<target>/.
# Exits non-zero when either target finds a crash, sanitizer report, leak,
# timeout or memory excess.
# Needs clang and libclang-rt-14-dev (libFuzzer); installs them with apt-get
# only when they are missing.
set -u

seconds=${1:-}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: $0 SECONDS" >&2
  exit 2
fi

fuzz_dir=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$fuzz_dir")
build=${NIVELLUM_FUZZ_BUILD:-$repo/build-fuzz}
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
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang || exit 2
fi
cmake --build "$build" --target fuzz_png fuzz_bmp -j2 || exit 2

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
seed "$build/corpus-png" png "$testdata"/pngsuite/*.png "$repo"/tests/fixtures/*.png
seed "$build/corpus-bmp" bmp "$testdata"/bmpsuite/g/*.bmp "$testdata"/bmpsuite/b/*.bmp \
  "$repo"/tests/fixtures/*.bmp

run_target() {
  local target=$1 corpus=$2
  local findings="$build/findings-$target"
  mkdir -p "$findings"
  "$build/$target" "$corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -max_len=262144 -print_final_stats=1 -artifact_prefix="$findings/" \
    >"$build/$target.log" 2>&1
  echo $? >"$build/$target.rc"
}

# Findings of earlier runs stay for inspection; only new ones count.
marker=$(mktemp)
run_target fuzz_png "$build/corpus-png" &
run_target fuzz_bmp "$build/corpus-bmp" &
wait

status=0
for target in fuzz_png fuzz_bmp; do
  rc=$(cat "$build/$target.rc")
  executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/$target.log" |
    grep -o '[0-9]*$' | tail -1)
  new=$(find "$build/findings-$target" -type f -newer "$marker" | sort)
  count=$(printf '%s' "$new" | grep -c . || true)
  echo "$target: ${seconds}s, executions ${executions:-unknown}, findings $count, exit $rc"
  [ -n "$new" ] && printf '  %s\n' $new
  if [ "$rc" -ne 0 ] || [ "$count" -gt 0 ]; then
    status=1
    grep -m1 -A12 -E '^==[0-9]+==ERROR|runtime error|ERROR: libFuzzer' "$build/$target.log" |
      sed 's/^/  /'
  fi
done
rm -f "$marker"
exit $status
