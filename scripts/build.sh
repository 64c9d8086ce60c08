#!/usr/bin/env bash
# Configures and builds into build/ (or $NIVELLUM_BUILD_DIR). Arguments go to
# the configure step; NIVELLUM_TARGETS, when set, names the only targets to
# build (space-separated).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NIVELLUM_BUILD_DIR:-$root/build}
targets=()
[[ -n "${NIVELLUM_TARGETS:-}" ]] && targets=(--target ${NIVELLUM_TARGETS})
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
