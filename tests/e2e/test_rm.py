"""vez rm and vez clean-partials on local trees: what they remove and keep,
what they print, the --results records they write and their exit status."""

import json
import re
import os
import shutil
import stat
import subprocess
import tempfile
import time

import pytest

from harness import VEZ, Account, Run, base_env, run_vez


def elapsed_as_zero(text):
    """The summary's elapsed time depends on the machine's load: read it as 0:00."""
    return re.sub(r" in \d+:\d\d", " in 0:00", text)


REMOVE_TREE = "t"


def make_tree(root):
    """t = {a, b, d/, d/c}"""
    t = root / REMOVE_TREE
    (t / "d").mkdir(parents=True)
    (t / "a").write_text("a")
    (t / "b").write_text("b")
    (t / "d" / "c").write_text("c")
    return t


def records(path, kind=None):
    with open(path) as f:
        lines = [json.loads(line) for line in f]
    return [r for r in lines if kind is None or r.get("type") == kind]


def listing(root):
    out = []
    for base, dirs, files in os.walk(root):
        rel = os.path.relpath(base, root)
        out.extend(os.path.normpath(os.path.join(rel, n)) for n in dirs + files)
    return sorted(out)


def test_dry_run_reports_every_entry_and_removes_nothing(tree):
    make_tree(tree)
    before = listing(tree)
    r = run_vez("rm", "--dry-run", "--results", "r.ndjson", "--src-dir", "t", cwd=tree)
    assert r.status == 0, r.err
    assert elapsed_as_zero(r.out) == "vez: would remove 5 entries in 0:00\n"
    assert r.err == ""
    assert listing(tree) == sorted(before + ["r.ndjson"])
    traces = records(tree / "r.ndjson", "removal_trace")
    assert len(traces) == 5
    assert {t["disposition"] for t in traces} == {"would_remove"}
    assert [t["path"]["value"] for t in traces][-1] == "t"
    result = records(tree / "r.ndjson", "result")[0]
    assert (result["status"], result["exit_code"], result["dry_run"]) == ("success", 0, True)
    assert result["entries_planned"] == 5


def test_a_tree_goes_entries_first_and_the_tree_last(tree):
    make_tree(tree)
    r = run_vez("rm", "--results", "r.ndjson", "--src-dir", "t", cwd=tree)
    assert r.status == 0, r.err
    assert elapsed_as_zero(r.out) == "vez: removed 5 entries in 0:00\n"
    assert not (tree / "t").exists()
    results = records(tree / "r.ndjson", "removal_result")
    paths = [x["path"]["value"] for x in results]
    assert sorted(paths) == ["t", "t/a", "t/b", "t/d", "t/d/c"]
    assert paths.index("t/d/c") < paths.index("t/d")
    assert paths[-1] == "t"
    assert {x["disposition"] for x in results} == {"removed"}
    assert {(x["path"]["value"], x["kind"], x["attempts"]) for x in results} >= {
        ("t/a", "file", 1), ("t/d", "dir", 1), ("t", "dir", 1)}
    selection = records(tree / "r.ndjson", "selection_result")
    assert [(s["selector"], s["status"], s["kind"]) for s in selection] == [(0, "resolved", "dir")]
    result = records(tree / "r.ndjson", "result")[0]
    assert result["mode"] == "rm"
    assert (result["status"], result["exit_code"], result["entries_removed"]) == ("success", 0, 5)


def test_a_missing_selector_is_counted_not_failed(tree):
    r = run_vez("rm", "--results", "r.ndjson", "nosuch", cwd=tree)
    assert r.status == 0, r.err
    assert elapsed_as_zero(r.out) == "vez: removed 0 entries in 0:00, 1 missing selectors\n"
    selection = records(tree / "r.ndjson", "selection_result")
    assert [(s["path"]["value"], s["status"]) for s in selection] == [("nosuch", "missing")]
    assert "kind" not in selection[0]


@pytest.mark.parametrize("args, message", [
    (["--src-dir", "."], "vez: selector . resolves to a directory without a removable name; "
                         "select its contents explicitly instead\n"),
    (["t"], "vez: selector t must resolve to a non-directory; use --src-dir to remove a tree or "
            "--srcs-in to remove its contents\n"),
    (["--srcs-in", "t/a"], "vez: selector t/a must resolve to a directory\n"),
])
def test_refused_selectors_remove_nothing(tree, args, message):
    make_tree(tree)
    before = listing(tree)
    r = run_vez("rm", "--results", "r.ndjson", *args, cwd=tree)
    assert r.status == 1
    assert r.err == message
    assert r.out == ""
    assert listing(tree) == sorted(before + ["r.ndjson"])
    result = records(tree / "r.ndjson", "result")[0]
    assert (result["status"], result["exit_code"]) == ("failed", 1)
    errors = records(tree / "r.ndjson", "error")
    assert errors[0]["message"] == message[len("vez: "):-1]
    assert errors[0]["class"] == "conflict"


def test_contents_stay_selected_and_the_directory_stays(tree):
    make_tree(tree)
    r = run_vez("rm", "--srcs-in", "t", "-v", cwd=tree)
    assert r.status == 0, r.err
    lines = r.out.splitlines()
    assert elapsed_as_zero(lines[-1]) == "vez: removed 4 entries in 0:00"
    assert sorted(lines[:-1]) == ["t/a", "t/b", "t/d", "t/d/c"]
    assert listing(tree) == ["t"]


def test_verbose_twice_shows_the_resolution(tree):
    make_tree(tree)
    st = os.stat(tree)
    t = os.stat(tree / "t")
    r = run_vez("rm", "-vv", "--src-dir", "t", cwd=tree)
    assert r.status == 0, r.err
    lines = r.out.splitlines()
    assert lines[0] == f"vez: resolve: endpoint working directory pinned as {st.st_dev}:{st.st_ino}"
    assert lines[1] == f"vez: resolve: selector t resolved to directory {t.st_dev}:{t.st_ino}"
    q = run_vez("rm", "-vv", "--quiet", "nosuch", cwd=tree)
    assert (q.status, q.out, q.err) == (0, "", "")


def test_cwd_and_root_name_the_base(tree):
    make_tree(tree)
    r = run_vez("rm", "--root", str(tree), "t/a", cwd="/")
    assert r.status == 0, r.err
    assert not (tree / "t" / "a").exists()
    (tree / "outside").write_text("o")
    (tree / "inner").mkdir()
    r = run_vez("rm", "--root", str(tree / "inner"), "../outside", cwd="/")
    assert r.status == 1
    assert r.err == ("vez: resolve selector ../outside: operator path resolves outside its "
                     "confined root\n")
    assert (tree / "outside").exists()
    r = run_vez("rm", "--cwd", str(tree / "t"), "b", cwd="/")
    assert r.status == 0, r.err
    assert not (tree / "t" / "b").exists()


def test_a_symlink_is_removed_itself(tree):
    make_tree(tree)
    os.symlink("t", tree / "link")
    r = run_vez("rm", "link", cwd=tree)
    assert r.status == 0, r.err
    assert not os.path.lexists(tree / "link")
    assert listing(tree) == ["t", "t/a", "t/b", "t/d", "t/d/c"]


def test_clean_partials_removes_only_partial_files(tree):
    make_tree(tree)
    partial = ".a.vez-tmp.abcdefghijklmnop"
    (tree / "t" / partial).write_text("p")
    (tree / "t" / "d" / partial).write_text("p")
    (tree / "t" / ".x.vez-tmp.short").write_text("p")
    r = run_vez("clean-partials", "t", cwd=tree)
    assert r.status == 0, r.err
    assert elapsed_as_zero(r.out) == "vez: removed 2 entries in 0:00\n"
    assert listing(tree) == ["t", "t/.x.vez-tmp.short", "t/a", "t/b", "t/d", "t/d/c"]


@pytest.fixture(scope="module")
def other_account():
    account = Account()
    yield account
    account.remove()


@pytest.fixture
def shared_dir():
    """A directory other accounts may enter, with a vez they may run."""
    d = tempfile.mkdtemp(prefix="vz.", dir="/tmp")
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def test_entries_that_cannot_be_removed_fail_their_directories(other_account, shared_dir):
    vez = os.path.join(shared_dir, "vez")
    shutil.copy2(VEZ, vez)
    work = os.path.join(shared_dir, "work")
    os.mkdir(work)
    t = os.path.join(work, "t")
    os.makedirs(os.path.join(t, "locked"))
    for name in ("a", "locked/x"):
        with open(os.path.join(t, name), "w") as f:
            f.write(name)
    for base, dirs, files in os.walk(work):
        for n in [base] + [os.path.join(base, x) for x in dirs + files]:
            os.chown(n, other_account.uid, other_account.gid)
    os.chmod(os.path.join(t, "locked"), stat.S_IRUSR | stat.S_IXUSR | stat.S_IRGRP |
             stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
    env = [f"{k}={v}" for k, v in base_env(HOME=other_account.home).items()]
    proc = subprocess.run(other_account.prefix() + ["env"] + env +
                          [vez, "rm", "--results", "r.ndjson", "--src-dir", "t"],
                          cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    r = Run(proc.returncode, proc.stdout, proc.stderr)
    lines = r.err.splitlines()
    assert r.status == 23, r.err
    assert len(lines) == 3, r.err
    assert lines[0].startswith("vez: remove t/locked/x: remove pinned object: Permission denied")
    assert lines[1].startswith("vez: remove t/locked: remove pinned object: Directory not empty")
    assert lines[2].startswith("vez: remove t: remove pinned object: Directory not empty")
    assert elapsed_as_zero(r.out) == "vez: removed 1 entries in 0:00, 3 errors\n"
    assert sorted(os.listdir(t)) == ["locked"]
    assert os.listdir(os.path.join(t, "locked")) == ["x"]
    result = records(os.path.join(work, "r.ndjson"), "result")[0]
    assert (result["status"], result["exit_code"], result["entries_failed"]) == ("partial", 23, 3)
    failed = [x for x in records(os.path.join(work, "r.ndjson"), "removal_result")
              if x["disposition"] == "failed"]
    assert [(x["path"]["value"], x["class"], x["os_kind"], x["retryable"]) for x in failed] == [
        ("t/locked/x", "io", "permission_denied", "unknown"),
        ("t/locked", "io", "other", "unknown"),
        ("t", "io", "other", "unknown"),
    ]
    errors = records(os.path.join(work, "r.ndjson"), "error")
    assert [e["message"] for e in errors] == lines


@pytest.mark.parametrize("command, names", [
    (["rm", "-v", "--src-dir", "odd"], ["a\nb", "c\td", "e\x1bf"]),
    (["clean-partials", "-v", "odd"],
     [".a\nb.vez-tmp.abcdefghijklmnop", ".c\td.vez-tmp.abcdefghijklmnop"]),
])
def test_odd_names_are_printed_escaped(tree, command, names):
    odd = tree / "odd"
    odd.mkdir()
    for name in names:
        (odd / name).write_text("x")
    r = run_vez(*command, cwd=tree)
    assert r.status == 0, r.err
    lines = r.out.splitlines()
    shown = [("odd/" + n).replace("\n", "\\n").replace("\t", "\\t").replace("\x1b", "\\u{1b}")
             for n in names]
    if command[0] == "rm":
        shown.append("odd")
    assert sorted(lines[:-1]) == sorted(shown)
    assert elapsed_as_zero(lines[-1]) == f"vez: removed {len(shown)} entries in 0:00"
    assert r.err == ""


def test_odd_selectors_are_traced_escaped(tree):
    (tree / "a\nb").mkdir()
    t = os.stat(tree / "a\nb")
    r = run_vez("rm", "-vv", "--src-dir", "a\nb", cwd=tree)
    assert r.status == 0, r.err
    lines = r.out.splitlines()
    assert lines[1] == f"vez: resolve: selector a\\nb resolved to directory {t.st_dev}:{t.st_ino}"
    assert lines[2] == "a\\nb"


def test_failures_name_odd_paths_escaped(other_account, shared_dir):
    vez = os.path.join(shared_dir, "vez")
    shutil.copy2(VEZ, vez)
    work = os.path.join(shared_dir, "work")
    locked = os.path.join(work, "odd", "lock\ned")
    os.makedirs(locked)
    with open(os.path.join(locked, "x\ty"), "w") as f:
        f.write("x")
    for base, dirs, files in os.walk(work):
        for n in [base] + [os.path.join(base, x) for x in dirs + files]:
            os.chown(n, other_account.uid, other_account.gid)
    os.chmod(locked, 0o555)
    env = [f"{k}={v}" for k, v in base_env(HOME=other_account.home).items()]
    proc = subprocess.run(other_account.prefix() + ["env"] + env +
                          [vez, "rm", "--results", "r.ndjson", "--src-dir", "odd"],
                          cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    r = Run(proc.returncode, proc.stdout, proc.stderr)
    assert r.status == 23, r.err
    assert r.err.splitlines() == [
        "vez: remove odd/lock\\ned/x\\ty: remove pinned object: Permission denied (os error 13)",
        "vez: remove odd/lock\\ned: remove pinned object: Directory not empty (os error 39)",
        "vez: remove odd: remove pinned object: Directory not empty (os error 39)",
    ]
    # The records keep the raw names.
    failed = [x["path"]["value"] for x in records(os.path.join(work, "r.ndjson"), "removal_result")]
    assert failed == ["odd/lock\ned/x\ty", "odd/lock\ned", "odd"]


def test_progress_reaches_its_removing_state(tree):
    """-v output nobody reads yet holds the removal mid-way, after the
    selectors were resolved; the progress line must then count entries."""
    big = tree / "big"
    big.mkdir()
    for i in range(3000):
        (big / ("entry-with-a-long-name-to-fill-the-pipe-%05d" % i)).write_bytes(b"")
    err_path = tree / "err"
    with open(err_path, "wb") as err:
        proc = subprocess.Popen([VEZ, "rm", "-v", "--progress", "--src-dir", "big"], cwd=tree,
                                stdout=subprocess.PIPE, stderr=err, env=base_env())
        try:
            counted = re.compile(r"\[=+\] 100%  removing  ([1-9][\d,]*)/\1 entries  "
                                 r"elapsed \d+:\d\d")
            frames = []
            for _ in range(600):
                frames = err_path.read_bytes().decode().split("\r")
                if any(counted.search(f) for f in frames) or proc.poll() is not None:
                    break
                time.sleep(0.1)
        finally:
            out, _ = proc.communicate(timeout=120)
    assert proc.returncode == 0
    removing = [i for i, f in enumerate(frames) if "removing" in f]
    assert any(counted.search(f) for f in frames), frames
    # Once resolved, the line never goes back to scanning.
    assert not any("scanning" in f for f in frames[removing[0]:])
    assert out.decode().splitlines()[-1].startswith("vez: removed 3,001 entries in ")
    assert not big.exists()
