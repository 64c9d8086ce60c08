#!/usr/bin/env bash
# Builds libpng for MinGW-w64 from Debian's source package into DIR/prefix.
#   build-libpng.sh DIR
# The version is pinned: the Windows programs carry the same libpng, with
# Debian's security patches, as the Linux build. dpkg-source applies those
# patches; the bare upstream tarball lacks them. A version the archive no
# longer serves is a hard failure; raise the pin after checking the new one.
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
mkdir -p "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial" "$dir/source"

# A private apt folder with source entries only, so that the machine's own
# apt state is left alone and no deb-src line has to be added to it.
cat >"$dir/apt/debian-src.sources" <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
apt_options=(-o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$dir/apt"
  -o "Dir::State::Lists=$dir/apt/lists" -o "Dir::Cache=$dir/apt/cache"
  -o APT::Sandbox::User=root)
echo "windows: fetching Debian's libpng1.6 $version source"
if ! timeout 300 apt-get "${apt_options[@]}" update >"$dir/apt-update.log" 2>&1; then
  cat "$dir/apt-update.log" >&2
  echo "windows: ERROR: cannot read Debian's source index" >&2
  exit 1
fi
if ! (cd "$dir/source" && timeout 300 apt-get "${apt_options[@]}" source --download-only \
    "libpng1.6=$version" >"$dir/apt-source.log" 2>&1); then
  cat "$dir/apt-source.log" >&2
  echo "windows: ERROR: Debian no longer serves libpng1.6 $version." >&2
  echo "windows: versions served now:" >&2
  timeout 60 apt-cache "${apt_options[@]}" showsrc libpng1.6 2>/dev/null | sed -n 's/^Version: /  /p' >&2
  echo "windows: check the new version and set it in scripts/windows/build-libpng.sh" >&2
  echo "windows: (or for one run: NIVELLUM_LIBPNG_DEBIAN_VERSION=...)" >&2
  exit 1
fi
(cd "$dir/source" && dpkg-source --no-check -x libpng1.6_*.dsc libpng >"$dir/dpkg-source.log" 2>&1) || {
  cat "$dir/dpkg-source.log" >&2
  exit 1
}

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
