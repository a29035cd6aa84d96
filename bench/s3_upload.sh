#!/usr/bin/env bash
# Upload speed: `vez cp` of many files of 4 KiB (10,000 by default) and of
# one large file (4 GiB by default) against `rclone copy`, both into s3rver
# (installed by scripts/setup) on 127.0.0.1, each into a fresh prefix per
# run. s3rver stores every object as files of its own, so the full sizes
# take long on a small machine; pass smaller ones there.
# VEZ_BASELINE=path/to/another/vez adds that build to the same runs (a
# before/after comparison). The commands run under bash, whose $RANDOM
# gives every run a prefix of its own.
#   bench/s3_upload.sh [path/to/vez] [large-file-size-in-MiB] [small-file-count]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
vez=${1:-$top/build/release/vez}
big_mib=${2:-4096}
small_count=${3:-10000}
work=$(mktemp -d)
source "$top/bench/s3rver.sh"
mkdir -p "$work/small" "$work/large"
for i in $(seq "$small_count"); do head -c 4096 /dev/urandom >"$work/small/f$i"; done
head -c "$((big_mib * 1048576))" /dev/urandom >"$work/large/big.bin"
source "$top/bench/s3_clients.sh"
for set in small large; do
  baseline=()
  if [[ -n ${VEZ_BASELINE:-} ]]; then
    baseline=("$VEZ_BASELINE cp $work/$set --to s3://bench --into vez-\$RANDOM\$RANDOM --s3-endpoint $endpoint -q")
  fi
  hyperfine --runs 3 --shell=bash \
    --prepare "true" \
    "${baseline[@]}" \
    "$vez cp $work/$set --to s3://bench --into vez-\$RANDOM\$RANDOM --s3-endpoint $endpoint -q" \
    "$rclone_env rclone copy $work/$set bench:bench/rclone-\$RANDOM\$RANDOM --transfers 32"
done
