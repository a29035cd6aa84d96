"""vez cp --mapping to and from S3: every manifest line names a source below
the source base and the destination it is copied to, with an optional kind,
metadata overrides and an expected digest. Round trips run against the
project's own S3 server and s3rver; the stored metadata is read back with
boto3 and the tree that comes back is judged by rsync."""

import hashlib
import json
import os
import subprocess

import pytest

from harness import boto3_client, s3_cp as cp, s3_copy_summary as summary

NOTES = b"notes for the mapping round trip\n"
SHA = hashlib.sha256(NOTES).hexdigest()


def line(src, dst, **extra):
    record = {"src": {"encoding": "utf-8", "value": src}, "dst": {"encoding": "utf-8", "value": dst}}
    record.update(extra)
    return json.dumps(record)


def manifest(path, lines):
    path.write_text("\n".join(lines) + "\n")
    return path


def sha256(value):
    return {"algorithm": "sha256", "value": value}


@pytest.fixture(params=["own", "s3rver"])
def store(request):
    """(endpoint, bucket, boto3 client) of a fresh bucket on either server."""
    if request.param == "own":
        server = request.getfixturevalue("own_s3")
        return server.endpoint, "bkt", boto3_client(server.endpoint)
    server = request.getfixturevalue("s3rver")
    return server.endpoint, server.new_bucket(), server.client


@pytest.fixture
def src(tmp_path):
    top = tmp_path / "src"
    (top / "data" / "deep").mkdir(parents=True)
    (top / "empty").mkdir()
    (top / "notes.txt").write_bytes(NOTES)
    (top / "data" / "blob.bin").write_bytes(os.urandom(3000))
    (top / "data" / "deep" / "x").write_bytes(b"x")
    os.symlink("notes.txt", top / "link")
    os.utime(top / "data" / "blob.bin", ns=(1_650_000_000_250_000_000, 1_650_000_000_250_000_000))
    for d in ("data/deep", "empty", "data"):
        os.utime(top / d, (1_400_000_000, 1_400_000_000))
    return top


UP = [
    line("notes.txt", "docs/readme.txt", kind="file",
         metadata={"mode": 0o600, "mtime": 1_600_000_000, "mtime_nsec": 5}, expected_hash=sha256(SHA)),
    line("data", "docs/data", kind="dir", metadata={"mtime": 1_500_000_000}),
    line("data/blob.bin", "docs/data/blob.bin"),
    line("data/deep", "docs/data/deep"),
    line("data/deep/x", "docs/data/deep/x", kind="file"),
    line("link", "docs/link", kind="symlink"),
    line("empty", "docs/empty", kind="dir"),
]

DOWN = [
    line("up/docs/readme.txt", "notes.txt", kind="file", expected_hash=sha256(SHA)),
    line("up/docs/data", "data", kind="dir"),
    line("up/docs/data/blob.bin", "data/blob.bin", metadata={"mode": 0o640}),
    line("up/docs/data/deep", "data/deep"),
    line("up/docs/data/deep/x", "data/deep/x"),
    line("up/docs/link", "link", kind="symlink"),
    line("up/docs/empty", "empty", kind="dir"),
]


def test_mapping_round_trip(store, src, tmp_path):
    endpoint, bucket, client = store
    up = cp(endpoint, "--mapping", manifest(tmp_path / "up.ndjson", UP), "--to", "s3://" + bucket,
            "--into", "up", cwd=src)
    assert up.status == 0, up.err
    assert up.err == ""
    assert summary(up) == ("Copied", 3, "2.97 KiB", 0, 0)  # with the 9-byte link
    keys = sorted(o["Key"] for o in client.list_objects_v2(Bucket=bucket)["Contents"])
    # Each line is one object (a directory line its marker only); no line
    # names docs/, so it gets no marker.
    assert keys == ["up/docs/data/", "up/docs/data/blob.bin", "up/docs/data/deep/", "up/docs/data/deep/x",
                    "up/docs/empty/", "up/docs/link", "up/docs/readme.txt"]

    readme = client.get_object(Bucket=bucket, Key="up/docs/readme.txt")
    assert readme["Body"].read() == NOTES
    meta = readme["Metadata"]
    st = os.stat(src / "notes.txt")
    assert {k: meta[k] for k in ("vez-format", "vez-kind", "vez-mode", "vez-uid", "vez-gid", "vez-mtime",
                                 "vez-mtime-nsec", "vez-hash", "vez-hash-algorithm")} == {
        "vez-format": "2", "vez-kind": "file", "vez-mode": str(0o600), "vez-uid": str(st.st_uid),
        "vez-gid": str(st.st_gid), "vez-mtime": "1600000000", "vez-mtime-nsec": "5", "vez-hash": SHA,
        "vez-hash-algorithm": "sha256"}
    data = client.head_object(Bucket=bucket, Key="up/docs/data/")["Metadata"]
    assert (data["vez-kind"], data["vez-mtime"], data["vez-mtime-nsec"]) == ("dir", "1500000000", "0")
    blob = client.head_object(Bucket=bucket, Key="up/docs/data/blob.bin")["Metadata"]
    assert (blob["vez-kind"], blob["vez-mode"], blob["vez-mtime"], blob["vez-mtime-nsec"]) == (
        "file", str(os.stat(src / "data" / "blob.bin").st_mode & 0o7777), "1650000000", "250000000")
    link = client.get_object(Bucket=bucket, Key="up/docs/link")
    assert (link["Body"].read(), link["Metadata"]["vez-kind"]) == (b"notes.txt", "symlink")

    again = cp(endpoint, "--mapping", tmp_path / "up.ndjson", "--to", "s3://" + bucket, "--into", "up",
               cwd=src)
    assert again.status == 0, again.err
    assert summary(again) == ("Copied", 0, "0 B", 3, 0)

    down = cp(endpoint, "--mapping", manifest(tmp_path / "down.ndjson", DOWN), "--from", "s3://" + bucket,
              "--into", str(tmp_path / "back"), "--preserve", "permissions", "--results", tmp_path / "r.ndjson",
              cwd=tmp_path)
    assert down.status == 0, down.err
    assert down.err == ""
    records = [json.loads(x) for x in (tmp_path / "r.ndjson").read_text().splitlines()]
    assert records[0]["type"] == "run" and records[0]["mapping"] is True
    ops = {r["dst"]["value"]: r for r in records if r["type"] == "operation_result"}
    assert sorted(ops) == ["back/data", "back/data/blob.bin", "back/data/deep", "back/data/deep/x", "back/empty",
                           "back/link", "back/notes.txt"]
    assert ops["back/data/blob.bin"]["metadata"] == {"mode": 0o640}
    assert [k for k, r in ops.items() if "metadata" in r] == ["back/data/blob.bin"]
    back = tmp_path / "back"
    assert sorted(os.listdir(back)) == ["data", "empty", "link", "notes.txt"]
    assert os.stat(back / "notes.txt").st_mode & 0o7777 == 0o600
    assert os.stat(back / "data" / "blob.bin").st_mode & 0o7777 == 0o640
    assert os.stat(back / "notes.txt").st_mtime_ns == 1_600_000_000_000_000_005
    assert os.readlink(back / "link") == "notes.txt"

    # The source with the manifests' overrides applied is what must come back.
    os.chmod(src / "notes.txt", 0o600)
    os.utime(src / "notes.txt", ns=(1_600_000_000_000_000_005, 1_600_000_000_000_000_005))
    os.chmod(src / "data" / "blob.bin", 0o640)
    os.utime(src / "data", (1_500_000_000, 1_500_000_000))
    judged = subprocess.run(["rsync", "-anc", "--itemize-changes", "notes.txt", "data", "link", "empty",
                             str(back) + "/"], cwd=src, capture_output=True, text=True, timeout=60)
    assert judged.returncode == 0, judged.stderr
    assert judged.stdout == ""


def test_download_mapping_refusals(own_s3, tmp_path):
    own_s3.put("bkt", "t/f", b"file body")
    own_s3.put("bkt", "t/d/", b"")
    own_s3.put("bkt", "t/d/in", b"inside")
    cases = [
        ([line("t/none", "n")], "vez: S3 mapping source object or directory marker is missing"),
        ([line("t/f", "n", kind="dir")], "vez: S3 source type does not match mapping"),
        ([line("t/d", "n", kind="file")], "vez: S3 source type does not match mapping"),
        ([line("t/f", "n", kind="special")], "vez: unsupported vez object kind"),
        ([line("t/d", "n", expected_hash=sha256(SHA))], "vez: an expected hash requires a regular file"),
        ([line("t/f", "n"), line("t/d/in", "n")],
         "vez: --mapping line 2: duplicate destination n (duplicate entries are errors; deduplicate in the "
         "generator)"),
    ]
    for i, (lines, message) in enumerate(cases):
        m = manifest(tmp_path / ("m%d.ndjson" % i), lines)
        run = cp(own_s3.endpoint, "--mapping", m, "--from", "s3://bkt", "--into", "out", cwd=tmp_path)
        assert (run.status, run.err) == (1, message + "\n"), lines
        assert not (tmp_path / "out").exists()
    # A mismatching digest fails that object only; nothing is published.
    m = manifest(tmp_path / "digest.ndjson", [line("t/f", "f", expected_hash=sha256(SHA)), line("t/d/in", "in")])
    run = cp(own_s3.endpoint, "--mapping", m, "--from", "s3://bkt", "--into", "out", cwd=tmp_path)
    assert run.status == 23, run.err
    assert run.err == "S3 out/f: download checksum mismatch\n"
    assert sorted(os.listdir(tmp_path / "out")) == ["in"]


def test_a_directory_line_downloads_only_its_directory(own_s3, tmp_path):
    own_s3.put("bkt", "t/d/", b"")
    own_s3.put("bkt", "t/d/in", b"inside")
    m = manifest(tmp_path / "m.ndjson", [line("t/d", "a/b/dir", metadata={"mtime": 1_300_000_000})])
    run = cp(own_s3.endpoint, "--mapping", m, "--from", "s3://bkt", "--into", "out", cwd=tmp_path)
    assert run.status == 0, run.err
    assert os.listdir(tmp_path / "out" / "a" / "b" / "dir") == []
    assert os.stat(tmp_path / "out" / "a" / "b" / "dir").st_mtime == 1_300_000_000


def test_upload_mapping_refusals(own_s3, src, tmp_path):
    cases = [
        ([line("nope", "n")], "vez: inspect operator path component: No such file or directory (os error 2)"),
        ([line("notes.txt", "n", kind="dir")], "vez: source type does not match mapping"),
        ([line("data", "n", kind="symlink")], "vez: source type does not match mapping"),
        ([line("notes.txt", "n", kind="special")], "vez: unsupported vez object kind"),
        ([line("link", "n", metadata={"mode": 0o644})], "vez: metadata.mode cannot be applied to a symlink"),
        ([line("data", "n", expected_hash=sha256(SHA))], "vez: an expected digest requires a regular file"),
        ([line("notes.txt", "n"), line("data/deep/x", "n/x")], "vez: file/directory collision at up/n"),
    ]
    for i, (lines, message) in enumerate(cases):
        m = manifest(tmp_path / ("m%d.ndjson" % i), lines)
        run = cp(own_s3.endpoint, "--mapping", m, "--to", "s3://bkt", "--into", "up", cwd=src)
        assert (run.status, run.err) == (1, message + "\n"), lines
        assert own_s3.keys("bkt") == []
    # A source whose digest is not the expected one fails that object.
    m = manifest(tmp_path / "digest.ndjson", [line("data/deep/x", "x", expected_hash=sha256(SHA)),
                                              line("notes.txt", "n", expected_hash=sha256(SHA.upper()))])
    run = cp(own_s3.endpoint, "--mapping", m, "--to", "s3://bkt", "--into", "up", cwd=src)
    assert run.status == 23, run.err
    assert run.err == "S3 up/x: source does not match expected hash\n"
    assert own_s3.keys("bkt") == ["up/n"]
    # Under --dry-run the expected digest is not checked.
    dry = cp(own_s3.endpoint, "--mapping", m, "--to", "s3://bkt", "--into", "up", "-n", cwd=src)
    assert dry.status == 0, dry.err


def test_server_side_copy_by_mapping(own_s3, tmp_path):
    own_s3.create_bucket("src")
    own_s3.put("src", "photos/a.jpg", b"alpha", metadata={"vez-format": "1", "vez-kind": "file", "vez-mode": "420",
                                                          "vez-uid": "0", "vez-gid": "0", "vez-mtime": "1",
                                                          "vez-mtime-nsec": "0"})
    own_s3.put("src", "photos/sub/", b"")
    m = manifest(tmp_path / "m.ndjson", [line("photos/a.jpg", "renamed/a.jpg", kind="file",
                                              metadata={"mode": 0o600, "mtime": 1_700_000_000}),
                                         line("photos/sub", "renamed/sub", kind="dir")])
    run = cp(own_s3.endpoint, "--mapping", m, "--from", "s3://src", "--to", "s3://bkt", "--into", "b",
             cwd=tmp_path)
    assert run.status == 0, run.err
    assert own_s3.keys("bkt") == ["b/renamed/a.jpg", "b/renamed/sub/"]
    copied = own_s3.buckets["bkt"]["b/renamed/a.jpg"]
    assert copied.body == b"alpha"
    assert (copied.metadata["vez-mode"], copied.metadata["vez-mtime"]) == ("384", "1700000000")
    # The contents never pass through vez, so an expected digest cannot be checked.
    hashed = manifest(tmp_path / "h.ndjson", [line("photos/a.jpg", "h", expected_hash=sha256(SHA))])
    own_s3.clear_log()
    refused = cp(own_s3.endpoint, "--mapping", hashed, "--from", "s3://src", "--to", "s3://bkt", "--into", "b",
                 cwd=tmp_path)
    assert (refused.status, refused.err) == (
        1, "vez: S3-to-S3 copies stay server-side; mapping expected hashes require reading object contents "
           "and are not supported\n")
    assert [r for r in own_s3.requests() if r.key] == []


@pytest.mark.parametrize("direction", [["--from", "s3://bkt", "--into", "backup"],
                                       ["--to", "s3://bkt", "--into", "backup"]])
def test_a_missing_manifest_is_named_before_any_request(own_s3, tmp_path, direction):
    run = cp(own_s3.endpoint, "--mapping", "m", *direction, cwd=tmp_path)
    assert (run.status, run.out, run.err) == (
        1, "", "vez: --mapping m: inspect operator path component: No such file or directory (os error 2)\n")
    assert own_s3.requests() == []
    assert os.listdir(tmp_path) == []
