#!/usr/bin/env bash
# A copy to a named destination against the same copy over plain SSH, on the
# same data in the same run: a few large files and many small files (1-16
# KiB). The named copy is `vez cp ... --to @NAME` run by the server account,
# reaching a receiving machine (a HOME of its own running the real return
# connection through tests/drivers/return_driver, approving every copy
# through its prompt program) over its return route, the receipt checked at
# the end; the plain copy is `vez cp ... --to ACCOUNT@HOST` of the same data
# into the server account over the loopback sshd. Each timed copy goes into
# a fresh directory (removed by hyperfine's --prepare step, not timed).
#   bench/named_copy.sh [large files] [large MiB] [small files] [path/to/vez]
# Defaults: 4 files of 256 MiB and 10,000 small files. Needs root: the test
# harness's loopback sshd with a throwaway server account serves both. The
# goal is a named/plain ratio of at most 1.3 for both sets.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
large_count=${1:-4}
large_mib=${2:-256}
small_count=${3:-10000}
vez=$(realpath "${4:-$top/build/release/vez}")
driver=$(dirname "$vez")/tests/drivers/return_driver
runs=${VEZ_BENCH_RUNS:-5}
[[ -x $driver ]] || { echo "${0##*/}: build $driver first (scripts/build release)" >&2; exit 1; }

work=$(mktemp -d /tmp/vz.bench.XXXXXX)
source "$top/bench/held_fixture.sh"

# The loopback sshd with its server account, and a receiving machine online
# under a name there, kept up until our end closes the pipe.
cat >"$work/fixture.py" <<'PY'
import os, shlex, sys
sys.path.insert(0, os.path.join(sys.argv[1], "tests", "e2e"))
import harness
from test_named_exec import Receiver, Server, wait_for
fixture = harness.SshFixture()
lap = None
try:
    server = Server(fixture)
    lap = Receiver(fixture, os.path.join(os.path.dirname(sys.argv[2]), "lap"), f"bench{os.getpid()}")
    wait_for(lambda: server.online(lap.name) or lap.proc.poll() is not None,
             "the receiver to come online")
    if lap.proc.poll() is not None:
        sys.exit(lap.errors())
    env = fixture.env()
    a = fixture.account
    values = {
        "server_prefix": " ".join(server.argv()[:-1]), "server_home": a.home,
        "server_owner": f"{a.uid}:{a.gid}", "server_login": a.name,
        "name": lap.name, "lap_cwd": lap.cwd,
        "ssh_path": env["PATH"], "far_vez_path": env["VEZ_PATH"],
        "runtime_dir": env["XDG_RUNTIME_DIR"],
    }
    with open(sys.argv[2] + ".tmp", "w") as f:
        for key, value in values.items():
            f.write(f"{key}={shlex.quote(value)}\n")
    os.rename(sys.argv[2] + ".tmp", sys.argv[2])
    sys.stdin.read()
finally:
    if lap is not None:
        lap.stop()
    fixture.close()
PY
start_held_fixture "the loopback sshd and the receiving machine"

# The data, in the server account's home.
data="$server_home/named-bench-data"
mkdir -p "$data/small" "$data/large"
python3 "$top/bench/small_files.py" "$data/small" "$small_count"
for i in $(seq "$large_count"); do
  head -c "$((large_mib * 1048576))" /dev/urandom >"$data/large/f$i"
done
chown -R "$server_owner" "$data"
bench_extra_cleanup() { rm -rf "$data" "$server_home/named-bench-plain"; }

named() {  # the data set
  echo "$server_prefix env HOME=$server_home PATH=/usr/bin:/bin LANG=C.UTF-8" \
    "VEZ_NO_UPDATE_CHECK=1 $vez cp -q $data/$1 --to @$name --into named"
}
plain() {
  echo "env PATH=$ssh_path VEZ_PATH=$far_vez_path XDG_RUNTIME_DIR=$runtime_dir" \
    "VEZ_NO_UPDATE_CHECK=1 $vez cp -q $data/$1 --to $server_login@vzhost --into named-bench-plain"
}

for set in large small; do
  hyperfine ${VEZ_BENCH_HYPERFINE_ARGS:-} --runs "$runs" --export-json "$work/$set.json" \
    --prepare "rm -rf $lap_cwd/named" --prepare "rm -rf $server_home/named-bench-plain" \
    -n "vez cp --to @NAME ($set)" "$(named "$set")" \
    -n "vez cp over ssh ($set)" "$(plain "$set")"
  # What the last runs left is the data, both ways.
  diff -r "$data/$set" "$lap_cwd/named/$set"
  diff -r "$data/$set" "$server_home/named-bench-plain/$set"
  python3 "$top/bench/ratios.py" "$work/$set.json" \
    "vez cp --to @NAME ($set)" "vez cp over ssh ($set)"
done
