#!/usr/bin/env bash
# Builds zlib, libpng and FreeType for WebAssembly from Debian's source
# packages into DIR/prefix:
#   build-deps.sh DIR
# Versions are pinned, as for the Windows build's libpng: the page carries the
# same libraries, with Debian's patches, as the Linux build. emscripten's own
# ports would need the internet and a writable cache, so they are not used.
# A finished library is kept (a stamp names its version and build), so a
# second run builds nothing.
set -euo pipefail
zlib_version=${NIVELLUM_WEB_ZLIB_VERSION:-1:1.2.13.dfsg-1}
libpng_version=${NIVELLUM_WEB_LIBPNG_VERSION:-1.6.39-2+deb12u5}
freetype_version=${NIVELLUM_WEB_FREETYPE_VERSION:-2.12.1+dfsg-5+deb12u4}
# libpng and FreeType call setjmp: built on WebAssembly's exceptions, as the
# module is (CMakeLists.txt), since the two kinds cannot be mixed.
sjlj=-sSUPPORT_LONGJMP=wasm
libpng_build="$libpng_version $sjlj"
freetype_build="$freetype_version $sjlj"
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mkdir -p "$1" && cd "$1" && pwd)
prefix=$dir/prefix
jobs=$(($(nproc) < 2 ? $(nproc) : 2))
mkdir -p "$prefix"

built() { [[ -f "$prefix/.$1" && "$(cat "$prefix/.$1")" == "$2" ]]; }
if built zlib "$zlib_version" && built libpng "$libpng_build" &&
  built freetype "$freetype_build"; then
  exit 0
fi

# Debian's source package, with its patches (scripts/fetch-debian-source.sh).
fetch() {
  NIVELLUM_FETCH_WHO=web "$root/scripts/fetch-debian-source.sh" "$1" "$2" "$dir" "$3"
}

# Clang's own warnings about these libraries' code are not ours to fix.
export CFLAGS="-O2 -w"

if ! built zlib "$zlib_version"; then
  fetch zlib "$zlib_version" "$dir/zlib"
  echo "web: building zlib $zlib_version"
  # Its CMake build wants win32/zlib1.rc, which Debian's tarball lacks.
  (cd "$dir/zlib" && emconfigure ./configure --static --prefix="$prefix" &&
    emmake make -j"$jobs" libz.a && mkdir -p "$prefix/lib" "$prefix/include" &&
    cp libz.a "$prefix/lib/" && cp zlib.h zconf.h "$prefix/include/") >"$dir/zlib.log" 2>&1 || {
    tail -40 "$dir/zlib.log" >&2
    exit 1
  }
  echo "$zlib_version" >"$prefix/.zlib"
fi

cmake_options=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix"
  -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a")

if ! built libpng "$libpng_build"; then
  fetch libpng1.6 "$libpng_version" "$dir/libpng"
  echo "web: building libpng $libpng_version"
  rm -rf "$dir/libpng-build"
  (export CFLAGS="$CFLAGS $sjlj" &&
    emcmake cmake -S "$dir/libpng" -B "$dir/libpng-build" "${cmake_options[@]}" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF \
    -DPNG_HARDWARE_OPTIMIZATIONS=OFF -Dld-version-script=OFF &&
    cmake --build "$dir/libpng-build" -j"$jobs" && cmake --install "$dir/libpng-build") \
    >"$dir/libpng.log" 2>&1 || {
    tail -40 "$dir/libpng.log" >&2
    exit 1
  }
  echo "$libpng_build" >"$prefix/.libpng"
fi

if ! built freetype "$freetype_build"; then
  fetch freetype "$freetype_version" "$dir/freetype"
  echo "web: building FreeType $freetype_version"
  rm -rf "$dir/freetype-build"
  # FT_DISABLE_ZLIB would still compile a private zlib that clashes with ours
  # at link time; require ours instead.
  (export CFLAGS="$CFLAGS $sjlj" &&
    emcmake cmake -S "$dir/freetype" -B "$dir/freetype-build" "${cmake_options[@]}" \
    -DBUILD_SHARED_LIBS=OFF -DFT_REQUIRE_ZLIB=ON -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_PNG=ON \
    -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON &&
    cmake --build "$dir/freetype-build" -j"$jobs" && cmake --install "$dir/freetype-build") \
    >"$dir/freetype.log" 2>&1 || {
    tail -40 "$dir/freetype.log" >&2
    exit 1
  }
  echo "$freetype_build" >"$prefix/.freetype"
fi
