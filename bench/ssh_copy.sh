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
chmod 755 "$work"
fixture_pid=
cleanup() {
  if [[ -n $fixture_pid ]]; then
    exec 3>&-
    wait "$fixture_pid" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [[ -z $host ]]; then
  # The harness's loopback sshd and account, kept up until our end closes
  # the pipe it waits on.
  cat >"$work/fixture.py" <<'PY'
import os, shlex, sys
sys.path.insert(0, os.path.join(sys.argv[1], "tests", "e2e"))
import harness
fixture = harness.SshFixture()
try:
    env = fixture.env()
    with open(sys.argv[2] + ".tmp", "w") as f:
        for key in ("PATH", "VEZ_PATH", "XDG_RUNTIME_DIR"):
            f.write(f"export {key}={shlex.quote(env[key])}\n")
        f.write(f"host={shlex.quote(fixture.account.name + '@vzhost')}\n")
        f.write(f"owner={fixture.account.uid}:{fixture.account.gid}\n")
    os.rename(sys.argv[2] + ".tmp", sys.argv[2])
    sys.stdin.read()
finally:
    fixture.close()
PY
  mkfifo "$work/hold"
  VEZ_BINARY=$vez python3 "$work/fixture.py" "$top" "$work/env" <"$work/hold" &
  fixture_pid=$!
  exec 3>"$work/hold"
  for _ in $(seq 600); do [[ -f $work/env ]] && break; sleep 0.1; done
  [[ -f $work/env ]] || { echo "ssh_copy: the loopback sshd did not start" >&2; exit 1; }
  source "$work/env"
fi

# The data, owned by the far account when it is ours (so -a keeps owners
# on both sides without root there).
mkdir "$work/large" "$work/small"
for i in $(seq "$large_count"); do
  head -c "$((large_mib * 1048576))" /dev/urandom >"$work/large/f$i"
done
python3 - "$work/small" "$small_count" <<'PY'
import os, random, sys
top, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
for i in range(n):
    d = os.path.join(top, f"d{i % 20}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i}"), "wb") as f:
        f.write(os.urandom(rng.randint(1024, 16384)))
PY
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
python3 - "$work/large.json" <<'PY'
import json, sys
means = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
rsync = means["rsync -a -e ssh (large)"]
for name in ("vez rsync -a (large)", "vez rsync -a --vez-no-tcp (large)", "scp -r (large)"):
    print(f"{name} / rsync -a -e ssh: {means[name] / rsync:.2f}")
PY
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
