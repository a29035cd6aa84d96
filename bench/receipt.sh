#!/usr/bin/env bash
# Records, signs, seals, opens and checks a receipt of 4,000,000 records
# (about 512 MiB of spool; it needs some 1.5 GiB in $TMPDIR) and prints the
# time of each phase and the peak resident memory: recording, sealing and
# opening stream spools and frames through files, one 64 KiB piece and one
# record at a time; the check adds 16 bytes per final-state location. A
# report, not a pass/fail check.
#   bench/receipt.sh [records]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build/bench"
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEZ_BUILD_TESTS=OFF \
    -DVEZ_BUILD_PROGRAM=OFF -DVEZ_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$dir" --parallel "${VEZ_BUILD_JOBS:-$(nproc)}" --target receipt_bench
"$dir/bench/receipt_bench" "$@"
