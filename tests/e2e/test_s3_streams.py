"""Descriptor copies with an S3 side: a pipe or inherited descriptor becomes
one object (one PutObject, or a multipart upload), and one object's bytes go
to a descriptor through ordered, ETag-pinned ranged GETs. Run against the
project's own S3 server, which logs every request."""
import base64
import hashlib
import json
import os
import signal
import subprocess
import threading
import time

import pytest

import harness
from vez_s3_server import Action, Reply

MIB = 1024 * 1024
PART = 5 * MIB


def vez_s3(server, *args, input=None, stdin=None, timeout=120, env=None):
    argv = [harness.VEZ, "cp", *args, "--s3-endpoint", server.endpoint, "--s3-region", "us-east-1"]
    proc = subprocess.run(argv, input=input, stdin=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env or harness.s3_env(server.endpoint),
                          timeout=timeout)
    return harness.Run(proc.returncode, proc.stdout, proc.stderr)


def upload(server, key, *extra, input=None, stdin=None):
    return vez_s3(server, "--src-fd", "0", "--to", "s3://bkt", "--as", key,
                  "--performance-tuning", "s3-part-size=5M", *extra, input=input, stdin=stdin)


def download(server, key, *extra):
    return vez_s3(server, "--from", "s3://bkt", key, "--as-fd", "1",
                  "--performance-tuning", "s3-part-size=5M", *extra)


def sha256_b64(data):
    return base64.b64encode(hashlib.sha256(data).digest()).decode()


def stored(server, key):
    return server.buckets["bkt"][key].body


def noted(server, method, query):
    return [r for r in server.requests(method) if query in r.query]


@pytest.mark.parametrize("size, parts", [
    (0, 0),                 # an empty stream is one empty PutObject
    (4999, 0),
    (PART - 1, 0),
    (PART, 1),              # exactly one part: the empty read after it adds none
    (2 * PART + 7, 3),
])
def test_pipe_upload_is_one_put_or_checksummed_parts(own_s3, size, parts):
    data = os.urandom(size)
    run = upload(own_s3, "logs/x.bin", input=data)
    assert (run.status, run.err) == (0, "")
    assert stored(own_s3, "logs/x.bin") == data
    puts = [r for r in own_s3.requests("PUT") if "uploadId" not in r.query]
    uploaded = noted(own_s3, "PUT", "uploadId")
    creates = noted(own_s3, "POST", "uploads")
    if parts == 0:
        assert len(puts) == 1 and not uploaded and not creates
        assert puts[0].headers["x-amz-checksum-sha256"] == sha256_b64(data)
        assert not [h for h in puts[0].headers if h.startswith("x-amz-meta-")]
        return
    assert not puts and len(creates) == 1
    assert creates[0].headers["x-amz-checksum-algorithm"] == "SHA256"
    # A stream carries no vez metadata: it has no file to describe.
    assert not [h for h in creates[0].headers if h.startswith("x-amz-meta-")]
    assert sorted(int(r.query["partNumber"]) for r in uploaded) == list(range(1, parts + 1))
    for r in uploaded:
        n = int(r.query["partNumber"])
        assert r.body == data[(n - 1) * PART:n * PART]
        assert r.headers["x-amz-checksum-sha256"] == sha256_b64(r.body)
    assert len(noted(own_s3, "POST", "uploadId")) == 1
    assert not own_s3.uploads


def test_regular_file_source_sends_from_its_offset_with_metadata(own_s3, tree):
    data = os.urandom(5000)
    path = tree / "in.bin"
    path.write_bytes(data)
    os.chmod(path, 0o640)
    os.utime(path, (1_600_000_000, 1_600_000_000))
    with open(path, "rb") as source:
        source.seek(1000)
        run = upload(own_s3, "part.bin", "--results=%s" % (tree / "r.ndjson"), stdin=source)
    assert run.status == 0, run.err
    assert stored(own_s3, "part.bin") == data[1000:]
    meta = own_s3.buckets["bkt"]["part.bin"].metadata
    assert (meta["vez-kind"], meta["vez-mode"], meta["vez-mtime"]) == ("file", "416", "1600000000")
    records = [json.loads(line) for line in (tree / "r.ndjson").read_text().splitlines()]
    result = [r for r in records if r["type"] == "stream_result"]
    assert [(r["disposition"], r["bytes"]) for r in result] == [("succeeded", 4000)]


def test_source_longer_than_its_promise_fails_without_an_object(own_s3, tree):
    # The file grows after vez took its size: the promise is the size seen.
    path = tree / "grow.bin"
    path.write_bytes(b"a" * 100)
    with open(path, "rb") as source, open(path, "ab") as grower:
        def grow():
            grower.write(b"b" * 10)
            grower.flush()
        # The file is read only after the destination was inspected.
        own_s3.hooks.append(lambda req: grow() if req.method == "HEAD" else None)
        run = upload(own_s3, "grow.bin", "--only-new", stdin=source)
    assert run.status == 1
    assert "vez: stream exceeds its promised size\n" in run.err
    assert "grow.bin" not in own_s3.buckets["bkt"]


@pytest.mark.parametrize("size", [0, 1, PART, 2 * PART + 3])
def test_download_to_a_pipe_reads_pinned_ordered_ranges(own_s3, size):
    data = os.urandom(size)
    own_s3.put("bkt", "logs/x.bin", data)
    etag = own_s3.buckets["bkt"]["logs/x.bin"].etag
    run = download(own_s3, "logs/x.bin")
    assert run.status == 0, run.err
    assert hashlib.sha256(run.stdout).hexdigest() == hashlib.sha256(data).hexdigest()
    gets = own_s3.requests("GET")
    ranges = sorted((int(r.headers["range"][6:].split("-")[0]), r.headers["range"]) for r in gets)
    expected = [(o, "bytes=%d-%d" % (o, min(o + PART, size) - 1)) for o in range(0, size, PART)]
    assert ranges == expected
    assert all(r.headers["if-match"] == etag for r in gets)


def test_download_keeps_at_most_parts_in_flight_open(own_s3):
    data = os.urandom(3 * PART + 1)
    own_s3.put("bkt", "big", data)
    lock = threading.Lock()
    state = {"open": 0, "peak": 0}
    bucket = own_s3.buckets["bkt"]

    def hold(req):
        if req.method != "GET" or "range" not in req.headers:
            return None
        with lock:
            state["open"] += 1
            state["peak"] = max(state["peak"], state["open"])
        try:
            # Long enough for the others to pile up if vez sent them.
            time.sleep(0.2)
            return own_s3.get_object(req, bucket)
        finally:
            with lock:
                state["open"] -= 1

    own_s3.hooks.append(hold)
    run = vez_s3(own_s3, "--from", "s3://bkt", "big", "--as-fd", "1",
                 "--performance-tuning", "s3-part-size=5M,s3-parts-per-object=2")
    assert run.status == 0, run.err
    assert run.stdout == data
    assert len(own_s3.requests("GET")) == 4
    assert 1 <= state["peak"] <= 2


def replace_during_second_range(server, key):
    def hook(req):
        if req.method == "GET" and req.headers.get("range", "").startswith("bytes=%d-" % PART):
            server.put("bkt", key, b"replaced")
        return None
    return hook


def wrong_total_on_second_range(server, key):
    bucket = server.buckets["bkt"]

    def hook(req):
        if req.method == "GET" and req.headers.get("range", "").startswith("bytes=%d-" % PART):
            reply = server.get_object(req, bucket)
            total = reply.headers["Content-Range"].split("/")[1]
            reply.headers["Content-Range"] = reply.headers["Content-Range"].replace(
                "/" + total, "/%d" % (int(total) + 1))
            return reply
        return None
    return hook


@pytest.mark.parametrize("fault", [replace_during_second_range, wrong_total_on_second_range])
def test_object_changed_mid_read_fails(own_s3, fault):
    data = os.urandom(2 * PART + 10)
    own_s3.put("bkt", "obj", data)
    own_s3.hooks.append(fault(own_s3, "obj"))
    run = download(own_s3, "obj", "--performance-tuning", "s3-parts-per-object=1")
    assert run.status == 1
    assert run.err.endswith("vez: S3 object changed or returned an unexpected range\n"), run.err
    # Nothing past the first range reached the output.
    assert run.stdout == data[:PART]
    # A changed object is never asked for again.
    assert len([r for r in own_s3.requests("GET") if r.headers["range"].startswith("bytes=%d-" % PART)]) == 1


REFUSED = "This range is refused, at some length."


@pytest.mark.parametrize("fault, retries, message", [
    # Refusals whose error documents are longer than the range: retried
    # when the service may answer later, else shown as the service said.
    ((503, "SlowDown"), None, None),
    ((500, "InternalError"), None, None),
    ((403, "AccessDenied"), None,
     "vez: download stream part: service error: AccessDenied: %s\n" % REFUSED),
    # A body that breaks off is asked for again, as long as retries remain.
    ("cut", None, None),
    ("cut", "0", "vez: S3 range was interrupted or truncated\n"),
], ids=["503", "500", "403", "cut", "cut-no-retries"])
def test_a_short_last_range_that_fails_once(own_s3, fault, retries, message):
    data = os.urandom(PART + 50)
    own_s3.put("bkt", "obj", data)
    bucket = own_s3.buckets["bkt"]
    last = "bytes=%d-%d" % (PART, PART + 49)
    failed = []

    def fail_once(req):
        if req.method != "GET" or req.headers.get("range") != last or failed:
            return None
        failed.append(req)
        if fault == "cut":
            return Action("cut", reply=own_s3.get_object(req, bucket))
        return Reply(fault[0], code=fault[1], message=REFUSED)

    own_s3.hooks.append(fail_once)
    tuning = "s3-parts-per-object=1" + (",s3-retries=" + retries if retries else "")
    run = download(own_s3, "obj", "--performance-tuning", tuning)
    asked = [r for r in own_s3.requests("GET") if r.headers.get("range") == last]
    if message is None:
        assert (run.status, run.err) == (0, "")
        assert run.stdout == data
        assert len(asked) == 2
    else:
        assert (run.status, run.err) == (1, message)
        assert run.stdout == data[:PART]
        assert len(asked) == 1


def test_download_of_a_missing_object_fails(own_s3):
    run = download(own_s3, "nope")
    assert run.status == 1
    assert run.err == "vez: inspect source object: S3 object nope does not exist\n"
    assert run.stdout == b""


@pytest.mark.parametrize("args, stdin, expected", [
    pytest.param(["--src-fd", "0", "--to", "s3://bkt", "--as", "k", "--skip-newer"], "pipe",
                 "vez: warning: --skip-newer: unsupported and may be removed without notice\n"
                 "vez: --skip-newer requires a regular-file source timestamp; pipes, sockets, and "
                 "devices have no payload timestamp\n", id="pipe-skip-newer"),
    pytest.param(["--src-fd", "0", "--to", "s3://bkt", "--as", "k", "--preserve=times"], "pipe",
                 "vez: --preserve requires regular-file source metadata; a byte stream cannot "
                 "preserve a pipe, socket, or device node\n", id="pipe-preserve"),
    pytest.param(["--from", "s3://bkt", "k", "--as-fd", "1", "--preserve=times"], None,
                 "vez: --preserve requires a regular-file destination; an output pipe, socket, or "
                 "device cannot carry file metadata\n", id="output-preserve"),
])
def test_refusals_come_before_any_request(own_s3, args, stdin, expected):
    own_s3.put("bkt", "k", b"old")
    own_s3.clear_log()
    run = vez_s3(own_s3, *args, input=b"bytes" if stdin else None)
    assert (run.status, run.err) == (1, expected)
    assert own_s3.requests() == []
    assert stored(own_s3, "k") == b"old"


@pytest.mark.parametrize("args, existing, status, message, body", [
    (["--as-new", "k"], True, 1, "vez: S3 destination existence condition failed\n", b"old"),
    (["--as-existing", "k"], False, 1, "vez: S3 destination existence condition failed\n", None),
    (["--as", "k", "--only-new"], True, 0, "Skipped stream destination k\n", b"old"),
    (["--as", "k", "--only-new"], False, 0, "", b"new"),
    (["--as-existing", "k"], True, 0, "", b"new"),
])
def test_placement_conditions(own_s3, args, existing, status, message, body):
    if existing:
        own_s3.put("bkt", "k", b"old")
    run = vez_s3(own_s3, "--src-fd", "0", "--to", "s3://bkt", *args, input=b"new")
    assert (run.status, run.err) == (status, message)
    assert own_s3.buckets["bkt"].get("k", None) is None if body is None else stored(own_s3, "k") == body


@pytest.mark.parametrize("other_writer", [False, True], ids=["ours", "another-writer"])
@pytest.mark.parametrize("placement", [("--as", "logs/x.bin"), ("--as-new", "logs/x.bin")],
                         ids=["as", "as-new"])
def test_a_completion_whose_answer_was_lost(own_s3, placement, other_writer):
    # The first completion stores the object but its answer never comes;
    # the repeat finds the upload gone. The object at the key decides: with
    # the ETag of our parts the copy succeeded, with another it failed.
    data = os.urandom(2 * PART + 7)
    other = b"someone else's object"
    own_s3.lose_first_completion(4, other_body=other if other_writer else None)
    env = harness.s3_env(own_s3.endpoint, VEZ_S3_STALL_SECONDS="1")
    run = vez_s3(own_s3, "--src-fd", "0", "--to", "s3://bkt", *placement,
                 "--performance-tuning", "s3-part-size=5M", input=data, env=env)
    completions = noted(own_s3, "POST", "uploadId")
    assert len(completions) == 2
    if placement[0] == "--as-new":
        assert all(r.headers.get("if-none-match") == "*" for r in completions)
    log = own_s3.requests()
    later = log[next(i for i, r in enumerate(log) if r is completions[0]):]
    assert [r.key for r in later if r.method == "HEAD"] == ["logs/x.bin"]
    if not other_writer:
        assert (run.status, run.err) == (0, "")
        assert stored(own_s3, "logs/x.bin") == data
        assert own_s3.buckets["bkt"]["logs/x.bin"].etag.endswith('-3"')
    else:
        assert run.status == 1
        # The upload is gone: its abort finds nothing left to clean up.
        assert run.err.splitlines() == [
            "vez: complete multipart upload (destination may have completed if the response was lost): "
            "service error: NoSuchUpload: The specified upload does not exist."]
        assert stored(own_s3, "logs/x.bin") == other


def start_stream_upload(server, key):
    argv = [harness.VEZ, "cp", "--src-fd", "0", "--to", "s3://bkt", "--as", key,
            "--performance-tuning", "s3-part-size=5M",
            "--s3-endpoint", server.endpoint, "--s3-region", "us-east-1"]
    return harness.start_vez(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=harness.s3_env(server.endpoint))


def wait_for(predicate, what):
    deadline = time.monotonic() + 60
    while not predicate():
        assert time.monotonic() < deadline, "gave up waiting for " + what
        time.sleep(0.05)


@pytest.mark.parametrize("abort_answered", [True, False])
def test_sigterm_during_multipart_upload_aborts_it(own_s3, abort_answered):
    if not abort_answered:
        def silent_abort(req):
            if req.method == "DELETE" and "uploadId" in req.query:
                time.sleep(8)
                return Reply(204)
            return None
        own_s3.hooks.append(silent_abort)
    proc = start_stream_upload(own_s3, "cancelled.bin")
    # Two full parts, and the stream stays open.
    proc.stdin.write(os.urandom(2 * PART))
    proc.stdin.flush()
    wait_for(lambda: len(noted(own_s3, "PUT", "uploadId")) >= 1, "a part upload")
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=60)
    proc.stdin.close()
    lines = err.decode().splitlines()
    assert proc.returncode != 0
    assert lines[-1] == "vez: stream cancelled", lines
    aborts = noted(own_s3, "DELETE", "uploadId")
    assert len(aborts) == 1
    assert {r.query["uploadId"] for r in noted(own_s3, "PUT", "uploadId")} == {aborts[0].query["uploadId"]}
    warning = "vez cp: could not confirm multipart cleanup; inspect incomplete uploads for this object"
    assert (warning in lines) == (not abort_answered)
    assert "cancelled.bin" not in own_s3.buckets["bkt"]
    assert noted(own_s3, "POST", "uploadId") == []
    if abort_answered:
        assert own_s3.uploads == {}


@pytest.mark.parametrize("size", [100, 2 * PART + 1])
@pytest.mark.parametrize("commit", [b"", b"C", b"X"])
def test_commit_descriptor_decides_publication(own_s3, size, commit):
    data = os.urandom(size)
    commit_r, commit_w = os.pipe()
    os.write(commit_w, commit)
    os.close(commit_w)

    def place():
        os.dup2(commit_r, 5)

    argv = [harness.VEZ, "cp", "--src-fd", "0", "--to", "s3://bkt", "--as", "c.bin",
            "--performance-tuning", "s3-part-size=5M", "--stream-commit-fd", "5",
            "--s3-endpoint", own_s3.endpoint, "--s3-region", "us-east-1"]
    proc = subprocess.run(argv, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=harness.s3_env(own_s3.endpoint), timeout=120, preexec_fn=place,
                          close_fds=False)
    os.close(commit_r)
    if commit == b"C":
        assert (proc.returncode, proc.stderr) == (0, b"")
        assert stored(own_s3, "c.bin") == data
        return
    assert (proc.returncode, proc.stderr.decode()) == (
        1, "vez: stream producer did not commit the upload\n")
    assert "c.bin" not in own_s3.buckets["bkt"]
    # An uncommitted multipart upload is aborted, never completed.
    assert noted(own_s3, "POST", "uploadId") == []
    assert len(noted(own_s3, "DELETE", "uploadId")) == (1 if size > PART else 0)
    assert own_s3.uploads == {}


@pytest.mark.parametrize("into, key", [("backup", "backup/pipe"), ("backup//", "backup/pipe"),
                                        ("", "pipe")])
def test_fifo_into_a_prefix_takes_its_name(own_s3, tmp_path, into, key):
    data = os.urandom(PART + 3)
    os.mkfifo(tmp_path / "pipe")

    def feed():
        with open(tmp_path / "pipe", "wb") as w:
            w.write(data)

    writer = threading.Thread(target=feed)
    writer.start()
    argv = [harness.VEZ, "cp", "pipe", "--to", "s3://bkt", "--into", into or ".",
            "--performance-tuning", "s3-part-size=5M",
            "--s3-endpoint", own_s3.endpoint, "--s3-region", "us-east-1"]
    proc = subprocess.run(argv, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=harness.s3_env(own_s3.endpoint), timeout=120)
    writer.join()
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert own_s3.keys("bkt") == [key]
    assert stored(own_s3, key) == data


def test_an_empty_object_key_is_refused_before_any_request(own_s3):
    run = vez_s3(own_s3, "--src-fd", "0", "--to", "s3://bkt", "--as", ".", input=b"data")
    assert (run.status, run.err) == (1, "vez: S3 object key must not be empty\n")
    assert own_s3.requests() == []


UNSAFE = ("unsafe S3 key %s: S3 keys used as paths must have relative, nonempty components "
          "without . or ..: confined path %s")


@pytest.mark.parametrize("args, status, message", [
    (["--src-fd", "0", "--to", "s3://bkt", "--as", "a/../../x"], 1,
     UNSAFE % ("a/../../x", "contains forbidden component")),
    (["--src-fd", "0", "--to", "s3://bkt", "--as", "/x"], 1,
     UNSAFE % ("/x", "must be relative")),
    (["--src-fd", "0", "--to", "s3://bkt", "--as", "a//x"], 1,
     UNSAFE % ("a//x", "contains an empty component")),
    (["pipe", "--to", "s3://bkt", "--into", "a/.."], 1,
     UNSAFE % ("a/../pipe", "contains forbidden component")),
    (["p\udcff", "--to", "s3://bkt", "--into", "a"], 1,
     "S3 keys must be UTF-8: invalid utf-8 sequence of 1 bytes from index 1"),
    (["--from", "s3://bkt", "a/../x", "--as-fd", "1"], 2,
     UNSAFE % ("a/../x", "contains forbidden component")),
], ids=["as-dotdot", "as-absolute", "as-empty-component", "into-dotdot", "into-not-utf8",
        "from-dotdot"])
def test_stream_keys_keep_the_rules_of_every_s3_key(own_s3, tmp_path, args, status, message):
    # A named pipe is opened only once its key was accepted: nobody writes.
    os.mkfifo(tmp_path / "pipe")
    os.mkfifo(os.path.join(os.fsencode(tmp_path), b"p\xff"))
    argv = [harness.VEZ, "cp", *[os.fsencode(a) for a in args],
            "--s3-endpoint", own_s3.endpoint, "--s3-region", "us-east-1"]
    proc = subprocess.run(argv, cwd=tmp_path, input=b"z\n", stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=harness.s3_env(own_s3.endpoint), timeout=60)
    assert (proc.returncode, proc.stderr.decode()) == (status, "vez: %s\n" % message)
    assert own_s3.requests() == []
    assert own_s3.keys("bkt") == []


@pytest.mark.parametrize("args, message", [
    (["--src-fd", "0", "--to", "s3://bkt", "--as", "k"],
     "Would copy stream descriptor 0 to k (length unknown)\n"),
    (["--from", "s3://bkt", "k", "--as-fd", "1"],
     "Would copy stream k to descriptor 1 (3 bytes)\n"),
])
def test_dry_run_inspects_but_moves_nothing(own_s3, args, message):
    own_s3.put("bkt", "k", b"old")
    own_s3.clear_log()
    run = vez_s3(own_s3, *args, "--dry-run", input=b"new")
    assert (run.status, run.err, run.stdout) == (0, message, b"")
    assert stored(own_s3, "k") == b"old"
    assert {r.method for r in own_s3.requests()} <= {"HEAD", "GET"}
    assert [r for r in own_s3.requests("GET") if "range" in r.headers] == []


def test_download_with_only_new_moves_nothing(own_s3):
    # A stream output always counts as an existing destination.
    own_s3.put("bkt", "k", b"old")
    own_s3.clear_log()
    run = download(own_s3, "k", "--only-new")
    assert (run.status, run.err, run.stdout) == (0, "Skipped stream destination descriptor 1\n", b"")
    assert [r.method for r in own_s3.requests()] == ["HEAD"]


def test_sigterm_during_a_stalled_download_cancels_it(own_s3):
    data = os.urandom(2 * PART)
    own_s3.put("bkt", "slow", data)
    release = threading.Event()

    def stall_second(req):
        if req.method == "GET" and req.headers.get("range", "").startswith("bytes=%d-" % PART):
            release.wait(60)
        return None

    own_s3.hooks.append(stall_second)
    argv = [harness.VEZ, "cp", "--from", "s3://bkt", "slow", "--as-fd", "1",
            "--performance-tuning", "s3-part-size=5M,s3-parts-per-object=1",
            "--s3-endpoint", own_s3.endpoint, "--s3-region", "us-east-1"]
    proc = harness.start_vez(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=harness.s3_env(own_s3.endpoint))
    received = []
    reader = threading.Thread(target=lambda: received.append(proc.stdout.read()))
    reader.start()
    try:
        # The second range is asked for only once the first was written out.
        wait_for(lambda: any(r.headers.get("range", "").startswith("bytes=%d-" % PART)
                             for r in own_s3.requests("GET")), "the second range")
        proc.send_signal(signal.SIGTERM)
        err = proc.stderr.read()
        proc.wait(timeout=60)
        reader.join(60)
    finally:
        release.set()
    out = received[0]
    assert proc.returncode != 0
    assert err.decode().splitlines()[-1] == "vez: stream cancelled"
    # The first range was written whole, nothing after it.
    assert (len(out), out) == (PART, data[:PART])


@pytest.mark.parametrize("destination_mtime, replaced", [
    (1_600_000_000, True),    # as old as the source: overwritten
    (1_600_000_001, False),   # one second newer: skipped
    (None, True),             # no object yet
])
def test_skip_newer_compares_the_file_source_with_the_object(own_s3, tree, destination_mtime,
                                                             replaced):
    path = tree / "src.bin"
    path.write_bytes(b"new")
    os.utime(path, (1_600_000_000, 1_600_000_000))
    if destination_mtime is not None:
        own_s3.put("bkt", "k", b"old", metadata={
            "vez-format": "1", "vez-kind": "file", "vez-mode": "420", "vez-uid": "0",
            "vez-gid": "0", "vez-mtime": str(destination_mtime), "vez-mtime-nsec": "0"})
    with open(path, "rb") as source:
        run = upload(own_s3, "k", "--skip-newer", stdin=source)
    warning = "vez: warning: --skip-newer: unsupported and may be removed without notice\n"
    skipped = "" if replaced else "Skipped stream destination k\n"
    assert (run.status, run.err) == (0, warning + skipped)
    assert stored(own_s3, "k") == (b"new" if replaced else b"old")
