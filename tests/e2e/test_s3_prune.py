"""vez cp --prune on S3 copies: destination-only objects of an upload and
destination-only files and directories of a download are removed after an
error-free copy, within --max-delete, and never what the copy keeps."""

import fcntl
import json
import os
import re
import signal
import struct
import subprocess
import time

import pytest

from harness import VEZ, s3_env, S3_COPY_SUMMARY as SUMMARY, s3_cp as cp
from vez_s3_server import Reply

PARTIAL_NAME = ".vez-s3-" + "ab" * 32 + ".partial"


def records(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


def deletion_records(path):
    """The deletion records, their "dst" shown as its text."""
    out = [r for r in records(path) if r.get("action") == "delete"]
    for r in out:
        assert r["dst"]["encoding"] == "utf-8"
        r["dst"] = r["dst"]["value"]
    return out


def keys(client, bucket):
    out = []
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=bucket):
        out += [o["Key"] for o in page.get("Contents", [])]
    return sorted(out)


def tree(top):
    """Every path below `top` ("/" after directories), sorted."""
    found = []
    for d, dirs, files in os.walk(top):
        rel = os.path.relpath(d, top)
        for name in dirs:
            found.append(os.path.normpath(os.path.join(rel, name)) + "/")
        for name in files:
            found.append(os.path.normpath(os.path.join(rel, name)))
    return sorted(found)


# ---- uploads -------------------------------------------------------------


@pytest.fixture
def uploaded(s3rver, tmp_path):
    """photos/{a.jpg, old.jpg, skip.tmp, sub/c.jpg} uploaded into backup."""
    top = tmp_path / "photos"
    (top / "sub").mkdir(parents=True)
    for name in ("a.jpg", "old.jpg", "skip.tmp", "sub/c.jpg"):
        (top / name).write_bytes(name.encode() * 100)
    bucket = s3rver.new_bucket()
    up = cp(s3rver.endpoint, "photos", "--to", "s3://" + bucket, "--into", "backup", cwd=tmp_path)
    assert up.status == 0, up.err
    assert keys(s3rver.client, bucket) == ["backup/photos/", "backup/photos/a.jpg", "backup/photos/old.jpg",
                                           "backup/photos/skip.tmp", "backup/photos/sub/",
                                           "backup/photos/sub/c.jpg"]
    return bucket, tmp_path


def test_upload_prune_deletes_the_destination_only_object(s3rver, uploaded):
    bucket, top = uploaded
    client = s3rver.client
    (top / "photos/old.jpg").unlink()
    (top / "photos/skip.tmp").unlink()
    # A partial object of an interrupted download, an object outside the
    # copied directory and an ignored object all stay.
    client.put_object(Bucket=bucket, Key="backup/photos/sub/" + PARTIAL_NAME, Body=b"half")
    client.put_object(Bucket=bucket, Key="backup/other.jpg", Body=b"other")
    results = top / "r.ndjson"
    run = cp(s3rver.endpoint, "photos", "--to", "s3://" + bucket, "--into", "backup", "--prune", "-v",
             "--ignore", "*.tmp", "--results", str(results), cwd=top)
    assert run.status == 0, run.err
    lines = run.out.splitlines()
    # The marker goes again: its directory changed (two files went).
    assert lines[:-1] == ["copied backup/photos/",
                          "keeping recovery entry backup/photos/sub/" + PARTIAL_NAME,
                          "deleted backup/photos/old.jpg",
                          "1 deletions planned, 1 removed, 0 blocked"]
    assert SUMMARY.match(lines[-1]).groups()[1:] == ("0", "0 B", "2", "0")
    assert run.err == ""
    assert keys(client, bucket) == ["backup/other.jpg", "backup/photos/", "backup/photos/a.jpg",
                                    "backup/photos/skip.tmp", "backup/photos/sub/",
                                    "backup/photos/sub/" + PARTIAL_NAME, "backup/photos/sub/c.jpg"]
    deleted = deletion_records(results)
    assert [(r["dst"], r["kind"], r["disposition"]) for r in deleted] == [
        ("backup/photos/old.jpg", "file", "succeeded")]
    final = records(results)[-1]
    assert (final["deletions_planned"], final["deletions_completed"], final["deletions_blocked"]) == (1, 1, 0)
    assert records(results)[0]["prune"] is True

    # Nothing left to delete: the rerun plans nothing.
    again = cp(s3rver.endpoint, "photos", "--to", "s3://" + bucket, "--into", "backup", "--prune",
               "--ignore", "*.tmp", cwd=top)
    assert again.status == 0, again.err
    assert again.out.splitlines()[0] == "0 deletions planned, 0 removed, 0 blocked"


def test_upload_prune_removes_a_deleted_directory_and_its_marker(s3rver, uploaded):
    bucket, top = uploaded
    (top / "photos/sub/c.jpg").unlink()
    (top / "photos/sub").rmdir()
    run = cp(s3rver.endpoint, "photos", "--to", "s3://" + bucket, "--into", "backup", "--prune", "-v",
             "-n", cwd=top)
    assert run.status == 0, run.err
    assert run.out.splitlines()[:-1] == ["would copy backup/photos/", "would delete backup/photos/sub/c.jpg", "would delete backup/photos/sub",
                                         "2 deletions planned, 2 would be removed, 0 blocked"]
    assert "backup/photos/sub/c.jpg" in keys(s3rver.client, bucket)
    run = cp(s3rver.endpoint, "photos", "--to", "s3://" + bucket, "--into", "backup", "--prune", cwd=top)
    assert run.status == 0, run.err
    assert run.out.splitlines()[0] == "2 deletions planned, 2 removed, 0 blocked"
    assert keys(s3rver.client, bucket) == ["backup/photos/", "backup/photos/a.jpg", "backup/photos/old.jpg",
                                           "backup/photos/skip.tmp"]


@pytest.mark.parametrize("limit, status", [(0, 25), (1, 25), (2, 0)])
def test_upload_max_delete_refuses_everything_above_the_limit(s3rver, uploaded, limit, status):
    bucket, top = uploaded
    (top / "photos/old.jpg").unlink()
    (top / "photos/skip.tmp").unlink()
    before = keys(s3rver.client, bucket)
    results = top / "r.ndjson"
    run = cp(s3rver.endpoint, "photos", "--to", "s3://" + bucket, "--into", "backup", "--prune",
             "--max-delete", str(limit), "--results", str(results), cwd=top)
    assert run.status == status, run.err
    deleted = deletion_records(results)
    final = records(results)[-1]
    if status == 25:
        assert run.err == "vez: planned deletions exceed --max-delete; deleting nothing\n"
        assert run.out.splitlines()[0] == "2 deletions planned, 0 removed, 2 blocked"
        assert keys(s3rver.client, bucket) == before
        assert sorted((r["dst"], r["disposition"], r["reason"]) for r in deleted) == [
            ("backup/photos/old.jpg", "blocked", "safety_limit"),
            ("backup/photos/skip.tmp", "blocked", "safety_limit")]
        assert (final["status"], final["exit_code"]) == ("refused", 25)
        assert not [r for r in records(results) if r["type"] == "error"]
    else:
        assert run.out.splitlines()[0] == "2 deletions planned, 2 removed, 0 blocked"
        assert len(keys(s3rver.client, bucket)) == len(before) - 2
        assert (final["status"], final["exit_code"]) == ("success", 0)
    assert (final["deletions_planned"], final["deletions_blocked"]) == (2, 2 if status else 0)


def test_a_failed_upload_skips_every_deletion(own_s3, tmp_path):
    top = tmp_path / "photos"
    top.mkdir()
    (top / "a.jpg").write_bytes(b"a" * 100)
    (top / "b.jpg").write_bytes(b"b" * 100)
    own_s3.put("bkt", "backup/photos/old.jpg", b"old")
    own_s3.hooks.append(lambda req: Reply(501) if req.method == "PUT" and req.key == "backup/photos/b.jpg" else None)
    run = cp(own_s3.endpoint, "photos", "--to", "s3://bkt", "--into", "backup", "--prune", cwd=tmp_path)
    assert run.status == 23, run.err
    err = run.err.splitlines()
    assert err[0].startswith("S3 backup/photos/b.jpg: S3 PUT failed: ")
    assert err[1:] == ["vez: copy or scan reported errors; skipping deletions"]
    assert "backup/photos/old.jpg" in own_s3.keys("bkt")
    assert not own_s3.requests("POST")


# ---- downloads -----------------------------------------------------------


@pytest.fixture
def downloaded(s3rver, tmp_path):
    """Objects photos/a.jpg and photos/sub/c.jpg downloaded into out, then
    destination-only entries added beside them, among them the partial of a
    download still being written (held live, as its writer holds it)."""
    bucket = s3rver.new_bucket()
    for key in ("photos/a.jpg", "photos/sub/c.jpg"):
        s3rver.client.put_object(Bucket=bucket, Key=key, Body=key.encode() * 10)
    out = tmp_path / "out"
    out.mkdir()
    run = cp(s3rver.endpoint, "--from", "s3://" + bucket, "photos", "--into", "out", cwd=tmp_path)
    assert run.status == 0, run.err
    photos = out / "photos"
    (photos / "olddir/x").mkdir(parents=True)
    (photos / "olddir/x/y.txt").write_bytes(b"y")
    (photos / "old.txt").write_bytes(b"old")
    (photos / "sub/stale.txt").write_bytes(b"stale")
    os.symlink("a.jpg", photos / "oldlink")
    os.link(photos / "a.jpg", photos / "hard")  # the same file as a kept one
    (photos / PARTIAL_NAME).write_bytes(b"half")
    live = os.open(photos / PARTIAL_NAME, os.O_RDWR)
    fcntl.fcntl(live, fcntl.F_OFD_SETLK, struct.pack("hhxxxxqqixxxx", fcntl.F_RDLCK, 0, 0, 0, 0))
    (out / "outside.txt").write_bytes(b"not in the copied tree")
    yield bucket, tmp_path
    os.close(live)


def test_download_prune_goes_deepest_first_and_keeps_what_the_copy_keeps(s3rver, downloaded):
    bucket, top = downloaded
    results = top / "r.ndjson"
    run = cp(s3rver.endpoint, "--from", "s3://" + bucket, "photos", "--into", "out", "--prune", "-v",
             "--results", str(results), cwd=top)
    assert run.status == 0, run.err
    lines = run.out.splitlines()
    assert lines[:-1] == ["keeping recovery entry photos/" + PARTIAL_NAME,
                          "deleted photos/sub/stale.txt",
                          "deleted photos/oldlink",
                          "deleted photos/olddir/x/y.txt",
                          "deleted photos/olddir/x",
                          "deleted photos/olddir",
                          "deleted photos/old.txt",
                          "6 deletions planned, 6 removed, 0 blocked"]
    assert SUMMARY.match(lines[-1]).groups()[1:] == ("0", "0 B", "2", "0")
    assert tree(top / "out") == ["outside.txt", "photos/", "photos/" + PARTIAL_NAME, "photos/a.jpg", "photos/hard",
                                 "photos/sub/", "photos/sub/c.jpg"]
    assert os.path.samefile(top / "out/photos/a.jpg", top / "out/photos/hard")
    assert [(r["dst"], r["kind"], r["disposition"]) for r in deletion_records(results)] == [
        ("photos/sub/stale.txt", "file", "succeeded"), ("photos/oldlink", "symlink", "succeeded"),
        ("photos/olddir/x/y.txt", "file", "succeeded"), ("photos/olddir/x", "dir", "succeeded"),
        ("photos/olddir", "dir", "succeeded"), ("photos/old.txt", "file", "succeeded")]


def test_download_prune_keeps_what_changed_after_planning(s3rver, tmp_path):
    """The deletions are stopped (SIGSTOP) once they have begun; meanwhile a
    planned file is swapped for a new one and a planned directory gains an
    entry. Both stay and fail their deletion; everything else goes."""
    bucket = s3rver.new_bucket()
    s3rver.client.put_object(Bucket=bucket, Key="photos/keep.jpg", Body=b"keep")
    out = tmp_path / "out"
    out.mkdir()
    env = s3_env(s3rver.endpoint)
    args = [VEZ, "cp", "--from", "s3://" + bucket, "photos", "--into", "out", "--prune",
            "--s3-endpoint", s3rver.endpoint, "--s3-region", "us-east-1"]
    assert subprocess.run(args, cwd=tmp_path, env=env, capture_output=True).returncode == 0
    results = tmp_path / "r.ndjson"
    args += ["--results", str(results)]
    photos = out / "photos"
    for attempt in range(3):
        # Deleted in descending name order: zz.txt first, then the many
        # files of mm/, then ab/f, ab and aa.txt last.
        (photos / "zz.txt").write_bytes(b"first")
        (photos / "mm").mkdir(exist_ok=True)
        for i in range(20000):
            (photos / ("mm/f%05d" % i)).write_bytes(b"")
        (photos / "ab").mkdir(exist_ok=True)
        (photos / "ab/f").write_bytes(b"f")
        (photos / "aa.txt").write_bytes(b"planned")
        if results.exists():
            results.unlink()
        proc = subprocess.Popen(args, cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        while os.path.lexists(photos / "zz.txt") and proc.poll() is None:
            pass
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGSTOP)
        in_time = proc.poll() is None and (photos / "ab/f").exists() and (photos / "aa.txt").exists()
        if in_time:
            (photos / "aa.new").write_bytes(b"swapped in")
            os.replace(photos / "aa.new", photos / "aa.txt")
            (photos / "ab/new.txt").write_bytes(b"new")
            os.kill(proc.pid, signal.SIGCONT)
        out_text, err_text = proc.communicate(timeout=300)
        if in_time:
            break
        for leftover in ("aa.txt", "ab/f", "ab"):
            path = photos / leftover
            if path.is_dir():
                path.rmdir()
            elif path.exists():
                path.unlink()
    else:
        pytest.fail("the deletions always finished before they could be stopped: %r" % (err_text[-500:],))
    assert proc.returncode == 23, err_text
    err = err_text.decode().splitlines()
    assert len(err) == 2, err
    assert re.fullmatch(r"delete photos/ab: remove directory confined path photos/ab: remove pinned object: "
                        r".*\(os error 39\)", err[0]), err[0]
    assert re.fullmatch(r"delete photos/aa\.txt: unlink confined path photos/aa\.txt: removal target changed "
                        r"identity \(expected \d+:\d+, found \d+:\d+\)", err[1]), err[1]
    assert out_text.decode().splitlines()[0] == "20005 deletions planned, 20003 removed, 0 blocked"
    assert tree(out) == ["photos/", "photos/aa.txt", "photos/ab/", "photos/ab/new.txt", "photos/keep.jpg"]
    assert (photos / "aa.txt").read_bytes() == b"swapped in"
    failed = [(r["dst"], r["class"]) for r in deletion_records(results) if r["disposition"] == "failed"]
    assert failed == [("photos/ab", "io"), ("photos/aa.txt", "io")]


def test_download_dry_run_and_max_delete_change_nothing(s3rver, downloaded):
    bucket, top = downloaded
    before = tree(top / "out")
    results = top / "dry.ndjson"
    run = cp(s3rver.endpoint, "--from", "s3://" + bucket, "photos", "--into", "out", "--prune", "-n", "-v",
             "--results", str(results), cwd=top)
    assert run.status == 0, run.err
    assert run.out.splitlines()[1:-1] == [
        "would delete photos/sub/stale.txt", "would delete photos/oldlink", "would delete photos/olddir/x/y.txt",
        "would delete photos/olddir/x", "would delete photos/olddir", "would delete photos/old.txt",
        "6 deletions planned, 6 would be removed, 0 blocked"]
    traces = [(r["type"], r["dst"], r["reason"]) for r in deletion_records(results)]
    assert traces[0] == ("trace", "photos/sub/stale.txt", "destination_only") and len(traces) == 6
    assert tree(top / "out") == before

    results = top / "limit.ndjson"
    run = cp(s3rver.endpoint, "--from", "s3://" + bucket, "photos", "--into", "out", "--prune", "--max-delete", "5",
             "--results", str(results), cwd=top)
    assert run.status == 25, run.err
    assert run.err == "vez: planned deletions exceed --max-delete; deleting nothing\n"
    assert run.out.splitlines()[0] == "6 deletions planned, 0 removed, 6 blocked"
    assert tree(top / "out") == before
    blocked = deletion_records(results)
    assert {(r["disposition"], r["reason"]) for r in blocked} == {("blocked", "safety_limit")} and len(blocked) == 6

    run = cp(s3rver.endpoint, "--from", "s3://" + bucket, "photos", "--into", "out", "--prune", "--max-delete", "6",
             cwd=top)
    assert run.status == 0, run.err
    assert run.out.splitlines()[0] == "6 deletions planned, 6 removed, 0 blocked"


def test_download_counts_only_the_directories_it_created(s3rver, tmp_path):
    bucket = s3rver.new_bucket()
    for key in ("photos/", "photos/sub/", "photos/sub/a.jpg"):
        s3rver.client.put_object(Bucket=bucket, Key=key, Body=b"" if key.endswith("/") else b"a")
    (tmp_path / "out").mkdir()
    created = []
    # Directories made for a deeper entry (whichever task gets there first)
    # count once; the destination's own missing parent counts too.
    for name, into in (("first", "out"), ("second", "out"), ("fresh", "out/fresh")):
        run = cp(s3rver.endpoint, "--from", "s3://" + bucket, "photos", "--into", into, "-v",
                 "--results", str(tmp_path / name), cwd=tmp_path)
        assert run.status == 0, run.err
        created.append(records(tmp_path / name)[-1]["directories_created"])
    assert created == [2, 0, 3]


def test_download_ignore_rules_leave_objects_behind_and_keep_ignored_destination_paths(s3rver, tmp_path):
    bucket = s3rver.new_bucket()
    for key in ("photos/a.jpg", "photos/skip.tmp", "photos/cache/c.bin"):
        s3rver.client.put_object(Bucket=bucket, Key=key, Body=b"x")
    out = tmp_path / "out/photos"
    (out / "cache").mkdir(parents=True)
    (out / "cache/local.bin").write_bytes(b"mine")
    (out / "local.tmp").write_bytes(b"mine")
    (out / "old.txt").write_bytes(b"old")
    run = cp(s3rver.endpoint, "--from", "s3://" + bucket, "photos", "--into", "out", "--prune", "-v",
             "--ignore", "*.tmp", "--ignore", "cache/", cwd=tmp_path)
    assert run.status == 0, run.err
    assert run.out.splitlines()[:-1] == ["copied photos/a.jpg", "deleted photos/old.txt",
                                         "1 deletions planned, 1 removed, 0 blocked"]
    assert tree(tmp_path / "out") == ["photos/", "photos/a.jpg", "photos/cache/", "photos/cache/local.bin",
                                      "photos/local.tmp"]


def test_upload_prune_batches_and_reports_each_failed_key(own_s3, tmp_path):
    top = tmp_path / "photos"
    top.mkdir()
    (top / "a.jpg").write_bytes(b"a")
    for i in range(2500):
        own_s3.put("bkt", "backup/photos/old/%04d" % i, b"")
    own_s3.set_delete_faults(denied={("backup/photos/old/0007", None)}, omitted={"backup/photos/old/2499"})
    results = tmp_path / "r.ndjson"
    run = cp(own_s3.endpoint, "photos", "--to", "s3://bkt", "--into", "backup", "--prune", "--results", str(results),
             cwd=tmp_path)
    assert run.status == 23, run.err
    assert sorted(run.err.splitlines()) == [
        "delete backup/photos/old/0007: AccessDenied: Access Denied",
        'delete backup/photos/old/2499: S3 deletion response omitted key "backup/photos/old/2499" version None']
    assert run.out.splitlines()[0] == "2500 deletions planned, 2498 removed, 0 blocked"
    batches = sorted(len(re.findall(rb"<Key>", r.body)) for r in own_s3.requests("POST") if r.has("delete"))
    assert batches == [500, 1000, 1000]
    assert own_s3.keys("bkt") == ["backup/photos/", "backup/photos/a.jpg", "backup/photos/old/0007",
                                  "backup/photos/old/2499"]
    failed = sorted((r["dst"], r["class"]) for r in deletion_records(results) if r["disposition"] == "failed")
    assert failed == [("backup/photos/old/0007", "io"), ("backup/photos/old/2499", "transport")]
