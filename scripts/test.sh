#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the whole suite on the regular build (build/, the library over its
#      own libpng), and again over Debian's libpng and zlib (build-system/,
#      -DNIVELLUM_SYSTEM_LIBPNG=ON);
#   2. the suite again built with AddressSanitizer and
#      UndefinedBehaviorSanitizer (build-asan/), without the package, install
#      and variant tests; LeakSanitizer must stay quiet;
#   3. the suite again built with ThreadSanitizer (build-tsan/);
#   4. the Windows build (scripts/windows.sh --test): its unit tests, the
#      tool, the program end to end and the installer under Wine;
#   5. the web build (scripts/web.sh --test): the page in headless Chromium
#      and Firefox ESR;
#   6. the fuzz targets for a short run (fuzz/run.sh), when present, and the
#      differential target (the private libpng against Debian's, over
#      damaged image data): its corpus replayed, then a bounded run.
# Tests that need a real window start their own virtual display (Xvfb), so no
# display is needed. Set NIVELLUM_FUZZ_SECONDS=0 to skip the fuzz runs;
# NIVELLUM_DIFFERENTIAL_SECONDS sets the differential run's length.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NIVELLUM_BUILD_DIR:-$root/build}
asan_build=${NIVELLUM_ASAN_BUILD_DIR:-$root/build-asan}
tsan_build=${NIVELLUM_TSAN_BUILD_DIR:-$root/build-tsan}
system_build=${NIVELLUM_SYSTEM_BUILD_DIR:-$root/build-system}
fuzz_seconds=${NIVELLUM_FUZZ_SECONDS:-60}
differential_seconds=${NIVELLUM_DIFFERENTIAL_SECONDS:-150}
jobs=$(nproc)

failed=()
# How long each stage took, printed at the end: CI's time is mostly builds.
stage_names=()
stage_seconds=()
stage_started=$SECONDS
stage_name=""
stage() {
  if [[ -n "$stage_name" ]]; then
    stage_names+=("$stage_name")
    stage_seconds+=($((SECONDS - stage_started)))
  fi
  stage_name=$1
  stage_started=$SECONDS
  if [[ -n "$stage_name" ]]; then echo "== $stage_name"; fi
}

stage "packages (install what is missing)"
"$root/scripts/install-deps.sh" || exit 1

stage "regular build"
if NIVELLUM_BUILD_DIR=$build "$root/scripts/build.sh" \
    -DNIVELLUM_BUILD_TESTS=ON -DNIVELLUM_BUILD_BENCH=ON; then
  (cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 600) || failed+=("tests")
else
  failed+=("build")
fi

# The library over Debian's libpng and zlib (cmake/PrivateLibpng.cmake), as
# a distribution may build it: the same suite but the variants, which only
# repeat other cases' paths.
stage "system libpng build"
if NIVELLUM_BUILD_DIR=$system_build "$root/scripts/build.sh" \
    -DNIVELLUM_SYSTEM_LIBPNG=ON -DNIVELLUM_BUILD_TESTS=ON -DNIVELLUM_BUILD_BENCH=OFF; then
  (cd "$system_build" && ctest --output-on-failure -j"$jobs" --timeout 600 -LE '^variant$') ||
    failed+=("system libpng tests")
else
  failed+=("system libpng build")
fi

# What the sanitizer passes leave out (ctest labels, tests/CMakeLists.txt):
# the package and install tests, which build and inspect files rather than
# run our code, and the variants of a path another case runs.
sanitizer_skip='^(package|install|variant)$'

stage "sanitizer build (address, undefined, leak)"
if NIVELLUM_BUILD_DIR=$asan_build "$root/scripts/build.sh" \
    -DNIVELLUM_SANITIZE=ON -DNIVELLUM_BUILD_TESTS=ON -DNIVELLUM_BUILD_BENCH=OFF; then
  (
    cd "$asan_build" &&
    ASAN_OPTIONS=detect_leaks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp \
    ctest --output-on-failure -j"$jobs" --timeout 900 -LE "$sanitizer_skip"
  ) || failed+=("sanitizer tests")
else
  failed+=("sanitizer build")
fi

# Without the program and its window layer: Qt and the X libraries are not
# built with ThreadSanitizer, and their own threads would be reported. The
# package tests only repeat the regular build's install and packaging.
# ThreadSanitizer waits a second at exit while another thread lives; the
# converter's signal thread always does, and that wait made each of its runs
# a second long.
stage "thread sanitizer build"
if NIVELLUM_BUILD_DIR=$tsan_build "$root/scripts/build.sh" \
    -DNIVELLUM_SANITIZE_THREAD=ON -DNIVELLUM_BUILD_APP=OFF -DNIVELLUM_BUILD_TESTS=ON \
    -DNIVELLUM_BUILD_BENCH=OFF; then
  (
    cd "$tsan_build" &&
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0" \
    ctest --output-on-failure -j"$jobs" --timeout 900 -LE package
  ) || failed+=("thread sanitizer tests")
else
  failed+=("thread sanitizer build")
fi

stage "Windows build, tested under Wine"
NIVELLUM_BUILD_DIR=$build "$root/scripts/windows.sh" --test || failed+=("windows")

# Compares with the regular build's card helper and program.
stage "web build, tested in Chromium and Firefox"
NIVELLUM_BUILD_DIR=$build "$root/scripts/web.sh" --test || failed+=("web")

if [[ -x "$root/fuzz/run.sh" && "$fuzz_seconds" != 0 ]]; then
  stage "fuzzing, $fuzz_seconds s a target"
  "$root/fuzz/run.sh" "$fuzz_seconds" || failed+=("fuzzing")
  # Any difference of reading against refusing, of pixels or of texts fails
  # it; refusals in other words are listed (docs/fuzzing.md).
  stage "differential fuzzing, $differential_seconds s"
  NIVELLUM_FUZZ_DIFFERENTIAL=1 NIVELLUM_FUZZ_TARGETS=fuzz_png_differential \
    "$root/fuzz/run.sh" "$differential_seconds" || failed+=("differential fuzzing")
fi

stage ""
for i in "${!stage_names[@]}"; do
  printf '%5d s  %s\n' "${stage_seconds[$i]}" "${stage_names[$i]}"
done
printf '%5d s  in all\n' "$SECONDS"

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all tests passed"
