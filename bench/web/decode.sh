#!/usr/bin/env bash
# The web build's decode against libpng driven directly, both in WebAssembly
# in node: builds bench/web/DecodeInNode.cpp with the web build's emscripten
# against its library and libpng over zlib, and runs it on FILE.png.
#
#   bench/web/decode.sh FILE.png [ROUNDS]
#
# Needs the web build (bash scripts/web.sh; $NIVELLUM_WEB_BUILD_DIR, default
# build-web/): its deps/ and cmake/libnivellum.a.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${NIVELLUM_WEB_BUILD_DIR:-$root/build-web}
if (($# < 1)); then
  echo "usage: bench/web/decode.sh FILE.png [ROUNDS]" >&2
  exit 2
fi
library=$build/cmake/libnivellum.a
if [[ ! -f "$library" ]]; then
  echo "decode.sh: no $library (bash scripts/web.sh builds it)" >&2
  exit 1
fi
out=$build/bench
mkdir -p "$out"
export NODE_PATH=/usr/share/nodejs
# The flags of the web build (MinSizeRel, WebAssembly exceptions and
# longjmp), the module's own; the host's files through node.
em++ -std=c++20 -Os -DNDEBUG -fwasm-exceptions -sSUPPORT_LONGJMP=wasm \
  -I"$root" -I"$build/cmake/generated" -I"$build/deps/prefix/include" \
  "$root/bench/web/DecodeInNode.cpp" "$library" \
  "$build/deps/prefix/lib/libpng16.a" "$build/deps/prefix/lib/libz.a" \
  "$build/deps/prefix/lib/libfreetype.a" \
  -sNODERAWFS=1 -sENVIRONMENT=node -sALLOW_MEMORY_GROWTH=1 -sEXIT_RUNTIME=1 \
  -o "$out/nivellum-decode-in-node.js"
node --no-experimental-fetch "$out/nivellum-decode-in-node.js" "$(realpath "$1")" "${2:-7}"
