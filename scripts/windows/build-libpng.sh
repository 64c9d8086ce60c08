#!/usr/bin/env bash
# Builds libpng for MinGW-w64 from Debian's source package into DIR/prefix.
#   build-libpng.sh DIR
# The version is pinned: the Windows programs carry the same libpng, with
# Debian's security patches, as the Linux build (scripts/fetch-debian-source.sh
# fetches it). A version the archive no longer serves is a hard failure; raise
# the pin after checking the new one.
set -euo pipefail
version=${NIVELLUM_LIBPNG_DEBIAN_VERSION:-1.6.39-2+deb12u5}
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$1
prefix=$dir/prefix
stamp=$prefix/.debian-version

if [[ -f "$stamp" && "$(cat "$stamp")" == "$version" ]]; then
  exit 0
fi
rm -rf "$dir"
NIVELLUM_FETCH_WHO=windows "$root/scripts/fetch-debian-source.sh" libpng1.6 "$version" \
  "$dir/fetch" "$dir/source/libpng"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
echo "windows: building libpng $version"
cmake -S "$dir/source/libpng" -B "$dir/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
  -DZLIB_USE_STATIC_LIBS=ON "${launcher[@]}" >"$dir/configure.log" 2>&1 || {
  cat "$dir/configure.log" >&2
  exit 1
}
cmake --build "$dir/build" -j"$(nproc)" >"$dir/build.log" 2>&1 || {
  tail -40 "$dir/build.log" >&2
  exit 1
}
cmake --install "$dir/build" >"$dir/install.log" 2>&1
# The licence goes into the packages beside the programs.
cp "$dir/source/libpng/LICENSE" "$prefix/LICENSE-libpng.txt"
echo "$version" >"$stamp"
