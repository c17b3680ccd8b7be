#!/usr/bin/env bash
# Runs every test of the project: installs what is missing, then builds and
# tests the host release tree, the sanitizer tree (ASan and UBSan) and the
# 32-bit ARM tree (unit tests under qemu-arm). Stops at the first failure.
#
#   scripts/test.sh            all three
#   scripts/test.sh host arm   only the named presets
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh

presets=("$@")
((${#presets[@]})) || presets=(host asan arm)

for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure and build"
  start=$SECONDS
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "=== ${preset}: test"
  ctest --preset "$preset"
  echo "=== ${preset}: passed in $((SECONDS - start)) s"
done
