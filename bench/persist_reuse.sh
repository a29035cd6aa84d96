#!/usr/bin/env bash
# What a kept SSH master saves: `vez rm --on HOST nosuch` (a whole command
# that connects, resolves one missing path and ends) with persistence off,
# where every run logs in afresh, against the same command with persistence
# on, where every run reuses the global scope's master (and its session
# pool) that `vez persist connect` left running. Prints the cold/warm ratio.
#   bench/persist_reuse.sh [path/to/vez]
# The loopback sshd and throwaway account come from the test harness (needs
# root) unless VEZ_BENCH_HOST=user@host is given. VEZ_BENCH_RUNS sets the
# runs per command (default 20). The configuration and runtime directories
# are private to the run; `vez persist off` closes the master at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
vez=$(realpath "${1:-$top/build/release/vez}")
runs=${VEZ_BENCH_RUNS:-20}
host=${VEZ_BENCH_HOST:-}

work=$(mktemp -d /tmp/vz.bench.XXXXXX)
bench_extra_cleanup() {
  XDG_CONFIG_HOME=$work/warm XDG_RUNTIME_DIR=$work/run "$vez" persist off >/dev/null || true
}
source "$top/bench/ssh_account.sh"
mkdir -m 700 "$work/run" "$work/cold" "$work/warm"

cold="env XDG_CONFIG_HOME=$work/cold XDG_RUNTIME_DIR=$work/run $vez rm -q --on $host nosuch"
warm="env XDG_CONFIG_HOME=$work/warm XDG_RUNTIME_DIR=$work/run $vez rm -q --on $host nosuch"
XDG_CONFIG_HOME=$work/warm XDG_RUNTIME_DIR=$work/run "$vez" persist connect "$host"

hyperfine --warmup 2 --runs "$runs" --export-json "$work/cold.json" -n "cold: new login" "$cold"
hyperfine --warmup 2 --runs "$runs" --export-json "$work/warm.json" -n "warm: global master" \
  "$warm"
python3 - "$work" <<'PY'
import json, os, sys
def mean(name):
    return json.load(open(os.path.join(sys.argv[1], name)))["results"][0]["mean"]
print(f"cold / warm: {mean('cold.json') / mean('warm.json'):.2f}")
PY
XDG_CONFIG_HOME=$work/warm XDG_RUNTIME_DIR=$work/run "$vez" persist status
