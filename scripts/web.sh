#!/usr/bin/env bash
# The web build: the test card in the browser.
#   bash scripts/web.sh           build build-web/ (or $NIVELLUM_WEB_BUILD_DIR):
#                                   site/            index.html, the module's JS and wasm
#                                   nivellum.html    the same page in one file, for file://
#                                   nivellum-web-<version>.zip   both
#   bash scripts/web.sh --test    the same, then the tests in headless Chromium and Firefox ESR,
#                                 and the library's own in node
#   bash scripts/web.sh --bench   the same, then the size and speed figures (bench/web/)
# Installs what it needs from Debian's packages, and builds zlib, libpng and
# FreeType for WebAssembly from Debian's source packages (versions pinned in
# scripts/web/build-deps.sh) into build-web/deps/, where a second run finds
# them. The tests compare with the regular build's programs ($NIVELLUM_BUILD_DIR,
# default build/), building the two they need when missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NIVELLUM_WEB_BUILD_DIR:-$root/build-web}
run_tests=0
run_bench=0
for arg in "$@"; do
  case "$arg" in
    --test) run_tests=1 ;;
    --bench) run_bench=1 ;;
    *) echo "usage: web.sh [--test] [--bench]" >&2; exit 2 ;;
  esac
done
# Two jobs at most: the machines this runs on are shared.
jobs=$(($(nproc) < 2 ? $(nproc) : 2))

packages=(emscripten fonts-dejavu-core fonttools ca-certificates dpkg-dev ninja-build cmake)
if ((run_tests || run_bench)); then
  packages+=(chromium firefox-esr)
  # Whatever node and npm the machine has will do, node 18 or later;
  # Debian's own is 18.
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "web: installing ${missing[*]}"
  apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}"
fi
# puppeteer-core 24 needs node 18 or later (tests/web/package.json).
if ((run_tests || run_bench)) && (($(node -p 'process.versions.node.split(".")[0]') < 18)); then
  echo "web: the tests need node 18 or later, not $(node --version)" >&2
  exit 1
fi

# emcc's JS optimiser needs Debian's node modules (acorn) at -O1 and above.
export NODE_PATH=/usr/share/nodejs
mkdir -p "$build"
build=$(cd "$build" && pwd)
"$root/scripts/web/build-deps.sh" "$build/deps"

native=${NIVELLUM_BUILD_DIR:-$root/build}
test_options=(-DNIVELLUM_WEB_TESTS=OFF)
if ((run_tests || run_bench)); then
  if [[ ! -x "$native/tests/web/nivellum-card-at-dpi" || ! -x "$native/app/nivellum" ]]; then
    "$root/scripts/install-deps.sh"
    NIVELLUM_BUILD_DIR=$native NIVELLUM_TARGETS="nivellum-card-at-dpi nivellum_program" \
      "$root/scripts/build.sh" -DNIVELLUM_BUILD_TESTS=ON
  fi
  # puppeteer-core from the lock file; installed again only when it changes.
  node_dir=$build/node
  if ! cmp -s "$root/tests/web/package-lock.json" "$node_dir/package-lock.json" ||
    [[ ! -d "$node_dir/node_modules/puppeteer-core" ]]; then
    rm -rf "$node_dir"
    mkdir -p "$node_dir"
    cp "$root/tests/web/package.json" "$root/tests/web/package-lock.json" "$node_dir/"
    (cd "$node_dir" && npm ci --ignore-scripts --no-audit --no-fund)
  fi
  test_options=(-DNIVELLUM_WEB_TESTS=ON -DNIVELLUM_WEB_NODE_MODULES="$node_dir/node_modules"
    -DNIVELLUM_CARD_AT_DPI="$native/tests/web/nivellum-card-at-dpi"
    -DNIVELLUM_PROGRAM="$native/app/nivellum"
    -DNIVELLUM_TIMEOUT_FACTOR="${NIVELLUM_TIMEOUT_FACTOR:-1}")
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
emcmake cmake -S "$root" -B "$build/cmake" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DNIVELLUM_HARDEN=OFF -DNIVELLUM_BUILD_APP=OFF -DNIVELLUM_BUILD_TESTS=OFF \
  -DCMAKE_PREFIX_PATH="$build/deps/prefix" -DCMAKE_FIND_ROOT_PATH="$build/deps/prefix" \
  "${test_options[@]}" "${launcher[@]}" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
targets=(nivellum_web)
if ((run_tests)); then targets+=(nivellum_web_tests); fi
cmake --build "$build/cmake" --target "${targets[@]}" -j"$jobs"

# The results at the top of build-web/.
rm -rf "$build/site" "$build"/nivellum-web-*.zip
cp -r "$build/cmake/web/site" "$build/site"
cp "$build/cmake/web/nivellum.html" "$build"/cmake/web/nivellum-web-*.zip "$build/"
echo "web: built $build/site, $build/nivellum.html and $(basename "$build"/nivellum-web-*.zip)"

status=0
if ((run_tests)); then
  ctest --test-dir "$build/cmake/web" --output-on-failure -j"$jobs" || status=$?
fi
if ((run_bench)); then
  NODE_PATH="$build/node/node_modules" NIVELLUM_WEB_BUILD="$build" \
    node "$root/bench/web/bench.cjs" || status=$?
fi
exit $status
