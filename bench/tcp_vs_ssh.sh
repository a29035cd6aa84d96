#!/usr/bin/env bash
# Large files to an SSH host, four ways on the same data in the same run:
# `vez cp` with its data over direct encrypted TCP connections, `vez cp
# --no-tcp` (data inside the ssh connection), `rsync -a -e ssh` and
# `scp -r`. Each timed copy goes into a fresh far-side directory (removed by
# hyperfine's --prepare step, not timed). Prints every ratio to rsync and
# the TCP / ssh ratio of vez itself.
#   bench/tcp_vs_ssh.sh [files] [MiB per file] [path/to/vez]
# Defaults: 4 files of 1024 MiB, one timed run each (VEZ_BENCH_RUNS); the
# data needs files × MiB free twice (here and on the far side).
# Without VEZ_BENCH_HOST the test harness starts a private sshd on
# 127.0.0.1 with a throwaway account (needs root); with
# VEZ_BENCH_HOST=user@host that host is used as it is.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-4}
mib=${2:-1024}
vez=$(realpath "${3:-$top/build/release/vez}")
runs=${VEZ_BENCH_RUNS:-1}
host=${VEZ_BENCH_HOST:-}

work=$(mktemp -d /tmp/vz.bench.XXXXXX)
stamp=vzb$$
given_host=$host
bench_extra_cleanup() {
  if [[ -n $given_host ]]; then
    ssh "$given_host" rm -rf "$stamp-tcp" "$stamp-ssh" "$stamp-rsync" "$stamp-scp" || true
  fi
}
source "$top/bench/ssh_account.sh"

mkdir "$work/data"
for i in $(seq "$count"); do
  head -c "$((mib * 1048576))" /dev/urandom >"$work/data/f$i"
done
if [[ -n ${owner:-} ]]; then chown -R "$owner" "$work/data"; fi

vez_args=${VEZ_BENCH_VEZ_ARGS:-}
ssh_program=$(command -v ssh)
hyperfine --runs "$runs" --export-json "$work/results.json" \
  --prepare "ssh $host rm -rf $stamp-tcp $stamp-ssh $stamp-rsync $stamp-scp" \
  -n "vez cp (encrypted TCP)" "$vez cp -q $vez_args $work/data --to $host --into $stamp-tcp" \
  -n "vez cp --no-tcp" "$vez cp -q --no-tcp $vez_args $work/data --to $host --into $stamp-ssh" \
  -n "rsync -a -e ssh" "rsync -a -e ssh $work/data/ $host:$stamp-rsync/" \
  -n "scp -r" "scp -q -r -S $ssh_program $work/data $host:$stamp-scp"
python3 "$top/bench/ratios.py" "$work/results.json" \
  "vez cp (encrypted TCP)" "rsync -a -e ssh" \
  "vez cp --no-tcp" "rsync -a -e ssh" \
  "scp -r" "rsync -a -e ssh" \
  "vez cp (encrypted TCP)" "vez cp --no-tcp" \
  "vez cp (encrypted TCP)" "scp -r"
ssh "$host" rm -rf "$stamp-tcp" "$stamp-ssh" "$stamp-rsync" "$stamp-scp"
