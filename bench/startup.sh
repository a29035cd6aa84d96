#!/usr/bin/env bash
# Start-up cost: every SSH worker and every completion key press starts a
# process, so `vez --build-identity` should cost about as much as /bin/true.
#   bench/startup.sh [path/to/vez]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
vez=${1:-$top/build/release/vez}
if command -v hyperfine >/dev/null 2>&1; then
  hyperfine -N --warmup 20 --runs 500 '/bin/true' "$vez --build-identity"
else
  for cmd in /bin/true "$vez --build-identity"; do
    start=$(date +%s%N)
    for _ in $(seq 500); do $cmd >/dev/null; done
    end=$(date +%s%N)
    echo "$cmd: $(((end - start) / 500000)) us per run"
  done
fi
