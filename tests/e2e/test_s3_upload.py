"""vez cp to S3: uploads against s3rver (read back with boto3 and awscli)
and against the project's own S3 server (request log, scripted faults)."""

import hashlib
import json
import os
import re
import signal
import subprocess
import threading
import time

import pytest

from harness import VEZ, run_vez, s3_env, s3_cp as cp, s3_copy_summary as summary, start_vez
from vez_s3_server import Action, Reply


@pytest.fixture
def photos(tmp_path):
    top = tmp_path / "photos"
    top.mkdir()
    for name in ("a.jpg", "b.jpg", "c.jpg"):
        (top / name).write_bytes(os.urandom(4096))
    os.utime(top / "a.jpg", ns=(1700000000123456789, 1700000000123456789))
    return tmp_path


def test_upload_tree_then_rerun(s3rver, photos):
    bucket = s3rver.new_bucket()
    run = cp(s3rver.endpoint, "photos", "--to", "s3://" + bucket, "--into", "backup", cwd=photos)
    assert run.status == 0, run.err
    assert run.err == ""
    assert summary(run) == ("Copied", 3, "12.0 KiB", 0, 0)
    client = s3rver.client
    keys = sorted(o["Key"] for o in client.list_objects_v2(Bucket=bucket)["Contents"])
    assert keys == ["backup/photos/", "backup/photos/a.jpg", "backup/photos/b.jpg", "backup/photos/c.jpg"]
    marker = client.get_object(Bucket=bucket, Key="backup/photos/")
    assert marker["ContentLength"] == 0
    assert marker["Metadata"]["vez-kind"] == "dir"
    for name in ("a.jpg", "b.jpg", "c.jpg"):
        path = photos / "photos" / name
        got = client.get_object(Bucket=bucket, Key="backup/photos/" + name)
        assert got["Body"].read() == path.read_bytes()
        st = path.stat()
        meta = got["Metadata"]
        assert meta["vez-format"] == "1"
        assert meta["vez-kind"] == "file"
        assert meta["vez-mode"] == str(st.st_mode & 0o7777)
        assert meta["vez-uid"] == str(st.st_uid)
        assert meta["vez-gid"] == str(st.st_gid)
        assert meta["vez-mtime"] == str(st.st_mtime_ns // 10**9)
        assert meta["vez-mtime-nsec"] == str(st.st_mtime_ns % 10**9)
    assert client.head_object(Bucket=bucket, Key="backup/photos/a.jpg")["Metadata"]["vez-mtime-nsec"] == "123456789"
    again = cp(s3rver.endpoint, "photos", "--to", "s3://" + bucket, "--into", "backup", cwd=photos)
    assert again.status == 0, again.err
    assert summary(again) == ("Copied", 0, "0 B", 3, 0)
    aws = subprocess.run(["aws", "--endpoint-url", s3rver.endpoint, "s3", "ls", "--recursive", "s3://" + bucket],
                         capture_output=True, text=True, env=s3_env(s3rver.endpoint), timeout=60)
    assert aws.returncode == 0, aws.stderr
    assert sorted(line.split()[-1] for line in aws.stdout.splitlines()) == keys


def test_contents_and_as_placements(s3rver, photos):
    bucket = s3rver.new_bucket()
    run = cp(s3rver.endpoint, "--srcs-in", "photos", "--to", "s3://" + bucket, "--into", "flat", cwd=photos)
    assert run.status == 0, run.err
    keys = sorted(o["Key"] for o in s3rver.client.list_objects_v2(Bucket=bucket)["Contents"])
    assert keys == ["flat/a.jpg", "flat/b.jpg", "flat/c.jpg"]
    one = cp(s3rver.endpoint, "photos/b.jpg", "--to", "s3://" + bucket, "--as", "exact/name.bin", cwd=photos)
    assert one.status == 0, one.err
    got = s3rver.client.get_object(Bucket=bucket, Key="exact/name.bin")["Body"].read()
    assert got == (photos / "photos" / "b.jpg").read_bytes()


def test_results_records_and_verbose_lines(s3rver, photos):
    bucket = s3rver.new_bucket()
    (photos / "photos" / "link").symlink_to("a.jpg")
    results = photos / "r.ndjson"
    run = cp(s3rver.endpoint, "photos", "--to", "s3://" + bucket, "--into", "backup", "--results", str(results),
             "-v", cwd=photos)
    assert run.status == 0, run.err
    lines = run.out.splitlines()[:-1]
    assert sorted(lines) == sorted(["copied backup/photos/a.jpg", "copied backup/photos/b.jpg",
                                    "copied backup/photos/c.jpg", "copied backup/photos/link",
                                    "copied backup/photos/"])
    records = [json.loads(line) for line in results.read_text().splitlines()]
    assert records[0]["type"] == "run"
    ops = {r["dst"]["value"]: r for r in records if r["type"] == "operation_result"}
    assert ops["backup/photos/a.jpg"]["action"] == "transfer_file"
    assert ops["backup/photos/a.jpg"]["disposition"] == "succeeded"
    assert ops["backup/photos/a.jpg"]["bytes"] == 4096
    assert ops["backup/photos/"]["action"] == "create_directory"
    assert ops["backup/photos/link"]["action"] == "create_symlink"
    final = records[-1]
    assert final["type"] == "result"
    assert final["status"] == "success"
    assert final["files_transferred"] == 3
    assert final["directories_created"] == 1
    assert final["symlinks_created"] == 1
    assert s3rver.client.get_object(Bucket=bucket, Key="backup/photos/link")["Body"].read() == b"a.jpg"


def test_dry_run_traces(s3rver, photos):
    bucket = s3rver.new_bucket()
    results = photos / "r.ndjson"
    run = cp(s3rver.endpoint, "photos", "--to", "s3://" + bucket, "--into", "backup", "-n", "-v",
             "--results", str(results), cwd=photos)
    assert run.status == 0, run.err
    assert "would copy backup/photos/a.jpg" in run.out.splitlines()
    assert summary(run)[0:2] == ("Would copy", 3)
    records = [json.loads(line) for line in results.read_text().splitlines()]
    traces = [r for r in records if r["type"] == "trace"]
    assert {t["reason"] for t in traces} == {"content_differs"}
    assert len(traces) == 4
    assert "Contents" not in s3rver.client.list_objects_v2(Bucket=bucket)


@pytest.mark.parametrize("value, shown", [("1", True), ("true", False)])
def test_diagnostics_line(s3rver, photos, value, shown):
    bucket = s3rver.new_bucket()
    run = cp(s3rver.endpoint, "photos", "--to", "s3://" + bucket, "--into", "d",
             env=s3_env(s3rver.endpoint, VEZ_S3_DIAGNOSTICS=value), cwd=photos)
    assert run.status == 0, run.err
    lines = [line for line in run.err.splitlines() if line.startswith("S3_DIAGNOSTICS ")]
    if not shown:
        assert lines == []
        return
    assert len(lines) == 1
    assert lines[0].startswith('S3_DIAGNOSTICS {"elapsed_s":')
    events = json.loads(lines[0][len("S3_DIAGNOSTICS "):])["events"]
    phases = [e.get("phase") for e in events]
    assert "client_setup" in phases and "source_plan" in phases


def test_existence_conditions(own_s3, photos):
    own_s3.put("bkt", "full/x", b"1")
    run = cp(own_s3.endpoint, "photos", "--to", "s3://bkt", "--into-new", "full", cwd=photos)
    assert run.status == 1
    assert "vez: S3 destination existence condition failed" in run.err.splitlines()
    ok = cp(own_s3.endpoint, "photos", "--to", "s3://bkt", "--into-new", "empty", cwd=photos)
    assert ok.status == 0, ok.err
    prefix = cp(own_s3.endpoint, "photos/a.jpg", "--to", "s3://bkt", "--as-existing", "full", cwd=photos)
    assert prefix.status == 1
    assert "vez: S3 destination is a prefix, not an object" in prefix.err.splitlines()


def test_only_new_sends_if_none_match_on_every_creating_request(own_s3, photos):
    run = cp(own_s3.endpoint, "photos", "--to", "s3://bkt", "--into", "b", "--only-new", cwd=photos)
    assert run.status == 0, run.err
    puts = own_s3.requests("PUT")
    assert len(puts) == 4
    assert all(r.headers.get("if-none-match") == "*" for r in puts)


@pytest.mark.parametrize("answers, retries, status, puts", [
    ([Reply(503), Reply(503)], 3, 0, 3),
    ([Reply(501)], 3, 1, 1),
    ([Reply(400, code="SlowDown")], 3, 0, 2),
    ([Reply(400, code="slowdown")], 3, 1, 1),
    ([Action("reset")], 3, 0, 2),
    ([Reply(503)], 0, 1, 1),
])
def test_put_retries(own_s3, tmp_path, answers, retries, status, puts):
    (tmp_path / "one.bin").write_bytes(b"x" * 1000)
    queue = list(answers)
    own_s3.hooks.append(lambda req: queue.pop(0) if req.method == "PUT" and queue else None)
    run = cp(own_s3.endpoint, "one.bin", "--to", "s3://bkt", "--into", "r",
             "--performance-tuning", "s3-retries=%d" % retries, cwd=tmp_path)
    expected = 0 if status == 0 else 23
    assert run.status == expected, run.err
    assert len(own_s3.requests("PUT")) == puts
    if status:
        assert run.err.splitlines()[0].startswith("S3 r/one.bin: S3 PUT failed: ")
    else:
        assert own_s3.buckets["bkt"]["r/one.bin"].body == b"x" * 1000


def test_source_changed_while_sent(own_s3, tmp_path):
    path = tmp_path / "photos"
    path.mkdir()
    (path / "a.jpg").write_bytes(b"y" * (2 << 20))
    results = tmp_path / "r.ndjson"

    def slow(req):
        if req.method == "PUT" and req.key.endswith("a.jpg"):
            with open(path / "a.jpg", "ab") as f:
                f.write(b"more")
        return None

    own_s3.hooks.append(slow)
    run = cp(own_s3.endpoint, "photos", "--to", "s3://bkt", "--into", "backup", "--results", str(results),
             cwd=tmp_path)
    assert run.status == 23, run.err
    assert "S3 backup/photos/a.jpg: source changed during S3 copy: photos/a.jpg" in run.err.splitlines()
    records = [json.loads(line) for line in results.read_text().splitlines()]
    failed = [r for r in records if r["type"] == "operation_result" and r["disposition"] == "failed"]
    assert [r["dst"]["value"] for r in failed] == ["backup/photos/a.jpg"]
    assert failed[0]["class"] == "io"


def test_multipart_resumes_after_a_failed_part(own_s3, tmp_path):
    data = os.urandom(20 << 20) + os.urandom(4 << 20)
    big = tmp_path / "big.bin"
    big.write_bytes(data)
    cache = tmp_path / "cache"
    env = s3_env(own_s3.endpoint, XDG_CACHE_HOME=str(cache))
    fail_part = ["5"]

    def hook(req):
        if req.method == "PUT" and req.query.get("partNumber") in fail_part:
            fail_part.clear()
            return Reply(500, code="InternalError", message="boom")
        return None

    own_s3.hooks.append(hook)
    args = ("big.bin", "--to", "s3://bkt", "--into", "backup",
            "--performance-tuning", "s3-part-size=5M,s3-retries=0")
    first = cp(own_s3.endpoint, *args, env=env, cwd=tmp_path)
    assert first.status == 23, first.err
    assert first.err.splitlines()[0].startswith(
        "S3 backup/big.bin: upload part; rerun the command to resume: ")
    records = list((cache / "vez" / "s3").glob("*.json"))
    assert len(records) == 1
    sent_first = {r.query["partNumber"] for r in own_s3.requests("PUT")}
    own_s3.clear_log()
    second = cp(own_s3.endpoint, *args, env=env, cwd=tmp_path)
    assert second.status == 0, second.err
    sent_second = sorted(int(r.query["partNumber"]) for r in own_s3.requests("PUT"))
    assert sent_second and all(str(n) not in sent_first or n == 5 for n in sent_second)
    (complete,) = own_s3.requests("POST")
    numbers = [int(n) for n in re.findall(rb"<PartNumber>(\d+)</PartNumber>", complete.body)]
    assert numbers == list(range(1, 6))
    assert list((cache / "vez" / "s3").glob("*.json")) == []
    stored = own_s3.buckets["bkt"]["backup/big.bin"].body
    assert hashlib.sha256(stored).digest() == hashlib.sha256(data).digest()


@pytest.mark.parametrize("status, code", [(405, "MethodNotAllowed"), (501, "NotImplemented")])
def test_a_service_without_list_parts_starts_the_upload_afresh(own_s3, tmp_path, status, code):
    data = os.urandom(11 << 20)
    (tmp_path / "big.bin").write_bytes(data)
    cache = tmp_path / "cache"
    env = s3_env(own_s3.endpoint, XDG_CACHE_HOME=str(cache))
    fail_part = ["2"]
    own_s3.hooks.append(lambda req: (fail_part.clear() or Reply(500, code="InternalError"))
                        if req.method == "PUT" and req.query.get("partNumber") in fail_part else None)
    args = ("big.bin", "--to", "s3://bkt", "--into", "kill",
            "--performance-tuning", "s3-part-size=5M,s3-retries=0")
    assert cp(own_s3.endpoint, *args, env=env, cwd=tmp_path).status == 23
    old = list(own_s3.uploads)
    assert len(old) == 1 and len(list((cache / "vez" / "s3").glob("*.json"))) == 1
    own_s3.hooks.append(lambda req: Reply(status, code=code, message="no parts listing")
                        if req.method == "GET" and req.has("uploadId") else None)
    own_s3.clear_log()
    again = cp(own_s3.endpoint, *args, "-v", env=env, cwd=tmp_path)
    assert again.status == 0, again.err
    assert again.err == ""
    assert again.out.splitlines()[:2] == [
        "S3 kill/big.bin: the service cannot list uploaded parts (HTTP %d); starting the upload afresh" % status,
        "copied kill/big.bin"]
    assert len([r for r in own_s3.requests("GET") if r.has("uploadId")]) == 1
    assert [r.query.get("uploadId") for r in own_s3.requests("DELETE")] == old
    assert own_s3.uploads == {}
    assert own_s3.buckets["bkt"]["kill/big.bin"].body == data
    assert list((cache / "vez" / "s3").glob("*.json")) == []
    own_s3.clear_log()
    third = cp(own_s3.endpoint, *args, env=env, cwd=tmp_path)
    assert third.status == 0, third.err
    assert summary(third) == ("Copied", 0, "0 B", 1, 0)
    assert own_s3.requests("PUT") == [] and own_s3.requests("DELETE") == []


@pytest.mark.parametrize("reply, message", [
    (Reply(200, code="InternalError", message="We encountered an internal error. Please try again."),
     "S3 e/one.bin: service error: InternalError: We encountered an internal error. Please try again."),
    (Reply(200), "S3 e/one.bin: S3 PUT omitted ETag"),
])
def test_a_put_answer_that_stored_nothing_fails_the_object(own_s3, tmp_path, reply, message):
    (tmp_path / "one.bin").write_bytes(b"1" * 1000)
    (tmp_path / "two.bin").write_bytes(b"2" * 1000)
    own_s3.hooks.append(lambda req: reply if req.method == "PUT" and req.key == "e/one.bin" else None)
    results = tmp_path / "r.ndjson"
    run = cp(own_s3.endpoint, "one.bin", "two.bin", "--to", "s3://bkt", "--into", "e", "--results", str(results),
             cwd=tmp_path)
    assert run.status == 23, run.err
    assert run.err == message + "\n"
    assert summary(run) == ("Copied", 1, "1000 B", 0, 1)
    assert own_s3.keys("bkt") == ["e/two.bin"]
    records = [json.loads(x) for x in results.read_text().splitlines()]
    failed = [r for r in records if r["type"] == "operation_result" and r["disposition"] == "failed"]
    assert [(r["dst"]["value"], r["message"]) for r in failed] == [("e/one.bin", message)]
    assert (records[-1]["status"], records[-1]["exit_code"], records[-1]["errors"]) == ("partial", 23, 1)


def test_a_changed_file_aborts_the_old_upload(own_s3, tmp_path):
    big = tmp_path / "big.bin"
    big.write_bytes(os.urandom(11 << 20))
    env = s3_env(own_s3.endpoint, XDG_CACHE_HOME=str(tmp_path / "cache"))
    fail_part = ["2"]
    own_s3.hooks.append(lambda req: (fail_part.clear() or Reply(500, code="InternalError"))
                        if req.method == "PUT" and req.query.get("partNumber") in fail_part else None)
    args = ("big.bin", "--to", "s3://bkt", "--into", "b", "--performance-tuning", "s3-part-size=5M,s3-retries=0")
    assert cp(own_s3.endpoint, *args, env=env, cwd=tmp_path).status == 23
    old = list(own_s3.uploads)
    assert len(old) == 1
    big.write_bytes(os.urandom(11 << 20))
    own_s3.clear_log()
    again = cp(own_s3.endpoint, *args, env=env, cwd=tmp_path)
    assert again.status == 0, again.err
    deletes = own_s3.requests("DELETE")
    assert [r.query.get("uploadId") for r in deletes] == old
    assert own_s3.buckets["bkt"]["b/big.bin"].body == big.read_bytes()


def test_a_second_run_of_the_same_copy_is_refused(own_s3, tmp_path):
    big = tmp_path / "big.bin"
    big.write_bytes(os.urandom(11 << 20))
    env = s3_env(own_s3.endpoint, XDG_CACHE_HOME=str(tmp_path / "cache"))
    gate = threading.Event()
    entered = threading.Event()

    def hold(req):
        if req.method == "PUT" and req.query.get("partNumber") == "1":
            entered.set()
            gate.wait(60)
        return None

    own_s3.hooks.append(hold)
    args = ["cp", "big.bin", "--to", "s3://bkt", "--into", "b", "--performance-tuning", "s3-part-size=5M",
            "--s3-endpoint", own_s3.endpoint]
    first = subprocess.Popen([VEZ] + args, cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert entered.wait(60)
        second = run_vez(*args, env=env, cwd=tmp_path)
        assert second.status == 23
        assert ("S3 b/big.bin: another S3 copy is using this recovery record; retry after it finishes"
                in second.err.splitlines())
    finally:
        gate.set()
        first.wait(120)
    assert first.returncode == 0


@pytest.mark.parametrize("signo, label", [(signal.SIGINT, "interrupted"), (signal.SIGTERM, "terminated")])
def test_signals_stop_the_copy_cleanly(own_s3, tmp_path, signo, label):
    (tmp_path / "slow.bin").write_bytes(b"z" * 1000)
    entered = threading.Event()

    def stall(req):
        if req.method == "PUT":
            entered.set()
            return Action("stall", seconds=30)
        return None

    own_s3.hooks.append(stall)
    results = tmp_path / "r.ndjson"
    proc = start_vez([VEZ, "cp", "slow.bin", "--to", "s3://bkt", "--into", "s", "--s3-endpoint",
                      own_s3.endpoint, "--results", str(results)], cwd=tmp_path,
                     env=s3_env(own_s3.endpoint), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert entered.wait(60)
    time.sleep(0.2)
    proc.send_signal(signo)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1, err
    line = "vez: S3 copy %s; rerun the command to continue" % label
    assert line in err.decode().splitlines()
    records = [json.loads(x) for x in results.read_text().splitlines()]
    assert any(r["type"] == "error" and r["message"] == line for r in records)
    assert records[-1]["type"] == "result" and records[-1]["status"] == "failed"
    # The interruption is the one error: the upload it cut short is not
    # reported or counted again.
    assert err.decode().splitlines() == [line]
    assert [r["message"] for r in records if r["type"] == "error"] == [line]
    assert not [r for r in records if r["type"] == "operation_result"]
    assert records[-1]["errors"] == 1
    assert re.search(r" 0 unchanged, 1 errors in ", out.decode().splitlines()[-1]), out


def test_not_yet_built_s3_roads(own_s3, tmp_path):
    down = cp(own_s3.endpoint, "--from", "s3://bkt", "x", "--into", "d", cwd=tmp_path)
    assert down.status == 1
    assert down.err == "vez: S3 source prefix x contains no objects\n"


@pytest.mark.parametrize("other_writer", [False, True], ids=["ours", "another-writer"])
@pytest.mark.parametrize("placement", [("--into", "backup"), ("--as-new", "backup/big.bin")],
                         ids=["into", "as-new"])
def test_a_completion_whose_answer_was_lost(own_s3, tmp_path, placement, other_writer):
    # The first completion stores the object but its answer never comes;
    # the repeat finds the upload gone. The object at the key decides: with
    # the ETag of our parts the copy succeeded, with another it failed.
    data = os.urandom(12 << 20)
    (tmp_path / "big.bin").write_bytes(data)
    other = b"someone else's object"
    own_s3.lose_first_completion(4, other_body=other if other_writer else None)
    env = s3_env(own_s3.endpoint, VEZ_S3_STALL_SECONDS="1", XDG_CACHE_HOME=str(tmp_path / "cache"))
    run = cp(own_s3.endpoint, "big.bin", "--to", "s3://bkt", *placement,
             "--performance-tuning", "s3-part-size=5M", env=env, cwd=tmp_path)
    completions = own_s3.requests("POST")
    completions = [r for r in completions if "uploadId" in r.query]
    assert len(completions) == 2
    if placement[0] == "--as-new":
        assert all(r.headers.get("if-none-match") == "*" for r in completions)
    # One HEAD of the key after the lost completion, whatever it finds.
    log = own_s3.requests()
    later = log[next(i for i, r in enumerate(log) if r is completions[0]):]
    assert [r.key for r in later if r.method == "HEAD"] == ["backup/big.bin"]
    stored = own_s3.buckets["bkt"]["backup/big.bin"]
    if not other_writer:
        assert (run.status, run.err) == (0, "")
        assert summary(run)[1] == 1 and summary(run)[4] == 0
        assert stored.body == data
        assert stored.etag.endswith('-3"')
        assert list((tmp_path / "cache" / "vez" / "s3").glob("*.json")) == []
    else:
        assert run.status == 23
        assert run.err.splitlines() == [
            "S3 backup/big.bin: complete multipart upload; rerun the command to recover: "
            "service error: NoSuchUpload: The specified upload does not exist."]
        assert stored.body == other
