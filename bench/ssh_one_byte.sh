#!/usr/bin/env bash
# One byte changed in the middle of a large file that an SSH host already
# holds: the re-send by `vez rsync -a` against `rsync -a -e ssh` and
# `rsync -a --no-whole-file -e ssh`, on the same data in the same run.
# Before each run (one warm-up, then the timed ones) hyperfine's --prepare
# step (not timed) puts the old version back in that command's far-side
# directory, times kept, so every run finds one changed block. The script
# prints the vez/rsync ratios and, from one more run with VEZ_DEBUG, the far
# side's "vez server" lines and the blocks they add up to (one is the goal).
#   bench/ssh_one_byte.sh [MiB] [path/to/vez]
# Defaults: 1024 MiB. The loopback sshd and throwaway account come from the
# test harness (needs root) unless VEZ_BENCH_HOST=user@host is given.
# VEZ_BENCH_RUNS sets the runs per command (default 5); VEZ_BENCH_VEZ_ARGS
# adds vez options (e.g. --vez-no-tcp).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mib=${1:-1024}
vez=$(realpath "${2:-$top/build/release/vez}")
runs=${VEZ_BENCH_RUNS:-5}
host=${VEZ_BENCH_HOST:-}

work=$(mktemp -d /tmp/vz.bench.XXXXXX)
stamp=vzb$$
far_dirs="$stamp-old $stamp-vez $stamp-rsync $stamp-nwf"
given_host=$host
# On a host of the caller's, the far-side directories go too (a throwaway
# account goes whole).
bench_extra_cleanup() {
  if [[ -n $given_host ]]; then ssh "$given_host" rm -rf $far_dirs || true; fi
}
source "$top/bench/ssh_account.sh"

# The old version goes to the host once; the new one differs in one byte
# in the middle and in its time.
mkdir "$work/old" "$work/new"
head -c "$((mib * 1048576))" /dev/urandom >"$work/old/big"
touch -d '2024-01-01 00:00:00' "$work/old/big"
cp -p "$work/old/big" "$work/new/big"
middle=$((mib * 1048576 / 2))
byte=$(dd if="$work/old/big" bs=1 skip="$middle" count=1 status=none | od -An -tu1 | tr -d ' ')
printf "\\$(printf '%03o' $(((byte + 1) % 256)))" |
  dd of="$work/new/big" bs=1 seek="$middle" conv=notrunc status=none
touch -d '2024-06-01 00:00:00' "$work/new/big"
if cmp -s "$work/old/big" "$work/new/big"; then
  echo "ssh_one_byte: the new version does not differ" >&2
  exit 1
fi
if [[ -n ${owner:-} ]]; then chown -R "$owner" "$work/old" "$work/new"; fi
vez_args=${VEZ_BENCH_VEZ_ARGS:-}
"$vez" rsync -a -q $vez_args "$work/old/" "$host:$stamp-old/"

reset() { echo "ssh $host 'rm -rf $1 && mkdir $1 && cp -p $stamp-old/big $1/big'"; }
vez_cmd="$vez rsync -a -q $vez_args $work/new/ $host:$stamp-vez/"
hyperfine --warmup 1 --runs "$runs" \
  --export-json "$work/vez.json" --prepare "$(reset "$stamp-vez")" \
  -n "vez rsync -a" "$vez_cmd"
hyperfine --warmup 1 --runs "$runs" \
  --export-json "$work/rsync.json" --prepare "$(reset "$stamp-rsync")" \
  -n "rsync -a -e ssh" "rsync -a -e ssh $work/new/ $host:$stamp-rsync/"
hyperfine --warmup 1 --runs "$runs" \
  --export-json "$work/nwf.json" --prepare "$(reset "$stamp-nwf")" \
  -n "rsync -a --no-whole-file -e ssh" \
  "rsync -a --no-whole-file -e ssh $work/new/ $host:$stamp-nwf/"
python3 - "$work" <<'PY'
import json, os, sys
def mean(name):
    return json.load(open(os.path.join(sys.argv[1], name)))["results"][0]["mean"]
v = mean("vez.json")
print(f"vez rsync -a / rsync -a -e ssh: {v / mean('rsync.json'):.2f}")
print(f"vez rsync -a / rsync -a --no-whole-file -e ssh: {v / mean('nwf.json'):.2f}")
PY

# One run with the far side's debug lines.
eval "$(reset "$stamp-vez")"
VEZ_DEBUG=1 $vez_cmd 2>"$work/debug.err"
grep -E '^vez server[^:]*: [0-9]+ blocks, [0-9]+ MiB' "$work/debug.err" || true
grep -oE '^vez server[^:]*: [0-9]+ blocks' "$work/debug.err" |
  awk '{ n += $(NF - 1) } END { print "far-side blocks written: " n + 0 }'
want=$(sha256sum <"$work/new/big")
for dir in "$stamp-vez" "$stamp-rsync" "$stamp-nwf"; do
  got=$(ssh "$host" "sha256sum <$dir/big")
  [[ $got == "$want" ]] || { echo "ssh_one_byte: $dir/big differs from the source" >&2; exit 1; }
done
echo "far-side copies equal the source"
