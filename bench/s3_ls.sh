#!/usr/bin/env bash
# Listing speed: `vez _ls` of 100,000 keys with speculative prefix discovery
# (concurrency 32) and without (concurrency 1), against `rclone lsf -R`,
# all listing the same in-memory bucket of the project's own S3 test server
# on 127.0.0.1.
#   bench/s3_ls.sh [path/to/vez] [keys]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
vez=${1:-$top/build/release/vez}
keys=${2:-100000}
log=$(mktemp)
/usr/bin/python3 "$top/tests/s3server/vez_s3_server.py" --keys "$keys" >"$log" &
server=$!
trap 'kill $server 2>/dev/null; rm -f "$log"' EXIT
until [[ -s $log ]]; do sleep 0.2; done
endpoint=$(head -1 "$log")
rclone_home=$(mktemp -d)
source "$top/bench/s3_clients.sh"
rclone_env+=" RCLONE_CONFIG_BENCH_LIST_VERSION=2"
# The same answer first: every tool lists every key.
test "$("$vez" _ls "s3://bkt/**" --s3-endpoint "$endpoint" | wc -l)" -eq "$keys"
test "$($rclone_env rclone lsf -R --fast-list --files-only bench:bkt | wc -l)" -eq "$keys"
hyperfine --warmup 1 --runs 5 \
  "$vez _ls 's3://bkt/**' --s3-endpoint $endpoint --concurrency 32 >/dev/null" \
  "$vez _ls 's3://bkt/**' --s3-endpoint $endpoint --concurrency 1 >/dev/null" \
  "$rclone_env rclone lsf -R --fast-list --files-only bench:bkt >/dev/null"
