#!/usr/bin/env bash
# Builds the Linux library's own libpng into DIR/prefix, from Debian's source
# package at the same pinned version as the Windows and web builds, unchanged:
#   build-private-libpng.sh DIR
# Static and position-independent, to be linked into libnivellum.so with its
# symbols kept local; with libpng's own prefix (nivellum_png_...), so that it
# never meets the system's libpng16.so.16, which FreeType loads into the same
# process; with its row unfilters taken from the library's own vectorised ones
# (png/filters/) through libpng's PNG_FILTER_OPTIMIZATIONS hook; and calling
# zlib under Z_PREFIX's names, which png/zshim/ZlibShim.cpp defines.
# Called by CMake at configure time (cmake/PrivateLibpng.cmake). A finished
# build is kept (a stamp names its version, options and compiler). CC and
# NIVELLUM_LIBPNG_CFLAGS choose the compiler and add flags.
set -euo pipefail
version=${NIVELLUM_LIBPNG_DEBIAN_VERSION:-1.6.39-2+deb12u5}
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mkdir -p "$1" && cd "$1" && pwd)
prefix=$dir/prefix
options="prefix=nivellum_ filters=nivellum pic hardened zprefix"
extra=${NIVELLUM_LIBPNG_CFLAGS:-}
build_id="$version $options ${CC:-cc} $extra"
stamp=$prefix/.libpng

if [[ -f "$stamp" && "$(cat "$stamp")" == "$build_id" ]]; then
  exit 0
fi
rm -rf "$prefix" "$dir/build"
NIVELLUM_FETCH_WHO=libpng "$root/scripts/fetch-debian-source.sh" libpng1.6 "$version" \
  "$dir/fetch" "$dir/libpng"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
echo "libpng: building libpng $version ($options)"
# Debian's hardening flags, as its own libpng has them (the build type
# chooses optimisation); -w: libpng's own warnings are not ours to fix.
cflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS | sed -e 's/-O[0-9s]//g' -e 's/-ffile-prefix-map=[^ ]*//g')
cppflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)
# zlib's functions under Z_PREFIX's names (z_inflate, ...): the library's
# shim over ISA-L answers them (png/zshim/).
cppflags="$cppflags -DZ_PREFIX"
# Row unfilters: libpng calls png_init_filter_functions_nivellum (prefixed
# like its own functions), defined in png/filters/PngFilterHook.c, which puts
# the library's vectorised functions into libpng's table. libpng's SSE2 option
# stays off: with it, pngpriv.h defines the hook to libpng's own SSE2
# installer over any definition given here (png/filters/ covers its pixel
# sizes too).
cppflags="$cppflags -DPNG_FILTER_OPTIMIZATIONS=png_init_filter_functions_nivellum"
cmake -S "$dir/libpng" -B "$dir/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_C_FLAGS="$cppflags $cflags $extra -w" \
  -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
  -DPNG_HARDWARE_OPTIMIZATIONS=ON -DPNG_INTEL_SSE=off -DPNG_PREFIX=nivellum_ \
  "${launcher[@]}" >"$dir/configure.log" 2>&1 || {
  cat "$dir/configure.log" >&2
  exit 1
}
jobs=$(($(nproc) < 4 ? $(nproc) : 4))
nice cmake --build "$dir/build" -j"$jobs" >"$dir/build.log" 2>&1 || {
  tail -40 "$dir/build.log" >&2
  exit 1
}
cmake --install "$dir/build" >"$dir/install.log" 2>&1
cp "$dir/libpng/LICENSE" "$prefix/LICENSE-libpng.txt"
echo "$build_id" >"$stamp"
