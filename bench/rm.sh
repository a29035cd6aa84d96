#!/usr/bin/env bash
# Removal of large trees: `vez rm --src-dir` against `rm -rf` on the same
# data in the same run, for a wide tree (every file in one of a few
# directories) and a deep one (a chain of directories). Each run removes a
# fresh copy made by hyperfine's --prepare step (not timed).
#   bench/rm.sh [files] [depth] [path/to/vez]
# Defaults are modest (20,000 files, 500 levels); the full measurement is
#   bench/rm.sh 200000 2000
# Over SSH: set VEZ_BENCH_ON=user@host (vez rm --on, with VEZ_PATH set for
# the far side) and the trees are made and removed on that host, against
# `ssh host rm -rf`.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
files=${1:-20000}
depth=${2:-500}
vez=${3:-$top/build/release/vez}
on=${VEZ_BENCH_ON:-}
runs=${VEZ_BENCH_RUNS:-5}

work=$(mktemp -d /tmp/vz.bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The scripts that build the two trees at $1.
cat >"$work/make_wide.sh" <<EOF
#!/bin/sh
set -e
mkdir -p "\$1"
cd "\$1"
i=0
while [ \$i -lt 20 ]; do mkdir d\$i; i=\$((i + 1)); done
python3 - <<'PY'
import os
n = $files
for i in range(n):
    open(f"d{i % 20}/f{i}", "w").close()
PY
EOF
cat >"$work/make_deep.sh" <<EOF
#!/bin/sh
set -e
python3 - "\$1" <<'PY'
import os, sys
top = sys.argv[1]
os.mkdir(top)
fd = os.open(top, os.O_RDONLY)
for i in range($depth):
    os.mkdir("d", dir_fd=fd)
    with open(os.open("f", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd), "w"):
        pass
    nfd = os.open("d", os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = nfd
PY
EOF
chmod +x "$work/make_wide.sh" "$work/make_deep.sh"

if [[ -z $on ]]; then
  for shape in wide deep; do
    tree="$work/$shape"
    hyperfine --runs "$runs" \
      --prepare "rm -rf $tree; $work/make_$shape.sh $tree" \
      -n "rm -rf ($shape)" "rm -rf $tree" \
      -n "vez rm --src-dir ($shape)" "$vez rm --quiet --src-dir $tree"
  done
else
  remote=$(ssh "$on" mktemp -d /tmp/vz.bench.XXXXXX)
  scp -q "$work/make_wide.sh" "$work/make_deep.sh" "$on:$remote/"
  for shape in wide deep; do
    tree="$remote/$shape"
    hyperfine --runs "$runs" \
      --prepare "ssh $on 'rm -rf $tree; sh $remote/make_$shape.sh $tree'" \
      -n "ssh rm -rf ($shape)" "ssh $on rm -rf $tree" \
      -n "vez rm --on ($shape)" "$vez rm --quiet --on $on --src-dir $tree"
  done
  ssh "$on" rm -rf "$remote"
fi
