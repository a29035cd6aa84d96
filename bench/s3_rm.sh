#!/usr/bin/env bash
# Removal speed: `vez rm --on s3://bkt --srcs-in .` (DeleteObjects batches of
# 1000, up to 10 in flight) against `rclone delete`, both removing the same
# keys (100,000 by default, spread over 1,000 directories) from the
# project's own S3 test server on 127.0.0.1. Before every timed run
# hyperfine's --prepare step puts all keys back (POST /_refill, not timed).
# Prints hyperfine's table and the ratio rclone / vez of the mean times.
#   bench/s3_rm.sh [path/to/vez] [keys]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
vez=${1:-$top/build/release/vez}
keys=${2:-100000}
runs=${VEZ_BENCH_RUNS:-3}
work=$(mktemp -d)
/usr/bin/python3 "$top/tests/s3server/vez_s3_server.py" --keys "$keys" --refill >"$work/log" &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
until [[ -s $work/log ]]; do sleep 0.2; done
endpoint=$(head -1 "$work/log")
source "$top/bench/s3_clients.sh"
rclone_env+=" RCLONE_CONFIG_BENCH_LIST_VERSION=2"
refill="curl -sf -X POST $endpoint/_refill"
# The same result first: each tool empties the bucket.
"$vez" rm --on s3://bkt --srcs-in . --s3-endpoint "$endpoint" -q
test "$("$vez" _ls 's3://bkt/**' --s3-endpoint "$endpoint" | wc -l)" -eq 0
$refill
$rclone_env rclone delete bench:bkt --fast-list --checkers 32
test "$("$vez" _ls 's3://bkt/**' --s3-endpoint "$endpoint" | wc -l)" -eq 0
hyperfine --runs "$runs" --prepare "$refill" --export-json "$work/times.json" \
  "$vez rm --on s3://bkt --srcs-in . --s3-endpoint $endpoint -q" \
  "$rclone_env rclone delete bench:bkt --fast-list --checkers 32"
python3 - "$work/times.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print("rclone delete / vez rm mean time: %.2f" % (r[1]["mean"] / r[0]["mean"]))
PY
