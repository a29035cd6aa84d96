"""vez cp from S3: downloads against s3rver (objects written by vez uploads
and by boto3) and against the project's own S3 server (request log,
scripted faults)."""

import email.utils
import hashlib
import os
import re
import stat
import subprocess

import pytest

from harness import run_vez, s3_env
from vez_s3_server import Reply

SUMMARY = re.compile(r"^(Copied|Would copy) (\d+) files, (.+) transferred, (\d+) unchanged, (\d+) errors in "
                     r"\d+\.\d\ds \(.+/s\)$")
PARTIAL = re.compile(r"^\.vez-s3-[0-9a-f]{64}\.partial$")


def cp(endpoint, *args, env=None, cwd=None, timeout=180):
    return run_vez("cp", *args, "--s3-endpoint", endpoint, "--s3-region", "us-east-1",
                   env=env or s3_env(endpoint), cwd=cwd, timeout=timeout)


def summary(run):
    lines = run.out.splitlines()
    assert lines, run.err
    m = SUMMARY.match(lines[-1])
    assert m, lines[-1]
    return m.group(1), int(m.group(2)), m.group(3), int(m.group(4)), int(m.group(5))


def partials(top):
    found = []
    for d, _, files in os.walk(top):
        found += [os.path.join(d, f) for f in files if f.startswith(".vez-s3-")]
    return found


def vez_meta(kind, mode, mtime=1700000000, nsec=5, uid=None, gid=None):
    return {"vez-format": "1", "vez-kind": kind, "vez-mode": str(mode),
            "vez-uid": str(os.getuid() if uid is None else uid), "vez-gid": str(os.getgid() if gid is None else gid),
            "vez-mtime": str(mtime), "vez-mtime-nsec": str(nsec)}


@pytest.fixture
def uploaded(s3rver, tmp_path):
    """A tree uploaded by vez to backup/photos, plus objects put by boto3: a
    foreign file, a foreign directory marker and a symlink object."""
    top = tmp_path / "photos"
    (top / "sub").mkdir(parents=True)
    for name in ("a.jpg", "b.jpg", "sub/c.jpg"):
        (top / name).write_bytes(os.urandom(4096))
    (top / "empty.txt").write_bytes(b"")
    (top / "link").symlink_to("a.jpg")
    os.chmod(top / "b.jpg", 0o640)
    os.utime(top / "a.jpg", ns=(1700000000123456789, 1700000000123456789))
    os.utime(top / "sub", ns=(1600000000000000007, 1600000000000000007))
    bucket = s3rver.new_bucket()
    up = cp(s3rver.endpoint, "photos", "--to", "s3://" + bucket, "--into", "backup", cwd=tmp_path)
    assert up.status == 0, up.err
    client = s3rver.client
    client.put_object(Bucket=bucket, Key="backup/photos/foreign.txt", Body=b"plain bytes")
    client.put_object(Bucket=bucket, Key="backup/photos/fdir/", Body=b"")
    client.put_object(Bucket=bucket, Key="backup/photos/flink", Body=b"b.jpg", Metadata=vez_meta("symlink", 0o777))
    return bucket, tmp_path


def test_round_trip_then_rerun(s3rver, uploaded):
    bucket, top = uploaded
    out = top / "out"
    out.mkdir()
    run = cp(s3rver.endpoint, "--from", "s3://" + bucket, "backup/photos", "--into", "out", cwd=top)
    assert run.status == 0, run.err
    assert run.err == ""
    # a.jpg, b.jpg, sub/c.jpg, empty.txt, foreign.txt
    assert summary(run) == ("Copied", 5, "12.0 KiB", 0, 0)
    got = out / "photos"
    diff = subprocess.run(["diff", "-r", "--no-dereference", str(top / "photos"), str(got)],
                          capture_output=True, text=True)
    only = sorted(line for line in diff.stdout.splitlines())
    assert only == sorted(["Only in %s: fdir" % got, "Only in %s: flink" % got, "Only in %s: foreign.txt" % got])
    for name in ("a.jpg", "b.jpg", "sub/c.jpg", "empty.txt", "sub", "link"):
        want = os.lstat(top / "photos" / name)
        have = os.lstat(got / name)
        assert stat.S_IFMT(have.st_mode) == stat.S_IFMT(want.st_mode), name
        assert have.st_mtime_ns == want.st_mtime_ns, name
        if not stat.S_ISLNK(want.st_mode):
            assert stat.S_IMODE(have.st_mode) == stat.S_IMODE(want.st_mode) & ~0o022, name
    assert os.readlink(got / "link") == "a.jpg"
    assert os.readlink(got / "flink") == "b.jpg"
    assert os.lstat(got / "flink").st_mtime_ns == 1700000000 * 10**9 + 5
    foreign = os.stat(got / "foreign.txt")
    assert stat.S_IMODE(foreign.st_mode) == 0o644
    head = s3rver.client.head_object(Bucket=bucket, Key="backup/photos/foreign.txt")
    assert foreign.st_mtime_ns == int(head["LastModified"].timestamp()) * 10**9
    assert (got / "foreign.txt").read_bytes() == b"plain bytes"
    assert stat.S_IMODE(os.stat(got / "fdir").st_mode) == 0o755
    assert partials(out) == []
    again = cp(s3rver.endpoint, "--from", "s3://" + bucket, "backup/photos", "--into", "out", cwd=top)
    assert again.status == 0, again.err
    assert summary(again) == ("Copied", 0, "0 B", 5, 0)


def test_contents_and_as_placements(s3rver, uploaded):
    bucket, top = uploaded
    run = cp(s3rver.endpoint, "--from", "s3://" + bucket, "--srcs-in", "backup/photos", "--into", "flat", cwd=top)
    assert run.status == 0, run.err
    assert sorted(os.listdir(top / "flat")) == ["a.jpg", "b.jpg", "empty.txt", "fdir", "flink", "foreign.txt",
                                                "link", "sub"]
    one = cp(s3rver.endpoint, "--from", "s3://" + bucket, "backup/photos/b.jpg", "--as", "exact.bin", cwd=top)
    assert one.status == 0, one.err
    assert (top / "exact.bin").read_bytes() == (top / "photos" / "b.jpg").read_bytes()


def test_whole_copy_refusals(s3rver, uploaded):
    bucket, top = uploaded
    (top / "out").mkdir()
    cases = [
        (["backup/photos/a.jpg", "backup/photos/sub/a.jpg", "--into", "out"], None),
        (["backup/photos", "--into-new", "out"], "vez: destination existence condition failed"),
        (["backup/photos/a.jpg", "--as", "out"], "vez: unexpected directory destination"),
        (["backup/photos/nothing", "--into", "out"], "vez: S3 source prefix backup/photos/nothing contains no objects"),
        (["--src-non-dir", "backup/photos/nothing", "--into", "out"],
         "vez: S3 source object backup/photos/nothing is missing"),
        (["--src-dir", "backup/photos/a.jpg", "--into", "out"],
         "vez: S3 selector requires a prefix but an object exists at backup/photos/a.jpg"),
    ]
    s3rver.client.put_object(Bucket=bucket, Key="backup/photos/sub/a.jpg", Body=b"x")
    for args, message in cases:
        run = cp(s3rver.endpoint, "--from", "s3://" + bucket, *args, cwd=top)
        assert run.status == 1, (args, run.err)
        if message is None:
            message = "vez: multiple sources map to a.jpg"
        assert message in run.err.splitlines(), (args, run.err)
    assert os.listdir(top / "out") == []


def test_per_item_refusals(s3rver, uploaded):
    bucket, top = uploaded
    out = top / "out" / "photos"
    (out / "a.jpg").mkdir(parents=True)
    big = b"t" * 1048577
    s3rver.client.put_object(Bucket=bucket, Key="backup/photos/biglink", Body=big,
                             Metadata=vez_meta("symlink", 0o777))
    run = cp(s3rver.endpoint, "--from", "s3://" + bucket, "backup/photos", "--into", "out", cwd=top)
    assert run.status == 23, run.err
    lines = run.err.splitlines()
    assert "S3 photos/a.jpg: refusing to replace a directory with a non-directory or the reverse" in lines
    assert "S3 photos/biglink: S3 symlink target is too large" in lines
    assert len(lines) == 2, lines
    assert summary(run)[4] == 2
    assert (out / "a.jpg").is_dir()
    assert not os.path.lexists(out / "biglink")
    assert partials(top / "out") == []


def test_symlink_target_size_limit(s3rver, uploaded):
    bucket, top = uploaded
    s3rver.client.put_object(Bucket=bucket, Key="links/at-limit", Body=b"t" * 1048576,
                             Metadata=vez_meta("symlink", 0o777))
    run = cp(s3rver.endpoint, "--from", "s3://" + bucket, "links/at-limit", "--into", "out", cwd=top)
    # The size is accepted; the system refuses so long a link target.
    assert run.status == 23, run.err
    assert "too large" not in run.err
    assert "S3 out/at-limit: create confined symlink out/at-limit: File name too long (os error 36)" in run.err


def test_modes_and_ownership(s3rver, tmp_path):
    if os.getuid() != 0:
        pytest.skip("needs root to give files away")
    bucket = s3rver.new_bucket()
    s3rver.client.put_object(Bucket=bucket, Key="m/suid", Body=b"#!", Metadata=vez_meta("file", 2541, uid=0, gid=0))
    s3rver.client.put_object(Bucket=bucket, Key="m/other", Body=b"o", Metadata=vez_meta("file", 0o640, uid=4242,
                                                                                       gid=4243))
    kept = cp(s3rver.endpoint, "--from", "s3://" + bucket, "m", "--into", "p", "--preserve=permissions,ownership",
              cwd=tmp_path)
    assert kept.status == 0, kept.err
    st = os.stat(tmp_path / "p" / "m" / "suid")
    assert stat.S_IMODE(st.st_mode) == 0o755
    assert (st.st_uid, st.st_gid) == (0, 0)
    other = os.stat(tmp_path / "p" / "m" / "other")
    assert (stat.S_IMODE(other.st_mode), other.st_uid, other.st_gid) == (0o640, 4242, 4243)
    plain = cp(s3rver.endpoint, "--from", "s3://" + bucket, "m", "--into", "q", cwd=tmp_path)
    assert plain.status == 0, plain.err
    assert stat.S_IMODE(os.stat(tmp_path / "q" / "m" / "suid").st_mode) == 0o755
    assert os.stat(tmp_path / "q" / "m" / "other").st_uid == 0
    # Replacing an existing file keeps its permission bits.
    target = tmp_path / "r" / "m"
    target.mkdir(parents=True)
    (target / "suid").write_bytes(b"old content")
    os.chmod(target / "suid", 0o600)
    replaced = cp(s3rver.endpoint, "--from", "s3://" + bucket, "m", "--into", "r", cwd=tmp_path)
    assert replaced.status == 0, replaced.err
    assert (target / "suid").read_bytes() == b"#!"
    assert stat.S_IMODE(os.stat(target / "suid").st_mode) == 0o600


def test_rerun_on_own_server_sends_heads_only(own_s3, tmp_path):
    own_s3.create_bucket("dl")
    own_s3.put("dl", "t/a", b"alpha", metadata=vez_meta("file", 0o644))
    own_s3.put("dl", "t/b", b"beta" * 1000, metadata=vez_meta("file", 0o600))
    own_s3.put("dl", "t/plain", b"no metadata")
    first = cp(own_s3.endpoint, "--from", "s3://dl", "t", "--into", "out", cwd=tmp_path)
    assert first.status == 0, first.err
    assert summary(first)[:2] == ("Copied", 3)
    own_s3.clear_log()
    again = cp(own_s3.endpoint, "--from", "s3://dl", "t", "--into", "out", cwd=tmp_path)
    assert again.status == 0, again.err
    assert summary(again) == ("Copied", 0, "0 B", 3, 0)
    object_gets = [r for r in own_s3.requests("GET") if r.key]
    assert object_gets == []
    assert sorted(r.key for r in own_s3.requests("HEAD")) == ["t", "t/a", "t/b", "t/plain"]


def test_failed_single_range_leaves_nothing(own_s3, tmp_path):
    own_s3.create_bucket("dl")
    own_s3.put("dl", "f", b"new bytes", metadata=vez_meta("file", 0o644))
    out = tmp_path / "out"
    out.mkdir()
    (out / "f").write_bytes(b"old")

    def long_body(req):
        if req.method == "GET" and req.key == "f":
            obj = own_s3.buckets["dl"]["f"]
            headers = own_s3.object_headers(obj)
            return Reply(200, body=obj.body + b"!", headers=dict(headers, **{"Content-Length": str(len(obj.body))}))
        return None

    own_s3.hooks.append(long_body)
    run = cp(own_s3.endpoint, "--from", "s3://dl", "f", "--into", "out", cwd=tmp_path)
    assert run.status == 23, run.err
    assert run.err == "S3 f: S3 response length, range, or ETag differs\n"
    assert (out / "f").read_bytes() == b"old"
    assert os.listdir(out) == ["f"]
