#!/usr/bin/env bash
# Installs, from Debian 12's packages, what the Windows build and its tests
# need and the machine lacks. Installs nothing when all is there already.
set -euo pipefail

packages=(
  cmake ninja-build dpkg-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest
  wine64 wine fonts-wine xvfb xauth
  xdotool x11-utils imagemagick libx11-6 libxext6 libxcomposite1
  nsis zip unzip
  python3 python3-pil
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "windows: missing packages: ${missing[*]}; run as root to install them" >&2
  exit 1
fi
echo "windows: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
timeout 600 apt-get update -qq
timeout 1800 apt-get install -y -qq "${missing[@]}" >/dev/null
