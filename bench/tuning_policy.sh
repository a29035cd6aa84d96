#!/usr/bin/env bash
# How many measurements the worker-count policy needs to come within 5% of
# the best throughput on simulated curves peaking at 6, 12 and 40 workers,
# with +-5% noise. A report, not a pass/fail check.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build/bench"
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEZ_BUILD_TESTS=OFF \
    -DVEZ_BUILD_PROGRAM=OFF -DVEZ_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$dir" --parallel "${VEZ_BUILD_JOBS:-$(nproc)}" --target tuning_policy_bench
"$dir/bench/tuning_policy_bench"
