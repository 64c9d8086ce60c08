#!/usr/bin/env bash
# Builds the ISA-L under the Linux library's own libpng into DIR/prefix, from
# Debian's source package at a pinned version, with one patch of ours
# (scripts/patches/isal-inflate-zlib-refusals.patch: its inflate refuses the
# Huffman codes zlib refuses):
#   build-private-isal.sh DIR
# Only the compression part (igzip, and the CRC code it calls), static and
# position-independent, to be linked into libnivellum.so with its symbols kept
# local; ISA-L's run-time choice of SSE/AVX2/AVX-512 code stays. Called by
# CMake at configure time (cmake/PrivateIsal.cmake). A finished build is kept
# (a stamp names its version, patch, options and compiler). CC and
# NIVELLUM_ISAL_CFLAGS choose the compiler and add flags. Needs nasm.
set -euo pipefail
version=${NIVELLUM_ISAL_DEBIAN_VERSION:-2.30.0-5}
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mkdir -p "$1" && cd "$1" && pwd)
prefix=$dir/prefix
patch_file=$root/scripts/patches/isal-inflate-zlib-refusals.patch
options="igzip pic hardened"
extra=${NIVELLUM_ISAL_CFLAGS:-}
cc=${CC:-cc}
build_id="$version $(sha256sum "$patch_file" | cut -c1-16) $options $cc $extra"
stamp=$prefix/.isal

if [[ -f "$stamp" && "$(cat "$stamp")" == "$build_id" ]]; then
  exit 0
fi
if ! command -v nasm >/dev/null; then
  echo "isal: ERROR: nasm is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
rm -rf "$prefix" "$dir/isa-l"
NIVELLUM_FETCH_WHO=isal "$root/scripts/fetch-debian-source.sh" libisal "$version" \
  "$dir/fetch" "$dir/isa-l"
patch -d "$dir/isa-l" -p1 --no-backup-if-mismatch <"$patch_file" >"$dir/patch.log" 2>&1 || {
  cat "$dir/patch.log" >&2
  echo "isal: ERROR: our patch no longer applies to libisal $version" >&2
  exit 1
}

echo "isal: building ISA-L $version ($options)"
# Debian's hardening flags, as its own libisal has them; ISA-L's makefile
# adds -O2. The assembly is position-independent as it stands.
cflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS |
  sed -e 's/-O[0-9s]//g' -e 's/-ffile-prefix-map=[^ ]*//g' -e 's/-g\b//g')
cppflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)
jobs=$(($(nproc) < 4 ? $(nproc) : 4))
# units=igzip: the compression code only (the makefile adds crc, which it
# calls), none of erasure coding, RAID or the programs.
nice make -C "$dir/isa-l" -f Makefile.unx -j"$jobs" units=igzip lib \
  CC="$cc" CFLAGS_="-Wall -fPIC $cppflags $cflags $extra" \
  >"$dir/build.log" 2>&1 || {
  tail -40 "$dir/build.log" >&2
  exit 1
}
mkdir -p "$prefix/lib" "$prefix/include/isa-l"
cp "$dir/isa-l/bin/isa-l.a" "$prefix/lib/libnivellum_isal.a"
cp "$dir/isa-l/include/igzip_lib.h" "$prefix/include/isa-l/"
cp "$dir/isa-l/LICENSE" "$prefix/LICENSE-isa-l.txt"
echo "$build_id" >"$stamp"
