#!/usr/bin/env bash
# Many small files between local trees: `vez rsync -a` against `cp -a`,
# `rsync -a` and `rclone copy` on the same data in the same run, each into a
# fresh destination.
#   bench/small_files_local.sh [files] [path/to/vez] [path/to/another/vez]
# files: how many files of 1-16 KiB, spread over 20 directories (default
# 10,000). A second vez binary (an older build, say) runs in the same
# hyperfine run as "vez-b", so that before/after figures share the machine's
# conditions. VEZ_BENCH_RUNS sets the runs per command (default 5).
# At the end the ratios of the mean times against rsync and cp are printed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
files=${1:-10000}
vez=${2:-$top/build/release/vez}
other=${3:-}
runs=${VEZ_BENCH_RUNS:-5}

work=$(mktemp -d /tmp/vz.small.XXXXXX)
trap 'rm -rf "$work"' EXIT

python3 - "$work/src" "$files" <<'EOF'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(21)
block = os.urandom(16384)
for d in range(20):
    os.makedirs(f"{root}/d{d}")
for i in range(count):
    with open(f"{root}/d{i % 20}/f{i}", "wb") as f:
        f.write(block[:rng.randrange(1024, 16385)])
EOF
sync

commands=(
  -n "cp -a" "cp -a $work/src $work/dst"
  -n "rsync -a" "rsync -a $work/src/ $work/dst/"
  -n "rclone copy" "rclone copy --links --local-no-check-updated $work/src $work/dst"
  -n "vez rsync -a" "$vez rsync -a --quiet $work/src/ $work/dst/"
)
if [[ -n $other ]]; then
  commands+=(-n "vez-b rsync -a" "$other rsync -a --quiet $work/src/ $work/dst/")
fi
hyperfine --runs "$runs" --export-json "$work/results.json" \
  --prepare "rm -rf $work/dst; sync" "${commands[@]}"

# One more vez copy, judged by rsync: nothing may differ.
rm -rf "$work/dst"
"$vez" rsync -a --quiet "$work/src/" "$work/dst/"
if [[ -n $(rsync -anc --itemize-changes "$work/src/" "$work/dst/") ]]; then
  echo "small_files_local: the vez copy differs from its source" >&2
  exit 1
fi

python3 - "$work/results.json" <<'EOF'
import json, sys
means = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
print()
for name in [n for n in means if n.startswith("vez")]:
    print(f"{name}: vez/rsync {means[name] / means['rsync -a']:.2f}  "
          f"vez/cp {means[name] / means['cp -a']:.2f}  "
          f"vez/rclone {means[name] / means['rclone copy']:.2f}  (goal vez/rsync <= 0.6)")
EOF
