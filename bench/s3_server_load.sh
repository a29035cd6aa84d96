#!/usr/bin/env bash
# What bounds an S3 copy against s3rver: runs the three S3 workloads of
# bench/s3_download.sh, bench/s3_to_s3.sh and bench/s3_upload.sh (small
# downloads, S3-to-S3 copies of small objects, one large upload) with vez and
# with `rclone copy`, one after the other, and prints per command the mean
# of its runs:
#   wall       seconds of the whole command
#   client     CPU seconds of the client (user + system)
#   srv_run    seconds s3rver's event-loop thread ran
#   srv_wait   seconds it was ready to run but waited for a processor
#   srv_idle   the rest of the wall time: it had nothing to do
#   requests   the requests vez sent, by operation (VEZ_S3_DIAGNOSTICS)
# s3rver answers every request on one JavaScript thread: when srv_idle is a
# small part of the wall time for both clients, that thread is the bound,
# and the clients differ only by the requests they send and by the
# processor time they take from it. The server's thread figures come from
# /proc/PID/task/PID/schedstat. The commands take turns run by run, so a
# change in the machine's load falls on all of them alike.
# VEZ_BASELINE=path/to/another/vez adds that build to the same runs (labelled
# "base"), with its own ratios.
#   bench/s3_server_load.sh [path/to/vez] [small-count] [large-MiB] [runs]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
vez=${1:-$top/build/release/vez}
count=${2:-1000}
big_mib=${3:-256}
runs=${4:-3}
work=$(mktemp -d)
source "$top/bench/s3rver.sh"
mkdir -p "$work/small" "$work/large"
python3 "$top/bench/flat_objects.py" "$work/small" "$count"
head -c "$((big_mib * 1048576))" /dev/urandom >"$work/large/big.bin"
source "$top/bench/s3_clients.sh"
export XDG_CACHE_HOME=$work/cache
$rclone_env rclone copy "$work/small" bench:bench/small --transfers 32
$rclone_env rclone mkdir bench:flat
$rclone_env rclone copy "$work/small" bench:flat --transfers 32
$rclone_env rclone mkdir bench:dst

# measure LABEL COMMAND...: one run, one line of figures.
measure() {
  local label=$1
  shift
  rm -rf "$work/out"
  local r1 w1 r2 w2 x start end
  read -r r1 w1 x <"/proc/$server/task/$server/schedstat"
  start=$(date +%s%N)
  VEZ_S3_DIAGNOSTICS=1 /usr/bin/time -f "%U %S" -o "$work/time" "$@" >/dev/null 2>"$work/err"
  end=$(date +%s%N)
  read -r r2 w2 x <"/proc/$server/task/$server/schedstat"
  python3 - "$label" "$start" "$end" "$r1" "$r2" "$w1" "$w2" "$work/time" "$work/err" <<'EOF' >>"$work/figures"
import collections, json, sys
label, start, end, r1, r2, w1, w2 = sys.argv[1], *map(int, sys.argv[2:8])
user, system = map(float, open(sys.argv[8]).read().split()[-2:])
requests = collections.Counter()
for line in open(sys.argv[9], errors="replace"):
    if line.startswith("S3_DIAGNOSTICS "):
        for e in json.loads(line.split(" ", 1)[1])["events"]:
            if "operation" in e:
                requests[e["operation"]] += 1
wall = (end - start) / 1e9
run, wait = (r2 - r1) / 1e9, (w2 - w1) / 1e9
print(json.dumps({"label": label, "wall": wall, "client": user + system, "srv_run": run,
                  "srv_wait": wait, "srv_idle": max(0.0, wall - run - wait),
                  "requests": dict(sorted(requests.items()))}))
EOF
}

: >"$work/figures"
builds=("vez=$vez")
if [[ -n ${VEZ_BASELINE:-} ]]; then builds=("base=$VEZ_BASELINE" "${builds[@]}"); fi
for ((i = 0; i < runs; i++)); do
  for b in "${builds[@]}"; do
    measure "download ${b%%=*}" "${b#*=}" cp --from s3://bench small --into "$work/out/vez" --s3-endpoint "$endpoint" -q
  done
  measure "download rclone" $rclone_env rclone copy bench:bench/small "$work/out/rclone" --transfers 32
  for b in "${builds[@]}"; do
    measure "s3-to-s3 ${b%%=*}" "${b#*=}" cp --from s3://flat --srcs-in . --to s3://dst --into "${b%%=*}-$i" \
      --s3-endpoint "$endpoint" -q
  done
  measure "s3-to-s3 rclone" $rclone_env rclone copy bench:flat "bench:dst/rclone-$i" --transfers 32
  for b in "${builds[@]}"; do
    measure "upload ${b%%=*}" "${b#*=}" cp "$work/large" --to s3://bench --into "${b%%=*}-large-$i" \
      --s3-endpoint "$endpoint" -q
  done
  measure "upload rclone" $rclone_env rclone copy "$work/large" "bench:bench/rclone-large-$i" --transfers 32
done
python3 - "$work/figures" <<'EOF'
import collections, json, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    r = json.loads(line)
    rows[r["label"]].append(r)
means = {}
for label, rs in rows.items():
    m = {k: sum(r[k] for r in rs) / len(rs) for k in ("wall", "client", "srv_run", "srv_wait", "srv_idle")}
    means[label] = m
    requests = " ".join("%s=%d" % kv for kv in rs[-1]["requests"].items())
    print("%-16s wall=%.2f client=%.2f srv_run=%.2f srv_wait=%.2f srv_idle=%.2f %s" % (
        label, m["wall"], m["client"], m["srv_run"], m["srv_wait"], m["srv_idle"], requests))
for workload in ("download", "s3-to-s3", "upload"):
    r = means.get(workload + " rclone")
    for build in ("base", "vez"):
        v = means.get("%s %s" % (workload, build))
        if v and r:
            print("%s: %s/rclone %.2f" % (workload, build, v["wall"] / r["wall"]))
EOF
