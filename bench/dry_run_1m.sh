#!/usr/bin/env bash
# Dry-run planning of a very large tree: `vez rsync -a --dry-run` against
# `rsync -an` over the same tree in the same runs, into an empty directory
# on this machine and into an empty directory of an SSH host (loopback sshd
# and a throwaway account, as bench/ssh_copy.sh); then the scan alone
# against `find -printf`. "Scan alone" is a dry run in which the ignore
# rules drop every file ("*" then "!*/"): the walk lists and stats every
# entry, but only the directories reach planning.
#   bench/dry_run_1m.sh [files] [files per directory] [path/to/vez]
# Defaults: 1,000,000 empty files, 1,000 per directory (1,000 directories).
# The tree is built once in a private directory on the local disk
# (VEZ_BENCH_DIR, default /var/tmp) and removed at the end. VEZ_BENCH_RUNS
# (default 3) sets the timed runs of each command and VEZ_BENCH_WARMUP
# (default 1) the untimed runs before them; VEZ_BENCH_HOST=user@host
# uses that host instead of the loopback account. The local dry runs are
# also measured with /usr/bin/time (peak memory), once each.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
files=${1:-1000000}
width=${2:-1000}
vez=$(realpath "${3:-$top/build/release/vez}")
runs=${VEZ_BENCH_RUNS:-3}
warmup=${VEZ_BENCH_WARMUP:-1}
host=${VEZ_BENCH_HOST:-}

work=$(mktemp -d "${VEZ_BENCH_DIR:-/var/tmp}/vz.bench.XXXXXX")
source "$top/bench/ssh_account.sh"

echo "building $files files in directories of $width under $work/src"
python3 - "$work/src" "$files" "$width" <<'PY'
import os, sys
top, n, width = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(top)
for d in range((n + width - 1) // width):
    path = os.path.join(top, f"d{d:04}")
    os.mkdir(path)
    for i in range(d * width, min(n, (d + 1) * width)):
        os.close(os.open(os.path.join(path, f"f{i:07}"), os.O_CREAT | os.O_WRONLY, 0o644))
PY
mkdir "$work/empty"
entries=$(find "$work/src" | wc -l)
echo "$entries entries"

# Every tool must agree that the whole tree would be created.
"$vez" rsync -a --dry-run "$work/src/" "$work/empty/" >"$work/vez.out"
grep -q "^  changes: $(python3 -c "print(f'{$files:,}')") regular files; " "$work/vez.out" ||
  { echo "dry_run_1m: unexpected vez dry-run summary:" >&2; cat "$work/vez.out" >&2; exit 1; }

stamp=vzb$$
ssh "$host" mkdir -p "$stamp-empty"
hyperfine --warmup "$warmup" --runs "$runs" --export-json "$work/dry.json" \
  -n "vez rsync -a --dry-run (local)" "$vez rsync -a -q --dry-run $work/src/ $work/empty/" \
  -n "rsync -an (local)" "rsync -an $work/src/ $work/empty/" \
  -n "vez rsync -a --dry-run (ssh)" "$vez rsync -a -q --dry-run $work/src/ $host:$stamp-empty/" \
  -n "rsync -an -e ssh (ssh)" "rsync -an -e ssh $work/src/ $host:$stamp-empty/"
hyperfine --warmup "$warmup" --runs "$runs" --export-json "$work/scan.json" \
  -n "vez scan alone (files ignored)" \
  "$vez rsync -a -q --dry-run --vez-ignore '*' --vez-ignore '!*/' $work/src/ $work/empty/" \
  -n "vez rsync -a --dry-run (scan and plan)" "$vez rsync -a -q --dry-run $work/src/ $work/empty/" \
  -n "find -printf" "find $work/src -printf %s%T@%m%U%G%p\\n"
python3 "$top/bench/ratios.py" "$work/dry.json" \
  "vez rsync -a --dry-run (local)" "rsync -an (local)" \
  "vez rsync -a --dry-run (ssh)" "rsync -an -e ssh (ssh)"
python3 "$top/bench/ratios.py" "$work/scan.json" \
  "vez scan alone (files ignored)" "find -printf" \
  "vez rsync -a --dry-run (scan and plan)" "find -printf"
for tool in "$vez rsync -a -q --dry-run" "rsync -an"; do
  /usr/bin/time -f "$tool (local): %e s, %U s user, %S s system, %M KiB peak" \
    $tool "$work/src/" "$work/empty/" >/dev/null
done
ssh "$host" rm -rf "$stamp-empty"
