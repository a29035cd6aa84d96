#!/usr/bin/env bash
# A copy between two SSH hosts into an enrolled, command-restricted account
# (the default --peer-auth restricted) against the same copy into a plain
# account of the same host (--peer-auth broker), on the same trees in the
# same run: 3,000 and 20,000 files of about 2 KB in 60 and 400 directories
# (a third of them nested, with symlinks and names that are not UTF-8, the
# tree of tests/e2e/test_restricted_parity.py). Two loopback sshd with
# throwaway accounts serve (the e2e fixture of test_remote_to_remote.py;
# needs root and hyperfine). Each timed copy goes into a fresh directory
# (removed by hyperfine's --prepare step, not timed); every run counts,
# failed ones too. Prints per tree the ratio restricted/plain of the mean
# times (goal at most 1.3) and how many runs of each route ended with exit
# status 0 (goal: all).
#   bench/restricted_copy.sh [path/to/vez]
# VEZ_BENCH_RUNS (default 5) runs of each copy.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
vez=$(realpath "${1:-$top/build/release/vez}")
runs=${VEZ_BENCH_RUNS:-5}

work=$(mktemp -d /tmp/vz.rcp.XXXXXX)
source "$top/bench/held_fixture.sh"

# The two hosts stay up until our end closes the pipe the fixture waits on.
cat >"$work/fixture.py" <<'PY'
import os, shlex, sys
sys.path.insert(0, os.path.join(sys.argv[1], "tests", "e2e"))
import harness
import test_remote_to_remote as r2r
from test_restricted_parity import make_tree
fixture = harness.SshFixture()
two = None
try:
    two = r2r.TwoHosts(fixture)
    rcv = harness.Account("vzr")
    two.accounts.append(rcv)
    r2r._authorize(rcv, two.inv_key + ".pub")
    for name, count in (("t3000", 60), ("t20000", 400)):
        make_tree(os.path.join(two.srcu.home, name), directories=count, files=50, size=2000)
    harness._run("chown", "-R", f"{two.srcu.uid}:{two.srcu.gid}", two.srcu.home)
    for account in (rcv, two.dstu):
        for d in ("restricted", "plain"):
            os.makedirs(os.path.join(account.home, d), exist_ok=True)
        harness._run("chown", "-R", f"{account.uid}:{account.gid}", account.home)
    env = two.env()
    with open(sys.argv[2] + ".tmp", "w") as f:
        for key in ("PATH", "SSH_AUTH_SOCK", "VEZ_PATH"):
            f.write(f"export {key}={shlex.quote(env[key])}\n")
        f.write(f"src_home={shlex.quote(two.srcu.home)}\n")
        f.write(f"a={shlex.quote(two.a())}\n")
        f.write(f"plain={shlex.quote(two.b())}\n")
        f.write(f"plain_home={shlex.quote(two.dstu.home)}\n")
        f.write(f"rcv={shlex.quote(f'{rcv.name}@127.0.0.1:{two.port_b}')}\n")
        f.write(f"rcv_home={shlex.quote(rcv.home)}\n")
    os.rename(sys.argv[2] + ".tmp", sys.argv[2])
    sys.stdin.read()
finally:
    if two:
        two.close()
    fixture.close()
PY
start_held_fixture "the two loopback sshd"

# The first copy enrolls the receiving account's directory; untimed. The
# enrollment is revoked when the benchmark ends.
enrolled=$("$vez" cp --from "$a" "$src_home/t3000/top.txt" --to "$rcv" --into restricted \
  --vez-path "$VEZ_PATH" 2>&1 >/dev/null | sed -n 's/^vez: using command-restricted destination enrollment //p')
[[ -n $enrolled ]] || { echo "${0##*/}: the first copy enrolled nothing" >&2; exit 1; }
bench_extra_cleanup() { "$vez" receiver revoke "$enrolled" >/dev/null || true; }

for set in t3000 t20000; do
  files=${set#t}
  hyperfine ${VEZ_BENCH_HYPERFINE_ARGS:-} --runs "$runs" --ignore-failure \
    --export-json "$work/$set.json" \
    --prepare "rm -rf $rcv_home/restricted/$set $plain_home/plain/$set" \
    -n "restricted ($files files)" \
    "$vez cp -q --from $a $src_home/$set --to $rcv --into restricted --vez-path $VEZ_PATH" \
    -n "plain ($files files)" \
    "$vez cp -q --from $a $src_home/$set --to $plain --into plain --peer-auth broker --vez-path $VEZ_PATH"
  python3 - "$work/$set.json" "$files" <<'PY'
import json, sys
results = {r["command"].split(" ")[0]: r for r in json.load(open(sys.argv[1]))["results"]}
files = sys.argv[2]
restricted, plain = results["restricted"], results["plain"]
print(f"restricted / plain ({files} files): {restricted['mean'] / plain['mean']:.2f} (goal <= 1.30)")
for name, r in (("restricted", restricted), ("plain", plain)):
    codes = r["exit_codes"]
    print(f"{name} ({files} files): {codes.count(0)} of {len(codes)} runs ended with exit status 0"
          + (" (goal: all)" if name == "restricted" else ""))
PY
done
