#!/usr/bin/env bash
# Installs every Debian package Tarvo builds, tests or runs with (with the argument "windows", also those of
# the Windows cross-build). Safe to run again: packages already present
# are left alone, and nothing is installed when all of them are there.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config make
  librust-blake3-dev b3sum
  libtbb-dev
  libimgui-dev libglfw3-dev libgl-dev libstb-dev
  fonts-dejavu-core
  libpng-dev
  libsystemd-dev
  unicode-data
  libgtest-dev libgmock-dev
  xvfb xauth libgl1-mesa-dri
  zenity xdg-utils
)
# `install-deps.sh windows` adds the cross-compiler and Wine for `make windows` and `make test-windows`;
# the Linux build and tests do not need them.
if [ "${1:-}" = "windows" ]; then
  packages+=(g++-mingw-w64-x86-64-posix wine wine64)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
