"""`vez tuning-cache`: the tuning history as a table, text, NDJSON or an
offline HTML page, and emptied on request. Histories are seeded here with
Python's own sqlite3, so the command is checked against files it did not
write itself."""

import json
import os
import shutil
import sqlite3
import subprocess

import pytest

from harness import base_env, run_vez

SCHEMA = """
CREATE TABLE metadata(key TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE runs(id INTEGER PRIMARY KEY AUTOINCREMENT, day INTEGER NOT NULL,
  updated_day INTEGER NOT NULL, build TEXT NOT NULL, context TEXT NOT NULL DEFAULT '{}',
  route TEXT, source_fs TEXT, destination_fs TEXT, mode TEXT,
  status TEXT NOT NULL DEFAULT 'incomplete', eligible INTEGER NOT NULL DEFAULT 0,
  workers INTEGER, summary TEXT, lost INTEGER NOT NULL DEFAULT 0);
CREATE INDEX by_filesystems ON runs(route, mode, source_fs, destination_fs, eligible, id DESC);
CREATE INDEX by_route ON runs(route, mode, eligible, id DESC);
CREATE TABLE events(run INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  sequence INTEGER NOT NULL, elapsed_us INTEGER NOT NULL, data TEXT NOT NULL,
  PRIMARY KEY(run, sequence));
PRAGMA user_version=1;
"""

HEADER = "ID\tDATE\tSTATUS\tSECONDS\tFILES\tBYTES\tWORKERS\tEVENTS\n"


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def seed(path, runs, events=()):
    """runs: dicts of column values; events: (run, sequence, elapsed_us, kind, data)."""
    db = sqlite3.connect(path)
    db.executescript(SCHEMA)
    for run in runs:
        row = {"day": 0, "updated_day": 0, "build": "v0.7.0", **run}
        cols = ",".join(row)
        db.execute(f"INSERT INTO runs({cols}) VALUES({','.join('?' * len(row))})",
                   list(row.values()))
    for run, seq, elapsed, kind, data in events:
        text = compact({"data": data, "elapsed_us": elapsed, "kind": kind, "sequence": seq})
        db.execute("INSERT INTO events VALUES(?,?,?,?)", (run, seq, elapsed, text))
    db.commit()
    db.close()


def standard_runs():
    return [
        {"id": 1, "status": "failed", "workers": 4, "eligible": 0, "day": 0,
         "summary": compact({"elapsed_ms": 1500.5, "files": 1, "bytes": 2})},
        {"id": 2, "day": 20000, "status": "success", "eligible": 1, "workers": 8,
         "summary": compact({"elapsed_ms": 1500, "files": 10, "bytes": 4096}),
         "context": compact({"route": "r" * 4})},
        {"id": 3, "day": 20001, "status": "incomplete", "summary": "not json"},
        {"id": 4, "day": 20001, "status": "success", "eligible": 1, "workers": 2,
         "summary": compact({"elapsed_ms": -3})},
    ]


def standard_events():
    return [
        (2, 0, 0, "start", {}),
        (2, 1, 2500000, "sample", {"seconds": 2.5, "bytes": 1000, "disposition": "collecting",
                                    "active": 8}),
        (2, 2, 2600000, "decision", {"reason": "hold", "active": 8, "requested": 8}),
    ]


@pytest.fixture
def history(tmp_path):
    path = tmp_path / "h.sqlite"
    seed(path, standard_runs(), standard_events())
    return path


def env_for(path, **extra):
    return base_env(VEZ_TUNING_HISTORY=str(path), **extra)


def tc(path, *args, **extra):
    return run_vez("tuning-cache", *args, env=env_for(path, **extra))


def test_list_newest_first_with_unknowns(history):
    r = tc(history, "list")
    assert (r.status, r.err) == (0, "")
    assert r.out == HEADER + (
        "4\t2024-10-05\tsuccess\t?\t?\t?\t2\t0\n"
        "3\t2024-10-05\tincomplete\t?\t?\t?\t?\t0\n"
        "2\t2024-10-04\tsuccess\t1.500\t10\t4096\t8\t3\n"
        "1\t1970-01-01\tfailed\t?\t1\t2\t?\t0\n")
    assert tc(history, "list", "--limit", "0").out == HEADER
    assert tc(history, "list", "--limit", "1").out == HEADER + "4\t2024-10-05\tsuccess\t?\t?\t?\t2\t0\n"


def test_list_shows_fifty_by_default(tmp_path):
    path = tmp_path / "h.sqlite"
    seed(path, [{"id": i, "status": "failed"} for i in range(1, 61)])
    lines = tc(path, "list").out.splitlines()
    assert len(lines) == 51
    assert lines[1].startswith("60\t") and lines[-1].startswith("11\t")


def test_export_writes_runs_and_events_as_ndjson(history):
    r = tc(history, "export", "2")
    assert (r.status, r.err) == (0, "")
    run = {"build": "v0.7.0", "context": {"route": "rrrr"}, "date": "2024-10-04", "id": 2,
           "lost_events": 0, "recommendation_eligible": True, "selected_workers": 8,
           "status": "success", "summary": {"bytes": 4096, "elapsed_ms": 1500, "files": 10}}
    lines = [compact({"run": run, "schema": 1, "type": "transfer"})]
    for _, seq, elapsed, kind, data in standard_events():
        event = {"data": data, "elapsed_us": elapsed, "kind": kind, "sequence": seq}
        lines.append(compact({"event": event, "run": 2, "type": "event"}))
    assert r.out == "\n".join(lines) + "\n"
    assert r.out.splitlines()[0].startswith('{"run":{"build":"v0.7.0","context":{"route"')
    assert r.out.splitlines()[0].endswith('"schema":1,"type":"transfer"}')


def test_export_of_everything_and_its_failures(history):
    # The run whose summary is not JSON stops the export after the runs
    # before it.
    r = tc(history, "export")
    assert r.status == 1
    out = r.out.splitlines()
    assert [json.loads(l)["type"] for l in out] == ["transfer", "transfer", "event", "event",
                                                    "event"]
    assert r.err.startswith("vez tuning-cache: ") and r.err.count("\n") == 1
    r = tc(history, "export", "99")
    assert (r.status, r.out, r.err) == (1, "", "vez tuning-cache: no transfer 99 in tuning history\n")


def test_export_of_an_empty_history(tmp_path):
    path = tmp_path / "h.sqlite"
    seed(path, [])
    r = tc(path, "export")
    assert (r.status, r.out, r.err) == (0, "", "")


def test_show_prints_the_record_then_one_line_per_event(history):
    r = tc(history, "show", "2")
    assert (r.status, r.err) == (0, "")
    record, _, events = r.out.partition("}\n     ")
    assert record + "}" == json.dumps(json.loads(record + "}"), indent=2, sort_keys=True)
    assert r.out.endswith(
        "     0.000s  start              {}\n"
        "     2.500s  sample             "
        '{"active":8,"bytes":1000,"disposition":"collecting","seconds":2.5}\n'
        "     2.600s  decision           "
        '{"active":8,"reason":"hold","requested":8}\n')
    assert '  "recommendation_eligible": true,\n' in r.out
    assert '  "summary": {\n    "bytes": 4096,\n' in r.out


def test_show_of_odd_events(tmp_path):
    path = tmp_path / "h.sqlite"
    seed(path, [{"id": 1, "status": "failed", "eligible": 0, "workers": 4}])
    db = sqlite3.connect(path)
    for seq, text in enumerate(['{"kind":"a_very_long_kind_name_here","data":[1]}',
                                '{"elapsed_us":-5,"data":"x"}', '{"kind":"k"}']):
        db.execute("INSERT INTO events VALUES(1,?,0,?)", (seq, text))
    db.commit()
    db.close()
    r = tc(path, "show", "1")
    assert r.status == 0, r.err
    assert '  "selected_workers": 4,\n' in r.out
    assert '  "recommendation_eligible": false,\n' in r.out
    assert r.out.endswith("     0.000s  a_very_long_kind_name_here [1]\n"
                          '     0.000s  ?                  "x"\n'
                          "     0.000s  k                  null\n")


def test_show_of_a_missing_run_and_of_broken_text(history):
    r = tc(history, "show", "99")
    assert (r.status, r.out, r.err) == (1, "", "vez tuning-cache: no transfer 99 in tuning history\n")
    r = tc(history, "show", "3")
    assert r.status == 1 and r.out == ""
    assert r.err.startswith("vez tuning-cache: ")


def test_clear_empties_the_history_but_not_the_legacy_cache(history, tmp_path):
    cache = tmp_path / "tuning.json"
    cache.write_bytes(b'{\n  "paths": {\n    "local>h|ssh": 3\n  }\n}')
    before = cache.read_bytes()
    r = tc(history, "clear", VEZ_TUNING_CACHE=str(cache))
    assert (r.status, r.err) == (0, "")
    assert r.out == "Cleared tuning history. The legacy connection-count cache is unchanged.\n"
    assert tc(history, "list").out == HEADER
    assert cache.read_bytes() == before
    db = sqlite3.connect(history)
    assert db.execute("SELECT count(*) FROM events").fetchone() == (0,)
    assert db.execute("SELECT count(*) FROM metadata").fetchone() == (0,)
    db.close()


def test_without_a_history_file(tmp_path):
    path = tmp_path / "none.sqlite"
    for sub in (["list"], ["clear"]):
        r = tc(path, *sub)
        assert (r.status, r.out, r.err) == (0, "", ""), sub
    for sub in (["show", "1"], ["export"]):
        r = tc(path, *sub)
        assert (r.status, r.out, r.err) == (
            1, "", "vez tuning-cache: no tuning history has been recorded\n"), sub
    assert not path.exists()


def test_persistence_switched_off(history):
    before = history.read_bytes()
    for sub in (["list"], ["clear"], ["export"], ["show", "2"]):
        r = tc(history, *sub, VEZ_TUNING_CACHE="")
        assert (r.status, r.out, r.err) == (
            1, "", "vez tuning-cache: tuning persistence is disabled\n"), sub
    assert history.read_bytes() == before


def test_refuses_files_that_are_not_its_history(tmp_path):
    foreign = tmp_path / "foreign.sqlite"
    db = sqlite3.connect(foreign)
    db.execute("CREATE TABLE notes(x)")
    db.commit()
    db.close()
    newer = tmp_path / "newer.sqlite"
    db = sqlite3.connect(newer)
    db.execute("PRAGMA user_version=2")
    db.commit()
    db.close()
    directory = tmp_path / "dir"
    directory.mkdir()
    cases = [
        (foreign, "unrecognized database at tuning history path"),
        (newer, "unsupported tuning history version 2"),
        (directory, "history is not a regular file"),
    ]
    for path, message in cases:
        before = path.read_bytes() if path.is_file() else None
        for sub in (["list"], ["clear"], ["show", "1"], ["export"]):
            r = tc(path, *sub)
            assert (r.status, r.out, r.err) == (1, "", f"vez tuning-cache: {message}\n"), (path, sub)
        if before is not None:
            assert path.read_bytes() == before


def test_a_symbolic_link_is_not_followed(history, tmp_path):
    link = tmp_path / "link.sqlite"
    link.symlink_to(history)
    before = history.read_bytes()
    for sub in (["list"], ["clear"]):
        r = tc(link, *sub)
        assert r.status == 1 and r.out == "", sub
        assert r.err.startswith("vez tuning-cache: ") and "symbolic links" in r.err, r.err
    assert history.read_bytes() == before
    assert not (tmp_path / "h.sqlite-wal").exists()


def test_a_history_that_cannot_be_examined_is_an_error(tmp_path):
    # A loop of links cannot be examined; that is not "no history".
    loop = tmp_path / "a"
    loop.symlink_to(tmp_path / "b")
    (tmp_path / "b").symlink_to(loop)
    for sub in (["list"], ["clear"]):
        r = tc(loop, *sub)
        assert r.status == 1 and r.out == "", sub
        assert r.err == (f"vez tuning-cache: cannot examine tuning history {loop}: "
                         "Too many levels of symbolic links (os error 40)\n")


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"),
                    reason="needs root to run vez as another user")
def test_an_unreadable_directory_is_an_error(history, tmp_path):
    tmp_path.chmod(0o700)
    before = history.read_bytes()
    env = env_for(history)
    r = run_vez("tuning-cache", "clear", env=env,
                prefix=("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"))
    assert r.status == 1 and r.out == ""
    assert r.err == (f"vez tuning-cache: cannot examine tuning history {history}: "
                     "Permission denied (os error 13)\n")
    assert history.read_bytes() == before


def test_command_line_refusals(history):
    r = tc(history)
    assert r.status == 2 and r.out == ""
    assert "requires a subcommand" in r.err
    assert tc(history, "show").status == 2
    assert tc(history, "show", "x").status == 2
    assert tc(history, "list", "--limit", "-1").status == 2
    assert tc(history, "list", "--limit", "4294967296").status == 2
    r = tc(history, "--help")
    assert r.status == 0 and r.err == ""
    assert r.out.startswith("Inspect and clear local transfer tuning history\n")
    assert "  clear   Delete recorded history and filesystem startup hints\n" in r.out
    r = run_vez("tuning-cache", "show", "--help-all")
    assert r.status == 0
    assert "      --html\n          Write a standalone interactive timeline to stdout\n" in r.out
    r = run_vez("help", "tuning-cache", "show")
    assert r.status == 0
    assert r.out.startswith("Show a transfer's measurements and decisions\n\n"
                            "Usage: vez tuning-cache show [OPTIONS] <ID>\n")


def test_writes_to_the_history_only_through_its_own_open(history):
    # list opens the file (switching it to WAL) but writes no rows.
    tc(history, "list")
    db = sqlite3.connect(history)
    assert db.execute("PRAGMA user_version").fetchone() == (1,)
    assert db.execute("PRAGMA journal_mode").fetchone() == ("wal",)
    assert db.execute("SELECT count(*) FROM runs").fetchone() == (4,)
    db.close()


@pytest.mark.parametrize("args", [["show", "2"], ["show", "2", "--html"], ["list"], ["export"]])
def test_a_reader_that_went_away_ends_the_output_quietly(history, args):
    # As `vez tuning-cache show 2 | head -1` once head has exited: the read
    # end of standard output is closed before vez writes.
    from harness import VEZ
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.run([VEZ, "tuning-cache", *args], stdout=write_end,
                              stderr=subprocess.PIPE, env=env_for(history), timeout=60)
    finally:
        os.close(write_end)
    assert (proc.returncode, proc.stderr) == (0, b"")


def test_a_failed_write_is_still_an_error(history):
    from harness import VEZ
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([VEZ, "tuning-cache", "show", "2"], stdout=full,
                              stderr=subprocess.PIPE, env=env_for(history), timeout=60)
    assert (proc.returncode, proc.stderr) == (
        1, b"vez tuning-cache: No space left on device (os error 28)\n")
