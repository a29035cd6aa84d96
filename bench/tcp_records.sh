#!/usr/bin/env bash
# Seal + open throughput of the TCP record layer against OpenSSL's own
# AES-256-GCM figure on this machine. A sealed copy costs one seal on the
# sending side and one open on the receiving side per byte, so the record
# layer's seal+open rate should be close to half of `openssl speed`.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build/bench"
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEZ_BUILD_TESTS=OFF \
    -DVEZ_BUILD_PROGRAM=OFF -DVEZ_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$dir" --parallel "${VEZ_BUILD_JOBS:-$(nproc)}" --target tcp_records_bench
"$dir/bench/tcp_records_bench" --benchmark_min_time=1 "$@"
echo
openssl speed -evp aes-256-gcm -bytes 262144 -seconds 2 2>/dev/null | tail -2
