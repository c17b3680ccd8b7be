#!/bin/sh
# Builds the host benchmarks in Release mode (preset "bench", in build/bench)
# and runs them: hashlet beside OpenSSL's SHA-256, then the daemon's ciphers
# and SHA-1 on datagram-sized buffers. Extra arguments go to each benchmark
# program (e.g. --benchmark_filter=Xxtea). Uses no network.
set -eu
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target hashlet_bench crypto_bench
build/bench/bench/hashlet_bench "$@"
build/bench/bench/crypto_bench "$@"
