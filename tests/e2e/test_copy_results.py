"""What a local `vez cp` / `vez rsync` reports: the --results records of a
copy (a name that is not UTF-8, a file the copy cannot read), the trace
records and the summary block of a dry run, a results stream whose reader
goes away, the failed "result" record of a refused copy, the progress line
on a pseudo-terminal, -vv and --stats."""

import fcntl
import json
import os
import re
import shutil
import subprocess
import tempfile
import time

import pytest

from harness import VEZ, Account, Run, base_env, exported_history, run_in_pty, run_vez

ODD = b"odd\xff name"
ALWAYS = {"status", "exit_code", "dry_run", "files_transferred", "files_unchanged",
          "files_excluded", "directories_created", "symlinks_created", "specials_created",
          "errors", "bytes_transferred", "bytes_unchanged", "elapsed_ms"}


def check_line(line):
    """One record line: compact JSON, keys in byte order at every depth
    (Python orders str keys by code point, which is UTF-8 byte order), and
    no null member outside "activity"."""
    record = json.loads(line)
    assert json.dumps(record, separators=(",", ":"), ensure_ascii=False, sort_keys=True) == line

    def no_nulls(value, where):
        if isinstance(value, dict):
            for key, member in value.items():
                if key != "activity":
                    no_nulls(member, where + "." + key)
        elif isinstance(value, list):
            for i, member in enumerate(value):
                no_nulls(member, "%s[%d]" % (where, i))
        else:
            assert value is not None, where

    no_nulls(record, "record")
    return record


def read_records(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    assert text.endswith("\n")
    records = [check_line(line) for line in text.splitlines()]
    assert [r["seq"] for r in records] == list(range(len(records)))
    assert {(r["schema"], r["schema_version"]) for r in records} == {("vez.automation", 2)}
    assert records[0]["type"] == "run"
    assert records[-1]["type"] == "result"
    assert [r["type"] for r in records].count("result") == 1
    assert ALWAYS <= set(records[-1]), sorted(ALWAYS - set(records[-1]))
    return records


def of_type(records, kind):
    return [r for r in records if r["type"] == kind]


def make_tree(top):
    os.makedirs(os.path.join(top, "sub", "deeper"))
    for name, data in [(b"a.txt", b"alpha\n"), (b"sub/b.bin", os.urandom(3000)),
                       (b"sub/deeper/c", b""), (b"sub/" + ODD, b"odd")]:
        with open(os.path.join(os.fsencode(top), name), "wb") as f:
            f.write(data)


@pytest.fixture(scope="module")
def other_account():
    account = Account()
    yield account
    account.remove()


@pytest.fixture
def shared_dir():
    """A directory another account may enter, with a vez it may run."""
    d = tempfile.mkdtemp(prefix="vz.", dir="/tmp")
    os.chmod(d, 0o755)
    shutil.copy2(VEZ, os.path.join(d, "vez"))
    yield d
    shutil.rmtree(d, ignore_errors=True)


def run_as_owner(account, shared, args, cwd):
    """Runs the shared vez as `account` when we are root (root reads a 000
    file), else as ourselves."""
    vez = os.path.join(shared, "vez")
    if os.geteuid() != 0:
        return run_vez(*args, cwd=cwd)
    for base, dirs, files in os.walk(shared):
        for n in [base] + [os.path.join(base, x) for x in dirs + files]:
            os.lchown(n, account.uid, account.gid)
    env = [f"{k}={v}" for k, v in base_env(HOME=account.home).items()]
    proc = subprocess.run(account.prefix() + ["env"] + env + [vez, *args], cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return Run(proc.returncode, proc.stdout, proc.stderr)


def test_records_of_a_copy_with_an_odd_name_and_an_unreadable_file(other_account, shared_dir):
    work = os.path.join(shared_dir, "work")
    make_tree(os.path.join(work, "src"))
    locked = os.path.join(work, "src", "locked")
    with open(locked, "w") as f:
        f.write("secret")
    os.chmod(locked, 0)
    r = run_as_owner(other_account, shared_dir,
                     ["cp", "src", "--into", "dst", "--results", "r.ndjson"], work)
    assert r.status == 23, r.err
    err = r.err.splitlines()
    assert len(err) == 1, r.err
    assert err[0].startswith("vez: src/locked: "), r.err
    assert "Permission denied" in err[0]
    assert re.fullmatch(r"vez: transferred 4 files \(2.94 KiB\), 0 B unchanged \(0 files\), "
                        r"3 dirs created, 0:\d\d at .*/s, 1 errors\n", r.out), r.out
    assert not os.path.exists(os.path.join(work, "dst", "src", "locked"))
    with open(os.path.join(os.fsencode(work), b"dst/src/sub/" + ODD), "rb") as f:
        assert f.read() == b"odd"

    records = read_records(os.path.join(work, "r.ndjson"))
    run = records[0]
    assert re.fullmatch(r"[0-9a-f]{32}", run["run_id"])
    assert (run["vez_version"], run["mode"], run["dry_run"], run["prune"], run["mapping"]) == \
        ("0.7.0", "cp", False, False, False)
    assert run["endpoints"] == [{"kind": "local", "role": "source"},
                                {"kind": "local", "role": "destination"}]
    result = records[-1]
    assert (result["status"], result["exit_code"], result["errors"], result["dry_run"]) == \
        ("partial", 23, 1, False)
    assert (result["files_transferred"], result["directories_created"]) == (4, 3)
    assert result["bytes_transferred"] == 6 + 3000 + 0 + 3

    errors = of_type(records, "error")
    assert [(e["message"], e["class"], e["os_kind"]) for e in errors] == \
        [(err[0], "io", "permission_denied")]
    operations = of_type(records, "operation_result")
    failed = [o for o in operations if o["disposition"] == "failed"]
    assert len(failed) == 1
    assert {k: v for k, v in failed[0].items() if k not in ("message", "seq")} == {
        "action": "transfer_file", "attempts": 1, "class": "io", "disposition": "failed",
        "dst": {"encoding": "utf-8", "value": "src/locked"}, "kind": "file",
        "os_kind": "permission_denied", "retryable": "unknown", "schema": "vez.automation",
        "schema_version": 2, "type": "operation_result"}
    assert "Permission denied" in failed[0]["message"]
    files = sorted((o["dst"]["encoding"], o["dst"]["value"], o["bytes"]) for o in operations
                   if o["disposition"] == "succeeded" and o["kind"] == "file")
    assert files == sorted([
        ("utf-8", "src/a.txt", 6), ("utf-8", "src/sub/b.bin", 3000), ("utf-8", "src/sub/deeper/c", 0),
        ("base64", "c3JjL3N1Yi9vZGT/IG5hbWU=", 3)])
    directories = sorted(o["dst"]["value"] for o in operations if o["kind"] == "dir")
    assert directories == ["src", "src/sub", "src/sub/deeper"]
    assert all(o["action"] == "create_directory" and "bytes" not in o
               for o in operations if o["kind"] == "dir")

    # jq reads the stream as any consumer would.
    jq = subprocess.run(["jq", "-r", 'select(.type == "result") | "\\(.status) \\(.exit_code)"',
                         os.path.join(work, "r.ndjson")], capture_output=True, text=True)
    assert jq.returncode == 0 and jq.stdout == "partial 23\n", jq.stderr


def test_dry_run_writes_trace_records_and_its_summary(tmp_path):
    src = tmp_path / "src"
    for i in range(1234):
        (src / ("d%04d" % i)).mkdir(parents=True)
    (src / "d0000" / "f").write_bytes(b"x" * 10)
    (tmp_path / "empty").mkdir()
    # Equal times: the destination root itself needs no metadata change.
    st = os.stat(src)
    os.utime(tmp_path / "empty", ns=(st.st_atime_ns, st.st_mtime_ns))
    summary = [
        "vez: dry-run summary",
        "  mapping: src/ -> empty (directory contents)",
        "  changes: 1 regular file; 1,234 directories",
        "  deletions: disabled",
        "  logical data: 10 B in 1 file needing content work (upper bound); 0 B in 0 files with "
        "unchanged content",
        "  exclusions: none",
        "  route: local filesystem; 2 workers (fixed)",
    ]
    r = run_vez("rsync", "-a", "--dry-run", "--performance-tuning", "workers=2", "src/", "empty/",
                cwd=tmp_path)
    # The empty destination is fresh: the plan is checked for room (1,234
    # directories and the file; its root exists already).
    capacity = r.out.splitlines()[5]
    assert capacity.startswith("  capacity: 10 B logical data required; ")
    assert " available; 1,235 destination objects; " in capacity
    assert capacity.endswith(" (appears sufficient)")
    summary.insert(5, capacity)
    assert (r.status, r.err, r.out.splitlines()) == (0, "", summary)
    # cp writes the records of the same plan.
    r = run_vez("cp", "--dry-run", "--results", "r.ndjson", "--performance-tuning", "workers=2",
                "--srcs-in", "src", "--into", "empty", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    # Free space and inodes move between the two runs (the machine is shared).
    assert r.out.splitlines()[5].startswith("  capacity: 10 B logical data required; ")
    assert " available; 1,235 destination objects; " in r.out.splitlines()[5]
    summary[5] = r.out.splitlines()[5]
    assert r.out.splitlines() == [summary[0], "  mapping: src -> empty (directory contents)",
                                  *summary[2:]]
    assert os.listdir(tmp_path / "empty") == []

    records = read_records(tmp_path / "r.ndjson")
    assert records[0]["dry_run"] is True
    assert of_type(records, "operation_result") == []
    traces = of_type(records, "trace")
    files = [t for t in traces if t["kind"] == "file"]
    assert [{k: v for k, v in t.items() if k != "seq"} for t in files] == [{
        "action": "transfer_file", "bytes": 10, "dst": {"encoding": "utf-8", "value": "d0000/f"},
        "kind": "file", "reason": "destination_missing", "schema": "vez.automation",
        "schema_version": 2, "type": "trace"}]
    directories = [t for t in traces if t["kind"] == "dir"]
    assert len(directories) == 1234
    assert {(t["action"], t["reason"]) for t in directories} == \
        {("create_directory", "destination_missing")}
    assert directories[0]["dst"] == {"encoding": "utf-8", "value": "d0000"}
    result = records[-1]
    assert (result["status"], result["exit_code"], result["dry_run"]) == ("success", 0, True)
    assert "copying_ms" not in result


def small_pipe():
    """A pipe that holds one page: a writer blocks once its reader lags."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    return read_end, write_end


def start_with_results_fd(write_end, args, cwd):
    # bash connects descriptor 5 the way a caller's shell would.
    proc = subprocess.Popen(
        ["bash", "-c", 'exec "$0" "$@" 5>&%d %d>&-' % (write_end, write_end), VEZ, *args,
         "--results-fd", "5"],
        cwd=cwd, env=base_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        pass_fds=(write_end,))
    os.close(write_end)
    return proc


def files_of_4k(src, count):
    src.mkdir()
    for i in range(count):
        (src / ("f%02d" % i)).write_bytes(os.urandom(4096))


def test_a_results_reader_that_goes_away_costs_one_error(tmp_path):
    # 80 "operation_result" records alone hold far more than the pipe and
    # the reader's one read: some record is written after the reader left.
    files_of_4k(tmp_path / "src", 80)
    read_end, write_end = small_pipe()
    proc = start_with_results_fd(write_end, ["cp", "src", "--into", "dst"], tmp_path)
    with os.fdopen(read_end, "rb") as reader:
        first = reader.readline()
    out, err = proc.communicate(timeout=120)
    assert json.loads(first)["type"] == "run"
    lines = err.decode().splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith("vez: warning: --results stream failed (")
    assert lines[0].endswith("); further records are lost")
    assert proc.returncode == 23, err
    assert out.decode().endswith(", 1 errors\n"), out
    for i in range(80):
        name = "f%02d" % i
        assert (tmp_path / "dst" / "src" / name).read_bytes() == \
            (tmp_path / "src" / name).read_bytes()


def test_progress_records_come_a_second_apart(tmp_path):
    # A reader that takes a page every half second holds the copy back for
    # a few seconds (every record waits for room in the pipe).
    files_of_4k(tmp_path / "src", 80)
    read_end, write_end = small_pipe()
    proc = start_with_results_fd(write_end, ["cp", "src", "--into", "dst"], tmp_path)
    data = b""
    while True:
        chunk = os.read(read_end, 4096)
        if not chunk:
            break
        data += chunk
        time.sleep(0.5)
    os.close(read_end)
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    (tmp_path / "r.ndjson").write_bytes(data)
    records = read_records(tmp_path / "r.ndjson")
    progress = of_type(records, "progress")
    assert len(progress) >= 3, progress
    times = [p["elapsed_ms"] for p in progress]
    assert all(b - a >= 1000 for a, b in zip(times[:-2], times[1:-1])), times
    final = progress[-1]
    assert (final["scan_done"], final["bytes_done"], final["bytes_total"], final["files_done"],
            final["files_total"]) == (True, 80 * 4096, 80 * 4096, 80, 80)
    assert records.index(final) == len(records) - 2, "the final progress record precedes the result"


def test_an_unreadable_ignore_file_ends_before_the_run_record(tmp_path):
    (tmp_path / "a").write_bytes(b"a")
    r = run_vez("cp", "a", "--into", "d", "--ignore-from", "missing", "--results", "r.ndjson",
                cwd=tmp_path)
    assert r.status == 2, r.err
    assert r.err.startswith("vez: ") and "missing" in r.err and r.err.count("\n") == 1, r.err
    assert sorted(os.listdir(tmp_path)) == ["a"]


def test_a_refused_copy_ends_its_stream_with_a_failed_result(tmp_path):
    (tmp_path / "a").write_bytes(b"a")
    (tmp_path / "d").mkdir()
    r = run_vez("cp", "a", "--into-new", "d", "--results", "r.ndjson", cwd=tmp_path)
    assert r.status == 1
    assert r.err == ("vez: target d already exists, but the selected placement requires a new "
                     "path\n")
    records = read_records(tmp_path / "r.ndjson")
    assert [r["type"] for r in records] == ["run", "progress", "result"]
    result = records[-1]
    assert (result["status"], result["exit_code"], result["errors"]) == ("failed", 1, 0)
    assert "copying_ms" not in result and "deletions_planned" not in result


def test_progress_line_on_a_terminal(tmp_path):
    make_tree(tmp_path / "src")
    env = base_env(VEZ_INTERNAL_NATIVE_PROGRESS_WIDTH="80")
    status, screen, out = run_in_pty([VEZ, "cp", "src", "--into", "dst"], env, tmp_path)
    assert status == 0, screen
    assert out.startswith("vez: transferred 4 files (")
    draws = screen.split("\r")
    assert any(d.startswith("[               ]  ---") for d in draws), draws
    finals = [i for i, d in enumerate(draws) if d.startswith("[===============] 100%  done  ")]
    assert finals, draws
    last = finals[-1]
    # The final line stays: erased to its end, then a newline, never erased.
    assert draws[last].endswith("\x1b[K"), draws[last]
    assert len(draws[last]) - len("\x1b[K") <= 79
    assert draws[last + 1].startswith("\n"), draws[last:]
    assert "\x1b[2K" not in "".join(draws[last:])


@pytest.mark.parametrize("extra", [["-q"], ["--dry-run"], ["--no-progress"]])
def test_no_progress_line_on_a_terminal_when_not_wanted(tmp_path, extra):
    make_tree(tmp_path / "src")
    env = base_env(VEZ_INTERNAL_NATIVE_PROGRESS_WIDTH="80")
    status, screen, _ = run_in_pty([VEZ, "cp", "src", "--into", "dst", *extra], env, tmp_path)
    assert status == 0, screen
    assert "\r" not in screen and "\x1b[" not in screen and "[===" not in screen, screen


def test_no_progress_line_when_standard_error_is_a_pipe(tmp_path):
    make_tree(tmp_path / "src")
    r = run_vez("cp", "src", "--into", "dst", cwd=tmp_path)
    assert r.status == 0, r.err
    assert r.err == ""


def test_verbose_transport_lines_and_statistics(tmp_path):
    make_tree(tmp_path / "src")
    r = run_vez("cp", "src", "--into", "dst", "-vv", "--stats", "--performance-tuning",
                "workers=3", cwd=tmp_path)
    assert r.status == 0, r.err
    err = r.err.splitlines()
    assert err[:2] == ["vez: transport: local filesystem",
                       "vez: concurrency: starting with 3 workers (fixed)"]
    observed = [i for i, line in enumerate(err) if line.startswith("Observed worker time: ")]
    assert len(observed) == 1, r.err
    assert any(re.fullmatch(r"  Process [0-9a-f]{32} \(coordinator\) CPU: user \d+\.\d{3}s, "
                            r"system \d+\.\d{3}s", line) for line in err[observed[0]:]), r.err
    out = r.out.splitlines()
    block = out[out.index("  scanned entries: 7"):]
    assert block[:6] == ["  scanned entries: 7", "  files to transfer: 4", "  files unchanged: 0",
                         "  files excluded: 0", "  bytes transferred: 3,009",
                         "  bytes unchanged: 0"]
    assert re.fullmatch(r"  elapsed: \d+\.\d\ds", block[6])
    assert block[7:] == ["  connections: 3", "  tcp statistics: unavailable on this platform/kernel"]
    assert re.fullmatch(r"  copying interval: \d+\.\d{3}s \(may overlap planning\)", out[-10]), out

    # One worker: the singular unit; -q silences both reports.
    r = run_vez("cp", "src", "--into", "dst1", "-vv", "--performance-tuning", "workers=1",
                cwd=tmp_path)
    assert r.err.splitlines()[:2] == ["vez: transport: local filesystem",
                                      "vez: concurrency: starting with 1 worker (fixed)"]
    # -q silences the reports and the statistics; the observation text that
    # --stats asks for stays.
    r = run_vez("cp", "src", "--into", "dst2", "-vv", "-q", "--stats", cwd=tmp_path)
    assert (r.status, r.out) == (0, "")
    assert r.err.startswith("Observed worker time: "), r.err
    r = run_vez("cp", "src", "--into", "dst3", "-vv", "-q", cwd=tmp_path)
    assert (r.status, r.out, r.err) == (0, "", "")


def test_copies_with_an_automatic_count_keep_a_tuning_history(tmp_path):
    src = tmp_path / "src"
    files_of_4k(src, 20)
    env = base_env(VEZ_TUNING_HISTORY=str(tmp_path / "h.sqlite"))
    for target in ("d1", "d2"):
        r = run_vez("cp", "src", "--into", target, "--stats", cwd=tmp_path, env=env)
        assert r.status == 0, r.err
        assert re.search(r"^  connections: auto: settled at \d+ \(path \d+( -> \d+)*, peak \d+\)$",
                         r.out, re.M), r.out
    # A dry run and a copy with a fixed count leave no tuned run behind; the
    # fixed copy still records its run.
    assert run_vez("cp", "src", "--into", "d3", "--dry-run", cwd=tmp_path, env=env).status == 0
    r = run_vez("cp", "src", "--into", "d4", "--performance-tuning", "workers=2", cwd=tmp_path,
                env=env)
    assert r.status == 0, r.err

    listing = run_vez("tuning-cache", "list", cwd=tmp_path, env=env)
    assert listing.status == 0, listing.err
    rows = listing.out.splitlines()
    assert rows[0] == "ID\tDATE\tSTATUS\tSECONDS\tFILES\tBYTES\tWORKERS\tEVENTS"
    assert [row.split("\t")[:3] for row in rows[1:]] == [
        ["3", time.strftime("%Y-%m-%d", time.gmtime()), "success"],
        ["2", time.strftime("%Y-%m-%d", time.gmtime()), "success"],
        ["1", time.strftime("%Y-%m-%d", time.gmtime()), "success"]]
    assert {tuple(row.split("\t")[4:6]) for row in rows[1:]} == {("20", str(20 * 4096))}

    runs, events = exported_history(env, tmp_path)
    # Both automatic copies took the same route between the same trees.
    assert runs[1]["context"]["route"] == runs[2]["context"]["route"]
    assert runs[1]["context"]["source_transport"] == "Local"
    for run in (1, 2):
        kinds = [e["kind"] for e in events[run]]
        assert kinds[0] == "start" and kinds[-1] == "finish", kinds
        for kind in ("context", "starting_count", "workers_start", "worker", "policy_start",
                     "policy_end"):
            assert kind in kinds, (kind, kinds)
        start = events[run][0]["data"]
        assert (start["automatic"], start["configured_workers"], start["policy_version"]) == \
            (True, None, 7)
        counts = [e["data"] for e in events[run] if e["kind"] == "starting_count"]
        assert counts[0]["reason"] == "default"
    fixed = [e for e in events[3] if e["kind"] == "start"][0]["data"]
    assert (fixed["automatic"], fixed["configured_workers"]) == (False, 2)
    counts = [e["data"] for e in events[3] if e["kind"] == "starting_count"]
    assert [(c["reason"], c["workers"]) for c in counts] == [("explicit", 2)]
    assert "policy_start" not in [e["kind"] for e in events[3]]


def test_deletions_write_their_records(tmp_path):
    def setup():
        shutil.rmtree(tmp_path / "dst", ignore_errors=True)
        (tmp_path / "dst" / "olddir").mkdir(parents=True)
        (tmp_path / "dst" / "extra").write_bytes(b"old")
        (tmp_path / "dst" / "olddir" / "y").write_bytes(b"y")

    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a").write_bytes(b"a")
    expected = [("extra", "file"), ("olddir/y", "file"), ("olddir", "dir")]
    base = ["cp", "--srcs-in", "src", "--into", "dst", "--prune"]

    setup()
    r = run_vez(*base, "--dry-run", "--results", "dry.ndjson", cwd=tmp_path)
    assert r.status == 0, r.err
    records = read_records(tmp_path / "dry.ndjson")
    assert records[0]["prune"] is True
    traces = [t for t in of_type(records, "trace") if t["action"] == "delete"]
    assert [(t["dst"]["value"], t["kind"], t["reason"]) for t in traces] == \
        [(path, kind, "destination_only") for path, kind in expected]
    assert (tmp_path / "dst" / "extra").exists()

    r = run_vez(*base, "--max-delete", "1", "--results", "refused.ndjson", cwd=tmp_path)
    assert r.status == 25, r.err
    records = read_records(tmp_path / "refused.ndjson")
    blocked = [o for o in of_type(records, "operation_result") if o["action"] == "delete"]
    assert {(o["disposition"], o.get("class")) for o in blocked} == {("blocked", "safety_limit")}
    result = records[-1]
    assert (result["status"], result["exit_code"], result["deletions_planned"],
            result["deletions_completed"], result["deletions_blocked"]) == ("refused", 25, 3, 0, 3)

    r = run_vez(*base, "--results", "real.ndjson", cwd=tmp_path)
    assert r.status == 0, r.err
    records = read_records(tmp_path / "real.ndjson")
    deleted = [o for o in of_type(records, "operation_result") if o["action"] == "delete"]
    assert [(o["dst"]["value"], o["kind"], o["disposition"]) for o in deleted] == \
        [(path, kind, "succeeded") for path, kind in expected]
    result = records[-1]
    assert (result["deletions_planned"], result["deletions_completed"],
            result["deletions_blocked"]) == (3, 3, 0)
    assert sorted(os.listdir(tmp_path / "dst")) == ["a"]
