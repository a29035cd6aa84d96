#!/usr/bin/env bash
# A copy into an enrolled, command-restricted account against the same copy
# by ordinary vez over loopback ssh, on the same data in the same run: many
# small files (1-16 KiB) and one large file. The restricted copy is signed
# afresh for every run (a grant is redeemed once) by the test program
# restricted_driver, which then runs `vez cp` as the grant's coordinator;
# the ordinary copy is `vez cp` to a plain account. Each timed copy goes
# into a fresh far-side directory (emptied by hyperfine's --prepare step).
#   bench/restricted_copy.sh [small files] [large MiB] [path/to/vez]
# Defaults: 10,000 small files and 1,024 MiB. Needs root: the test
# harness's loopback sshd with throwaway accounts serves both copies.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
small_count=${1:-10000}
large_mib=${2:-1024}
vez=$(realpath "${3:-$top/build/release/vez}")
driver=$(dirname "$vez")/tests/drivers/restricted_driver
runs=${VEZ_BENCH_RUNS:-3}
[[ -x $driver ]] || { echo "${0##*/}: build $driver first (scripts/build release)" >&2; exit 1; }

work=$(mktemp -d /tmp/vz.bench.XXXXXX)
source "$top/bench/held_fixture.sh"

# The loopback sshd, an invoking account inv with rcv:incoming enrolled,
# and the plain far account, kept up until our end closes the pipe.
cat >"$work/fixture.py" <<'PY'
import os, shlex, sys
sys.path.insert(0, os.path.join(sys.argv[1], "tests", "e2e"))
import harness
from test_restricted import make_enrollment
fixture = harness.SshFixture()
inv = None
try:
    inv = make_enrollment(fixture)
    env = fixture.env()
    values = {
        "inv_prefix": " ".join(inv.account.prefix()), "inv_home": inv.account.home,
        "inv_owner": f"{inv.account.uid}:{inv.account.gid}",
        "restricted_bin": inv.restricted_bin, "plain_bin": os.path.join(inv.dir, "bin"),
        "rcv": inv.rcv.name, "rcv_home": inv.rcv.home, "rcv_owner": f"{inv.rcv.uid}:{inv.rcv.gid}",
        "far": fixture.account.name, "far_home": fixture.account.home,
        "far_vez_path": env["VEZ_PATH"],
    }
    with open(sys.argv[2] + ".tmp", "w") as f:
        for key, value in values.items():
            f.write(f"{key}={shlex.quote(value)}\n")
    os.rename(sys.argv[2] + ".tmp", sys.argv[2])
    sys.stdin.read()
finally:
    if inv is not None:
        inv.rcv.remove()
        inv.account.remove()
    fixture.close()
PY
start_held_fixture "the loopback sshd"

# The data, in inv's home.
data="$inv_home/data"
mkdir -p "$data/small" "$data/large"
python3 "$top/bench/small_files.py" "$data/small" "$small_count"
head -c "$((large_mib * 1048576))" /dev/urandom >"$data/large/f"
chown -R "$inv_owner" "$data"

as_inv="$inv_prefix env HOME=$inv_home LANG=C.UTF-8 VEZ_NO_UPDATE_CHECK=1"
restricted() {  # the data set
  echo "cd $data && $as_inv PATH=$restricted_bin:/usr/bin:/bin $driver --vez $vez --host rcvhost" \
    "--login $rcv --dest incoming --source $1 --compress --links --times --no-integrity" \
    "--tcp-ports 47600-47699 -- cp:-q"
}
plain() {
  echo "cd $data && $as_inv PATH=$plain_bin:/usr/bin:/bin VEZ_PATH=$far_vez_path $vez cp -q" \
    "$1 --to $far@rcvhost --into plain"
}
far_owner=$(stat -c %U "$far_home")
fresh="rm -rf $rcv_home/incoming $far_home/plain && install -d -o ${rcv_owner%:*} -g ${rcv_owner#*:} $rcv_home/incoming && install -d -o $far_owner $far_home/plain"

for set in small large; do
  hyperfine ${VEZ_BENCH_HYPERFINE_ARGS:-} --runs "$runs" --export-json "$work/$set.json" --prepare "$fresh" \
    -n "restricted vez cp ($set)" "$(restricted "$set")" \
    -n "vez cp over ssh ($set)" "$(plain "$set")"
  python3 "$top/bench/ratios.py" "$work/$set.json" \
    "restricted vez cp ($set)" "vez cp over ssh ($set)"
done
