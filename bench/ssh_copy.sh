#!/usr/bin/env bash
# Copies to an SSH host: `vez rsync -a` against `rsync -a -e ssh` on the
# same data in the same run, for a few large files, for many small files
# (1-16 KiB) and for a re-sync that has nothing to do. Each timed copy of
# the first two goes into a fresh far-side directory (removed by
# hyperfine's --prepare step, not timed).
# The large files also go by `vez rsync -a --vez-no-tcp` (data over ssh
# instead of direct TCP data connections) and by `scp -r`, and the script
# prints the vez/rsync ratio of the large copy.
#   bench/ssh_copy.sh [large files] [large MiB] [small files] [path/to/vez]
# Defaults: 4 files of 64 MiB and 2,000 small files; small files 0 times
# the large files only (e.g. `bench/ssh_copy.sh 4 256 0`).
# Without VEZ_BENCH_HOST the test harness starts a private sshd on
# 127.0.0.1 with a throwaway account (needs root); with
# VEZ_BENCH_HOST=user@host that host is used as it is (its far side runs
# VEZ_PATH, or --vez-path from VEZ_BENCH_VEZ_ARGS).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
large_count=${1:-4}
large_mib=${2:-64}
small_count=${3:-2000}
vez=$(realpath "${4:-$top/build/release/vez}")
runs=${VEZ_BENCH_RUNS:-5}
host=${VEZ_BENCH_HOST:-}

work=$(mktemp -d /tmp/vz.bench.XXXXXX)
source "$top/bench/ssh_account.sh"

# The data, owned by the far account when it is ours (so -a keeps owners
# on both sides without root there).
mkdir "$work/large" "$work/small"
for i in $(seq "$large_count"); do
  head -c "$((large_mib * 1048576))" /dev/urandom >"$work/large/f$i"
done
python3 "$top/bench/small_files.py" "$work/small" "$small_count"
if [[ -n ${owner:-} ]]; then chown -R "$owner" "$work/large" "$work/small"; fi

stamp=vzb$$
vez_args=${VEZ_BENCH_VEZ_ARGS:-}
ssh_program=$(command -v ssh)
hyperfine --runs "$runs" --export-json "$work/large.json" \
  --prepare "ssh $host rm -rf $stamp-large-vez $stamp-large-ssh $stamp-large-rsync $stamp-large-scp" \
  -n "vez rsync -a (large)" "$vez rsync -a -q $vez_args $work/large/ $host:$stamp-large-vez/" \
  -n "vez rsync -a --vez-no-tcp (large)" \
  "$vez rsync -a -q --vez-no-tcp $vez_args $work/large/ $host:$stamp-large-ssh/" \
  -n "rsync -a -e ssh (large)" "rsync -a -e ssh $work/large/ $host:$stamp-large-rsync/" \
  -n "scp -r (large)" "scp -q -r -S $ssh_program $work/large $host:$stamp-large-scp"
rsync_large="rsync -a -e ssh (large)"
python3 "$top/bench/ratios.py" "$work/large.json" \
  "vez rsync -a (large)" "$rsync_large" \
  "vez rsync -a --vez-no-tcp (large)" "$rsync_large" \
  "scp -r (large)" "$rsync_large"
if [[ $small_count -gt 0 ]]; then
  hyperfine --runs "$runs" \
    --prepare "ssh $host rm -rf $stamp-small-vez $stamp-small-rsync" \
    -n "vez rsync -a (small)" "$vez rsync -a -q $vez_args $work/small/ $host:$stamp-small-vez/" \
    -n "rsync -a -e ssh (small)" "rsync -a -e ssh $work/small/ $host:$stamp-small-rsync/"
  # Nothing to do: both destinations are complete from the last runs.
  hyperfine --runs "$runs" \
    -n "vez rsync -a (no-op, small)" "$vez rsync -a -q $vez_args $work/small/ $host:$stamp-small-vez/" \
    -n "rsync -a -e ssh (no-op, small)" "rsync -a -e ssh $work/small/ $host:$stamp-small-rsync/"
fi
ssh "$host" rm -rf "$stamp-large-vez" "$stamp-large-ssh" "$stamp-large-rsync" "$stamp-large-scp" \
  "$stamp-small-vez" "$stamp-small-rsync"
