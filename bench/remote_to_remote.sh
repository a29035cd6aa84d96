#!/usr/bin/env bash
# A copy between two SSH hosts, as it runs by default (on the source host,
# the data going straight to the destination's command-restricted receiver,
# the receipt coming back here) against --coordinate-at local (every byte
# through this machine), for one large file and for many small files
# (1-16 KiB). Two loopback sshd with throwaway accounts serve (the e2e
# fixture of test_remote_to_remote.py; needs root and hyperfine). Each timed
# copy goes into a fresh directory (removed by hyperfine's --prepare step,
# not timed). Prints each mode's time and the ratio default/local.
#   bench/remote_to_remote.sh [large MiB] [small files] [path/to/vez]
# Defaults: 1,024 MiB and 10,000 small files; VEZ_BENCH_RUNS (default 3).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
large_mib=${1:-1024}
small_count=${2:-10000}
vez=$(realpath "${3:-$top/build/release/vez}")
runs=${VEZ_BENCH_RUNS:-3}

work=$(mktemp -d /tmp/vz.r2r.XXXXXX)
source "$top/bench/held_fixture.sh"

# The two hosts stay up until our end closes the pipe the fixture waits on.
cat >"$work/fixture.py" <<'PY'
import os, shlex, sys
sys.path.insert(0, os.path.join(sys.argv[1], "tests", "e2e"))
import harness
import test_remote_to_remote as r2r
fixture = harness.SshFixture()
two = None
try:
    two = r2r.TwoHosts(fixture)
    rcv = harness.Account("vzr")
    two.accounts.append(rcv)
    r2r._authorize(rcv, two.inv_key + ".pub")
    home = os.path.join(two.dir, "inv-home")
    os.makedirs(home, 0o700)
    env = two.env(HOME=home)
    with open(sys.argv[2] + ".tmp", "w") as f:
        for key in ("PATH", "HOME", "SSH_AUTH_SOCK", "VEZ_PATH"):
            f.write(f"export {key}={shlex.quote(env[key])}\n")
        f.write(f"src_home={shlex.quote(two.srcu.home)}\n")
        f.write(f"src_owner={two.srcu.uid}:{two.srcu.gid}\n")
        f.write(f"a={shlex.quote(two.a())}\n")
        f.write(f"rcv={shlex.quote(f'{rcv.name}@127.0.0.1:{two.port_b}')}\n")
        f.write(f"rcv_home={shlex.quote(rcv.home)}\n")
        f.write(f"rcv_owner={rcv.uid}:{rcv.gid}\n")
    os.rename(sys.argv[2] + ".tmp", sys.argv[2])
    sys.stdin.read()
finally:
    if two:
        two.close()
    fixture.close()
PY
start_held_fixture "the two loopback sshd"

# The data, in the source account's home on a.
mkdir "$src_home/large" "$src_home/small"
head -c "$((large_mib * 1048576))" /dev/urandom >"$src_home/large/big"
python3 "$top/bench/small_files.py" "$src_home/small" "$small_count"
chown -R "$src_owner" "$src_home/large" "$src_home/small"
for d in direct local; do mkdir -p "$rcv_home/$d"; done
chown -R "$rcv_owner" "$rcv_home/direct" "$rcv_home/local"

# The first copy enrolls the receiving account; untimed.
"$vez" cp -q --from "$a" "$src_home/small/d0" --to "$rcv" --into direct --vez-path "$VEZ_PATH"
rm -rf "$rcv_home/direct/d0"

for set in large small; do
  hyperfine --runs "$runs" --export-json "$work/$set.json" \
    --prepare "rm -rf $rcv_home/direct/$set $rcv_home/local/$set" \
    -n "vez cp between hosts ($set)" \
    "$vez cp -q --from $a $src_home/$set --to $rcv --into direct --vez-path $VEZ_PATH" \
    -n "vez cp --coordinate-at local ($set)" \
    "$vez cp -q --coordinate-at local --from $a $src_home/$set --to $rcv --into local --vez-path $VEZ_PATH"
  python3 "$top/bench/ratios.py" "$work/$set.json" \
    "vez cp between hosts ($set)" "vez cp --coordinate-at local ($set)"
done
