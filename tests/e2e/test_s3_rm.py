"""vez rm --on s3://BUCKET: tree, contents and key removal against s3rver,
refusals before anything is deleted, dry runs, and against the project's
own server the batches of 1000, versions and delete markers, per-key
failures and interruption."""

import json
import os
import signal
import subprocess
import time

import pytest

from harness import VEZ, run_vez, s3_env, start_vez


def rm(endpoint, bucket, *args, env=None, timeout=180):
    return run_vez("rm", "--on", "s3://" + bucket, *args, "--s3-endpoint", endpoint, "--s3-region", "us-east-1",
                   env=env or s3_env(endpoint), timeout=timeout)


def fill(client, bucket, keys):
    for key in keys:
        client.put_object(Bucket=bucket, Key=key, Body=b"x")


def listed(client, bucket):
    return sorted(o["Key"] for o in client.list_objects_v2(Bucket=bucket).get("Contents", []))


def records(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


TREE = ["photos", "photos/", "photos/a.jpg", "photos/b b.jpg", "photos/sub/c.jpg", "photosx/d.jpg", "other/e.jpg"]


def test_tree_removal_spares_the_same_named_object(s3rver):
    bucket = s3rver.new_bucket()
    fill(s3rver.client, bucket, TREE)
    run = rm(s3rver.endpoint, bucket, "--src-dir", "photos", "-v")
    assert run.status == 0, run.err
    assert run.err == ""
    assert sorted(run.out.splitlines()[:-1]) == ['removed "photos/"', 'removed "photos/a.jpg"',
                                                 'removed "photos/b b.jpg"', 'removed "photos/sub/c.jpg"']
    assert run.out.splitlines()[-1] == "Removed 4 entries, 0 missing selectors, 0 errors"
    assert listed(s3rver.client, bucket) == ["other/e.jpg", "photos", "photosx/d.jpg"]


def test_contents_keep_the_directory_marker_and_cwd_is_the_base(s3rver, tmp_path):
    bucket = s3rver.new_bucket()
    fill(s3rver.client, bucket, ["top/" + k for k in TREE])
    results = tmp_path / "run.ndjson"
    run = rm(s3rver.endpoint, bucket, "--cwd", "top", "--srcs-in", "photos", "--src", "other/e.jpg",
             "--src", "missing.jpg", "--results", str(results))
    assert run.status == 0, run.err
    assert run.out == "Removed 4 entries, 1 missing selectors, 0 errors\n"
    assert listed(s3rver.client, bucket) == ["top/photos", "top/photos/", "top/photosx/d.jpg"]
    recs = records(results)
    selections = [(r["selector"], r["path"]["value"], r["status"], r.get("kind"))
                  for r in recs if r["type"] == "selection_result"]
    assert selections == [(0, "photos", "resolved", "dir"), (1, "other/e.jpg", "resolved", "file"),
                          (2, "missing.jpg", "missing", None)]
    removed = sorted((r["path"]["value"], r["disposition"], r["selector"], r["attempts"])
                     for r in recs if r["type"] == "removal_result")
    assert removed == [("top/other/e.jpg", "removed", 1, 1), ("top/photos/a.jpg", "removed", 0, 1),
                       ("top/photos/b b.jpg", "removed", 0, 1), ("top/photos/sub/c.jpg", "removed", 0, 1)]
    final = recs[-1]
    assert final["type"] == "result"
    assert (final["status"], final["exit_code"], final["selectors_total"], final["selectors_resolved"],
            final["selectors_missing"], final["entries_removed"], final["entries_failed"], final["errors"]) == \
        ("success", 0, 3, 2, 1, 4, 0, 0)


def test_dry_run_lists_and_deletes_nothing(s3rver, tmp_path):
    bucket = s3rver.new_bucket()
    fill(s3rver.client, bucket, TREE)
    results = tmp_path / "dry.ndjson"
    run = rm(s3rver.endpoint, bucket, "--src-dir", "photos", "-n", "-v", "--results", str(results))
    assert run.status == 0, run.err
    lines = run.out.splitlines()
    assert sorted(lines[:-1]) == ['would remove "photos/"', 'would remove "photos/a.jpg"',
                                  'would remove "photos/b b.jpg"', 'would remove "photos/sub/c.jpg"']
    assert lines[-1] == "Would remove 4 entries, 0 missing selectors, 0 errors"
    assert listed(s3rver.client, bucket) == sorted(TREE)
    traces = [r for r in records(results) if r["type"] == "removal_trace"]
    assert sorted((r["path"]["value"], r["disposition"], r["kind"]) for r in traces) == [
        ("photos/", "would_remove", "dir"), ("photos/a.jpg", "would_remove", "file"),
        ("photos/b b.jpg", "would_remove", "file"), ("photos/sub/c.jpg", "would_remove", "file")]
    quiet = rm(s3rver.endpoint, bucket, "--src-dir", "photos", "-n", "-q")
    assert (quiet.status, quiet.out, quiet.err) == (0, "", "")


@pytest.mark.parametrize("args,message", [
    (["photos/"], 'vez: S3 tree removal requires --src-dir or --srcs-in: "photos/"'),
    (["--src-dir", "."], "vez: select bucket contents explicitly with --srcs-in .; S3 removal does not remove buckets"),
    (["--src", "photos/a.jpg", "--src", "photosx"],
     'vez: S3 non-directory selector names a prefix: "photosx"; use --src-dir to remove a tree or '
     '--srcs-in to remove its contents'),
])
def test_refusals_delete_nothing(s3rver, args, message):
    bucket = s3rver.new_bucket()
    fill(s3rver.client, bucket, TREE)
    run = rm(s3rver.endpoint, bucket, *args)
    assert run.status == 1
    assert run.err == message + "\n"
    assert run.out == "Removed 0 entries, 0 missing selectors, 1 errors\n"
    assert listed(s3rver.client, bucket) == sorted(TREE)


def test_missing_selector_is_not_an_error(s3rver):
    bucket = s3rver.new_bucket()
    fill(s3rver.client, bucket, ["a"])
    run = rm(s3rver.endpoint, bucket, "--src", "nothing-here")
    assert (run.status, run.out, run.err) == (0, "Removed 0 entries, 1 missing selectors, 0 errors\n", "")
    empty = rm(s3rver.endpoint, bucket, "--srcs-in", ".")
    assert (empty.status, empty.out) == (0, "Removed 1 entries, 0 missing selectors, 0 errors\n")
    assert listed(s3rver.client, bucket) == []


# --- the project's own server ----------------------------------------------

def own_rm(server, *args, **kw):
    return rm(server.endpoint, "bkt", *args, **kw)


def delete_batches(server):
    import xml.etree.ElementTree as ET

    sizes = []
    for r in server.requests("POST"):
        if r.has("delete"):
            root = ET.fromstring(r.body)
            sizes.append(sum(1 for e in root.iter() if e.tag.endswith("Object")))
    return sizes


def test_batches_of_a_thousand_at_most_ten_in_flight(own_s3):
    for i in range(2500):
        own_s3.put("bkt", "big/k%05d" % i, b"")
    own_s3.put("bkt", "keep", b"1")
    own_s3.set_delete_faults(barrier=3)
    own_s3.clear_log()
    run = own_rm(own_s3, "--srcs-in", "big")
    assert run.status == 0, run.err
    assert run.out == "Removed 2500 entries, 0 missing selectors, 0 errors\n"
    assert sorted(delete_batches(own_s3)) == [500, 1000, 1000]
    assert own_s3.delete_peak == 3
    assert own_s3.keys("bkt") == ["keep"]
    for r in own_s3.requests("POST"):
        assert "Quiet>false<" in r.body.decode()


def test_eleven_batches_keep_ten_in_flight(own_s3):
    for i in range(10500):
        own_s3.put("bkt", "k%05d" % i, b"")
    own_s3.set_delete_faults(barrier=10)
    run = own_rm(own_s3, "--srcs-in", ".", timeout=300)
    assert run.status == 0, run.err
    assert run.out == "Removed 10500 entries, 0 missing selectors, 0 errors\n"
    assert sorted(delete_batches(own_s3)) == [500] + [1000] * 10
    assert own_s3.delete_peak == 10
    assert own_s3.keys("bkt") == []


def versioned_photos(server):
    server.enable_versioning("bkt")
    v = {}
    v["a1"] = server.put_version("bkt", "photos/a.jpg", b"a1")
    v["a2"] = server.put_version("bkt", "photos/a.jpg", b"a2")
    v["m1"] = server.put_delete_marker("bkt", "photos/a.jpg")
    v["b1"] = server.put_version("bkt", "photos/b.jpg", b"b1")
    v["m2"] = server.put_delete_marker("bkt", "photos/b.jpg")
    v["c1"] = server.put_version("bkt", "photos/c.jpg", b"c1")
    return v


def test_all_versions_purge_removes_markers_last(own_s3, tmp_path):
    v = versioned_photos(own_s3)
    results = tmp_path / "purge.ndjson"
    own_s3.clear_log()
    run = own_rm(own_s3, "--src-dir", "photos", "--s3-all-versions", "-v", "--results", str(results))
    assert run.status == 0, run.err
    lines = run.out.splitlines()
    assert lines[-1] == "Removed 6 entries, 0 missing selectors, 0 errors"
    assert sorted(lines[:4]) == sorted(['removed "photos/a.jpg" version "%s"' % v["a1"],
                                        'removed "photos/a.jpg" version "%s"' % v["a2"],
                                        'removed "photos/b.jpg" version "%s"' % v["b1"],
                                        'removed "photos/c.jpg" version "%s"' % v["c1"]])
    assert sorted(lines[4:6]) == sorted(['removed "photos/a.jpg" version "%s" (delete marker)' % v["m1"],
                                         'removed "photos/b.jpg" version "%s" (delete marker)' % v["m2"]])
    assert delete_batches(own_s3) == [4, 2]
    for key in ("photos/a.jpg", "photos/b.jpg", "photos/c.jpg"):
        assert own_s3.versions_of("bkt", key) == []
    removal = [r for r in records(results) if r["type"] == "removal_result"]
    markers = sorted((r["path"]["value"], r["s3_version_id"]) for r in removal if r["s3_delete_marker"])
    assert markers == [("photos/a.jpg", v["m1"]), ("photos/b.jpg", v["m2"])]


def test_failed_data_version_preserves_the_markers(own_s3, tmp_path):
    import boto3
    from harness import S3_CREDENTIALS

    v = versioned_photos(own_s3)
    own_s3.set_delete_faults(denied={("photos/a.jpg", v["a1"])})
    results = tmp_path / "purge.ndjson"
    own_s3.clear_log()
    run = own_rm(own_s3, "--src-dir", "photos", "--s3-all-versions", "--results", str(results))
    assert run.status == 23
    assert run.err.splitlines() == [
        'S3 remove "photos/a.jpg": AccessDenied: Access Denied',
        "S3 removal preserved 2 delete markers because selected data versions could not all be removed; "
        "resolve those failures before retrying the purge"]
    assert run.out == "Removed 3 entries, 0 missing selectors, 3 errors\n"
    assert delete_batches(own_s3) == [4]  # the markers were never sent
    recs = records(results)
    removal = {(r["path"]["value"], r["s3_version_id"]): r for r in recs if r["type"] == "removal_result"}
    denied = removal[("photos/a.jpg", v["a1"])]
    assert (denied["disposition"], denied["class"], denied["retryable"], denied["os_kind"], denied["attempts"]) == \
        ("failed", "io", "no", "permission_denied", 1)
    for marker in (("photos/a.jpg", v["m1"]), ("photos/b.jpg", v["m2"])):
        kept = removal[marker]
        assert (kept["disposition"], kept["class"], kept["retryable"], kept["attempts"], kept["s3_delete_marker"]) == \
            ("failed", "conflict", "unknown", 0, True)
        assert "os_kind" not in kept
    final = recs[-1]
    assert (final["status"], final["exit_code"], final["entries_removed"], final["entries_failed"],
            final["errors"]) == ("partial", 23, 3, 3, 3)
    # boto3 sees what is left: the denied version and both markers.
    client = boto3.client("s3", endpoint_url=own_s3.endpoint, region_name="us-east-1",
                          aws_access_key_id=S3_CREDENTIALS[0], aws_secret_access_key=S3_CREDENTIALS[1])
    left = client.list_object_versions(Bucket="bkt", Prefix="photos/")
    assert [(x["Key"], x["VersionId"]) for x in left.get("Versions", [])] == [("photos/a.jpg", v["a1"])]
    assert sorted((x["Key"], x["VersionId"]) for x in left.get("DeleteMarkers", [])) == [
        ("photos/a.jpg", v["m1"]), ("photos/b.jpg", v["m2"])]


def test_one_version_of_one_key(own_s3):
    v = versioned_photos(own_s3)
    run = own_rm(own_s3, "--src", "photos/a.jpg", "--s3-version-id", v["a1"], "-v")
    assert run.status == 0, run.err
    assert run.out.splitlines() == ['removed "photos/a.jpg" version "%s"' % v["a1"],
                                    "Removed 1 entries, 0 missing selectors, 0 errors"]
    assert own_s3.versions_of("bkt", "photos/a.jpg") == [(v["a2"], False), (v["m1"], True)]
    absent = own_rm(own_s3, "--src", "photos/a.jpg", "--s3-version-id", "nope")
    assert (absent.status, absent.out) == (0, "Removed 0 entries, 1 missing selectors, 0 errors\n")


def test_answer_omitting_a_key_fails_that_key(own_s3):
    for k in ("d/a", "d/k", "d/z"):
        own_s3.put("bkt", k, b"")
    own_s3.set_delete_faults(omitted={"d/k"})
    run = own_rm(own_s3, "--srcs-in", "d")
    assert run.status == 23
    assert run.err == 'S3 remove "d/k": S3 deletion response omitted key "d/k" version None\n'
    assert run.out == "Removed 2 entries, 0 missing selectors, 1 errors\n"


def test_head_refused_ends_planning(own_s3):
    from vez_s3_server import Reply

    own_s3.put("bkt", "a", b"")
    own_s3.hooks.append(lambda req: Reply(403) if req.method == "HEAD" and req.key else None)
    run = own_rm(own_s3, "--src", "a")
    assert run.status == 1
    assert run.err == "vez: resolve S3 removal key failed (HTTP 403): service error: Forbidden\n"
    assert own_s3.keys("bkt") == ["a"]


def test_sigterm_with_batches_in_flight(own_s3, tmp_path):
    for i in range(12000):
        own_s3.put("bkt", "k%05d" % i, b"")
    own_s3.set_delete_faults(delay=3)
    results = tmp_path / "term.ndjson"
    proc = start_vez([VEZ, "rm", "--on", "s3://bkt", "--srcs-in", ".", "--s3-endpoint", own_s3.endpoint,
                      "--s3-region", "us-east-1", "--results", str(results)],
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=s3_env(own_s3.endpoint))
    deadline = time.time() + 60
    while time.time() < deadline and len(delete_batches(own_s3)) < 10:
        time.sleep(0.05)
    assert len(delete_batches(own_s3)) == 10
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1
    assert err.decode() == "vez: S3 removal terminated\n"
    assert out.decode() == "Removed 10000 entries, 0 missing selectors, 1 errors\n"
    # The two batches that waited for a slot sent nothing.
    assert len(delete_batches(own_s3)) == 10
    assert len(own_s3.keys("bkt")) == 2000
    recs = records(results)
    assert sum(1 for r in recs if r["type"] == "removal_result" and r["disposition"] == "removed") == 10000
    assert recs[-1]["status"] == "failed"


def test_sigint_during_planning_sends_no_deletion(own_s3):
    from vez_s3_server import Action

    own_s3.put("bkt", "d/a", b"")
    own_s3.hooks.append(lambda req: Action("stall", seconds=30) if req.query.get("list-type") == "2" else None)
    proc = start_vez([VEZ, "rm", "--on", "s3://bkt", "--srcs-in", "d", "--s3-endpoint", own_s3.endpoint,
                      "--s3-region", "us-east-1"],
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=s3_env(own_s3.endpoint))
    deadline = time.time() + 30
    while time.time() < deadline and not own_s3.requests("GET"):
        time.sleep(0.05)
    assert own_s3.requests("GET")
    proc.send_signal(signal.SIGINT)
    # The listing stalls for 30 s: ending within 20 s means it was abandoned.
    out, err = proc.communicate(timeout=20)
    assert proc.returncode == 1
    assert err.decode() == "vez: S3 removal interrupted\n"
    assert out.decode() == "Removed 0 entries, 0 missing selectors, 1 errors\n"
    assert own_s3.requests("POST") == []
    assert own_s3.keys("bkt") == ["d/a"]
