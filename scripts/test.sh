#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Tests that need a real
# window start their own virtual display (Xvfb), so no display is needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NIVELLUM_BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 300
