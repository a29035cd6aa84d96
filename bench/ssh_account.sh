# Sourced by the SSH benchmarks. Needs $top, $vez, $work (a fresh private
# directory) and $host. Without a $host the test harness's loopback sshd
# and a throwaway account (needs root) serve, kept up until our end closes
# the pipe the harness waits on; this sets $host to that account and
# $owner to its uid:gid, and exports the PATH, VEZ_PATH and
# XDG_RUNTIME_DIR that reach it. With a $host it is used as it is. Either
# way, the account and $work go when the script exits, after the script's
# own bench_extra_cleanup if it defines one.
source "$top/bench/held_fixture.sh"

if [[ -z $host ]]; then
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
  start_held_fixture "the loopback sshd"
fi
