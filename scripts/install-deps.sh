#!/usr/bin/env bash
# Installs the whole build and test stack on Debian 12. Safe to run repeatedly.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  liblua5.4-dev
  libsdl2-dev libx11-dev libepoxy-dev libimgui-dev libglm-dev
  libstb-dev libqoi-dev libtomlplusplus-dev libtinygltf-dev nlohmann-json3-dev
  libopenal-dev libmpg123-dev libenet-dev
  libspng-dev libjpeg-dev glslang-tools
  xvfb xauth xdotool mesa-utils libgl1-mesa-dri libegl-mesa0 libegl-dev x11-utils imagemagick
  libopenal1 libopenal-data
  iproute2 util-linux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
