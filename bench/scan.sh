#!/usr/bin/env bash
# Scanning and planning speed: a no-op `vez rsync -a` of a tree that is
# already in place (every file unchanged), against `rsync -a` doing the same
# no-op on the same data in the same run; then the scan alone (`vez rsync
# -a --dry-run` into an empty directory) against `find -printf` over the
# tree. The tree has 20 directories of small files.
#   bench/scan.sh [files] [path/to/vez]
# The goal for the no-op copy is vez/rsync <= 0.7.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
files=${1:-20000}
vez=${2:-$top/build/release/vez}
runs=${VEZ_BENCH_RUNS:-10}

work=$(mktemp -d /tmp/vz.bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

python3 - "$work/src" "$files" <<'PY'
import os, sys
top, n = sys.argv[1], int(sys.argv[2])
for d in range(20):
    os.makedirs(f"{top}/d{d}")
for i in range(n):
    with open(f"{top}/d{i % 20}/f{i}", "wb") as f:
        f.write(os.urandom(1 + i % 4096))
PY
rsync -a "$work/src/" "$work/rsync_dst/"
"$vez" rsync -a -q "$work/src/" "$work/vez_dst/"
mkdir "$work/empty"
# Both copies are complete before anything is timed.
[[ -z $(rsync -anc --itemize-changes "$work/src/" "$work/vez_dst/") ]]

hyperfine --warmup 2 --runs "$runs" -N \
  --export-markdown "$work/noop.md" \
  -n "vez rsync -a (no-op)" "$vez rsync -a -q $work/src/ $work/vez_dst/" \
  -n "rsync -a (no-op)" "rsync -a $work/src/ $work/rsync_dst/"
hyperfine --warmup 2 --runs "$runs" -N \
  -n "vez rsync -a --dry-run (scan and plan)" \
  "$vez rsync -a -q --dry-run $work/src/ $work/empty/" \
  -n "find -printf" "find $work/src -printf %s%T@%m%U%G%p\\n"
cat "$work/noop.md"
