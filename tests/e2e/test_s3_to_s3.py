"""vez cp between two S3 locations: the copies run inside the service
(CopyObject, or UploadPartCopy parts of a multipart upload with the source's
tags), checked against the project's own S3 server's request log and store,
and a flat-key copy against s3rver."""

import os
import signal
import subprocess
import time
import xml.etree.ElementTree as ET

import pytest

from harness import VEZ, Run, boto3_client, s3_env, s3_cp as cp, s3_copy_summary as summary, start_vez
from vez_s3_server import Action, Reply

MiB = 1024 * 1024


def copy_requests(server):
    return [r for r in server.requests("PUT") if "x-amz-copy-source" in r.headers]


def writes(server):
    return [r for r in server.requests() if r.method in ("PUT", "POST", "DELETE")]


def object_reads(server):
    """GETs of object bodies (not listings, not tag reads)."""
    return [r for r in server.requests("GET") if r.key and "tagging" not in r.query]


@pytest.fixture
def two_buckets(own_s3):
    own_s3.create_bucket("src")
    own_s3.create_bucket("dst")
    own_s3.put("src", "photos/a b.jpg", b"alpha bytes", metadata={"colour": "red"})
    own_s3.put("src", "photos/sub/c.txt", b"c" * 1000)
    return own_s3


def test_copy_object_with_exact_headers_then_rerun_sends_nothing(two_buckets):
    s3 = two_buckets
    s3.clear_log()
    run = cp(s3.endpoint, "--from", "s3://src", "photos", "--to", "s3://dst", "--into", "backup", "-v")
    assert run.status == 0, run.err
    assert summary(run)[:5] == ("Copied", 2, "1011 B", 0, 0)
    assert sorted(run.out.splitlines()[:-1]) == ["copied backup/photos/a b.jpg", "copied backup/photos/sub/c.txt"]

    copies = {r.key: r for r in copy_requests(s3)}
    assert sorted(copies) == ["backup/photos/a b.jpg", "backup/photos/sub/c.txt"]
    first = copies["backup/photos/a b.jpg"]
    assert first.bucket == "dst"
    assert first.headers["x-amz-copy-source"] == "src/photos%2Fa%20b.jpg"
    assert first.headers["x-amz-copy-source-if-match"] == s3.buckets["src"]["photos/a b.jpg"].etag
    assert first.headers["x-amz-metadata-directive"] == "COPY"
    assert first.headers["x-amz-tagging-directive"] == "COPY"
    assert "if-none-match" not in first.headers
    assert copies["backup/photos/sub/c.txt"].headers["x-amz-copy-source"] == "src/photos%2Fsub%2Fc.txt"
    # No object byte passed through vez: no body sent, no object read.
    assert all(r.body == b"" for r in writes(s3))
    assert object_reads(s3) == []

    client = boto3_client(s3.endpoint)
    for source, copy in (("photos/a b.jpg", "backup/photos/a b.jpg"), ("photos/sub/c.txt", "backup/photos/sub/c.txt")):
        a = client.head_object(Bucket="src", Key=source)
        b = client.head_object(Bucket="dst", Key=copy)
        assert (a["ETag"], a["ContentLength"], a["Metadata"]) == (b["ETag"], b["ContentLength"], b["Metadata"])
        assert client.get_object(Bucket="dst", Key=copy)["Body"].read() == s3.buckets["src"][source].body

    s3.clear_log()
    again = cp(s3.endpoint, "--from", "s3://src", "photos", "--to", "s3://dst", "--into", "backup")
    assert again.status == 0, again.err
    assert summary(again)[:5] == ("Copied", 0, "0 B", 2, 0)
    assert writes(s3) == []


@pytest.mark.parametrize("args, sent, expect_line", [
    # A dry run looks up and reports, and writes nothing.
    (("-n", "-v"), 0, "would copy backup/photos/sub/c.txt"),
    # Create-only copies carry If-None-Match "*" on the CopyObject.
    (("--only-new",), 1, None),
])
def test_dry_run_and_create_only(two_buckets, args, sent, expect_line):
    s3 = two_buckets
    s3.clear_log()
    run = cp(s3.endpoint, "--from", "s3://src", "photos/sub/c.txt", "--to", "s3://dst", "--into", "backup/photos/sub",
             *args)
    assert run.status == 0, run.err
    copies = copy_requests(s3)
    assert len(copies) == sent
    if sent:
        assert copies[0].headers["if-none-match"] == "*"
        assert s3.buckets["dst"]["backup/photos/sub/c.txt"].body == b"c" * 1000
    else:
        assert writes(s3) == []
        assert "backup/photos/sub/c.txt" not in s3.buckets["dst"]
        assert expect_line in run.out.splitlines()
        assert summary(run)[:3] == ("Would copy", 1, "1000 B")


def test_changed_source_etag_fails_the_item(two_buckets):
    s3 = two_buckets
    # The source changes after the lookup: the copy condition refuses it.
    def swap(req):
        if "x-amz-copy-source" in req.headers:
            s3.put("src", "photos/sub/c.txt", b"changed!" * 125)
        return None
    s3.hooks.append(swap)
    run = cp(s3.endpoint, "--from", "s3://src", "photos/sub/c.txt", "--to", "s3://dst")
    assert run.status == 23
    assert run.err.splitlines() == [
        "S3 c.txt: S3 server-side copy failed: service error: PreconditionFailed: copy source ETag differs"]
    assert "c.txt" not in s3.buckets["dst"]


@pytest.fixture
def tagged_big(own_s3):
    own_s3.create_bucket("src")
    own_s3.create_bucket("dst")
    body = os.urandom(20 * MiB)
    own_s3.put("src", "big.bin", body)
    own_s3.set_tags("src", "big.bin", [("team", "a b"), ("tier", "x&y")])
    own_s3.clear_log()
    return own_s3, body


PART = ("--performance-tuning", "s3-part-size=8M")


def test_multipart_copy_carries_tags_and_ranges(tagged_big):
    s3, body = tagged_big
    run = cp(s3.endpoint, "--from", "s3://src", "big.bin", "--to", "s3://dst", "--into", "backup", *PART)
    assert run.status == 0, run.err
    assert summary(run)[:5] == ("Copied", 1, "20.0 MiB", 0, 0)

    tagging = [r for r in s3.requests("GET") if "tagging" in r.query]
    assert [(r.bucket, r.key) for r in tagging] == [("src", "big.bin")]
    created = [r for r in s3.requests("POST") if "uploads" in r.query]
    assert len(created) == 1 and created[0].key == "backup/big.bin"
    assert created[0].headers["x-amz-tagging"] == "team=a%20b&tier=x%26y"
    parts = sorted((int(r.query["partNumber"]), r.headers["x-amz-copy-source-range"]) for r in copy_requests(s3))
    assert parts == [(1, "bytes=0-8388607"), (2, "bytes=8388608-16777215"), (3, "bytes=16777216-20971519")]
    assert all(r.headers["x-amz-copy-source"] == "src/big.bin" for r in copy_requests(s3))
    complete = [r for r in s3.requests("POST") if "uploadId" in r.query]
    assert len(complete) == 1
    numbers = [int(p.text) for p in ET.fromstring(complete[0].body).iter() if p.tag.endswith("PartNumber")]
    assert numbers == [1, 2, 3]
    assert object_reads(s3) == []
    assert s3.buckets["dst"]["backup/big.bin"].body == body
    assert s3.tags("dst", "backup/big.bin") == [("team", "a b"), ("tier", "x&y")]


@pytest.mark.parametrize("abort_fails", [False, True])
def test_failed_part_aborts_the_upload(tagged_big, abort_fails):
    s3, _ = tagged_big

    def fault(req):
        if req.method == "PUT" and req.query.get("partNumber") == "2":
            return Reply(403, code="AccessDenied", message="part refused")
        if abort_fails and req.method == "DELETE" and "uploadId" in req.query:
            return Reply(403, code="AccessDenied", message="abort refused")
        return None
    s3.hooks.append(fault)
    run = cp(s3.endpoint, "--from", "s3://src", "big.bin", "--to", "s3://dst", "--into", "backup", *PART,
             "--performance-tuning", "s3-parts-per-object=1")
    assert run.status == 23, run.err
    created = [r for r in s3.requests("POST") if "uploads" in r.query]
    aborts = [r for r in s3.requests("DELETE") if "uploadId" in r.query]
    assert len(aborts) == 1
    upload_id = aborts[0].query["uploadId"]
    # One part at a time: part 3 is never started after part 2 failed.
    assert sorted(int(r.query["partNumber"]) for r in copy_requests(s3)) == [1, 2]
    assert [r for r in s3.requests("POST") if "uploadId" in r.query] == []
    lines = run.err.splitlines()
    item = "S3 backup/big.bin: S3 UploadPartCopy failed (HTTP 403): service error: AccessDenied: part refused"
    if abort_fails:
        assert lines == [
            "S3 multipart cleanup failed for backup/big.bin, upload %s: S3 AbortMultipartUpload failed (HTTP 403): "
            "service error: AccessDenied: abort refused" % upload_id, item]
        assert upload_id in s3.uploads
    else:
        assert lines == [item]
        assert upload_id not in s3.uploads
    assert len(created) == 1
    assert "backup/big.bin" not in s3.buckets["dst"]
    assert summary(run)[4] == 1


def test_tagging_unsupported_warns_once_and_refuses_known_tags(own_s3):
    s3 = own_s3
    s3.create_bucket("src")
    s3.create_bucket("dst")
    for name in ("a.bin", "b.bin"):
        s3.put("src", "d/" + name, os.urandom(9 * MiB))
    s3.put("src", "d/c.bin", os.urandom(9 * MiB))
    s3.set_tags("src", "d/c.bin", [("k", "1"), ("j", "2")])
    s3.hooks.append(lambda req: Reply(501, code="NotImplemented", message="no tags here")
                    if req.method == "GET" and "tagging" in req.query else None)
    run = cp(s3.endpoint, "--from", "s3://src", "d", "--to", "s3://dst", *PART,
             "--performance-tuning", "s3-objects=1")
    assert run.status == 23, run.err
    assert run.err.splitlines() == [
        "Warning: S3 GetObjectTagging is unsupported (HTTP 501); continuing without tags for objects with an "
        "unknown tag count. Tags may be omitted.",
        "S3 d/c.bin: source has tags but S3 GetObjectTagging is unsupported; refusing to drop known tags",
    ]
    # Only the first object asked; the flag holds for the rest of the run.
    assert len([r for r in s3.requests("GET") if "tagging" in r.query]) == 1
    assert sorted(k for k in s3.buckets["dst"]) == ["d/a.bin", "d/b.bin"]
    assert s3.buckets["dst"]["d/a.bin"].body == s3.buckets["src"]["d/a.bin"].body
    assert summary(run)[:5] == ("Copied", 2, "18.0 MiB", 0, 1)


@pytest.mark.parametrize("source, into, overlap", [
    ("x", "x/y", True),        # the destination lies inside the source prefix
    ("x/a", "x", True),        # the destination key is the source object
    ("x", "", True),           # the source prefix goes to the bucket's top, x/ itself
    ("x/a", "y", False),
    ("x", "z", False),
])
def test_same_bucket_overlap(own_s3, source, into, overlap):
    s3 = own_s3
    s3.put("bkt", "x/a", b"one")
    s3.put("bkt", "x/b/c", b"two")
    s3.clear_log()
    target = ("--into", into) if into else ()
    run = cp(s3.endpoint, "--from", "s3://bkt", source, "--to", "s3://bkt", *target)
    if overlap:
        assert run.status == 1
        assert run.err.strip() == "vez: S3 source and destination paths overlap in the same bucket"
        assert writes(s3) == []
        assert s3.keys("bkt") == ["x/a", "x/b/c"]
    else:
        assert run.status == 0, run.err
        assert len(copy_requests(s3)) == len(s3.keys("bkt")) - 2
        assert s3.keys("bkt")[:2] == ["x/a", "x/b/c"]


def test_missing_source_is_refused(own_s3):
    own_s3.create_bucket("dst")
    run = cp(own_s3.endpoint, "--from", "s3://bkt", "--src-non-dir", "nope", "--to", "s3://dst")
    assert (run.status, run.err.strip()) == (1, "vez: S3 source object nope is missing")
    assert writes(own_s3) == []


REGION = ('S3-to-S3 source bucket "bkt" and destination bucket "dst" are configured with region us-east-1; '
          "--s3-region applies to both endpoints: use the reported region if both buckets are there; buckets in "
          "different regions are not supported by this route: S3 copy HEAD failed (HTTP 301): the bucket is in "
          "region eu-west-3; pass --s3-region eu-west-3 or set AWS_REGION: service error: Moved Permanently")


@pytest.mark.parametrize("moved, status, line", [
    ("bkt", 1, "vez: " + REGION),      # the planning lookup of the source ends the copy
    ("dst", 23, "S3 k: " + REGION),    # the destination lookup fails the item
])
def test_wrong_region_is_explained(own_s3, moved, status, line):
    s3 = own_s3
    s3.create_bucket("dst")
    s3.put("bkt", "k", b"v")
    s3.hooks.append(lambda req: Reply(301, code="PermanentRedirect", message="moved",
                                      headers={"x-amz-bucket-region": "eu-west-3"})
                    if req.method == "HEAD" and req.bucket == moved else None)
    run = cp(s3.endpoint, "--from", "s3://bkt", "k", "--to", "s3://dst")
    assert run.status == status
    assert run.err.strip() == line
    assert writes(s3) == []


def test_flat_key_copy_on_s3rver(s3rver):
    client = s3rver.client
    src, dst = s3rver.new_bucket(), s3rver.new_bucket()
    client.put_object(Bucket=src, Key="report.txt", Body=b"quarterly numbers", Metadata={"owner": "ops"})
    run = cp(s3rver.endpoint, "--from", "s3://" + src, "report.txt", "--to", "s3://" + dst)
    assert run.status == 0, run.err
    assert summary(run)[:5] == ("Copied", 1, "17 B", 0, 0)
    got = client.get_object(Bucket=dst, Key="report.txt")
    assert got["Body"].read() == b"quarterly numbers"
    assert got["Metadata"] == {"owner": "ops"}
    again = cp(s3rver.endpoint, "--from", "s3://" + src, "report.txt", "--to", "s3://" + dst)
    assert summary(again)[:5] == ("Copied", 0, "0 B", 1, 0)


def test_prune_removes_destination_only_objects_on_s3rver(s3rver):
    client = s3rver.client
    src, dst = s3rver.new_bucket(), s3rver.new_bucket()
    client.put_object(Bucket=src, Key="a.txt", Body=b"new a")
    client.put_object(Bucket=src, Key="b.txt", Body=b"bee")
    client.put_object(Bucket=dst, Key="a.txt", Body=b"old a")
    client.put_object(Bucket=dst, Key="old.txt", Body=b"gone soon")
    run = cp(s3rver.endpoint, "--from", "s3://" + src, "--srcs-in", ".", "--to", "s3://" + dst, "--into", ".", "--prune", "-v")
    assert run.status == 0, run.err
    lines = run.out.splitlines()
    assert sorted(lines[:2]) == ["copied a.txt", "copied b.txt"]
    assert lines[2:4] == ["deleted old.txt", "1 deletions planned, 1 removed, 0 blocked"]
    listed = client.list_objects_v2(Bucket=dst)["Contents"]
    assert sorted(o["Key"] for o in listed) == ["a.txt", "b.txt"]
    assert client.get_object(Bucket=dst, Key="a.txt")["Body"].read() == b"new a"


def test_directory_markers_keep_their_slash(two_buckets):
    s3 = two_buckets
    s3.put("src", "photos/", b"")
    s3.put("src", "photos/empty/", b"")
    s3.clear_log()
    run = cp(s3.endpoint, "--from", "s3://src", "--src-dir", "photos", "--to", "s3://dst", "--into", "backup", "-v")
    assert run.status == 0, run.err
    assert sorted(r.key for r in copy_requests(s3)) == [
        "backup/photos/", "backup/photos/a b.jpg", "backup/photos/empty/", "backup/photos/sub/c.txt"]
    assert {r.key: r.headers["x-amz-copy-source"] for r in copy_requests(s3)}["backup/photos/empty/"] == \
        "src/photos%2Fempty%2F"
    assert sorted(run.out.splitlines()[:-1]) == [
        "copied backup/photos/", "copied backup/photos/a b.jpg", "copied backup/photos/empty/",
        "copied backup/photos/sub/c.txt"]
    assert s3.keys("dst") == ["backup/photos/", "backup/photos/a b.jpg", "backup/photos/empty/",
                              "backup/photos/sub/c.txt"]
    assert summary(run)[:2] == ("Copied", 2)


def test_interrupt_during_parts_still_aborts_the_upload(tagged_big):
    s3, _ = tagged_big
    s3.hooks.append(lambda req: Action("stall", seconds=30)
                    if req.method == "PUT" and req.query.get("partNumber") == "2" else None)
    proc = start_vez([VEZ, "cp", "--from", "s3://src", "big.bin", "--to", "s3://dst", "--s3-endpoint",
                      s3.endpoint, *PART], env=s3_env(s3.endpoint),
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 30
    while not any(r.query.get("partNumber") == "2" for r in s3.requests("PUT")):
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.05)
    time.sleep(0.3)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1
    assert err.decode().splitlines()[-1] == "vez: S3 copy interrupted; rerun the command to continue"
    # The interruption is counted once; the copy it cut short is not reported.
    assert err.decode().splitlines() == ["vez: S3 copy interrupted; rerun the command to continue"]
    assert summary(Run(proc.returncode, out, err))[4] == 1
    # The cancelled client sends nothing more, yet the upload is aborted.
    aborts = [r for r in s3.requests("DELETE") if "uploadId" in r.query]
    assert len(aborts) == 1
    assert s3.uploads == {}
    assert [r for r in s3.requests("POST") if "uploadId" in r.query] == []
    assert "big.bin" not in s3.buckets["dst"]
