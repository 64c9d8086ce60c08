#!/usr/bin/env bash
# The Windows build, cross-compiled on Debian 12 with MinGW-w64:
#   bash scripts/windows.sh           build both programs and both packages
#   bash scripts/windows.sh --test    the same, then the unit and Wine tests
# Installs what it needs from Debian's packages, builds libpng from Debian's
# source package (version pinned below) into build-windows/libpng/, and
# builds the Windows tree in build-windows/ (or $NIVELLUM_WINDOWS_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NIVELLUM_WINDOWS_BUILD_DIR:-$root/build-windows}
run_tests=0
for arg in "$@"; do
  case "$arg" in
    --test) run_tests=1 ;;
    *) echo "usage: windows.sh [--test]" >&2; exit 2 ;;
  esac
done

"$root/scripts/windows/install-deps.sh"
mkdir -p "$build"
"$root/scripts/windows/build-libpng.sh" "$build/libpng"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
tests=OFF
reference=()
if ((run_tests)); then
  tests=ON
  # The Linux tool whose pixels the Windows tool must match: the regular
  # build's when there is one, else one built for the purpose.
  linux_build=${NIVELLUM_BUILD_DIR:-$root/build}
  if [[ ! -x "$linux_build/tools/nivellum-convert" ]]; then
    "$root/scripts/install-deps.sh"
    linux_build=$build/linux-reference
    NIVELLUM_BUILD_DIR=$linux_build NIVELLUM_TARGETS=nivellum-convert \
      "$root/scripts/build.sh" -DNIVELLUM_BUILD_APP=OFF
  fi
  reference=(-DNIVELLUM_LINUX_CONVERT="$linux_build/tools/nivellum-convert")
fi
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DNIVELLUM_WINDOWS_PREFIX="$build/libpng/prefix" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIVELLUM_BUILD_TESTS=$tests \
  "${reference[@]}" "${launcher[@]}" >"$build/configure.log" || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)"
cmake --build "$build" --target windows_packages

if ((run_tests)); then
  # A fresh Wine prefix for every run; see scripts/windows/wine-prefix.sh.
  export WINEPREFIX="$build/wineprefix"
  "$root/scripts/windows/wine-prefix.sh" "$WINEPREFIX"
  status=0
  (cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 300) || status=$?
  timeout 60 wineserver -k >/dev/null 2>&1 || true
  exit $status
fi
