#!/usr/bin/env bash
# Installs what building and testing the project needs on a fresh Debian 12
# machine. Safe to run again: it only asks apt for packages that are missing.
# With --bench it also installs what the tunnel benchmark compares against
# and what draws its charts.
set -euo pipefail

packages=(
  cmake ninja-build g++ make
  googletest libgtest-dev libbenchmark-dev libssl-dev
  g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user
  python3 python3-pytest python3-cryptography-vectors
  libcpp-httplib-dev libsqlite3-dev iproute2 iptables procps dnsmasq-base
  clang libclang-rt-14-dev
  coreutils busybox
  dpkg-dev lintian mandoc man-db systemd binutils
  chromium chromium-driver python3-selenium
)
if [ "${1:-}" = --bench ]; then
  packages+=(kcptun openssh-server openssh-client python3-matplotlib)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
