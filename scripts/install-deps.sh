#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; apt-get runs only for what is missing.
#   install-deps.sh [ARCH...]   also what a cross build for each Debian architecture needs (arm64,
#                               armhf, i386): its cross compiler, its multiarch -dev packages and
#                               qemu-user with binfmt_misc, which runs its programs.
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
  xvfb xdotool libx11-dev tmux time
  lintian
  default-jdk-headless
)
# The libraries the project links, for each target architecture (all are Multi-Arch: same, so
# they install beside the host's).
target_libraries=(
  zlib1g-dev libcurl4-openssl-dev libssl-dev libluajit-5.1-dev libzip-dev libstb-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev libzstd-dev
  libsdl2-dev libsdl2-ttf-dev libfontconfig-dev libx11-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
)
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

added_architecture=0
for arch in "$@"; do
  case $arch in
    arm64) triplet=aarch64-linux-gnu ;;
    armhf) triplet=arm-linux-gnueabihf ;;
    i386) triplet=i686-linux-gnu ;;
    *) echo "install-deps.sh: unknown architecture '$arch' (arm64, armhf, i386)" >&2; exit 2 ;;
  esac
  if ! { dpkg --print-architecture; dpkg --print-foreign-architectures; } | grep -qx "$arch"; then
    $sudo dpkg --add-architecture "$arch"
    added_architecture=1
  fi
  packages+=(qemu-user-static binfmt-support "crossbuild-essential-$arch" "g++-$triplet")
  for p in "${target_libraries[@]}"; do packages+=("$p:$arch"); done
  # The target's own JVM, which runs the Java host of the C interface under emulation.
  packages+=("openjdk-17-jre-headless:$arch")
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ] || [ $added_architecture = 1 ]; then
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  [ ${#missing[@]} -eq 0 ] ||
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# qemu-user-static registers its interpreters with binfmt_misc when installed; where the machine
# started without binfmt_misc mounted (a container), mount it and register them now.
if [ $# -gt 0 ]; then
  binfmt=/proc/sys/fs/binfmt_misc
  [ -e $binfmt/register ] || $sudo mount -t binfmt_misc binfmt_misc $binfmt 2>/dev/null || true
  for arch in "$@"; do
    case $arch in arm64) q=aarch64 ;; armhf) q=arm ;; i386) q=i386 ;; esac
    [ "$arch" = i386 ] && [ "$(uname -m)" = x86_64 ] && continue  # the kernel runs i386 itself
    if [ ! -e "$binfmt/qemu-$q" ]; then
      $sudo update-binfmts --import "qemu-$q" >/dev/null 2>&1 || true
      $sudo update-binfmts --enable "qemu-$q" >/dev/null 2>&1 || true
    fi
    [ -e "$binfmt/qemu-$q" ] || echo "install-deps.sh: binfmt_misc has no qemu-$q; $arch programs run only through CMAKE_CROSSCOMPILING_EMULATOR" >&2
  done
fi
