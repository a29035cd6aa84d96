#!/usr/bin/env bash
# Start-up cost: every SSH worker, helper probe and completion key press
# starts a process, so `vez --build-identity` should cost about as much as
# /bin/true (aim: within 1.25 times). Prints hyperfine's figures and, for
# each binary, the ratio of its median and mean to /bin/true's.
#   bench/startup.sh [path/to/vez ...]   (default: build/release/vez)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [[ $# -eq 0 ]]; then set -- "$top/build/release/vez"; fi
commands=(/bin/true)
for vez in "$@"; do commands+=("$vez --build-identity"); done
json=$(mktemp)
trap 'rm -f "$json"' EXIT
hyperfine -N --warmup 50 --runs 1000 --export-json "$json" "${commands[@]}"
python3 - "$json" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
base = results[0]["times"]
for r in results[1:]:
    t = r["times"]
    print(f"{r['command']}: median {statistics.median(t) / statistics.median(base):.2f}x, "
          f"mean {statistics.mean(t) / statistics.mean(base):.2f}x /bin/true")
PY
