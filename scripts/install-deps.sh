#!/usr/bin/env bash
# Installs every Debian package Tarvo builds, tests or runs with. Safe to run again: packages already present
# are left alone, and nothing is installed when all of them are there.
#
# `install-deps.sh windows [SOURCE_DIR]` also installs the Windows cross-build's packages and fetches the
# Debian source packages of the window's libraries (Dear ImGui, GLFW, libpng), which Debian ships for Linux
# only, into SOURCE_DIR (default build-windows/deps-src); CMake builds them with MinGW. The sources are
# fetched only when missing, through a private apt state of the machine's own Debian mirror (a temporary
# deb-src entry and package lists in a temporary folder): nothing in /etc/apt or /var/lib/apt changes, and
# the temporary folder is removed whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config make
  librust-blake3-dev b3sum
  libtbb-dev
  libimgui-dev libglfw3-dev libgl-dev libstb-dev
  fonts-dejavu-core fonts-wqy-microhei libfontconfig-dev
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
  packages+=(g++-mingw-w64-x86-64-posix wine wine64 libz-mingw-w64-dev dpkg-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Another apt or dpkg run (an unattended upgrade, a second install) holds the lock for a while: wait for
  # it rather than fail at once.
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi

if [ "${1:-}" != "windows" ]; then
  exit 0
fi

# ---- Sources of the window's libraries for the Windows build ----
# Checked by their upstream names and versions (Debian revisions may differ from one mirror to the next).
src_dir="${2:-build-windows/deps-src}"
wanted=("imgui-1.86*" "glfw3-3.3.8*" "libpng1.6-1.6.39*")
have_all() {
  local pattern
  for pattern in "${wanted[@]}"; do
    # shellcheck disable=SC2086
    compgen -G "$src_dir/$pattern/" >/dev/null || return 1
  done
}
if have_all; then
  exit 0
fi

mirror_list=/etc/apt/sources.list.d/debian.sources
if [ ! -f "$mirror_list" ]; then
  echo "install-deps: $mirror_list not found; add a deb-src entry for Debian bookworm and run" \
    "'apt-get source -t bookworm imgui glfw3 libpng1.6' in $src_dir" >&2
  exit 1
fi
apt_tmp="$(mktemp -d)"
trap 'rm -rf "$apt_tmp"' EXIT
mkdir -p "$apt_tmp/sources" "$apt_tmp/lists/partial" "$apt_tmp/cache/archives/partial"
# The same mirrors and suites as the machine's binary entries, as source entries.
sed 's/^Types: deb$/Types: deb-src/' "$mirror_list" >"$apt_tmp/sources/debian-src.sources"
apt_opts=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$apt_tmp/sources"
  -o "Dir::State::Lists=$apt_tmp/lists"
  -o "Dir::Cache=$apt_tmp/cache"
  -o "APT::Sandbox::User=root"
)
echo "install-deps: fetching the sources of imgui, glfw3 and libpng1.6 into $src_dir"
apt-get "${apt_opts[@]}" -qq update
# Unpacked in the temporary folder and moved in whole, so a failed fetch leaves nothing half-made behind.
mkdir -p "$apt_tmp/unpacked" "$src_dir"
# The main suite: a security revision may be missing from a mirror, the release's own never is.
(cd "$apt_tmp/unpacked" && apt-get "${apt_opts[@]}" -qq source -t bookworm imgui glfw3 libpng1.6 >/dev/null)
for pattern in "${wanted[@]}"; do
  for d in "$apt_tmp"/unpacked/$pattern/; do
    rm -rf "${src_dir:?}/$(basename "$d")"
    mv "$d" "$src_dir/"
  done
done
if ! have_all; then
  echo "install-deps: the sources in $src_dir are not imgui 1.86, glfw3 3.3.8 and libpng1.6 1.6.39;" \
    "remove $src_dir and run this again" >&2
  exit 1
fi
