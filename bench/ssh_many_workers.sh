#!/usr/bin/env bash
# Many small files to an SSH host with 64 workers over direct TCP data
# connections: `vez rsync -a --performance-tuning workers=64 src/ host:dst/`,
# each run into a fresh far-side directory. Every run must exit 0 with its
# summary line and without a dropped or closed data connection; the script
# prints each run's time and verdict and exits 1 when any run failed.
#   bench/ssh_many_workers.sh [files] [workers] [path/to/vez]
# Defaults: 200,000 files of 0 to 200 bytes in directories of 100 (small
# files make the largest batches of entries per byte), 64 workers, five
# runs (VEZ_BENCH_RUNS). Without VEZ_BENCH_HOST the test
# harness starts a private sshd on 127.0.0.1 with a throwaway account
# (needs root); with VEZ_BENCH_HOST=user@host that host is used as it is.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-200000}
workers=${2:-64}
vez=$(realpath "${3:-$top/build/release/vez}")
runs=${VEZ_BENCH_RUNS:-5}
host=${VEZ_BENCH_HOST:-}

work=$(mktemp -d /tmp/vz.bench.XXXXXX)
stamp=vzw$$
given_host=$host
bench_extra_cleanup() {
  if [[ -n $given_host ]]; then ssh "$given_host" rm -rf "$stamp" || true; fi
}
source "$top/bench/ssh_account.sh"

python3 - "$work/data" "$count" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
for i in range(count):
    d = os.path.join(root, "d%05d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(d)
    with open(os.path.join(d, "f%06d" % i), "wb") as f:
        f.write(rng.randbytes(rng.randint(0, 200)))
PY
if [[ -n ${owner:-} ]]; then chown -R "$owner" "$work/data"; fi

failed=0
printf '%-4s %9s %6s  %s\n' run seconds status verdict
for run in $(seq "$runs"); do
  ssh "$host" rm -rf "$stamp"
  start=$(date +%s.%N)
  status=0
  "$vez" rsync -a --performance-tuning "workers=$workers" "$work/data/" "$host:$stamp/" \
    >"$work/out" 2>"$work/err" || status=$?
  end=$(date +%s.%N)
  verdict=ok
  if ((status != 0)); then
    verdict="exit status $status"
  elif ! grep -q '^vez: transferred ' "$work/out"; then
    verdict="no summary line"
  elif grep -q -e 'connection dropped' -e 'connection closed by remote' "$work/err"; then
    verdict="$(grep -c -e 'connection dropped' -e 'connection closed by remote' "$work/err") dropped connection(s)"
  fi
  printf '%-4s %9.2f %6s  %s\n' "$run" "$(echo "$end - $start" | bc)" "$status" "$verdict"
  if [[ $verdict != ok ]]; then
    failed=1
    sed -n '1,20p' "$work/err" >&2
  fi
done
ssh "$host" rm -rf "$stamp"
exit "$failed"
