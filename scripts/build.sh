#!/usr/bin/env bash
# Configures and builds into build/ (or $NIVELLUM_BUILD_DIR). Arguments go to
# the configure step; NIVELLUM_TARGETS, when set, names the only targets to
# build (space-separated).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NIVELLUM_BUILD_DIR:-$root/build}
targets=()
[[ -n "${NIVELLUM_TARGETS:-}" ]] && targets=(--target ${NIVELLUM_TARGETS})
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
