#!/usr/bin/env bash
# S3-to-S3 copy speed: `vez cp --from s3://bench ... --to s3://dst` of many
# small objects (10,000 by default) against `rclone copy` between the same
# two buckets of one s3rver (installed by scripts/setup) on 127.0.0.1, each
# run into a fresh prefix. Both copy inside the server (CopyObject). The
# source keys are flat (at the bucket's top): s3rver mis-decodes "%2F" in
# x-amz-copy-source. Prints hyperfine's table and the ratio
# vez / rclone of the mean times.
# VEZ_BASELINE=path/to/another/vez adds that build to the same runs (a
# before/after comparison), with its own ratio.
#   bench/s3_to_s3.sh [path/to/vez] [object-count]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
vez=${1:-$top/build/release/vez}
count=${2:-10000}
work=$(mktemp -d)
source "$top/bench/s3rver.sh"
mkdir -p "$work/src"
python3 "$top/bench/flat_objects.py" "$work/src" "$count"
source "$top/bench/s3_clients.sh"
$rclone_env rclone copy "$work/src" bench:bench --transfers 32
$rclone_env rclone mkdir bench:dst
vez_runs=("$vez")
if [[ -n ${VEZ_BASELINE:-} ]]; then vez_runs=("$VEZ_BASELINE" "$vez"); fi
commands=()
for v in "${vez_runs[@]}"; do
  commands+=("$v cp --from s3://bench --srcs-in . --to s3://dst --into vez-\$RANDOM\$RANDOM --s3-endpoint $endpoint -q")
done
hyperfine --shell=bash --runs "${VEZ_BENCH_RUNS:-3}" --export-json "$work/times.json" \
  "${commands[@]}" \
  "$rclone_env rclone copy bench:bench bench:dst/rclone-\$RANDOM\$RANDOM --transfers 32"
python3 - "$work/times.json" "$count" "${vez_runs[@]}" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
anchor = r[-1]["mean"]
for build, result in zip(sys.argv[3:], r):
    print("%s objects: %s %.2f s, rclone %.2f s, vez/rclone %.2f" % (
        sys.argv[2], build, result["mean"], anchor, result["mean"] / anchor))
EOF
