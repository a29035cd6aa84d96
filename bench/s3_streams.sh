#!/usr/bin/env bash
# Byte streams to and from one S3 object: `vez cp --src-fd 0` (a pipe into
# an object) and `vez cp --from s3://… --as-fd 1` (an object into a pipe)
# against `aws s3 cp -` both ways, into s3rver (installed by scripts/setup)
# on 127.0.0.1. Every upload reads the same data file through a pipe
# (`cat data |`), every download writes into `cat >/dev/null`; each upload
# goes to an object of its own. Prints each ratio to its aws line.
#   bench/s3_streams.sh [MiB] [path/to/vez]
# Defaults: 4096 MiB (4 GiB), one timed run each (VEZ_BENCH_RUNS). s3rver
# keeps every object as a file of its own and, on completing a multipart
# upload, streams the parts into the object before removing them (nothing
# is assembled in memory): each upload briefly needs twice its size, and
# the whole run about five times the size free in /tmp (the data, the
# source object, one object per upload, the parts of the one completing).
# A store that runs out of room fails at CompleteMultipartUpload, where
# s3rver answers an error or (ENOSPC while writing the object) stops;
# pass a smaller size on a small machine. For the InternalError a slow
# completion brings, see VEZ_S3_STALL_SECONDS below. s3rver (one Node.js process
# writing to disk) bounds both clients' upload rates, so upload figures
# vary with the disk's other traffic: prefer VEZ_BENCH_RUNS=3.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mib=${1:-4096}
vez=$(realpath "${2:-$top/build/release/vez}")
runs=${VEZ_BENCH_RUNS:-1}
aws=${VEZ_BENCH_AWS:-$(command -v aws || echo /root/.pyenv/shims/aws)}
work=$(mktemp -d /tmp/vz.bench.XXXXXX)
source "$top/bench/s3rver.sh"
source "$top/bench/s3_clients.sh"
export AWS_DEFAULT_REGION=$AWS_REGION
# s3rver answers CompleteMultipartUpload only once it has copied every part
# into the object, sending nothing meanwhile; for 4 GiB on a busy disk that
# can outlast vez's 60-second stall limit, and the completion sent again
# then finds the upload gone (InternalError) although the first one stored
# the object. Let the benchmark wait for the server.
export VEZ_S3_STALL_SECONDS=600

head -c "$((mib * 1048576))" /dev/urandom >"$work/data"
"$vez" cp -q "$work/data" --to s3://bench --as source.bin --s3-endpoint "$endpoint"

hyperfine --runs "$runs" --shell=bash --export-json "$work/up.json" \
  -n "vez cp --src-fd 0" \
  "cat $work/data | $vez cp -q --src-fd 0 --to s3://bench --as vez-\$RANDOM\$RANDOM --s3-endpoint $endpoint" \
  -n "aws s3 cp - (upload)" \
  "cat $work/data | $aws s3 cp --only-show-errors - s3://bench/aws-\$RANDOM\$RANDOM --endpoint-url $endpoint"
hyperfine --runs "$runs" --shell=bash --export-json "$work/down.json" \
  -n "vez cp --as-fd 1" \
  "$vez cp -q --from s3://bench source.bin --as-fd 1 --s3-endpoint $endpoint | cat >/dev/null" \
  -n "aws s3 cp - (download)" \
  "$aws s3 cp --only-show-errors s3://bench/source.bin - --endpoint-url $endpoint | cat >/dev/null"

python3 - "$work/up.json" "$work/down.json" <<'EOF'
import json, sys
for path in sys.argv[1:]:
    vez, aws = (r["mean"] for r in json.load(open(path))["results"])
    print("%-24s vez %.2f s, aws %.2f s: vez takes %.2fx aws's time" %
          ("upload" if path.endswith("up.json") else "download", vez, aws, vez / aws))
EOF
