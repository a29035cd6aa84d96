#!/usr/bin/env bash
# Local-to-local copies: `vez rsync -a` against `cp -a` and `rsync -a` on the
# same data in the same run.
#   bench/copy_local.sh [small_files] [large_files] [large_mib] [change_mib] [path/to/vez]
# Defaults are modest (5,000 small files, 4 x 64 MiB, a 64 MiB file for the
# one-byte change); the full measurement is
#   bench/copy_local.sh 20000 4 256 256
# Cases:
#   small    small_files files of 0-64 KiB in 20 directories, into a fresh
#            destination
#   large    large_files files of large_mib MiB, into a fresh destination
#   no-op    the small tree again, into an up-to-date destination
#   one-byte one byte changed in the middle of a change_mib MiB file whose
#            old version is at the destination (rsync also with
#            --no-whole-file, its delta transfer, which a local rsync skips)
# At the end the ratios of the mean times are printed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
small=${1:-5000}
large=${2:-4}
large_mib=${3:-64}
change_mib=${4:-64}
vez=${5:-$top/build/release/vez}
runs=${VEZ_BENCH_RUNS:-5}

work=$(mktemp -d /tmp/vz.bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

python3 "$top/bench/copy_local_data.py" make "$work" "$small" "$large" "$large_mib" "$change_mib"
sync

# The one-byte case: the destination holds the old version, the source the
# old version with one byte flipped, made afresh before every run.
prepare_one_byte="rm -rf $work/change_dst $work/change_src && mkdir $work/change_dst $work/change_src && cp -a $work/change/big $work/change_dst/big && cp -a $work/change/big $work/change_src/big && python3 $top/bench/copy_local_data.py flip $work/change_src/big && sync"

json="$work/results"
mkdir -p "$json"
for tree in small large; do
  hyperfine --runs "$runs" --export-json "$json/$tree.json" \
    --prepare "rm -rf $work/dst; sync" \
    -n "cp -a ($tree)" "cp -a $work/$tree $work/dst" \
    -n "rsync -a ($tree)" "rsync -a $work/$tree/ $work/dst/" \
    -n "vez rsync -a ($tree)" "$vez rsync -a --quiet $work/$tree/ $work/dst/"
done
rm -rf "$work/dst"
cp -a "$work/small" "$work/dst"
hyperfine --runs "$runs" --export-json "$json/noop.json" \
  -n "rsync -a (no-op)" "rsync -a $work/small/ $work/dst/" \
  -n "vez rsync -a (no-op)" "$vez rsync -a --quiet $work/small/ $work/dst/"
hyperfine --runs "$runs" --export-json "$json/one_byte.json" \
  --prepare "$prepare_one_byte" \
  -n "rsync -a (one byte)" "rsync -a $work/change_src/ $work/change_dst/" \
  -n "rsync -a --no-whole-file (one byte)" \
  "rsync -a --no-whole-file $work/change_src/ $work/change_dst/" \
  -n "vez rsync -a (one byte)" "$vez rsync -a --quiet $work/change_src/ $work/change_dst/"
cmp "$work/change_src/big" "$work/change_dst/big"

python3 "$top/bench/copy_local_data.py" ratios "$json"
