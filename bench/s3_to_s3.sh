#!/usr/bin/env bash
# S3-to-S3 copy speed: `vez cp --from s3://bench ... --to s3://dst` of many
# small objects (10,000 by default) against `rclone copy` between the same
# two buckets of one s3rver (installed by scripts/setup) on 127.0.0.1, each
# run into a fresh prefix. Both copy inside the server (CopyObject). The
# keys are flat (no "/" below the prefix's first level): s3rver mis-decodes
# "%2F" in x-amz-copy-source. Prints hyperfine's table and the ratio
# vez / rclone of the mean times.
#   bench/s3_to_s3.sh [path/to/vez] [object-count]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
vez=${1:-$top/build/release/vez}
count=${2:-10000}
work=$(mktemp -d)
source "$top/bench/s3rver.sh"
mkdir -p "$work/src"
python3 - "$work/src" "$count" <<'EOF'
import os, sys
top, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(top, "k%06d" % i), "wb") as f:
        f.write(os.urandom(4096))
EOF
export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_REGION=us-east-1
export AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
rclone_env=$(echo env -i PATH=$PATH HOME=$work RCLONE_CONFIG_BENCH_TYPE=s3 \
  RCLONE_CONFIG_BENCH_PROVIDER=Other RCLONE_CONFIG_BENCH_ENDPOINT=$endpoint \
  RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=S3RVER RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=S3RVER \
  RCLONE_CONFIG_BENCH_FORCE_PATH_STYLE=true RCLONE_CONFIG_BENCH_REGION=us-east-1)
$rclone_env rclone copy "$work/src" bench:bench/data --transfers 32
$rclone_env rclone mkdir bench:dst
hyperfine --runs 3 --export-json "$work/times.json" \
  "$vez cp --from s3://bench --srcs-in data --to s3://dst --into vez-\$RANDOM\$RANDOM --s3-endpoint $endpoint -q" \
  "$rclone_env rclone copy bench:bench/data bench:dst/rclone-\$RANDOM\$RANDOM --transfers 32"
python3 - "$work/times.json" "$count" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print("%s objects: vez %.2f s, rclone %.2f s, vez/rclone %.2f" % (
    sys.argv[2], r[0]["mean"], r[1]["mean"], r[0]["mean"] / r[1]["mean"]))
EOF
