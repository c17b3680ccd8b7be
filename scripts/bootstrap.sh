#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian 12 machine, in sets.
# Safe to run again: it only asks apt for packages that are missing.
#
#   scripts/bootstrap.sh           what building and every test needs
#   scripts/bootstrap.sh --demo    only what scripts/demo.sh needs: the
#                                  build tools, the lab's libraries, python3
#   scripts/bootstrap.sh --bench   the tests' set and what the tunnel
#                                  benchmark compares against and what
#                                  draws its charts
set -euo pipefail

# The demo builds the daemon and the lab (serve needs cpp-httplib and
# SQLite, found through pkg-config, and the header-only JSON library that
# reads the admin interface's edit bodies, found by CMake) and runs them
# from python3 with stdbuf.
demo=(
  cmake ninja-build g++ pkgconf
  libcpp-httplib-dev libsqlite3-dev nlohmann-json3-dev
  python3 coreutils
)
# Everything the tests use besides: GoogleTest and the published vectors
# for the unit tests; the ARM cross compiler and qemu for the ARM tree;
# clang for the fuzz targets; network namespaces, NAT and a name server for
# the system scenarios; PostgreSQL (started by the tests themselves, no
# system service) and libpq for the lab's second back-end; the packaging
# tools, lintian and the manual page checkers; Chromium for the admin page.
tests=(
  make googletest libgtest-dev libbenchmark-dev libssl-dev
  g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user
  python3-pytest python3-cryptography-vectors
  iproute2 iptables procps dnsmasq-base
  postgresql libpq-dev
  clang libclang-rt-14-dev
  busybox
  dpkg-dev lintian mandoc man-db systemd binutils
  chromium chromium-driver python3-selenium
)
bench=(kcptun openssh-server openssh-client python3-matplotlib strace valgrind)

case "${1:-}" in
  --demo) packages=("${demo[@]}") ;;
  "") packages=("${demo[@]}" "${tests[@]}") ;;
  --bench) packages=("${demo[@]}" "${tests[@]}" "${bench[@]}") ;;
  *) echo "usage: scripts/bootstrap.sh [--demo | --bench]" >&2; exit 2 ;;
esac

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
