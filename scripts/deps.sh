#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libsdl2-dev libglib2.0-dev glslang-dev glslang-tools libvulkan-dev libvulkan-volk-dev
  mesa-vulkan-drivers libstb-dev libxxhash-dev libspirv-cross-c-shared-dev spirv-cross
  xvfb xauth openbox xdotool imagemagick
  vulkan-validationlayers vulkan-tools spirv-tools
  openssl
  libarchive-tools p7zip-full
  ffmpeg sox
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
