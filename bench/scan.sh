#!/usr/bin/env bash
# Scanning and planning speed: a no-op `vez rsync -a` of a tree that is
# already in place (every file unchanged), against `rsync -a` and `rclone
# copy` doing the same no-op on the same data in the same run; then the scan
# alone (`vez rsync -a --dry-run` into an empty directory) against `find
# -printf` over the tree. The tree has 20 directories of small files.
#   bench/scan.sh [files] [path/to/vez] [path/to/another/vez]
# A second vez (an older build, say) is timed in the same runs, so a change
# can be judged on a loaded machine. At the end the ratios of the mean and
# of the fastest times are printed (on a busy machine the fastest runs say
# more). The goal for the no-op copy is vez/rsync <= 0.7.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
files=${1:-20000}
vez=${2:-$top/build/release/vez}
other=${3:-}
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
rsync -a "$work/src/" "$work/rclone_dst/"
"$vez" rsync -a -q "$work/src/" "$work/vez_dst/"
mkdir "$work/empty"
# Every copy is complete before anything is timed.
[[ -z $(rsync -anc --itemize-changes "$work/src/" "$work/vez_dst/") ]]

noop=(-n "vez rsync -a (no-op)" "$vez rsync -a -q $work/src/ $work/vez_dst/")
scan=(-n "vez rsync -a --dry-run (scan and plan)" "$vez rsync -a -q --dry-run $work/src/ $work/empty/")
if [[ -n $other ]]; then
  rsync -a "$work/src/" "$work/other_dst/"
  noop+=(-n "other vez rsync -a (no-op)" "$other rsync -a -q $work/src/ $work/other_dst/")
  scan+=(-n "other vez rsync -a --dry-run (scan and plan)"
         "$other rsync -a -q --dry-run $work/src/ $work/empty/")
fi
hyperfine --warmup 2 --runs "$runs" -N --export-json "$work/noop.json" \
  "${noop[@]}" \
  -n "rsync -a (no-op)" "rsync -a $work/src/ $work/rsync_dst/" \
  -n "rclone copy (no-op)" "rclone copy --local-no-check-updated $work/src $work/rclone_dst"
hyperfine --warmup 2 --runs "$runs" -N --export-json "$work/scan.json" \
  "${scan[@]}" \
  -n "find -printf" "find $work/src -printf %s%T@%m%U%G%p\\n"
python3 - "$work" <<'PY'
import json, sys
d = sys.argv[1]
def load(name):
    with open(f"{d}/{name}.json") as f:
        return {r["command"]: r for r in json.load(f)["results"]}
noop, scan = load("noop"), load("scan")
def line(what, a, b, goal=""):
    print(f"{what:<40} mean {a['mean'] / b['mean']:.2f}  min {a['min'] / b['min']:.2f}{goal}")
print()
for prefix in ("", "other "):
    v = noop.get(f"{prefix}vez rsync -a (no-op)")
    if v is None:
        continue
    line(f"{prefix}no-op vez/rsync", v, noop["rsync -a (no-op)"], "  (goal <= 0.7)")
    line(f"{prefix}no-op vez/rclone", v, noop["rclone copy (no-op)"])
    s = scan[f"{prefix}vez rsync -a --dry-run (scan and plan)"]
    line(f"{prefix}scan and plan vez/find", s, scan["find -printf"])
PY
