# Sourced by the benchmarks whose test fixture runs beside them: a Python
# script at $work/fixture.py that starts the loopback parts, writes the
# shell assignments that reach them to $work/env and then waits on its
# standard input. Needs $top, $vez and $work (a fresh private directory).
# Sets the EXIT clean-up, which runs the script's own bench_extra_cleanup
# if it defines one, ends the fixture by closing the pipe it waits on and
# removes $work. start_held_fixture WHAT starts the fixture and sources its
# env, or stops with "WHAT did not start".
chmod 755 "$work"
fixture_pid=
cleanup() {
  if declare -F bench_extra_cleanup >/dev/null; then bench_extra_cleanup; fi
  if [[ -n $fixture_pid ]]; then
    exec 3>&-
    wait "$fixture_pid" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

start_held_fixture() {
  mkfifo "$work/hold"
  # The fixture modules import pytest, which the system Python has.
  VEZ_BINARY=$vez /usr/bin/python3 "$work/fixture.py" "$top" "$work/env" <"$work/hold" &
  fixture_pid=$!
  exec 3>"$work/hold"
  for _ in $(seq 600); do [[ -f $work/env ]] && break; sleep 0.1; done
  [[ -f $work/env ]] || { echo "${0##*/}: $1 did not start" >&2; exit 1; }
  source "$work/env"
}
