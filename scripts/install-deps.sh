#!/usr/bin/env bash
# Installs, from Debian 12's packages, whatever the build, the program and the
# tests need and the machine lacks. Run as root. Installs nothing when all is
# there already.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # the image library
  libpng-dev zlib1g-dev libfreetype-dev libfontconfig-dev fonts-dejavu-core
  # the private libpng's ISA-L, built from Debian's source (-DNIVELLUM_SYSTEM_LIBPNG=OFF)
  nasm
  # the window
  qt6-base-dev qt6-qpa-plugins libxcb1-dev libxcb-randr0-dev
  # the window on Wayland: Qt's platform, and the display check's own connection
  qt6-wayland libwayland-dev wayland-protocols
  # tests and benchmarks
  googletest libgtest-dev libbenchmark-dev
  xvfb xauth xdotool x11-utils x11-xserver-utils imagemagick openbox wmctrl
  python3 python3-pil pngcheck
  # the end-to-end tests on Wayland compositors and on Xorg
  weston xwayland sway grim xserver-xorg-core xserver-xorg-video-dummy
  # the card's own surface at fractional scales: Qt's native Wayland handles
  qt6-base-private-dev
  # packaging and its checks
  dpkg-dev file lintian desktop-file-utils appstream man-db
  # the library's ABI check against its baseline, and its reference
  abigail-tools doxygen
)

# Installed without their recommendations, which would bring a whole desktop:
# headless KWin for the tests at fractional scales, its session bus and
# screenshots through python3-dbus, its output's scale changed through its
# output-management protocol; headless mutter, which has no fractional scale.
lean_packages=(kwin-wayland wayland-utils dbus python3-dbus plasma-wayland-protocols mutter)

missing_of() {
  local p status
  for p in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || echo "$p"
  done
}
mapfile -t regular_missing < <(missing_of "${packages[@]}")
mapfile -t lean_missing < <(missing_of "${lean_packages[@]}")
missing=("${regular_missing[@]}" "${lean_missing[@]}")

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root to install them" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
((${#regular_missing[@]} == 0)) || apt-get install -y -qq "${regular_missing[@]}" >/dev/null
((${#lean_missing[@]} == 0)) ||
  apt-get install -y -qq --no-install-recommends "${lean_missing[@]}" >/dev/null
