#!/usr/bin/env bash
# The cost of one TAB: `vez completion __complete bash 2 -- vez cp ''` in a
# folder of 10,000 entries, without detail rows (a first TAB) and with them
# (bash listing the matches), against `ls -1` and `ls -l` of the same
# folder. Prints hyperfine's figures.
#   bench/completion.sh [path/to/vez] [entries]   (default: build/release/vez, 10000)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
vez=$(realpath "${1:-$top/build/release/vez}")
entries=${2:-10000}
runs=${VEZ_BENCH_RUNS:-30}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" "$entries" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    path = os.path.join(root, f"entry-{i:05d}")
    if i % 10 == 0:
        os.mkdir(path)
    else:
        with open(path, "wb") as f:
            f.write(b"x" * (i % 4096))
PY
cd "$work"
hyperfine -N --warmup 3 --runs "$runs" \
  -n "ls -1" "ls -1 -f" \
  -n "ls -l" "ls -l" \
  -n "complete, details 0" "env VEZ_COMPLETION_DETAILS=0 $vez completion __complete bash 2 -- vez cp ''" \
  -n "complete, details 1" "env VEZ_COMPLETION_DETAILS=1 $vez completion __complete bash 2 -- vez cp ''"
