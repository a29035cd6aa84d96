#!/usr/bin/env bash
# Measures the CI run as CI makes it: a fresh clone of this checkout's HEAD
# in a new folder, `.ci/run` with CI=true, no standard input and the compiler
# cache off, pinned to a few cores (two by default, the smallest machine CI
# may get). Prints the wall, user and system seconds of each step of
# scripts/test, the total, and the total against the budget of 2,700 s
# (VEZ_CI_BUDGET). Steps run beside others (scripts/test says which), so
# the steps' walls add up to more than the total.
#   bench/ci_budget.sh [--cores N] [--cpus LIST] [--keep]
#     --cores N    pin to the last N cores of this machine (default 2)
#     --cpus LIST  pin to these cores instead (taskset syntax, e.g. 6,7)
#     --keep       keep the clone (its path is printed)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cores=2
cpus=
keep=0
while (($#)); do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "ci_budget: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [[ -z $cpus ]]; then
  last=$(($(nproc --all) - 1))
  cpus="$((last - cores + 1))-$last"
fi

work=$(mktemp -d /tmp/vez-ci-budget.XXXXXX)
# The tests run built programs as throwaway accounts, which must be able to
# reach the clone, as they reach CI's own checkout.
chmod 755 "$work"
if ((!keep)); then
  trap 'rm -rf "$work"' EXIT
fi
git clone --quiet --no-hardlinks "$top" "$work/vez"
# CI finds the shared folder beside the clone.
if [[ -d $top/../shared ]]; then
  ln -s "$(cd "$top/../shared" && pwd)" "$work/shared"
fi
log="$work/ci.log"
echo "ci_budget: $(git -C "$top" rev-parse --short HEAD) on cores $cpus, log in $log" >&2

start=$(date +%s.%N)
status=0
(cd "$work/vez" && CI=true CCACHE_DISABLE=1 /usr/bin/time -f 'total %e %U %S' -o "$work/total" \
   taskset -c "$cpus" bash .ci/run </dev/null >"$log" 2>&1) || status=$?
end=$(date +%s.%N)

printf '%-15s %9s %9s %9s\n' step wall user system
grep -E '^step [a-z0-9-]+: ' "$log" | awk '{
  name = $2; sub(/:$/, "", name)
  printf "%-15s %9.1f %9.1f %9.1f\n", name, $3, $6, $9 }'
read -r _ wall user sys < <(tail -n 1 "$work/total") || true
wall=${wall:-$(echo "$end - $start" | bc)}
printf '%-15s %9.1f %9.1f %9.1f\n' total "$wall" "${user:-0}" "${sys:-0}"
# The budget of a cold run on two cores; CI itself gives up at 5,400 s.
budget=${VEZ_CI_BUDGET:-2700}
awk -v w="$wall" -v b="$budget" 'BEGIN {
  printf "budget: %.0f s of %d s (%s)\n", w, b, w <= b ? "within" : "OVER" }'
tail -n 3 "$log" | sed 's/^/ci: /'
if ((status)); then
  echo "ci_budget: .ci/run failed with status $status (log: $log)" >&2
  if ((!keep)); then cp "$log" /tmp/vez-ci-budget-failed.log; echo "ci_budget: log kept in /tmp/vez-ci-budget-failed.log" >&2; fi
  exit "$status"
fi
