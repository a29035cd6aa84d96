"""vez cp from S3: downloads against s3rver (objects written by vez uploads
and by boto3) and against the project's own S3 server (request log,
scripted faults)."""

import hashlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import threading
import time

import pytest

from harness import VEZ, run_vez, s3_env, s3_cp as cp, s3_copy_summary as summary, start_vez
from vez_s3_server import Action, Reply

PARTIAL = re.compile(r"^\.vez-s3-[0-9a-f]{64}\.partial$")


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


# --- large objects: parts, faults, resumption (own server) ----------------------------

MiB = 1 << 20
PARTS = ("--performance-tuning", "s3-part-size=5M")


def ranges(server, key):
    return [r.headers.get("range") for r in server.requests("GET") if r.key == key]


def records(cache):
    d = cache / "vez" / "s3"
    return sorted(p for p in d.glob("*.json")) if d.exists() else []


@pytest.fixture
def big(own_s3, tmp_path):
    own_s3.create_bucket("dl")
    body = os.urandom(21 * MiB)
    own_s3.put("dl", "big.bin", body, metadata=vez_meta("file", 0o644))
    env = s3_env(own_s3.endpoint, XDG_CACHE_HOME=str(tmp_path / "cache"))
    return body, env


def test_parts_land_in_one_partial_and_publish(own_s3, tmp_path, big):
    body, env = big
    run = cp(own_s3.endpoint, "--from", "s3://dl", "big.bin", "--into", "out", *PARTS, env=env, cwd=tmp_path)
    assert run.status == 0, run.err
    assert summary(run)[:3] == ("Copied", 1, "21.0 MiB")
    assert (tmp_path / "out" / "big.bin").read_bytes() == body
    assert sorted(ranges(own_s3, "big.bin")) == sorted(
        ["bytes=%d-%d" % (i * 5 * MiB, min((i + 1) * 5 * MiB, 21 * MiB) - 1) for i in range(5)])
    got = own_s3.requests("GET")
    assert all(r.headers.get("if-match") == own_s3.buckets["dl"]["big.bin"].etag for r in got if r.key)
    assert partials(tmp_path / "out") == []
    assert records(tmp_path / "cache") == []


def test_range_faults(own_s3, tmp_path, big):
    body, env = big
    obj = own_s3.buckets["dl"]["big.bin"]
    part1 = "bytes=%d-%d" % (5 * MiB, 10 * MiB - 1)

    def ranged(req, spoil):
        reply = own_s3.get_object(req, own_s3.buckets["dl"])
        return spoil(reply)

    cases = [
        # A body one byte short is fetched again from the range start.
        (lambda r: Action("cut", reply=r), 0, None),
        (lambda r: Reply(206, body=r.body, headers=dict(r.headers, ETag='"other"')), 23,
         "S3 out/big.bin: S3 response length, range, or ETag differs"),
        (lambda r: Reply(206, body=r.body, headers=dict(r.headers, **{"Content-Range": "bytes 0-5242879/22020096"})),
         23, "S3 out/big.bin: S3 response length, range, or ETag differs"),
    ]
    for spoil, status, message in cases:
        own_s3.hooks.clear()
        own_s3.clear_log()
        shutil.rmtree(tmp_path / "out", ignore_errors=True)
        shutil.rmtree(tmp_path / "cache", ignore_errors=True)
        once = [True]

        def hook(req, spoil=spoil, once=once):
            if req.method == "GET" and req.key == "big.bin" and req.headers.get("range") == part1 and once[0]:
                once[0] = False
                return ranged(req, spoil)
            return None

        own_s3.hooks.append(hook)
        run = cp(own_s3.endpoint, "--from", "s3://dl", "big.bin", "--into", "out", *PARTS, env=env, cwd=tmp_path)
        assert run.status == status, run.err
        if message is None:
            assert (tmp_path / "out" / "big.bin").read_bytes() == body
            assert ranges(own_s3, "big.bin").count(part1) == 2
        else:
            assert run.err.splitlines() == [message]
            assert ranges(own_s3, "big.bin").count(part1) == 1
            assert not (tmp_path / "out" / "big.bin").exists()
    assert obj is own_s3.buckets["dl"]["big.bin"]


def test_a_head_that_claims_more_than_the_body_leaves_no_partial(own_s3, tmp_path, big):
    body, env = big
    obj = own_s3.buckets["dl"]["big.bin"]
    claimed = 10 << 30

    def inflated_head(req):
        if req.method == "HEAD" and req.key == "big.bin":
            return Reply(200, headers=dict(own_s3.object_headers(obj), **{"Content-Length": str(claimed)}))
        return None

    own_s3.hooks.append(inflated_head)
    run = cp(own_s3.endpoint, "--from", "s3://dl", "big.bin", "--into", "out", *PARTS, env=env, cwd=tmp_path)
    assert run.status == 23, run.err
    assert run.err.splitlines() == ["S3 out/big.bin: S3 response length, range, or ETag differs"]
    # Nothing of the claimed size was ever written, and a download that got
    # no part keeps neither its partial nor a record to resume from.
    assert partials(tmp_path / "out") == []
    assert records(tmp_path / "cache") == []
    assert not (tmp_path / "out" / "big.bin").exists()


def test_object_changed_during_download(own_s3, tmp_path, big):
    body, env = big
    out = tmp_path / "out"
    out.mkdir()
    (out / "big.bin").write_bytes(b"old")
    served = []

    def replace_midway(req):
        # The object is replaced while its parts are read: later parts fail
        # their If-Match.
        if req.method == "GET" and req.key == "big.bin":
            served.append(req)
            if len(served) == 2:
                own_s3.put("dl", "big.bin", os.urandom(21 * MiB), metadata=vez_meta("file", 0o644))
        return None

    own_s3.hooks.append(replace_midway)
    run = cp(own_s3.endpoint, "--from", "s3://dl", "big.bin", "--into", "out",
             "--performance-tuning", "s3-part-size=5M,s3-parts-per-object=1", env=env, cwd=tmp_path)
    assert run.status == 23, run.err
    assert run.err.startswith("S3 big.bin: S3 GET failed: service error: PreconditionFailed"), run.err
    assert (out / "big.bin").read_bytes() == b"old"

    own_s3.hooks.clear()
    own_s3.put("dl", "big.bin", body, metadata=vez_meta("file", 0o644))
    heads = []

    def change_after_parts(req):
        if req.method == "HEAD" and req.key == "big.bin":
            heads.append(req)
            if len(heads) == 3:  # the plan's, the download's, then the check after the parts
                own_s3.put("dl", "big.bin", body + b"!", metadata=vez_meta("file", 0o644))
        return None

    own_s3.hooks.append(change_after_parts)
    again = cp(own_s3.endpoint, "--from", "s3://dl", "big.bin", "--into", "out", *PARTS, env=env, cwd=tmp_path)
    assert again.status == 23, again.err
    assert again.err == "S3 big.bin: source object changed during download\n"
    assert (out / "big.bin").read_bytes() == b"old"
    assert len(records(tmp_path / "cache")) == 1


def wait_for(predicate, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def start_and_kill(own_s3, tmp_path, env, stalled_range):
    """Starts a download whose part `stalled_range` stalls, waits until the
    other parts are recorded and kills vez with SIGKILL."""
    release = threading.Event()

    def stall(req):
        if req.method == "GET" and req.headers.get("range") == stalled_range:
            release.wait(60)
        return None

    own_s3.hooks.append(stall)
    proc = subprocess.Popen([VEZ, "cp", "--from", "s3://dl", "big.bin", "--into", "out", *PARTS,
                             "--s3-endpoint", own_s3.endpoint, "--s3-region", "us-east-1"],
                            cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def recorded():
        found = records(tmp_path / "cache")
        return found and len(json.loads(found[0].read_text())["parts"]) == 4

    try:
        assert wait_for(recorded)
    finally:
        proc.kill()
        proc.communicate()
        release.set()
        own_s3.hooks.clear()


def test_kill_then_resume(own_s3, tmp_path, big):
    body, env = big
    last = "bytes=%d-%d" % (20 * MiB, 21 * MiB - 1)
    start_and_kill(own_s3, tmp_path, env, last)
    left = partials(tmp_path / "out")
    assert len(left) == 1 and PARTIAL.match(os.path.basename(left[0]))
    assert stat.S_IMODE(os.stat(left[0]).st_mode) == 0o600
    assert not (tmp_path / "out" / "big.bin").exists()
    own_s3.clear_log()
    run = cp(own_s3.endpoint, "--from", "s3://dl", "big.bin", "--into", "out", *PARTS, env=env, cwd=tmp_path)
    assert run.status == 0, run.err
    assert ranges(own_s3, "big.bin") == [last]
    assert summary(run) == ("Copied", 1, "1.00 MiB", 0, 0)
    assert hashlib.sha256((tmp_path / "out" / "big.bin").read_bytes()).digest() == hashlib.sha256(body).digest()
    assert partials(tmp_path / "out") == []
    assert records(tmp_path / "cache") == []


def test_resume_after_overwrite_and_refused_identity(own_s3, tmp_path, big):
    body, env = big
    last = "bytes=%d-%d" % (20 * MiB, 21 * MiB - 1)
    start_and_kill(own_s3, tmp_path, env, last)
    (old,) = partials(tmp_path / "out")
    os.link(old, tmp_path / "second-link")
    refused = cp(own_s3.endpoint, "--from", "s3://dl", "big.bin", "--into", "out", *PARTS, env=env, cwd=tmp_path)
    assert refused.status == 23, refused.err
    assert refused.err == "S3 big.bin: partial download changed identity; refusing to overwrite it\n"
    assert partials(tmp_path / "out") == [old]
    os.unlink(tmp_path / "second-link")
    fresh = os.urandom(21 * MiB)
    own_s3.put("dl", "big.bin", fresh, metadata=vez_meta("file", 0o644))
    own_s3.clear_log()
    run = cp(own_s3.endpoint, "--from", "s3://dl", "big.bin", "--into", "out", *PARTS, env=env, cwd=tmp_path)
    assert run.status == 0, run.err
    assert len(ranges(own_s3, "big.bin")) == 5
    assert (tmp_path / "out" / "big.bin").read_bytes() == fresh
    assert partials(tmp_path / "out") == []


def test_stalled_bodies_end_at_the_stall_limit(own_s3, tmp_path):
    own_s3.create_bucket("dl")
    body = os.urandom(300000)
    own_s3.put("dl", "one", body, metadata=vez_meta("file", 0o644))
    stalls = []

    def stall(req):
        # First a GET that sends nothing, then one that stops mid-body.
        if req.method == "GET" and req.key == "one" and len(stalls) < 2:
            stalls.append(req)
            if len(stalls) == 1:
                return Action("stall", seconds=4)
            reply = own_s3.get_object(req, own_s3.buckets["dl"])
            return Action("trickle", seconds=6, count=1000, reply=reply)
        return None

    own_s3.hooks.append(stall)
    env = s3_env(own_s3.endpoint, VEZ_S3_STALL_SECONDS="1", XDG_CACHE_HOME=str(tmp_path / "cache"))
    run = cp(own_s3.endpoint, "--from", "s3://dl", "one", "--into", "out", env=env, cwd=tmp_path)
    assert run.status == 0, run.err
    assert (tmp_path / "out" / "one").read_bytes() == body
    # The plan's HEAD, the first GET (stalled before its head), the HEAD that
    # describes the object instead, the ranged GET stalled mid-body and its
    # retry from the range start.
    assert [(r.method, r.headers.get("range")) for r in own_s3.requests() if r.key == "one"] == [
        ("HEAD", None), ("GET", None), ("HEAD", None), ("GET", "bytes=0-299999"), ("GET", "bytes=0-299999")]


def test_slow_body_is_asked_again_from_where_it_stopped(own_s3, tmp_path):
    own_s3.create_bucket("dl")
    # 31 peers of the slow range: each completed peer adds one to the
    # recovery's budget, and a loaded machine may spend a claim (8) on a
    # peer that fell behind; the slow range still finds budget left.
    body = os.urandom(160 * MiB)
    own_s3.put("dl", "big.bin", body, metadata=vez_meta("file", 0o644))
    # The first range: its attempt starts before its peers', so every peer
    # that completes counts towards the recovery, however loaded the machine.
    slow = "bytes=0-%d" % (5 * MiB - 1)
    half = 5 * MiB // 2
    trickled = []
    slow_asked = threading.Event()

    def trickle(req):
        if req.method != "GET" or req.key != "big.bin" or req.headers.get("range") is None:
            return None
        if req.headers.get("range") == slow and not trickled:
            trickled.append(req)
            slow_asked.set()
            reply = own_s3.get_object(req, own_s3.buckets["dl"])
            return Action("trickle", seconds=90, count=half, reply=reply)
        # The peers are answered once the slow range has been asked for, so
        # each of them completes after its attempt began, however the
        # machine schedules the requests.
        slow_asked.wait(30)
        return None

    own_s3.hooks.append(trickle)
    # The pause outlasts the test: only the recovery can finish that range.
    env = s3_env(own_s3.endpoint, VEZ_S3_DIAGNOSTICS="1", VEZ_S3_STALL_SECONDS="300",
                 XDG_CACHE_HOME=str(tmp_path / "cache"))
    run = cp(own_s3.endpoint, "--from", "s3://dl", "big.bin", "--into", "out",
             "--performance-tuning", "s3-part-size=5M,s3-parts-per-object=16", env=env, cwd=tmp_path)
    assert run.status == 0, run.err
    assert hashlib.sha256((tmp_path / "out" / "big.bin").read_bytes()).digest() == hashlib.sha256(body).digest()
    asked = [r for r in ranges(own_s3, "big.bin") if r.endswith("-%d" % (5 * MiB - 1))]
    assert asked == [slow, "bytes=%d-%d" % (half, 5 * MiB - 1)]
    line = [x for x in run.err.splitlines() if x.startswith("S3_DIAGNOSTICS ")]
    events = json.loads(line[0][len("S3_DIAGNOSTICS "):])["events"]
    # On a loaded machine another range may be claimed too; this one once.
    retries = [e for e in events if e.get("phase") == "download_slow_retry" and e["received"] == half]
    assert len(retries) == 1
    assert retries[0]["bytes"] == 5 * MiB


def test_verbose_results_and_dry_run(s3rver, uploaded):
    bucket, top = uploaded
    results = top / "r.ndjson"
    (top / "out").mkdir()
    dry = cp(s3rver.endpoint, "--from", "s3://" + bucket, "backup/photos", "--into", "out", "-n", "-v",
             "--results", str(results), cwd=top)
    assert dry.status == 0, dry.err
    assert summary(dry)[:3] == ("Would copy", 5, "12.0 KiB")
    assert "would copy photos/a.jpg" in dry.out.splitlines()
    assert os.listdir(top / "out") == []
    traces = [json.loads(x) for x in results.read_text().splitlines() if '"trace"' in x]
    assert {t["reason"] for t in traces} == {"content_differs"}
    results.unlink()
    run = cp(s3rver.endpoint, "--from", "s3://" + bucket, "backup/photos", "--into", "out", "-v",
             "--results", str(results), cwd=top)
    assert run.status == 0, run.err
    lines = run.out.splitlines()[:-1]
    assert sorted(lines) == sorted(["copied photos"] + ["copied photos/" + n for n in [
        "a.jpg", "b.jpg", "sub/c.jpg", "sub", "empty.txt", "link", "fdir", "flink", "foreign.txt"]])
    records = [json.loads(x) for x in results.read_text().splitlines()]
    ops = {r["dst"]["value"]: r for r in records if r["type"] == "operation_result"}
    assert ops["photos/a.jpg"]["action"] == "transfer_file" and ops["photos/a.jpg"]["bytes"] == 4096
    assert ops["photos/sub"]["action"] == "create_directory"
    assert ops["photos/link"]["action"] == "create_symlink"
    final = records[-1]
    assert (final["type"], final["status"], final["files_transferred"]) == ("result", "success", 5)


def test_unwritable_destination_fails_per_item(s3rver, uploaded):
    if os.getuid() != 0:
        pytest.skip("needs root to run vez as another account")
    bucket, _ = uploaded
    import tempfile
    top = tempfile.mkdtemp(prefix="vzdl")
    try:
        os.chmod(top, 0o755)
        os.mkdir(os.path.join(top, "out"), 0o755)
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        run = run_vez("cp", "--from", "s3://" + bucket, "backup/photos/a.jpg", "backup/photos/b.jpg", "--into",
                      "out", "--s3-endpoint", s3rver.endpoint, "--s3-region", "us-east-1",
                      env=s3_env(s3rver.endpoint, HOME=top), cwd=top, prefix=nobody)
        assert run.status == 23, run.err
        lines = run.err.splitlines()
        assert len(lines) == 2, lines
        for name in ("a.jpg", "b.jpg"):
            assert any(x.startswith("S3 %s: create confined file " % name) and x.endswith(
                "Permission denied (os error 13)") for x in lines), lines
        assert os.listdir(os.path.join(top, "out")) == []
    finally:
        shutil.rmtree(top)


def test_interrupt_keeps_nothing_half_written(own_s3, tmp_path, big):
    body, env = big
    release = threading.Event()
    entered = threading.Event()

    def hold(req):
        if req.method == "GET" and req.headers.get("range", "").startswith("bytes=0-"):
            entered.set()
            release.wait(30)
        return None

    own_s3.hooks.append(hold)
    proc = start_vez([VEZ, "cp", "--from", "s3://dl", "big.bin", "--into", "out", *PARTS,
                      "--s3-endpoint", own_s3.endpoint, "--s3-region", "us-east-1"],
                     cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert entered.wait(60)
        # Interrupt once a finished part makes the partial file worth keeping.
        def part_recorded():
            found = records(tmp_path / "cache")
            return found and len(json.loads(found[0].read_text())["parts"]) >= 1
        assert wait_for(part_recorded)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        release.set()
    assert proc.returncode == 1, err
    assert "vez: S3 copy interrupted; rerun the command to continue" in err.decode().splitlines()
    assert not (tmp_path / "out" / "big.bin").exists()
    # The partial file and its record stay for the rerun.
    assert len(partials(tmp_path / "out")) == 1
    assert len(records(tmp_path / "cache")) == 1


@pytest.mark.parametrize("key", ["t/../../evil", "t/./x", "t//x", "t/a/../../../x",
                                 "t/a\tb/../../x\ny"])
def test_keys_never_leave_the_destination(own_s3, tmp_path, key):
    own_s3.create_bucket("dl")
    own_s3.put("dl", "t/ok", b"fine")
    own_s3.put("dl", key, b"escape")
    (tmp_path / "work").mkdir()
    run = cp(own_s3.endpoint, "--from", "s3://dl", "t", "--into", "out", cwd=tmp_path / "work")
    assert run.status == 1, run.err
    # The refusal names the whole key, escaped for display.
    shown = key.replace("\t", "\\t").replace("\n", "\\n")
    assert run.err.startswith(f"vez: unsafe S3 key {shown}: S3 keys used as paths must have "
                              "relative, nonempty components"), run.err
    assert sorted(os.listdir(tmp_path)) == ["work"]
    assert os.listdir(tmp_path / "work") == []


@pytest.mark.parametrize("service_encodes, names", [
    (True, ["c\rd", "a+b%41 x", "plain"]),
    # A service that ignores encoding-type sends keys as stored; they are
    # taken as they are, not decoded.
    (False, ["a+b%41 x", "plain"]),
])
def test_keys_that_xml_cannot_carry_survive_upload_rerun_and_download(own_s3, tmp_path, service_encodes, names):
    top = tmp_path / "t"
    top.mkdir()
    for i, name in enumerate(names):
        (top / name).write_bytes(b"body %d\n" % i)
    if not service_encodes:
        def ignore_encoding(req):
            req.query.pop("encoding-type", None)
            return None

        own_s3.hooks.append(ignore_encoding)
    up = cp(own_s3.endpoint, "t", "--to", "s3://bkt", "--into", "k", cwd=tmp_path)
    assert up.status == 0, up.err
    assert own_s3.keys("bkt") == sorted(["k/t/"] + ["k/t/" + n for n in names])
    own_s3.clear_log()
    again = cp(own_s3.endpoint, "t", "--to", "s3://bkt", "--into", "k", cwd=tmp_path)
    assert again.status == 0, again.err
    assert summary(again) == ("Copied", 0, "0 B", len(names), 0)
    assert own_s3.requests("PUT") == []
    lists = [r for r in own_s3.requests("GET") if r.query.get("list-type") == "2"]
    assert lists and all(r.query_pairs.count(("encoding-type", "url")) == 1 for r in lists), \
        [r.query_pairs for r in lists]
    down = cp(own_s3.endpoint, "--from", "s3://bkt", "k/t", "--into", "out", cwd=tmp_path)
    assert down.status == 0, down.err
    assert sorted(os.listdir(tmp_path / "out" / "t")) == sorted(names)
    for name in names:
        assert (tmp_path / "out" / "t" / name).read_bytes() == (top / name).read_bytes()
