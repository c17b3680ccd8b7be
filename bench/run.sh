#!/bin/sh
# Builds the host benchmarks in Release mode in build-bench and runs them.
# Extra arguments go to the benchmark program (e.g. --benchmark_filter=hashlet).
# Needs Google Benchmark and OpenSSL's development files; uses no network.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTAVRIN_BUILD_BENCH=ON -DTAVRIN_BUILD_TESTS=OFF
cmake --build "$build" -j2 --target hashlet_bench
exec "$build/bench/hashlet_bench" "$@"
