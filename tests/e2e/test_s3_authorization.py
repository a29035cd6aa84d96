"""Storage authorization (--auth-from @NAME): the copying account has no S3
credentials; an authorizing side that holds them (the storage authorizer
driver, registered under a name in the copying account's destination
registry and serving its return socket as a receiving machine would)
approves the request and presigns every S3 request. The project's S3 test
server checks each presigned signature."""

import json
import os
import re
import signal
import subprocess
import tempfile
import threading
import time

import pytest

from harness import VEZ, S3_CREDENTIALS, base_env, default_signals, run_vez, s3_env
from vez_s3_server import Reply

DRIVER = os.path.join(os.path.dirname(VEZ), "tests", "drivers", "storage_authorizer_driver")

REQUESTING = ("vez: requesting storage permission from @auth; approve on that machine with its desktop "
              "prompt or vez persist receive pending\n")
PREPARING = ("vez: preparing storage authorization; keep the authorizing machine connected until "
             "preparation finishes\n")
READY = re.compile(r"^vez: storage authorization ready; the authorizing machine may disconnect\. Authorization "
                   r"expires at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ; provider policies or credential revocation "
                   r"may shorten it\.$", re.M)


class Authorizer:
    def __init__(self, endpoint, home, *flags):
        self.socket_dir = tempfile.mkdtemp(prefix="vz.", dir="/tmp")
        env = s3_env(endpoint, HOME=home)
        self.proc = subprocess.Popen([DRIVER, "auth", os.path.join(self.socket_dir, "s"), *flags], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline() == "ready\n", self.proc.stderr.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        out, err = self.proc.communicate(timeout=30)
        return out

    def wait(self):
        out, _ = self.proc.communicate(timeout=60)
        return self.proc.returncode, out


@pytest.fixture
def copying_home(tmp_path):
    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    return str(home)


def no_credentials_env(home):
    """The copying account: an S3 region, but no credentials or configuration."""
    return base_env(HOME=home, AWS_REGION="us-east-1", AWS_CONFIG_FILE="/dev/null",
                    AWS_SHARED_CREDENTIALS_FILE="/dev/null")


def run_once_authorized(server, home, cwd, *args):
    """Runs vez with `args` under --auth-from @auth against an authorizing
    side that serves one storage session; returns the run, the authorizing
    side's exit status and its log."""
    authorizer = Authorizer(server.endpoint, home, "--once")
    try:
        run = run_vez(*args, "--auth-from", "@auth", "--s3-endpoint", server.endpoint,
                      env=no_credentials_env(home), cwd=cwd)
        status, log = authorizer.wait()
    finally:
        authorizer.stop()
    return run, status, log


def asked(log):
    """The authorization request the authorizing side received."""
    line = next(line for line in log.splitlines() if line.startswith("storage "))
    return json.loads(line[len("storage "):])


def presigned_only(server):
    requests = server.requests()
    assert requests
    for req in requests:
        assert "X-Amz-Signature" in req.query, (req.method, req.raw_path)
        assert "authorization" not in req.headers
    return requests


@pytest.mark.parametrize("acl", [[], ["--s3-header", "x-amz-acl: private"]], ids=["plain", "acl"])
def test_upload_of_a_tree_is_signed_by_the_authorizing_side(own_s3, tmp_path, copying_home, acl):
    (tmp_path / "data" / "sub").mkdir(parents=True)
    (tmp_path / "data" / "a.txt").write_bytes(b"alpha")
    (tmp_path / "data" / "sub" / "b.bin").write_bytes(os.urandom(70_000))
    (tmp_path / "data" / "sub" / "big.bin").write_bytes(os.urandom(12 * 1024 * 1024 + 5))
    run, status, log = run_once_authorized(own_s3, copying_home, tmp_path, "cp", "data", "--to", "s3://bkt",
                                           "--into", "backup", "--performance-tuning", "s3-part-size=5M", *acl)
    assert run.status == 0, run.err
    assert run.err.startswith(REQUESTING + PREPARING), run.err
    # Every request was signed before the ready notice ended the session.
    assert READY.search(run.err), run.err
    assert status == 0 and log.endswith("finished\n"), log
    assert own_s3.keys("bkt") == ["backup/data/", "backup/data/a.txt", "backup/data/sub/", "backup/data/sub/b.bin",
                                  "backup/data/sub/big.bin"]
    assert own_s3.buckets["bkt"]["backup/data/a.txt"].body == b"alpha"
    for name in ("b.bin", "big.bin"):
        assert own_s3.buckets["bkt"]["backup/data/sub/" + name].body == (tmp_path / "data" / "sub" / name).read_bytes()
    requests = presigned_only(own_s3)
    parts = [r for r in requests if r.method == "PUT" and "partNumber" in r.query]
    assert sorted(int(r.query["partNumber"]) for r in parts) == [1, 2, 3]
    if acl:
        assert {r.headers.get("x-amz-acl") for r in requests if r.method in ("PUT", "POST")} == {"private"}
    request = asked(log)
    assert request["scopes"] == [{"key": "backup", "descendants": True}]
    assert (request["source"], request["removal"]) == (None, None)
    assert (request["upload"], request["delete"], request["create_only"], request["lifetime"]) == (True, False, False,
                                                                                                   604800)
    assert request["acl"] == ({"x-amz-acl": "private"} if acl else {})
    assert S3_CREDENTIALS[1] not in run.err


def test_removal_signs_one_delete_per_key_and_runs_after_the_authorizer_left(own_s3, tmp_path, copying_home):
    for key in ("x/a", "x/b/c", "xy", "y"):
        own_s3.put("bkt", key, b"v")
    run, status, log = run_once_authorized(own_s3, copying_home, tmp_path, "rm", "--on", "s3://bkt", "--src-dir", "x")
    assert run.status == 0, run.err
    assert status == 0
    assert run.err.startswith(REQUESTING + PREPARING), run.err
    assert READY.search(run.err), run.err
    assert own_s3.keys("bkt") == ["xy", "y"]
    requests = presigned_only(own_s3)
    deletes = [r for r in requests if r.method == "DELETE"]
    assert sorted(r.key for r in deletes) == ["x/a", "x/b/c"]
    assert not [r for r in requests if r.method == "POST"]
    request = asked(log)
    assert request["scopes"] == [{"key": "x", "descendants": True}]
    assert (request["removal"], request["upload"], request["delete"]) == ("Current", False, True)


def test_denied_approval_ends_before_any_storage_request(own_s3, tmp_path, copying_home):
    (tmp_path / "f").write_bytes(b"f")
    authorizer = Authorizer(own_s3.endpoint, copying_home, "--deny")
    try:
        run = run_vez("cp", "f", "--to", "s3://bkt", "--auth-from", "@auth", "--s3-endpoint", own_s3.endpoint,
                      env=no_credentials_env(copying_home), cwd=tmp_path)
    finally:
        authorizer.stop()
    assert run.status == 1
    assert run.err == REQUESTING + "vez: receiving machine: storage access denied\n"
    assert own_s3.requests() == []


# A refusal, and a success status whose body is an error document (a PUT
# that failed late), both echoing the presigned URL.
@pytest.mark.parametrize("status, code", [(403, "AccessDenied"), (200, "InternalError")])
def test_service_errors_of_an_authorized_copy_hide_the_signature(own_s3, tmp_path, copying_home, status, code):
    (tmp_path / "up").write_bytes(b"local")
    seen = []

    def echo(req):
        if req.method == "PUT":
            seen.append(req.raw_path)
            return Reply(status, code=code, message="denied " + req.raw_path)
        return None

    own_s3.hooks.append(echo)
    authorizer = Authorizer(own_s3.endpoint, copying_home)
    try:
        run = run_vez("cp", "up", "--to", "s3://bkt", "--auth-from", "@auth", "--s3-endpoint", own_s3.endpoint,
                      env=no_credentials_env(copying_home), cwd=tmp_path)
    finally:
        authorizer.stop()
    assert run.status == 23, run.err
    assert seen
    signature = re.search(r"X-Amz-Signature=([0-9a-f]+)", seen[0]).group(1)
    assert signature not in run.err and signature not in run.out
    assert "X-Amz-Signature=[REDACTED]" in run.err, run.err
    assert code + ": denied /bkt/up?" in run.err, run.err


def test_download_and_server_side_copy_are_signed_by_the_authorizing_side(own_s3, tmp_path, copying_home):
    own_s3.create_bucket("src")
    own_s3.put("src", "logs/a.log", b"first")
    own_s3.put("src", "logs/deep/b.log", b"second")
    (tmp_path / "out").mkdir()
    authorizer = Authorizer(own_s3.endpoint, copying_home)
    try:
        down = run_vez("cp", "--from", "s3://src", "logs", "--into", "out", "--auth-from", "@auth",
                       "--s3-endpoint", own_s3.endpoint, env=no_credentials_env(copying_home), cwd=tmp_path)
        between = run_vez("cp", "--from", "s3://src", "logs", "--to", "s3://bkt", "--into", "copies",
                          "--auth-from", "@auth", "--s3-endpoint", own_s3.endpoint,
                          env=no_credentials_env(copying_home), cwd=tmp_path)
    finally:
        log = authorizer.stop()
    assert down.status == 0, down.err
    assert (tmp_path / "out" / "logs" / "a.log").read_bytes() == b"first"
    assert (tmp_path / "out" / "logs" / "deep" / "b.log").read_bytes() == b"second"
    assert between.status == 0, between.err
    assert own_s3.buckets["bkt"]["copies/logs/deep/b.log"].body == b"second"
    presigned_only(own_s3)
    requests = [json.loads(line[len("storage "):]) for line in log.splitlines() if line.startswith("storage ")]
    assert requests[0]["bucket"] == "src" and requests[0]["scopes"] == [{"key": "logs", "descendants": True}]
    assert (requests[0]["upload"], requests[0]["delete"]) == (False, False)
    assert requests[1]["bucket"] == "bkt" and requests[1]["scopes"] == [{"key": "copies", "descendants": True}]
    assert requests[1]["source"] == {"bucket": "src", "scopes": [{"key": "logs", "descendants": True}]}


def test_dry_run_removal_asks_for_no_deletion_and_deletes_nothing(own_s3, tmp_path, copying_home):
    for key in ("x/a", "x/b"):
        own_s3.put("bkt", key, b"v")
    run, status, log = run_once_authorized(own_s3, copying_home, tmp_path, "rm", "--on", "s3://bkt", "--src-dir", "x",
                                           "--dry-run")
    assert run.status == 0, run.err
    assert READY.search(run.err), run.err
    assert "Would remove 2 entries, 0 missing selectors, 0 errors" in run.out + run.err
    assert own_s3.keys("bkt") == ["x/a", "x/b"]
    assert not [r for r in presigned_only(own_s3) if r.method == "DELETE"]
    assert (asked(log)["upload"], asked(log)["delete"]) == (False, False)


# ---- Byte streams: every request is signed before the ready notice ----

MIB = 1024 * 1024


def stream_cp(server, home, *args, **popen):
    argv = [VEZ, "cp", *args, "--auth-from", "@auth", "--s3-endpoint", server.endpoint,
            "--performance-tuning", "s3-part-size=5M"]
    return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=no_credentials_env(home), **popen)


def test_pipe_upload_is_prepared_whole_then_sent_after_the_authorizer_left(own_s3, copying_home):
    data = os.urandom(12 * MIB + 3)
    authorizer = Authorizer(own_s3.endpoint, copying_home, "--once")
    try:
        proc = stream_cp(own_s3, copying_home, "--src-fd", "0", "--to", "s3://bkt", "--as", "logs/x.bin",
                         stdin=subprocess.PIPE)
        # The authorizing side is gone before the first byte is written.
        status, log = authorizer.wait()
        out, err = proc.communicate(input=data, timeout=120)
    finally:
        authorizer.stop()
    err = err.decode()
    assert proc.returncode == 0, err
    assert status == 0 and log.endswith("finished\n"), log
    assert err.startswith(REQUESTING + PREPARING), err
    assert READY.search(err), err
    assert own_s3.buckets["bkt"]["logs/x.bin"].body == data
    requests = presigned_only(own_s3)
    parts = [r for r in requests if r.method == "PUT" and "partNumber" in r.query]
    assert sorted(int(r.query["partNumber"]) for r in parts) == [1, 2, 3]
    for part in parts:
        assert "content-md5" in part.headers and "x-amz-checksum-sha256" not in part.headers
    assert not [r for r in requests if r.method == "DELETE"]
    request = asked(log)
    assert request["scopes"] == [{"key": "logs/x.bin", "descendants": True}]
    assert (request["upload"], request["delete"], request["create_only"]) == (True, False, False)


@pytest.mark.parametrize("size, extra, methods", [
    # Below one part: a single PUT, no multipart upload is made.
    (4_000, [], ["PUT"]),
    # A known size of three parts.
    (10 * MIB + 1, [], ["POST", "PUT", "PUT", "PUT", "POST"]),
    # Exactly one part, create-only: the destination check, then a multipart
    # upload of one part.
    (5 * MIB, ["--as-new"], ["HEAD", "GET", "POST", "PUT", "POST"]),
    # Empty: one 0-byte PUT.
    (0, [], ["PUT"]),
], ids=["single", "three-parts", "create-only-one-part", "empty"])
def test_regular_file_upload_sends_what_its_size_needs(own_s3, tmp_path, copying_home, size, extra, methods):
    source = tmp_path / "src"
    source.write_bytes(os.urandom(size))
    placement = extra or ["--as"]
    authorizer = Authorizer(own_s3.endpoint, copying_home, "--once")
    try:
        with open(source, "rb") as stdin:
            proc = stream_cp(own_s3, copying_home, "--src-fd", "0", "--to", "s3://bkt", *placement, "k",
                             stdin=stdin)
            out, err = proc.communicate(timeout=120)
        status, log = authorizer.wait()
    finally:
        authorizer.stop()
    assert proc.returncode == 0, err.decode()
    assert own_s3.buckets["bkt"]["k"].body == source.read_bytes()
    requests = presigned_only(own_s3)
    assert [r.method for r in requests] == methods
    assert READY.search(err.decode()), err.decode()
    if extra:
        assert asked(log)["create_only"] is True
        assert [r.headers.get("if-none-match") for r in requests if r.method in ("PUT", "POST")][-1] == "*"


def test_download_to_a_pipe_reads_with_a_presigned_pinned_get(own_s3, copying_home):
    data = os.urandom(11 * MIB)
    own_s3.put("bkt", "logs/x.bin", data)
    authorizer = Authorizer(own_s3.endpoint, copying_home, "--once")
    try:
        proc = stream_cp(own_s3, copying_home, "--from", "s3://bkt", "logs/x.bin", "--as-fd", "1")
        out, err = proc.communicate(timeout=120)
        status, log = authorizer.wait()
    finally:
        authorizer.stop()
    err = err.decode()
    assert proc.returncode == 0, err
    assert out == data
    assert READY.search(err), err
    gets = [r for r in presigned_only(own_s3) if r.method == "GET"]
    assert len(gets) == 3
    etag = own_s3.buckets["bkt"]["logs/x.bin"].etag
    assert {r.headers["if-match"] for r in gets} == {etag}
    assert (asked(log)["upload"], asked(log)["scopes"]) == (False, [{"key": "logs/x.bin", "descendants": True}])


def test_a_stream_too_long_for_10000_parts_is_refused_before_any_upload(own_s3, tmp_path, copying_home):
    source = tmp_path / "sparse"
    with open(source, "wb") as f:
        f.truncate(10_000 * 5 * MIB + 1)
    authorizer = Authorizer(own_s3.endpoint, copying_home)
    try:
        with open(source, "rb") as stdin:
            proc = stream_cp(own_s3, copying_home, "--src-fd", "0", "--to", "s3://bkt", "--as", "k", stdin=stdin)
            out, err = proc.communicate(timeout=120)
    finally:
        authorizer.stop()
    assert proc.returncode == 1
    assert err.decode() == (REQUESTING + PREPARING +
                            "vez: stream exceeds 10,000 multipart parts; choose a larger s3-part-size\n")
    assert own_s3.requests() == []


def test_a_signal_while_waiting_for_approval_cancels_before_any_storage_request(own_s3, copying_home):
    authorizer = Authorizer(own_s3.endpoint, copying_home, "--hold", "--once")
    try:
        proc = stream_cp(own_s3, copying_home, "--src-fd", "0", "--to", "s3://bkt", "--as", "k",
                         stdin=subprocess.PIPE, preexec_fn=default_signals)
        assert authorizer.proc.stdout.readline().startswith("storage ")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        authorizer.stop()
    assert proc.returncode == 1
    assert err.decode() == REQUESTING + "vez: stream cancelled\n"
    assert own_s3.requests() == []


def test_sigterm_during_an_authorized_multipart_stream_aborts_with_the_prepared_signature(own_s3, copying_home):
    authorizer = Authorizer(own_s3.endpoint, copying_home, "--once")
    try:
        proc = stream_cp(own_s3, copying_home, "--src-fd", "0", "--to", "s3://bkt", "--as", "k",
                         stdin=subprocess.PIPE, preexec_fn=default_signals)
        status, log = authorizer.wait()
        proc.stdin.write(os.urandom(2 * 5 * MIB))
        proc.stdin.flush()
        deadline = time.monotonic() + 60
        while not [r for r in own_s3.requests("PUT") if "partNumber" in r.query]:
            assert time.monotonic() < deadline, "no part was uploaded"
            time.sleep(0.05)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    finally:
        authorizer.stop()
    assert status == 0 and log.endswith("finished\n"), log
    assert proc.returncode == 1
    assert err.decode().splitlines()[-1] == "vez: stream cancelled"
    aborts = [r for r in presigned_only(own_s3) if r.method == "DELETE"]
    assert len(aborts) == 1
    assert "k" not in own_s3.buckets["bkt"]
    assert own_s3.uploads == {}


def test_download_of_a_tree_is_signed_in_advance_and_an_object_gone_since_listing_fails_alone(
        own_s3, tmp_path, copying_home):
    own_s3.put("bkt", "logs/a.log", b"first")
    own_s3.put("bkt", "logs/deep/", b"")
    own_s3.put("bkt", "logs/deep/b.log", os.urandom(70_000))
    own_s3.put("bkt", "logs/gone.log", b"soon gone")

    def vanished(req):
        if req.method == "HEAD" and req.key == "logs/gone.log":
            return Reply(404)
        return None

    own_s3.hooks.append(vanished)
    (tmp_path / "out").mkdir()
    run, status, log = run_once_authorized(own_s3, copying_home, tmp_path, "cp", "--from", "s3://bkt", "logs",
                                           "--into", "out")
    assert run.status == 23, run.err
    # The session was finished before the first read: every later request
    # came from what was signed while preparing.
    assert status == 0 and log.endswith("finished\n"), log
    assert READY.search(run.err), run.err
    assert "S3 source disappeared during authorization" in run.err, run.err
    assert (tmp_path / "out" / "logs" / "a.log").read_bytes() == b"first"
    assert (tmp_path / "out" / "logs" / "deep" / "b.log").read_bytes() == own_s3.buckets["bkt"]["logs/deep/b.log"].body
    assert not (tmp_path / "out" / "logs" / "gone.log").exists()
    gets = [r for r in presigned_only(own_s3) if r.method == "GET" and "list-type" not in r.query]
    assert sorted(r.key for r in gets) == ["logs/a.log", "logs/deep/b.log"]
    assert all(r.headers.get("if-match") == own_s3.buckets["bkt"][r.key].etag for r in gets)


# A named pipe copied into a container whose existence the placement
# requires or forbids: the container itself lies outside the object's
# scope, so the copy also asks to read it (its HEAD and a listing below
# it), never to write it.
@pytest.mark.parametrize("placement, present, stored", [
    ("--into-new", [], True),
    ("--into-new", ["logs/old"], False),
    ("--into-new", ["logs"], False),
    ("--into-existing", ["logs/old"], True),
    ("--into-existing", [], False),
], ids=["new-absent", "new-below", "new-object", "existing-present", "existing-absent"])
def test_stream_into_a_checked_container_reads_the_container_and_writes_only_the_object(
        own_s3, tmp_path, copying_home, placement, present, stored):
    for key in present:
        own_s3.put("bkt", key, b"before")
    fifo = tmp_path / "feed"
    os.mkfifo(fifo)
    data = os.urandom(4000)  # fits the pipe's buffer: the writer never waits for a reader's progress
    writer = threading.Thread(target=fifo.write_bytes, args=(data,))
    writer.start()
    authorizer = Authorizer(own_s3.endpoint, copying_home, "--once")
    try:
        run = run_vez("cp", str(fifo), "--to", "s3://bkt", placement, "logs", "--auth-from", "@auth",
                      "--s3-endpoint", own_s3.endpoint, env=no_credentials_env(copying_home), cwd=tmp_path)
        status, log = authorizer.wait()
    finally:
        authorizer.stop()
        # A refused copy never opened the pipe: let the writer finish.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        writer.join(timeout=30)
        os.close(reader)
    request = asked(log)
    assert request["scopes"] == [{"key": "logs/feed", "descendants": True}]
    assert request["source"] == {"bucket": "bkt", "scopes": [{"key": "logs", "descendants": True}]}
    assert status == 0 and log.endswith("finished\n"), log
    assert "outside the approved" not in run.err
    if stored:
        assert run.status == 0, run.err
        assert READY.search(run.err), run.err
        assert own_s3.buckets["bkt"]["logs/feed"].body == data
    else:
        assert run.status == 1, run.err
        assert run.err == REQUESTING + PREPARING + "vez: S3 destination existence condition failed\n"
        assert "logs/feed" not in own_s3.buckets["bkt"]
    requests = presigned_only(own_s3)
    assert not [r for r in requests if r.method in ("PUT", "POST") and r.key != "logs/feed"]


# ---- Server-side copies and pruning copies ----

@pytest.mark.parametrize("placement, failing_part", [("--into", None), ("--into-new", None), ("--into", "2")],
                         ids=["plain", "create-only", "part-fails"])
def test_server_side_copy_is_signed_in_advance_and_runs_after_the_authorizer_left(
        own_s3, tmp_path, copying_home, placement, failing_part):
    own_s3.create_bucket("src")
    own_s3.put("src", "logs/a.log", b"first")
    big = os.urandom(11 * MIB)
    own_s3.put("src", "logs/big.bin", big)

    def refuse_part(req):
        if failing_part and req.method == "PUT" and req.query.get("partNumber") == failing_part:
            return Reply(403, code="AccessDenied", message="no")
        return None

    own_s3.hooks.append(refuse_part)
    run, status, log = run_once_authorized(own_s3, copying_home, tmp_path, "cp", "--from", "s3://src", "logs",
                                           "--to", "s3://bkt", placement, "copies",
                                           "--performance-tuning", "s3-part-size=5M")
    # The authorizing side finished before the first copy request and left.
    assert status == 0 and log.endswith("finished\n"), log
    assert READY.search(run.err), run.err
    assert "not prepared" not in run.err, run.err
    requests = presigned_only(own_s3)
    assert own_s3.buckets["bkt"]["copies/logs/a.log"].body == b"first"
    part_copies = [r for r in requests if r.method == "PUT" and "partNumber" in r.query]
    assert all("x-amz-copy-source-range" in r.headers for r in part_copies)
    aborts = [r for r in requests if r.method == "DELETE" and "uploadId" in r.query]
    if failing_part:
        assert run.status == 23, run.err
        assert "copies/logs/big.bin" not in own_s3.buckets["bkt"]
        # The abort was signed with the parts, before the authorizer left.
        assert [r.key for r in aborts] == ["copies/logs/big.bin"]
    else:
        assert run.status == 0, run.err
        assert own_s3.buckets["bkt"]["copies/logs/big.bin"].body == big
        assert sorted(int(r.query["partNumber"]) for r in part_copies) == [1, 2, 3]
        assert aborts == []
        completions = [r for r in requests if r.method == "POST" and "uploadId" in r.query]
        expected = "*" if placement == "--into-new" else None
        assert [r.headers.get("if-none-match") for r in completions] == [expected]
    request = asked(log)
    assert request["source"] == {"bucket": "src", "scopes": [{"key": "logs", "descendants": True}]}
    assert request["create_only"] == (placement == "--into-new")


# A pruning copy plans its deletions while preparing, from the destination
# listing it takes then, and has one DELETE per planned key signed with the
# rest: the authorizing side has left before the first deletion is sent.
@pytest.mark.parametrize("route", ["upload", "server-side"])
@pytest.mark.parametrize("extra", [[], ["--dry-run"], ["--max-delete", "1"]], ids=["real", "dry-run", "over-limit"])
def test_pruning_copy_signs_its_deletions_in_advance_and_deletes_after_the_authorizer_left(
        own_s3, tmp_path, copying_home, route, extra):
    if route == "upload":
        (tmp_path / "data").mkdir()
        (tmp_path / "data" / "a.txt").write_bytes(b"alpha")
        (tmp_path / "data" / "b.txt").write_bytes(b"beta")
        source = ["data"]
    else:
        own_s3.create_bucket("src")
        own_s3.put("src", "data/a.txt", b"alpha")
        own_s3.put("src", "data/b.txt", b"beta")
        source = ["--from", "s3://src", "data"]
    for key in ("backup/data/a.txt", "backup/data/stale.txt", "backup/data/old/x", "backup/keep"):
        own_s3.put("bkt", key, b"before")
    before = own_s3.keys("bkt")
    authorizer = Authorizer(own_s3.endpoint, copying_home, "--once")
    left_first = []

    def after_the_authorizer(req):
        if req.method == "DELETE":
            try:
                authorizer.proc.wait(timeout=30)
                left_first.append(True)
            except subprocess.TimeoutExpired:
                left_first.append(False)
        return None

    own_s3.hooks.append(after_the_authorizer)
    try:
        run = run_vez("cp", *source, "--to", "s3://bkt", "--into", "backup", "--prune", "-v", *extra,
                      "--auth-from", "@auth", "--s3-endpoint", own_s3.endpoint,
                      env=no_credentials_env(copying_home), cwd=tmp_path)
        status, log = authorizer.wait()
    finally:
        authorizer.stop()
    assert status == 0 and log.endswith("finished\n"), log
    assert run.err.startswith(REQUESTING + PREPARING), run.err
    assert READY.search(run.err), run.err
    assert "not prepared" not in run.err, run.err
    assert (asked(log)["upload"], asked(log)["delete"]) == (not extra[:1] == ["--dry-run"],) * 2
    requests = presigned_only(own_s3)
    deletes = sorted(r.key for r in requests if r.method == "DELETE")
    assert not [r for r in requests if r.method == "POST"]
    if not extra:
        assert run.status == 0, run.err
        marker = ["backup/data/"] if route == "upload" else []
        assert own_s3.keys("bkt") == marker + ["backup/data/a.txt", "backup/data/b.txt", "backup/keep"]
        assert own_s3.buckets["bkt"]["backup/data/a.txt"].body == b"alpha"
        assert deletes == ["backup/data/old/x", "backup/data/stale.txt"]
        assert left_first == [True, True]
        # Deletions run up to 10 at once and report as they complete.
        assert {"deleted backup/data/stale.txt", "deleted backup/data/old/x"} <= set(run.out.splitlines()), run.out
    elif extra == ["--dry-run"]:
        assert run.status == 0, run.err
        assert own_s3.keys("bkt") == before
        assert deletes == []
        assert "would delete backup/data/stale.txt\nwould delete backup/data/old/x\n" in run.out, run.out
    else:
        assert run.status == 25, run.err
        assert run.err.endswith("vez: planned deletions exceed --max-delete; deleting nothing\n"), run.err
        assert deletes == []
        copied = {"backup/data/b.txt"} | ({"backup/data/"} if route == "upload" else set())
        assert own_s3.keys("bkt") == sorted(set(before) | copied)


# ---- Existence conditions of a tree copy's container ----

# The container whose existence --into-new or --into-existing checks is the
# approved destination scope itself, so its HEAD and the listing below it
# are signed with the rest. A container holding only an object of its name
# does not exist for --into-existing (only what lies below it counts).
@pytest.mark.parametrize("route", ["upload", "server-side"])
@pytest.mark.parametrize("placement, present, stored", [
    ("--into-new", [], True),
    ("--into-new", ["backup/old"], False),
    ("--into-new", ["backup"], False),
    ("--into-existing", ["backup/old"], True),
    ("--into-existing", ["backup"], False),
    ("--into-existing", [], False),
], ids=["new-absent", "new-below", "new-object", "existing-below", "existing-object", "existing-absent"])
def test_tree_copy_into_a_checked_container_is_checked_within_its_scope(
        own_s3, tmp_path, copying_home, route, placement, present, stored):
    for key in present:
        own_s3.put("bkt", key, b"before")
    if route == "upload":
        (tmp_path / "data" / "sub").mkdir(parents=True)
        (tmp_path / "data" / "a.txt").write_bytes(b"alpha")
        (tmp_path / "data" / "sub" / "b.txt").write_bytes(b"beta")
        source = ["data"]
    else:
        own_s3.create_bucket("src")
        own_s3.put("src", "data/a.txt", b"alpha")
        own_s3.put("src", "data/sub/b.txt", b"beta")
        source = ["--from", "s3://src", "data"]
    before = own_s3.keys("bkt")
    run, status, log = run_once_authorized(own_s3, copying_home, tmp_path, "cp", *source, "--to", "s3://bkt",
                                           placement, "backup")
    request = asked(log)
    assert request["scopes"] == [{"key": "backup", "descendants": True}]
    assert request["create_only"] == (placement == "--into-new")
    assert status == 0 and log.endswith("finished\n"), log
    if stored:
        assert run.status == 0, run.err
        assert run.err.startswith(REQUESTING + PREPARING), run.err
        assert READY.search(run.err), run.err
        assert own_s3.buckets["bkt"]["backup/data/a.txt"].body == b"alpha"
        assert own_s3.buckets["bkt"]["backup/data/sub/b.txt"].body == b"beta"
    else:
        assert run.status == 1, run.err
        assert run.err == REQUESTING + PREPARING + "vez: S3 destination existence condition failed\n"
        assert own_s3.keys("bkt") == before
    requests = presigned_only(own_s3)
    listings = [r for r in requests if r.bucket == "bkt" and "list-type" in r.query]
    assert all(r.query["prefix"].startswith("backup/") for r in listings), [r.query["prefix"] for r in listings]
    assert [r.key for r in requests if r.bucket == "bkt" and r.method == "HEAD"][0] == "backup"
    assert all(r.key == "backup" or r.key.startswith("backup/") for r in requests if r.bucket == "bkt" and r.key)
