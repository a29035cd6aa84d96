"""The --results record stream and the live progress line, as a run shows
them: the opening refusals, the rules every record line follows, and the
progress line on a pseudo-terminal. Uploads to s3rver are the road that
opens a results stream here."""

import json
import os
import re
import subprocess

import pytest

from harness import VEZ, run_in_pty, run_vez, s3_env

EXISTS = ("the file already exists; a results file holds exactly one run — remove it or choose a "
          "new name (recurring jobs can timestamp: run-$(date +%s).ndjson)")


def upload_args(endpoint, *args):
    return ["cp", *args, "--s3-endpoint", endpoint, "--s3-region", "us-east-1"]


@pytest.fixture
def tree(tmp_path):
    top = tmp_path / "tree"
    top.mkdir()
    (top / "a.txt").write_bytes(b"alpha\n" * 100)
    (top / "b.bin").write_bytes(os.urandom(70000))
    (top / "sub").mkdir()
    (top / "sub" / "c.txt").write_bytes(b"gamma")
    return tmp_path


def test_refusals_leave_everything_untouched(tmp_path):
    # Nothing is contacted: the stream is opened before any work.
    (tmp_path / "a").write_bytes(b"a")
    (tmp_path / "r.ndjson").write_bytes(b"an earlier run\n")
    (tmp_path / "r").mkdir()
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    env = s3_env("http://127.0.0.1:9")
    base = upload_args("http://127.0.0.1:9", "a", "--to", "s3://bkt", "--into", "x")
    cases = [
        (["--results", "r.ndjson"], [], "vez: --results r.ndjson: " + EXISTS),
        (["--results", "r"], [], "vez: --results r: " + EXISTS),
        (["--results", "dangling"], [], "vez: --results dangling: " + EXISTS),
        (["--results", "r/"], [], "vez: --results r/: operator file path has a trailing slash"),
        (["--results", "missing/r"], [],
         "vez: --results missing/r: No such file or directory (os error 2)"),
        (["--results-fd", "5"], [],
         "vez: --results-fd 5: descriptor is not open; connect it in the caller, e.g. "
         "--results-fd 5 5>run.ndjson"),
        (["--results-fd", "5"], ["read-only"],
         "vez: --results-fd 5: descriptor is open read-only; connect it for writing, e.g. "
         "--results-fd 5 5>run.ndjson"),
    ]
    for extra, how, message in cases:
        # bash connects descriptor 5 the way a caller's shell would.
        redirect = " 5<a" if how == ["read-only"] else ""
        proc = subprocess.run(["bash", "-c", 'exec "$0" "$@"' + redirect, VEZ, *base, *extra],
                              cwd=tmp_path, env=env, capture_output=True, timeout=60)
        assert proc.returncode == 1, (extra, proc.stderr)
        assert proc.stderr.decode() == message + "\n"
        assert proc.stdout == b""
    assert (tmp_path / "r.ndjson").read_bytes() == b"an earlier run\n"
    assert not (tmp_path / "nowhere").exists()
    assert sorted(os.listdir(tmp_path)) == ["a", "dangling", "r", "r.ndjson"]


def no_nulls(value, where="record"):
    """Optional members are absent, never null (outside "activity")."""
    if isinstance(value, dict):
        for key, member in value.items():
            if key != "activity":
                no_nulls(member, where + "." + key)
    elif isinstance(value, list):
        for i, member in enumerate(value):
            no_nulls(member, "%s[%d]" % (where, i))
    else:
        assert value is not None, where


def check_line(line):
    """One record line: compact JSON whose keys are in byte order at every
    depth (Python orders str keys by code point, which is UTF-8 byte order)."""
    record = json.loads(line)
    assert json.dumps(record, separators=(",", ":"), ensure_ascii=False, sort_keys=True) == line
    no_nulls(record)
    return record


def test_every_record_line_follows_the_stream_rules(s3rver, tree):
    (tree / "tree" / "caf\u00e9 \u2014 \U0001f600.txt").write_bytes(b"unicode name")
    bucket = s3rver.new_bucket()
    results = tree / "r.ndjson"
    run = run_vez(*upload_args(s3rver.endpoint, "tree", "--to", "s3://" + bucket, "--into", "up",
                               "--results", str(results)),
                  env=s3_env(s3rver.endpoint), cwd=tree, timeout=180)
    assert run.status == 0, run.err
    text = results.read_text(encoding="utf-8")
    assert text.endswith("\n")
    records = [check_line(line) for line in text.splitlines()]
    assert [r["seq"] for r in records] == list(range(len(records)))
    assert {r["schema"] for r in records} == {"vez.automation"}
    assert {r["schema_version"] for r in records} == {2}

    run_record = records[0]
    assert run_record["type"] == "run"
    assert re.fullmatch(r"[0-9a-f]{32}", run_record["run_id"])
    assert run_record["vez_version"] == "0.7.0"
    assert run_record["mode"] == "cp"
    assert run_record["dry_run"] is False and run_record["prune"] is False
    assert run_record["mapping"] is False
    assert run_record["endpoints"] == [
        {"kind": "local", "role": "source"},
        {"host": "s3://" + bucket, "kind": "s3", "role": "destination"},
    ]
    assert abs(run_record["started_at"] - int(os.stat(results).st_mtime)) < 300

    final = records[-1]
    assert final["type"] == "result"
    always = {"status", "exit_code", "dry_run", "files_transferred", "files_unchanged",
              "files_excluded", "directories_created", "symlinks_created", "specials_created",
              "errors", "bytes_transferred", "bytes_unchanged", "elapsed_ms"}
    assert always <= set(final), sorted(always - set(final))
    assert final["status"] == "success" and final["exit_code"] == 0
    assert "mode" not in final
    assert [r["type"] for r in records].count("result") == 1

    named = {"encoding": "utf-8", "value": "up/tree/caf\u00e9 \u2014 \U0001f600.txt"}
    assert any(r.get("dst") == named for r in records), [r.get("dst") for r in records]
    assert any(r.get("dst") == {"encoding": "utf-8", "value": "up/tree/sub/c.txt"} for r in records)


def test_progress_line_on_a_terminal(s3rver, tree):
    bucket = s3rver.new_bucket()
    env = s3_env(s3rver.endpoint, VEZ_INTERNAL_NATIVE_PROGRESS_WIDTH="80")
    status, screen, _ = run_in_pty(
        [VEZ, *upload_args(s3rver.endpoint, "tree", "--to", "s3://" + bucket, "--into", "p")],
        env, tree)
    assert status == 0, screen
    draws = screen.split("\r")
    assert any(d.startswith("[               ]  ---") for d in draws), draws
    finals = [i for i, d in enumerate(draws) if d.startswith("[===============] 100%  done  ")]
    assert finals, draws
    last = finals[-1]
    # The final line stays on the terminal: erased to its end, then a newline.
    assert draws[last].endswith("\x1b[K"), draws[last]
    assert draws[last + 1].startswith("\n"), draws[last:]
    assert len(draws[last]) - len("\x1b[K") <= 79
    assert "\x1b[2K" not in "".join(draws[last:]), "nothing erases the final line"


@pytest.mark.parametrize("extra, env_extra", [
    ([], {}),                                            # standard error is a pipe
    (["-q", "--progress"], {}),                          # quiet wins
    (["-q"], {"VEZ_INTERNAL_NATIVE_PROGRESS_WIDTH": "80"}),
])
def test_no_progress_line_when_not_wanted(s3rver, tree, extra, env_extra):
    bucket = s3rver.new_bucket()
    run = run_vez(*upload_args(s3rver.endpoint, "tree", "--to", "s3://" + bucket, "--into", "q",
                               *extra),
                  env=s3_env(s3rver.endpoint, **env_extra), cwd=tree, timeout=180)
    assert run.status == 0, run.err
    assert "\r" not in run.err and "\x1b[" not in run.err, run.err
