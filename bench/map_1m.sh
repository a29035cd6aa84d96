#!/usr/bin/env bash
# Mapping manifests of a very large tree: `vez map --srcs-in` printing the
# manifest of every entry against `find -printf` printing a line per entry
# with the same facts (type, size, mtime), in the same runs; then the
# manifest read back by `vez cp --mapping --dry-run`, which loads, checks
# and plans every line, against `rsync -an --files-from` planning the same
# paths from a plain list.
#   bench/map_1m.sh [files] [files per directory] [path/to/vez]
# Defaults: 1,000,000 files of 0 to 3 bytes, 1,000 per directory (1,000
# directories). The tree is built once in a private directory on the local
# disk (VEZ_BENCH_DIR, default /var/tmp) and removed at the end.
# VEZ_BENCH_RUNS (default 3) sets the timed runs of each command and
# VEZ_BENCH_WARMUP (default 1) the untimed runs before them. The peak
# memory of `vez map` and of the manifest's dry run is measured with
# /usr/bin/time, once each.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
files=${1:-1000000}
width=${2:-1000}
vez=$(realpath "${3:-$top/build/release/vez}")
runs=${VEZ_BENCH_RUNS:-3}
warmup=${VEZ_BENCH_WARMUP:-1}

work=$(mktemp -d "${VEZ_BENCH_DIR:-/var/tmp}/vz.bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "building $files files in directories of $width under $work/src"
python3 - "$work/src" "$files" "$width" <<'PY'
import os, sys
top, n, width = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(top)
for d in range((n + width - 1) // width):
    path = os.path.join(top, f"d{d:04}")
    os.mkdir(path)
    for i in range(d * width, min(n, (d + 1) * width)):
        fd = os.open(os.path.join(path, f"f{i:07}"), os.O_CREAT | os.O_WRONLY, 0o644)
        os.write(fd, b"abc"[: i % 4])
        os.close(fd)
PY
mkdir "$work/empty"
entries=$(($(find "$work/src" | wc -l) - 1))
echo "$entries entries below the top"

# The manifest names every entry once, and the dry run of it would create
# every file.
"$vez" map --srcs-in "$work/src" >"$work/manifest"
[[ $(wc -l <"$work/manifest") -eq $entries ]] ||
  { echo "map_1m: vez map printed $(wc -l <"$work/manifest") lines for $entries entries" >&2; exit 1; }
(cd "$work/src" && find . -mindepth 1 -printf '%P\n') >"$work/list"
(cd "$work/src" && "$vez" cp --mapping "$work/manifest" --dry-run --into "$work/empty") \
  >"$work/dry.out"
grep -q "^  changes: $(python3 -c "print(f'{$files:,}')") regular files; " "$work/dry.out" ||
  { echo "map_1m: unexpected vez dry-run summary:" >&2; cat "$work/dry.out" >&2; exit 1; }

hyperfine --warmup "$warmup" --runs "$runs" --export-json "$work/map.json" \
  -n "vez map --srcs-in" "$vez map --srcs-in $work/src >/dev/null" \
  -n "find -printf" "find $work/src -mindepth 1 -printf '%P %y %s %T@\\n' >/dev/null"
hyperfine --warmup "$warmup" --runs "$runs" --export-json "$work/manifest.json" \
  -n "vez cp --mapping --dry-run" \
  "cd $work/src && $vez cp -q --mapping $work/manifest --dry-run --into $work/empty" \
  -n "rsync -an --files-from" "rsync -an --files-from=$work/list $work/src/ $work/empty/"

echo "peak memory:"
/usr/bin/time -f "  vez map: %M KiB" "$vez" map --srcs-in "$work/src" >/dev/null
(cd "$work/src" && /usr/bin/time -f "  vez cp --mapping --dry-run: %M KiB" \
  "$vez" cp -q --mapping "$work/manifest" --dry-run --into "$work/empty")
