#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; apt-get runs only for what is missing.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev libcurl4-openssl-dev libssl-dev
  libluajit-5.1-dev luajit libzip-dev libstb-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
  nginx-light varnish curl openssl
  libzstd-dev zstd bsdiff
  clang libclang-rt-14-dev
  libsdl2-dev libsdl2-ttf-dev libfontconfig-dev fonts-wqy-microhei
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev ffmpeg
  xvfb xdotool libx11-dev tmux
  lintian
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
