#!/usr/bin/env bash
# Runs every test of the project: installs what is missing, then builds and
# tests the host release tree, the sanitizer tree (ASan and UBSan), the
# 32-bit ARM tree (unit tests and the main system scenarios under qemu-arm),
# and gives each fuzz target a short run. The host and ARM trees also build
# and check their Debian packages. Stops at the first failure.
#
#   scripts/test.sh              everything
#   scripts/test.sh host arm     only the named stages (host, asan, arm, fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh

stages=("$@")
((${#stages[@]})) || stages=(host asan arm fuzz)

fuzz_seconds=${TAVRIN_FUZZ_SECONDS:-10}

for stage in "${stages[@]}"; do
  echo "=== ${stage}: configure and build"
  start=$SECONDS
  if [ "$stage" = arm ]; then
    # The ARM scenarios run the ARM daemon under qemu-arm against the host
    # tree's lab (the cross tree's lab has no serve command).
    [ -f build/host/build.ninja ] || cmake --preset host >/dev/null
    cmake --build --preset host --target tavrin-lab
  fi
  cmake --preset "$stage" >/dev/null
  cmake --build --preset "$stage"
  echo "=== ${stage}: test"
  if [ "$stage" = fuzz ]; then
    # Each target starts from a scratch copy of its committed corpus, replays
    # the inputs of past findings and uses its dictionary; the campaign
    # (tests/fuzz/campaign.py) is what grows the committed corpora.
    for target in build/fuzz/tests/fuzz/fuzz_*; do
      [ -x "$target" ] && [ -f "$target" ] || continue
      name=$(basename "$target")
      corpus=$(mktemp -d)
      extra=()
      [ -d "tests/fuzz/corpus/$name" ] && cp -r "tests/fuzz/corpus/$name/." "$corpus/"
      [ -d "tests/fuzz/regressions/$name" ] && extra+=("tests/fuzz/regressions/$name")
      [ -f "tests/fuzz/dict/$name.dict" ] && extra+=("-dict=tests/fuzz/dict/$name.dict")
      echo "--- $name ($(ls "$corpus" | wc -l) seeds)"
      "$target" "$corpus" "${extra[@]}" -max_total_time="$fuzz_seconds" -timeout=10 \
        -print_final_stats=0 2>&1 | tail -n 25
      rm -rf "$corpus"
    done
  else
    # The scenarios that need minutes of real time run in the host stage only.
    if [ "$stage" = host ]; then
      TAVRIN_SLOW_TESTS=1 ctest --preset "$stage"
    else
      ctest --preset "$stage"
    fi
  fi
  echo "=== ${stage}: passed in $((SECONDS - start)) s"
done
