#!/usr/bin/env bash
# Time and peak memory at scale, vez against rsync in the same run:
#   - a dry run of COUNT empty files in directories of 1,000 into an empty
#     directory (`vez rsync -a --dry-run` against `rsync -an`);
#   - a real local copy of COPY_COUNT small files (1-4 KiB, directories of
#     1,000) into a fresh directory (`vez rsync -a` against `rsync -a`).
#   bench/scale.sh [COUNT] [COPY_COUNT] [path/to/vez]
# Defaults: 1,000,000 and 200,000. Each command runs VEZ_BENCH_RUNS times
# (default 3), vez and rsync taking turns; every run is measured with
# /usr/bin/time (elapsed seconds and peak resident memory), and the median
# time, the largest peak and the ratio vez/rsync of each are printed, as
#   scale: dry run 1000000: vez 2.10 s 61 MB, rsync 2.60 s 7 MB, ratio 0.81
# A COUNT or COPY_COUNT of 0 leaves that workload out. The trees are built
# once in a private directory on the local disk (VEZ_BENCH_DIR, default
# /var/tmp) and removed at the end.
# Goals: the 1,000,000-entry dry run at most 0.8 of rsync and 100 MB peak;
# the 200,000-file copy at most 0.5 of rsync and 40 MB peak.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-1000000}
copy_count=${2:-200000}
vez=$(realpath "${3:-$top/build/release/vez}")
runs=${VEZ_BENCH_RUNS:-3}

work=$(mktemp -d "${VEZ_BENCH_DIR:-/var/tmp}/vz.scale.XXXXXX")
trap 'rm -rf "$work"' EXIT

build_tree() {  # folder files max-size
  python3 - "$@" <<'PY'
import os, random, sys
top, n, largest = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
block = os.urandom(4096)
os.makedirs(top)
for d in range((n + 999) // 1000):
    path = os.path.join(top, f"d{d:04}")
    os.mkdir(path)
    for i in range(d * 1000, min(n, (d + 1) * 1000)):
        with open(os.path.join(path, f"f{i:07}"), "wb") as f:
            if largest:
                f.write(block[:rng.randrange(1024, largest + 1)])
PY
}

# One measured run: prints "SECONDS KIB".
measure() {
  local out=$work/time.out
  /usr/bin/time -f "%e %M" -o "$out" "$@" >/dev/null
  cat "$out"
}

# Runs `prepare` (untimed) then each command in turn, `runs` times;
# prints the summary line.
compare() {  # label prepare vez-command rsync-command
  local label=$1 prepare=$2 vez_command=$3 rsync_command=$4
  local vez_times=() rsync_times=()
  for ((i = 0; i < runs; i++)); do
    eval "$prepare"
    vez_times+=("$(measure $vez_command)")
    eval "$prepare"
    rsync_times+=("$(measure $rsync_command)")
  done
  python3 - "$label" "${#vez_times[@]}" "${vez_times[@]}" "${rsync_times[@]}" <<'PY'
import statistics, sys
label, n = sys.argv[1], int(sys.argv[2])
pairs = [tuple(map(float, p.split())) for p in sys.argv[3:]]
vez, rsync = pairs[:n], pairs[n:]
def summary(runs):
    return statistics.median(t for t, _ in runs), max(m for _, m in runs) / 1024
vt, vm = summary(vez)
rt, rm = summary(rsync)
print(f"scale: {label}: vez {vt:.2f} s {vm:.0f} MB, rsync {rt:.2f} s {rm:.0f} MB, "
      f"ratio {vt / rt:.2f}")
PY
}

if ((count > 0)); then
  echo "building $count empty files under $work/empty_files" >&2
  build_tree "$work/empty_files" "$count" 0
  mkdir "$work/nothing"
  # vez must agree that the whole tree would be created.
  "$vez" rsync -a --dry-run "$work/empty_files/" "$work/nothing/" >"$work/vez.out"
  grep -q "^  changes: $(python3 -c "print(f'{$count:,}')") regular files; " "$work/vez.out" ||
    { echo "scale: unexpected vez dry-run summary:" >&2; cat "$work/vez.out" >&2; exit 1; }
  compare "dry run $count" : \
    "$vez rsync -a -q --dry-run $work/empty_files/ $work/nothing/" \
    "rsync -an $work/empty_files/ $work/nothing/"
  rm -rf "$work/empty_files"
fi

if ((copy_count > 0)); then
  echo "building $copy_count small files under $work/small_files" >&2
  build_tree "$work/small_files" "$copy_count" 4096
  sync
  compare "copy $copy_count" "rm -rf $work/dst; sync" \
    "$vez rsync -a -q $work/small_files/ $work/dst/" \
    "rsync -a $work/small_files/ $work/dst/"
  # The last copy (rsync's) and vez's own agree with the source.
  rm -rf "$work/dst"
  "$vez" rsync -a -q "$work/small_files/" "$work/dst/"
  [[ -z $(rsync -anc --itemize-changes "$work/small_files/" "$work/dst/") ]] ||
    { echo "scale: vez's copy differs from the source" >&2; exit 1; }
fi
