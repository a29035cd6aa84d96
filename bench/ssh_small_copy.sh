#!/usr/bin/env bash
# A few small files to an SSH host: `vez cp` (the whole copy in one request
# on the control connection) against the same copy through the ordinary
# engine (an explicit batch-files setting bypasses the one-request path),
# `rsync -a -e ssh` and `scp`, on the same files in the same run. Each
# timed copy goes into a fresh, existing far-side directory (made by
# hyperfine's --prepare step, not timed).
#   bench/ssh_small_copy.sh [files] [bytes each] [path/to/vez]
# Defaults: 3 files of 10 bytes. The loopback sshd and throwaway account
# come from the test harness (needs root) unless VEZ_BENCH_HOST=user@host
# is given. VEZ_BENCH_RUNS sets the runs per command (default 10).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-3}
bytes=${2:-10}
vez=$(realpath "${3:-$top/build/release/vez}")
runs=${VEZ_BENCH_RUNS:-10}
host=${VEZ_BENCH_HOST:-}

work=$(mktemp -d /tmp/vz.bench.XXXXXX)
source "$top/bench/ssh_account.sh"

mkdir "$work/src"
names=()
for i in $(seq "$count"); do
  head -c "$bytes" /dev/urandom >"$work/src/f$i"
  names+=("f$i")
done
if [[ -n ${owner:-} ]]; then chown -R "$owner" "$work/src"; fi

stamp=vzs$$
dirs="$stamp-vez $stamp-engine $stamp-rsync $stamp-scp"
cd "$work/src"
hyperfine --runs "$runs" --export-json "$work/small.json" \
  --prepare "ssh $host 'rm -rf $dirs && mkdir $dirs'" \
  -n "vez cp (one request)" "$vez cp -q ${names[*]} --to $host --into $stamp-vez" \
  -n "vez cp (ordinary engine)" \
  "$vez cp -q --performance-tuning batch-files=2048 ${names[*]} --to $host --into $stamp-engine" \
  -n "rsync -a -e ssh" "rsync -a -e ssh ${names[*]} $host:$stamp-rsync/" \
  -n "scp" "scp -q -S $(command -v ssh) ${names[*]} $host:$stamp-scp/"
one="vez cp (one request)"
python3 "$top/bench/ratios.py" "$work/small.json" \
  "$one" "vez cp (ordinary engine)" "$one" "rsync -a -e ssh" "$one" "scp"
ssh "$host" rm -rf $dirs
