#!/usr/bin/env bash
# Byte streams through descriptors: `vez cp --src-fd 0` (a pipe into a
# file) and `vez cp FILE --as-fd 1` (a file into a pipe), locally against
# `cat`, and to an SSH host against `ssh host 'cat > f'` (vez with its data
# over direct TCP and with --no-tcp). Each upload reads the same data file
# through a pipe (`cat data |`), each download writes into `cat >/dev/null`.
# Prints every ratio to the matching `cat` or `ssh` line.
#
# First the goals of local streams, best of five, each against its anchor
# in the same hyperfine run: a pipe and a FIFO source within 2.0 x
# `cat | cat > o; sync`, `--as-fd 1 | cat` within 2.0 x `cat | cat`, and a
# stream mapping of 1,000 tiny callback entries (bench/stream_mapping_entries.py)
# in under 5 s.
#   bench/descriptor_copy.sh [MiB] [path/to/vez]
# Defaults: 1024 MiB (1 GiB), one timed run each for the rest
# (VEZ_BENCH_RUNS); the data needs the size free three times here and
# twice on the far side.
# Without VEZ_BENCH_HOST the test harness starts a private sshd on
# 127.0.0.1 with a throwaway account (needs root); with
# VEZ_BENCH_HOST=user@host that host is used as it is.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mib=${1:-1024}
vez=$(realpath "${2:-$top/build/release/vez}")
runs=${VEZ_BENCH_RUNS:-1}
host=${VEZ_BENCH_HOST:-}

work=$(mktemp -d /tmp/vz.bench.XXXXXX)
stamp=vzb$$
given_host=$host
bench_extra_cleanup() {
  if [[ -n $given_host ]]; then
    ssh "$given_host" rm -f "$stamp-tcp" "$stamp-ssh" "$stamp-cat" "$stamp-src" || true
  fi
}
source "$top/bench/ssh_account.sh"

head -c "$((mib * 1048576))" /dev/urandom >"$work/data"
chmod 644 "$work/data"
if [[ -n ${owner:-} ]]; then chown "$owner" "$work/data"; fi
# The far side's source for the downloads.
"$vez" cp -q "$work/data" --to "$host" --as "$stamp-src"

mkfifo "$work/fifo"
hyperfine --runs 5 --export-json "$work/goals.json" \
  --prepare "rm -rf $work/out-vez $work/out-cat; sync" \
  -n "pipe source" "cat $work/data | $vez cp -q --src-fd 0 --as $work/out-vez; sync" \
  -n "FIFO source" "cat $work/data >$work/fifo & $vez cp -q $work/fifo --as $work/out-vez; sync" \
  -n "cat | cat > o; sync" "cat $work/data | cat >$work/out-cat; sync" \
  -n "vez --as-fd 1 | cat" "$vez cp -q $work/data --as-fd 1 | cat >/dev/null" \
  -n "cat | cat" "cat $work/data | cat >/dev/null" \
  -n "1000 callback entries" \
  "/usr/bin/python3 $top/bench/stream_mapping_entries.py 1000 $vez $work/entries"
python3 - "$work/goals.json" <<'PY'
import json, sys
best = {r["command"]: r["min"] for r in json.load(open(sys.argv[1]))["results"]}
for vez, anchor in (("pipe source", "cat | cat > o; sync"), ("FIFO source", "cat | cat > o; sync"),
                    ("vez --as-fd 1 | cat", "cat | cat")):
    print(f"{vez} / {anchor} (best of five): {best[vez] / best[anchor]:.2f} (goal <= 2.0)")
print(f"1000 callback entries (best of five): {best['1000 callback entries']:.2f} s (goal < 5 s)")
PY

hyperfine --runs "$runs" --export-json "$work/local.json" \
  --prepare "rm -f $work/out-vez $work/out-cat" \
  -n "vez cp --src-fd 0" "cat $work/data | $vez cp -q --src-fd 0 --as $work/out-vez" \
  -n "cat >" "cat $work/data | cat >$work/out-cat" \
  -n "vez cp --as-fd 1" "$vez cp -q $work/data --as-fd 1 | cat >/dev/null" \
  -n "cat |" "cat $work/data | cat >/dev/null"
python3 "$top/bench/ratios.py" "$work/local.json" \
  "vez cp --src-fd 0" "cat >" \
  "vez cp --as-fd 1" "cat |"

hyperfine --runs "$runs" --export-json "$work/ssh.json" \
  --prepare "ssh $host rm -f $stamp-tcp $stamp-ssh $stamp-cat" \
  -n "vez --src-fd 0 (TCP)" "cat $work/data | $vez cp -q --src-fd 0 --to $host --as $stamp-tcp" \
  -n "vez --src-fd 0 --no-tcp" \
  "cat $work/data | $vez cp -q --no-tcp --src-fd 0 --to $host --as $stamp-ssh" \
  -n "ssh 'cat > f'" "cat $work/data | ssh $host 'cat > $stamp-cat'" \
  -n "vez --as-fd 1 (TCP)" "$vez cp -q $stamp-src --from $host --as-fd 1 | cat >/dev/null" \
  -n "vez --as-fd 1 --no-tcp" \
  "$vez cp -q --no-tcp $stamp-src --from $host --as-fd 1 | cat >/dev/null" \
  -n "ssh 'cat f'" "ssh $host 'cat $stamp-src' | cat >/dev/null"
python3 "$top/bench/ratios.py" "$work/ssh.json" \
  "vez --src-fd 0 (TCP)" "ssh 'cat > f'" \
  "vez --src-fd 0 --no-tcp" "ssh 'cat > f'" \
  "vez --as-fd 1 (TCP)" "ssh 'cat f'" \
  "vez --as-fd 1 --no-tcp" "ssh 'cat f'"
ssh "$host" rm -f "$stamp-tcp" "$stamp-ssh" "$stamp-cat" "$stamp-src"
