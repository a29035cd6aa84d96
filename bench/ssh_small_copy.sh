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
python3 - "$work/small.json" <<'PY'
import json, sys
means = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
one = means["vez cp (one request)"]
for name in ("vez cp (ordinary engine)", "rsync -a -e ssh", "scp"):
    print(f"vez cp (one request) / {name}: {one / means[name]:.2f}")
PY
ssh "$host" rm -rf $dirs
