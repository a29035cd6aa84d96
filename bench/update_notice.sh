#!/usr/bin/env bash
# The update notice on the path of every successful command: with a fresh
# stamp (a check ran less than a day ago) it should cost one stat(2) of the
# stamp and nothing measurable. Runs `vez rm nosuch` from a registered copy
# of vez-release-test with standard error on a pseudo-terminal (the notice
# only runs there), once with a fresh stamp and once with
# VEZ_NO_UPDATE_CHECK=1, prints hyperfine's figures, the ratio of the two
# medians, and the file-status calls that the notice adds (from strace).
#   bench/update_notice.sh [path/to/vez-release-test]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$top/build/release/vez-release-test}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/d" "$work/home/.config/vez"
cp "$program" "$work/d/vez"
export HOME=$work/home XDG_CONFIG_HOME= VEZ_RELEASE_TEST_PORT=1
unset VEZ_NO_UPDATE_CHECK DO_NOT_TRACK
"$work/d/vez" --register-standalone-install
touch "$work/home/.config/vez/last-update-check"
cd "$work"
# hyperfine inside script(1), so that the commands' standard error is the
# pty; the switched-off run gets its variable from the environment, so both
# runs start the same one process.
measure() {  # NAME JSON [VAR=VALUE]
  script -qfec "env ${3:-} hyperfine -N --warmup 20 --runs 300 --output=inherit --export-json $2 \
    -n '$1' '$work/d/vez rm nosuch'" /dev/null | grep -v "entries" || true
}
measure "fresh stamp" "$work/fresh.json"
measure "VEZ_NO_UPDATE_CHECK=1" "$work/off.json" VEZ_NO_UPDATE_CHECK=1
python3 - "$work/fresh.json" "$work/off.json" <<'PY'
import json, statistics, sys
fresh, off = (json.load(open(p))["results"][0]["times"] for p in sys.argv[1:])
print(f"fresh stamp: median {statistics.median(fresh) * 1e3:.2f} ms; switched off: "
      f"median {statistics.median(off) * 1e3:.2f} ms; ratio {statistics.median(fresh) / statistics.median(off):.3f}x")
PY
if command -v strace >/dev/null; then
  count() {
    script -qfec "strace -f -qq -e trace=stat,lstat,newfstatat,statx -o $work/trace $*" /dev/null >/dev/null
    grep -c last-update-check "$work/trace" || true
  }
  echo "stamp status calls with a fresh stamp: $(count "$work/d/vez" rm nosuch)"
  echo "stamp status calls switched off: $(VEZ_NO_UPDATE_CHECK=1 count "$work/d/vez" rm nosuch)"
fi
