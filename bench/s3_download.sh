#!/usr/bin/env bash
# Download speed: `vez cp --from` of many objects of 4 KiB (900 by default)
# and of one large object (256 MiB by default) against `rclone copy`, both
# from s3rver (installed by scripts/setup) on 127.0.0.1, each into a fresh
# local directory per run. The objects are put once with rclone before
# timing. s3rver opens every object of a listing page at once and answers
# HTTP 500 when that passes the open-file limit (about 1,000 here), so
# larger counts need a higher limit for it.
# VEZ_BASELINE=path/to/another/vez adds that build to the same runs (a
# before/after comparison).
#   bench/s3_download.sh [path/to/vez] [large-object-size-in-MiB] [small-object-count]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
vez=${1:-$top/build/release/vez}
big_mib=${2:-256}
small_count=${3:-900}
work=$(mktemp -d)
source "$top/bench/s3rver.sh"
mkdir -p "$work/src/small" "$work/src/large" "$work/out"
for i in $(seq "$small_count"); do head -c 4096 /dev/urandom >"$work/src/small/f$i"; done
head -c "$((big_mib * 1048576))" /dev/urandom >"$work/src/large/big.bin"
source "$top/bench/s3_clients.sh"
export XDG_CACHE_HOME=$work/cache
$rclone_env rclone copy "$work/src" bench:bench/data --transfers 32
for set in small large; do
  baseline=()
  if [[ -n ${VEZ_BASELINE:-} ]]; then
    baseline=("$VEZ_BASELINE cp --from s3://bench data/$set --into $work/out/vez --s3-endpoint $endpoint -q")
  fi
  hyperfine --runs 3 \
    --prepare "rm -rf $work/out/vez $work/out/rclone" \
    "${baseline[@]}" \
    "$vez cp --from s3://bench data/$set --into $work/out/vez --s3-endpoint $endpoint -q" \
    "$rclone_env rclone copy bench:bench/data/$set $work/out/rclone --transfers 32"
done
