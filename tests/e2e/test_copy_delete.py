"""Deletion of destination-only entries by `vez rsync --delete` and
`vez cp --prune` on local trees: what goes, in which order, what stays and
why, --max-delete, and the copy's status. rsync -anc --delete is the judge
of the resulting trees."""

import json
import os
import re
import shutil
import stat
import subprocess
import tempfile

import pytest

from harness import VEZ, Account, Run, base_env, run_vez

SUMMARY = re.compile(
    r"vez: transferred [\d,]+ files \([^)]+\), [^ ]+ [^ ]+ unchanged \([\d,]+ files\), "
    r"[\d,]+ dirs created(?P<extra>.*), \d+:\d\d at [^/]+/s(?P<errors>, \d+ errors)?\n")
PARTIAL = ".a.vez-tmp.abcdefghijklmnop"
# The partial of keep/k, a name the source has: a later copy resumes it.
KEPT_PARTIAL = ".k.vez-tmp.abcdefghijklmnop"


def summary_extra(out):
    m = SUMMARY.fullmatch(out)
    assert m, out
    return m["extra"], m["errors"]


def judge(src, dst):
    """rsync's view of what a --delete copy of src/ into dst/ still has to do."""
    proc = subprocess.run(["rsync", "-anc", "--delete", "--itemize-changes", f"{src}/", f"{dst}/"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.decode("utf-8", "replace")


def listing(root):
    out = []
    for base, dirs, files in os.walk(root):
        rel = os.path.relpath(base, root)
        out.extend(os.path.normpath(os.path.join(rel, n)) for n in dirs + files)
    return sorted(out)


def make_source(root):
    (root / "keep" / "inner").mkdir(parents=True)
    (root / "top").write_bytes(b"top")
    (root / "keep" / "k").write_bytes(b"k" * 100)
    (root / "keep" / "inner" / "i").write_bytes(b"i")


def add_extras(dst, count):
    """`count` destination-only entries: files and one directory."""
    made = []
    (dst / "keep").mkdir(parents=True, exist_ok=True)
    for i in range(count - 1):
        (dst / "keep" / f"extra{i}").write_bytes(b"x")
        made.append(f"keep/extra{i}")
    (dst / "gone").mkdir()
    made.append("gone")
    return made


def test_destination_only_trees_go_files_first_then_deepest_directory_up(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_source(src)
    assert run_vez("rsync", "-a", "src/", "dst/", cwd=tmp_path).status == 0
    outside = tmp_path / "outside"
    outside.write_bytes(b"not ours")
    (dst / "a" / "b" / "c").mkdir(parents=True)
    for name in ("a/f1", "a/b/f2", "a/b/c/f3", "keep/inner/stray"):
        (dst / name).write_bytes(b"stray")
    os.symlink(str(outside), dst / "a" / "b" / "link")

    r = run_vez("rsync", "-a", "-v", "--delete", "src/", "dst/", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    deleting = [line for line in r.out.splitlines() if line.startswith("\tdeleting ")]
    files = sorted(deleting[:5])
    assert files == ["\tdeleting dst/a/b/c/f3", "\tdeleting dst/a/b/f2", "\tdeleting dst/a/b/link",
                     "\tdeleting dst/a/f1", "\tdeleting dst/keep/inner/stray"]
    assert deleting[5:] == ["\tdeleting dst/a/b/c/", "\tdeleting dst/a/b/", "\tdeleting dst/a/"]
    extra, errors = summary_extra(r.out.splitlines(keepends=True)[-1])
    assert (extra, errors) == (", 8 deleted", None)
    assert judge(src, dst) == ""
    assert outside.read_bytes() == b"not ours"

    again = run_vez("rsync", "-a", "--delete", "src/", "dst/", cwd=tmp_path)
    assert (again.status, again.err) == (0, "")
    assert summary_extra(again.out) == (", 0 deleted", None)


@pytest.mark.parametrize("form", ["rsync", "cp"])
@pytest.mark.parametrize("extras,limit,status", [(4, 3, 25), (3, 3, 0), (6, 4, 25), (6, 6, 0),
                                                  (1, 0, 25)])
def test_max_delete_refuses_all_or_lets_all_go(tmp_path, form, extras, limit, status):
    src = tmp_path / "src"
    make_source(src)
    if form == "rsync":
        args, dst = ["rsync", "-a", "--delete", "src/", "dst/"], tmp_path / "dst"
    else:
        args, dst = ["cp", "--prune", "src", "--into", "dst"], tmp_path / "dst" / "src"
    assert run_vez(*args, cwd=tmp_path).status == 0
    made = add_extras(dst, extras)
    before = listing(dst)

    r = run_vez(*args, "--max-delete", str(limit), cwd=tmp_path)
    assert r.status == status, r.err
    extra, errors = summary_extra(r.out)
    assert errors is None
    if status == 25:
        assert r.err == (f"vez: {extras} deletions planned, more than --max-delete {limit}; "
                         "deleting nothing\n")
        assert extra == f", {extras} planned for deletion (blocked by --max-delete {limit})"
        assert listing(dst) == before
    else:
        assert r.err == ""
        assert extra == f", {extras} deleted"
        assert not any(os.path.lexists(dst / m) for m in made)
        assert judge(src, dst) == ""


def delete_records(path):
    with open(path, encoding="utf-8") as f:
        records = [json.loads(line) for line in f]
    deletes = [r for r in records if r.get("action") == "delete"]
    for r in deletes:
        r.pop("seq")
        r.pop("schema")
        r.pop("schema_version")
    return deletes, records[-1]


@pytest.mark.parametrize("limit", [3, 4])
def test_results_record_every_deletion_or_every_blocked_one(tmp_path, limit):
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_source(src)
    assert run_vez("cp", "src", "--into", "dst", cwd=tmp_path).status == 0
    add_extras(dst / "src", 4)
    r = run_vez("cp", "--prune", "--max-delete", str(limit), "--results", "r.ndjson", "src",
                "--into", "dst", cwd=tmp_path)
    deletes, result = delete_records(tmp_path / "r.ndjson")
    entries = [("src/keep/extra0", "file"), ("src/keep/extra1", "file"),
               ("src/keep/extra2", "file"), ("src/gone", "dir")]
    if limit == 3:
        assert r.status == 25
        assert sorted(deletes, key=lambda d: d["dst"]["value"]) == [
            {"action": "delete", "class": "safety_limit", "disposition": "blocked",
             "dst": {"encoding": "utf-8", "value": path}, "kind": kind,
             "type": "operation_result"} for path, kind in sorted(entries)]
        assert deletes[-1]["dst"]["value"] == "src/gone"  # directories after files
        assert (result["status"], result["exit_code"]) == ("refused", 25)
        assert (result["deletions_planned"], result["deletions_completed"],
                result["deletions_blocked"]) == (4, 0, 4)
    else:
        assert (r.status, r.err) == (0, "")
        assert sorted(deletes, key=lambda d: d["dst"]["value"]) == [
            {"action": "delete", "disposition": "succeeded",
             "dst": {"encoding": "utf-8", "value": path}, "kind": kind,
             "type": "operation_result"} for path, kind in sorted(entries)]
        assert (result["status"], result["exit_code"]) == ("success", 0)
        assert (result["deletions_planned"], result["deletions_completed"],
                result["deletions_blocked"]) == (4, 4, 0)


def test_a_dry_run_traces_each_deletion(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_source(src)
    assert run_vez("cp", "src", "--into", "dst", cwd=tmp_path).status == 0
    (dst / "src" / "stray").write_bytes(b"x")
    r = run_vez("cp", "--dry-run", "--prune", "--results", "r.ndjson", "src", "--into", "dst",
                cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    deletes, result = delete_records(tmp_path / "r.ndjson")
    assert deletes == [{"action": "delete", "dst": {"encoding": "utf-8", "value": "src/stray"},
                        "kind": "file", "reason": "destination_only", "type": "trace"}]
    assert (result["status"], result["dry_run"], result["deletions_planned"]) == ("success", True, 1)
    assert (dst / "src" / "stray").exists()


@pytest.mark.parametrize("limit", ["-1", "0"])
def test_max_delete_names_the_limit_as_written(tmp_path, limit):
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_source(src)
    assert run_vez("rsync", "-a", "src/", "dst/", cwd=tmp_path).status == 0
    add_extras(dst, 2)
    before = listing(dst)
    refusal = f"vez: 2 deletions planned, more than --max-delete {limit}; deleting nothing\n"
    r = run_vez("rsync", "-a", "--delete", "--max-delete", limit, "src/", "dst/", cwd=tmp_path)
    assert (r.status, r.err) == (25, refusal)
    assert summary_extra(r.out) == (
        f", 2 planned for deletion (blocked by --max-delete {limit})", None)
    dry = run_vez("rsync", "-a", "-n", f"--max-delete={limit}", "--delete", "src/", "dst/",
                  cwd=tmp_path)
    assert (dry.status, dry.err) == (25, refusal)
    assert f"  deletions: 2 entries planned; blocked by --max-delete {limit}" in dry.out.splitlines()
    assert listing(dst) == before


def test_max_delete_zero_passes_an_empty_plan(tmp_path):
    src = tmp_path / "src"
    make_source(src)
    r = run_vez("rsync", "-a", "--delete", "--max-delete", "0", "src/", "dst/", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert summary_extra(r.out) == (", 0 deleted", None)


@pytest.mark.parametrize("case", ["partial", "recovery", "ignored", "ignored-excluded"])
def test_directories_holding_what_must_stay_are_kept_with_their_reason(tmp_path, case):
    # A partial holds nothing here: in a directory the source lacks, it is
    # the partial of a name the source lacks, of no use to a later copy.
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_source(src)
    options = ["--vez-ignore", "*.keep"] if case.startswith("ignored") else []
    assert run_vez("rsync", "-a", *options, "src/", "dst/", cwd=tmp_path).status == 0
    if case == "ignored-excluded":
        options.append("--delete-excluded")
    (dst / "old" / "sub").mkdir(parents=True)
    (dst / "old" / "plain").write_bytes(b"p")
    held = {"partial": PARTIAL, "recovery": ".vez-swap-123-4",
            "ignored": "notes.keep", "ignored-excluded": "notes.keep"}[case]
    (dst / "old" / "sub" / held).write_bytes(b"held")

    r = run_vez("rsync", "-a", "--delete", *options, "src/", "dst/", cwd=tmp_path)
    assert r.status == 0, r.err
    reason = {"recovery": "it holds replacement recovery data",
              "ignored": "it holds ignored paths"}
    if case in ("ignored-excluded", "partial"):
        assert r.err == ""
        assert summary_extra(r.out) == (", 4 deleted", None)
        assert not (dst / "old").exists()
        return
    assert r.err == (f"vez: not deleting dst/old/: {reason[case]}\n"
                     f"vez: not deleting dst/old/sub/: {reason[case]}\n")
    # The other destination-only file goes; the held entry and its directories stay.
    assert summary_extra(r.out) == (", 1 deleted", None)
    assert listing(dst / "old") == ["sub", f"sub/{held}"]
    assert (dst / "old" / "sub" / held).read_bytes() == b"held"


def test_a_partial_file_is_kept_and_named_only_when_verbose(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_source(src)
    assert run_vez("rsync", "-a", "src/", "dst/", cwd=tmp_path).status == 0
    (dst / "keep" / KEPT_PARTIAL).write_bytes(b"partial")
    r = run_vez("rsync", "-a", "--delete", "src/", "dst/", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    r = run_vez("rsync", "-a", "-v", "--delete", "src/", "dst/", cwd=tmp_path)
    assert r.status == 0
    assert r.err == (f"vez: not deleting dst/keep/{KEPT_PARTIAL}: its name matches vez's "
                     "partial-file format; use vez clean-partials after copies stop\n")
    assert (dst / "keep" / KEPT_PARTIAL).read_bytes() == b"partial"


def test_a_dry_run_lists_the_deletions_and_changes_nothing(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_source(src)
    assert run_vez("rsync", "-a", "src/", "dst/", cwd=tmp_path).status == 0
    (dst / "gone").mkdir()
    (dst / "gone" / "x").write_bytes(b"x")
    (src / "new").write_bytes(b"new")
    before = listing(dst)
    r = run_vez("rsync", "-a", "-v", "--dry-run", "--delete", "src/", "dst/", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    lines = r.out.splitlines()
    assert lines.index("delete dst/gone/x (destination only)") < lines.index(
        "delete dst/gone/ (destination only)")
    assert "  deletions: 2 entries planned after a successful copy" in lines
    assert listing(dst) == before

    r = run_vez("rsync", "-a", "--dry-run", "--delete", "--max-delete", "1", "src/", "dst/",
                cwd=tmp_path)
    assert r.status == 25
    assert r.err == "vez: 2 deletions planned, more than --max-delete 1; deleting nothing\n"
    assert "  deletions: 2 entries planned; blocked by --max-delete 1" in r.out.splitlines()
    assert listing(dst) == before


def test_a_new_destination_for_several_sources_loses_nothing(tmp_path):
    for name in ("a", "b"):
        (tmp_path / name / "d").mkdir(parents=True)
        (tmp_path / name / "d" / "f").write_bytes(name.encode())
    r = run_vez("cp", "--prune", "a", "b", "--into", "new", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert summary_extra(r.out) == (", 0 deleted", None)
    assert listing(tmp_path / "new") == ["a", "a/d", "a/d/f", "b", "b/d", "b/d/f"]


def test_only_the_copied_directory_is_pruned(tmp_path):
    src = tmp_path / "src"
    make_source(src)
    dst = tmp_path / "dst"
    (dst / "src").mkdir(parents=True)
    (dst / "beside").write_bytes(b"not part of the copy")
    (dst / "src" / "extra").write_bytes(b"x")
    r = run_vez("cp", "--prune", "src", "--into", "dst", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert summary_extra(r.out) == (", 1 deleted", None)
    assert (dst / "beside").read_bytes() == b"not part of the copy"
    assert judge(src, dst / "src") == ""


def test_an_exact_destination_names_deletions_as_typed(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_source(src)
    (dst / "old").mkdir(parents=True)
    (dst / "old" / "x").write_bytes(b"x")
    r = run_vez("cp", "-v", "--prune", "src", "--as", "dst", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    deleting = [line for line in r.out.splitlines() if line.startswith("\tdeleting ")]
    assert deleting == ["\tdeleting dst/old/x", "\tdeleting dst/old/"]
    assert judge(src, dst) == ""


# --- runs as another account: what it cannot read ---------------------------

@pytest.fixture(scope="module")
def other_account():
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root to run vez as another account")
    account = Account()
    yield account
    account.remove()


@pytest.fixture
def shared_dir():
    d = tempfile.mkdtemp(prefix="vz.", dir="/tmp")
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def run_as(account, shared, *args):
    vez = os.path.join(shared, "vez")
    if not os.path.exists(vez):
        shutil.copy2(VEZ, vez)
    env = [f"{k}={v}" for k, v in base_env(HOME=account.home).items()]
    proc = subprocess.run(account.prefix() + ["env"] + env + [vez, *args],
                          cwd=os.path.join(shared, "work"), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)
    return Run(proc.returncode, proc.stdout, proc.stderr)


def owned_tree(account, shared):
    work = os.path.join(shared, "work")
    os.makedirs(os.path.join(work, "src", "d"))
    os.makedirs(os.path.join(work, "dst", "d"))
    for name, data in (("src/a", b"a"), ("src/d/b", b"b"), ("dst/extra", b"x"),
                       ("dst/d/extra2", b"y")):
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    for base, dirs, files in os.walk(work):
        for n in [base] + [os.path.join(base, x) for x in dirs + files]:
            os.chown(n, account.uid, account.gid)
    return work


@pytest.mark.parametrize("unreadable,what,reason", [
    ("src/d/b", "copy", "copy errors"),
    ("src/d", "source scan", "source scan errors"),
])
def test_copy_errors_skip_every_deletion(other_account, shared_dir, unreadable, what, reason):
    work = owned_tree(other_account, shared_dir)
    os.chmod(os.path.join(work, unreadable), 0)
    r = run_as(other_account, shared_dir, "rsync", "-a", "--delete", "src/", "dst/")
    assert r.status == 23, r.err
    lines = r.err.splitlines()
    assert lines[-1] == f"vez: {what} reported errors; skipping deletions", r.err
    assert len(lines) == 2 and unreadable[4:] in lines[0], r.err
    extra, errors = summary_extra(r.out)
    assert (extra, errors) == (f", deletions skipped ({reason})", ", 1 errors")
    assert os.path.exists(os.path.join(work, "dst", "extra"))
    assert os.path.exists(os.path.join(work, "dst", "d", "extra2"))


def test_an_unreadable_destination_directory_stops_every_deletion(other_account, shared_dir):
    work = owned_tree(other_account, shared_dir)
    locked = os.path.join(work, "dst", "locked")
    os.mkdir(locked)
    os.chown(locked, other_account.uid, other_account.gid)
    os.chmod(locked, 0)
    r = run_as(other_account, shared_dir, "rsync", "-a", "--delete", "src/", "dst/")
    assert r.status == 23, r.err
    lines = r.err.splitlines()
    assert len(lines) == 2, r.err
    assert lines[0].startswith("vez: delete: ") and "locked" in lines[0], r.err
    assert lines[1] == "vez: destination walk reported errors; skipping deletions"
    extra, errors = summary_extra(r.out)
    assert (extra, errors) == (", deletions skipped (destination walk errors)", ", 1 errors")
    assert os.path.exists(os.path.join(work, "dst", "extra"))
    assert os.path.exists(os.path.join(work, "dst", "d", "extra2"))
    assert os.path.isdir(locked)


def test_an_entry_that_cannot_be_removed_is_reported_and_the_rest_go(other_account, shared_dir):
    work = owned_tree(other_account, shared_dir)
    assert run_as(other_account, shared_dir, "cp", "src", "--into", "dst").status == 0
    ro = os.path.join(work, "dst", "src", "ro")
    os.mkdir(ro)
    for name in (os.path.join(ro, "x"), os.path.join(work, "dst", "src", "loose")):
        with open(name, "wb") as f:
            f.write(b"x")
    for n in (ro, os.path.join(ro, "x"), os.path.join(work, "dst", "src", "loose")):
        os.chown(n, other_account.uid, other_account.gid)
    os.chmod(ro, 0o555)
    r = run_as(other_account, shared_dir, "cp", "--prune", "--results", "r.ndjson", "src",
               "--into", "dst")
    assert r.status == 23, r.err
    lines = r.err.splitlines()
    assert len(lines) == 2, r.err
    assert lines[0].startswith("vez: delete dst/src/ro/x: ") and "Permission denied" in lines[0]
    assert lines[1].startswith("vez: delete dst/src/ro/: ") and "not empty" in lines[1], r.err
    extra, errors = summary_extra(r.out)
    assert (extra, errors) == (", 1 deleted", ", 2 errors")
    assert not os.path.exists(os.path.join(work, "dst", "src", "loose"))
    assert os.listdir(ro) == ["x"]
    deletes, result = delete_records(os.path.join(work, "r.ndjson"))
    outcome = {d["dst"]["value"]: (d["disposition"], d.get("class"), d.get("retryable"))
               for d in deletes}
    assert outcome == {"src/loose": ("succeeded", None, None),
                       "src/ro/x": ("failed", "io", "unknown"),
                       "src/ro": ("failed", "io", "unknown")}
    with open(os.path.join(work, "r.ndjson"), encoding="utf-8") as f:
        errors = [json.loads(line) for line in f if '"type":"error"' in line]
    assert [(e["message"], e.get("class")) for e in errors] == [(lines[0], "io"), (lines[1], "io")]
    assert (result["status"], result["exit_code"], result["deletions_completed"]) == ("partial", 23, 1)
    os.chmod(ro, 0o755)
