#!/usr/bin/env bash
# The whole table after any change: runs every benchmark of bench/ at modest
# sizes and prints one line per workload,
#   NAME vez=SECONDS ANCHOR=SECONDS ratio=VEZ/ANCHOR goal=...
# from the median times of hyperfine (on a shared, loaded machine the
# median is what a few slow runs do not move). Each benchmark script runs
# as it is (its own data, checks and servers); a `hyperfine` placed first
# in PATH keeps a copy of every result file it writes, and the lines are
# read from those. vez and its anchor are timed in the same hyperfine run
# wherever the script does so (everywhere but ssh_one_byte, whose --prepare
# step differs per command), so a loaded machine slows both alike; read
# ratios, not seconds. Goals are those of the planned work, or the level
# already reached where the aim is to keep it; "-" where none is set. The SSH benchmarks start the test harness's loopback sshd and
# need root; the S3 ones need s3rver (scripts/setup) and rclone.
#   bench/ratios.sh [--only REGEX] [path/to/vez]
# --only runs the benchmarks whose script name matches REGEX (e.g.
# 'startup|scan'). VEZ_BENCH_RUNS is passed on (each script has its own
# default). Every script's own output goes to a log whose path is printed.
# The tcp_records, tuning_policy and ci_budget benchmarks time no command
# against an anchor and are not part of the table.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
only=.
if [[ ${1:-} == --only ]]; then
  only=$2
  shift 2
fi
vez=$(realpath "${1:-$top/build/release/vez}")
real_hyperfine=$(command -v hyperfine)

work=$(mktemp -d /tmp/vz.ratios.XXXXXX)
log=/tmp/vz.ratios.$(date +%Y%m%d-%H%M%S).log
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/json"

# Every hyperfine run of a script leaves "$work/json/SCRIPT.N.json".
cat >"$work/bin/hyperfine" <<EOF
#!/usr/bin/env bash
set -uo pipefail
out="$work/json/\$VEZ_RATIOS_SCRIPT.\$(ls "$work/json" | grep -c "^\$VEZ_RATIOS_SCRIPT\\.").json"
given=
args=("\$@")
for ((i = 0; i + 1 < \${#args[@]}; i++)); do
  [[ \${args[i]} == --export-json ]] && given=\${args[i + 1]}
done
if [[ -z \$given ]]; then exec "$real_hyperfine" --export-json "\$out" "\$@"; fi
"$real_hyperfine" "\$@"
status=\$?
cp "\$given" "\$out" 2>/dev/null
exit \$status
EOF
chmod +x "$work/bin/hyperfine"

# script and its modest arguments
benchmarks=(
  "startup.sh|$vez"
  "scan.sh|10000 $vez"
  "copy_local.sh|2000 2 32 32 $vez"
  "small_files_local.sh|2000 $vez"
  "dry_run_1m.sh|100000 1000 $vez"
  "map_1m.sh|100000 1000 $vez"
  "rm.sh|5000 200 $vez"
  "scale.sh|100000 20000 $vez"
  "ssh_copy.sh|2 64 1000 $vez"
  "ssh_small_copy.sh|3 10 $vez"
  "ssh_one_byte.sh|256 $vez"
  "tcp_vs_ssh.sh|2 256 $vez"
  "s3_ls.sh|$vez 10000"
  "s3_upload.sh|$vez 64 1000"
  "s3_download.sh|$vez 64 500"
  "s3_to_s3.sh|$vez 500"
  "s3_rm.sh|$vez 10000"
)
failed=()
for entry in "${benchmarks[@]}"; do
  script=${entry%%|*}
  [[ $script =~ $only ]] || continue
  read -r -a args <<<"${entry#*|}"
  echo "ratios: bench/$script ${args[*]}" >&2
  echo "=== bench/$script ${args[*]}" >>"$log"
  if ! PATH="$work/bin:$PATH" VEZ_RATIOS_SCRIPT=${script%.sh} \
    "$top/bench/$script" "${args[@]}" >>"$log" 2>&1; then
    failed+=("$script")
  fi
done
echo "ratios: the scripts' own output is in $log" >&2

python3 - "$work/json" "$log" <<'PY'
import glob, json, os, re, sys

folder, log = sys.argv[1], sys.argv[2]
# name, script, vez command, anchor command (regular expressions over
# hyperfine's command names), anchor's short name, goal
rows = [
    ("startup", "startup", r"--build-identity$", r"^/bin/true$", "true", "<=1.25"),
    ("noop_resync_10k", "scan", r"^vez rsync -a \(no-op\)$", r"^rsync -a \(no-op\)$", "rsync",
     "<=0.6"),
    ("scan_and_plan_10k", "scan", r"^vez rsync -a --dry-run", r"^find -printf$", "find", "-"),
    ("local_small", "copy_local", r"^vez rsync -a \(small\)$", r"^rsync -a \(small\)$", "rsync",
     "<=0.62"),
    ("local_small_cp", "copy_local", r"^vez rsync -a \(small\)$", r"^cp -a \(small\)$", "cp",
     "<=0.85"),
    ("local_large", "copy_local", r"^vez rsync -a \(large\)$", r"^cp -a \(large\)$", "cp",
     "<=0.70"),
    ("local_large_rsync", "copy_local", r"^vez rsync -a \(large\)$", r"^rsync -a \(large\)$",
     "rsync", "<=0.15"),
    ("local_noop", "copy_local", r"^vez rsync -a \(no-op\)$", r"^rsync -a \(no-op\)$", "rsync",
     "<=0.6"),
    ("local_one_byte", "copy_local", r"^vez rsync -a \(one byte\)$",
     r"^rsync -a --no-whole-file \(one byte\)$", "rsync_nwf", "-"),
    ("small_files_2k", "small_files_local", r"^vez rsync -a$", r"^rsync -a$", "rsync", "<=0.62"),
    ("small_files_2k_rclone", "small_files_local", r"^vez rsync -a$", r"^rclone copy$", "rclone",
     "<=0.24"),
    ("dry_run_100k", "dry_run_1m", r"^vez rsync -a --dry-run \(local\)$", r"^rsync -an \(local\)$",
     "rsync", "<=0.8"),
    ("dry_run_100k_ssh", "dry_run_1m", r"^vez rsync -a --dry-run \(ssh\)$",
     r"^rsync -an -e ssh \(ssh\)$", "rsync", "-"),
    ("map_100k", "map_1m", r"^vez map --srcs-in$", r"^find -printf$", "find", "-"),
    ("mapping_dry_run_100k", "map_1m", r"^vez cp --mapping --dry-run$",
     r"^rsync -an --files-from$", "rsync", "-"),
    ("rm_wide", "rm", r"^vez rm --src-dir \(wide\)$", r"^rm -rf \(wide\)$", "rm", "-"),
    ("rm_deep", "rm", r"^vez rm --src-dir \(deep\)$", r"^rm -rf \(deep\)$", "rm", "-"),
    ("ssh_large", "ssh_copy", r"^vez rsync -a \(large\)$", r"^rsync -a -e ssh \(large\)$", "rsync",
     "<=0.27"),
    ("ssh_large_no_tcp", "ssh_copy", r"^vez rsync -a --vez-no-tcp \(large\)$",
     r"^rsync -a -e ssh \(large\)$", "rsync", "<=0.55"),
    ("ssh_small", "ssh_copy", r"^vez rsync -a \(small\)$", r"^rsync -a -e ssh \(small\)$", "rsync",
     "<=0.45"),
    ("ssh_noop", "ssh_copy", r"^vez rsync -a \(no-op, small\)$",
     r"^rsync -a -e ssh \(no-op, small\)$", "rsync", "-"),
    ("ssh_few_small", "ssh_small_copy", r"^vez cp \(one request\)$", r"^rsync -a -e ssh$", "rsync",
     "-"),
    ("ssh_one_block_256m", "ssh_one_byte", r"^vez rsync -a$", r"^rsync -a -e ssh$", "rsync",
     "<=0.5"),
    ("ssh_tcp_large", "tcp_vs_ssh", r"^vez cp \(encrypted TCP\)$", r"^rsync -a -e ssh$", "rsync",
     "<=0.27"),
    ("ssh_no_tcp_large", "tcp_vs_ssh", r"^vez cp --no-tcp$", r"^rsync -a -e ssh$", "rsync",
     "<=0.55"),
    ("s3_ls_10k", "s3_ls", r"--concurrency 32", r"rclone lsf", "rclone", "-"),
    ("s3_upload_small", "s3_upload.0", r"vez cp |/vez cp ", r"rclone copy", "rclone", "<=0.39"),
    ("s3_upload_large", "s3_upload.1", r"vez cp |/vez cp ", r"rclone copy", "rclone", "<=0.6"),
    ("s3_download_small", "s3_download.0", r"vez cp |/vez cp ", r"rclone copy", "rclone",
     "<=0.5"),
    ("s3_download_large", "s3_download.1", r"vez cp |/vez cp ", r"rclone copy", "rclone",
     "<=0.47"),
    ("s3_to_s3_500", "s3_to_s3", r"vez cp |/vez cp ", r"rclone copy", "rclone", "<=0.5"),
    ("s3_rm_10k", "s3_rm", r"vez rm |/vez rm ", r"rclone delete", "rclone", "-"),
]


def results(prefix):
    """The result lists of the script's hyperfine runs, in run order."""
    script, _, index = prefix.partition(".")
    files = glob.glob(os.path.join(folder, script + ".*.json"))
    files.sort(key=lambda f: int(f.rsplit(".", 2)[1]))
    if index:
        files = files[int(index):int(index) + 1]
    return [json.load(open(f))["results"] for f in files]


def find(runs, pattern, prefer=None):
    order = ([prefer] if prefer is not None else []) + list(range(len(runs)))
    for i in order:
        for r in runs[i]:
            if re.search(pattern, r["command"]):
                return i, r["median"]
    return None, None


for name, script, vez_pattern, anchor_pattern, anchor, goal in rows:
    runs = results(script)
    i, vez = find(runs, vez_pattern)
    _, base = find(runs, anchor_pattern, i)
    if vez is None or base is None:
        continue
    print(f"{name} vez={vez:.4f} {anchor}={base:.4f} ratio={vez / base:.2f} goal={goal}")

# bench/scale.sh measures with /usr/bin/time, not hyperfine: its own
# summary lines give the time and peak-memory rows.
scale = re.compile(r"^scale: (dry run|copy) (\d+): vez ([\d.]+) s (\d+) MB, "
                   r"rsync ([\d.]+) s (\d+) MB, ratio")
goals = {"dry run": ("<=0.8", "<=100MB@1M"), "copy": ("<=0.5", "<=40MB@200k")}
for line in open(log, errors="replace"):
    m = scale.match(line)
    if not m:
        continue
    what, count = m.group(1), int(m.group(2))
    vt, vm, rt, rm = float(m.group(3)), int(m.group(4)), float(m.group(5)), int(m.group(6))
    name = f"scale_{what.replace(' ', '_')}_{count // 1000}k"
    print(f"{name} vez={vt:.4f} rsync={rt:.4f} ratio={vt / rt:.2f} goal={goals[what][0]}")
    print(f"{name}_peak_mb vez={vm} rsync={rm} ratio={vm / max(rm, 1):.2f} "
          f"goal={goals[what][1]}")
PY
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "ratios: failed: ${failed[*]} (see $log)" >&2
  exit 1
fi
