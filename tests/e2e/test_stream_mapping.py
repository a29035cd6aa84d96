"""Stream mappings as the invoking program drives them: `vez cp --mapping M
--stream-mapping-fd N` with a Python peer on the other end of a socket pair.
The peer answers the greeting, produces or consumes each callback entry
through the pipe it receives with "start", commits with "C" on the
completion socket, and collects "transferred" and "end". What the peer
sees, the bytes on disk, the --results records and the exit status are what
is checked."""

import array
import json
import os
import shutil
import signal
import socket
import stat
import struct
import threading
import time

import subprocess

import pytest

import harness
from harness import VEZ, base_env, start_vez


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def recv_message(sock):
    """One control message: (body as JSON, received descriptors), or None at
    the end of the channel."""
    fds = array.array("i")
    marker, ancillary, _, _ = sock.recvmsg(1, socket.CMSG_SPACE(3 * fds.itemsize))
    if not marker:
        return None
    for level, kind, data in ancillary:
        assert (level, kind) == (socket.SOL_SOCKET, socket.SCM_RIGHTS)
        fds.frombytes(data[:len(data) - (len(data) % fds.itemsize)])
    assert marker == b"S", marker
    (length,) = struct.unpack(">I", recv_exact(sock, 4))
    return json.loads(recv_exact(sock, length)), list(fds)


def send_hello(sock):
    body = b'{"type":"hello","version":1}'
    sock.sendall(b"S" + struct.pack(">I", len(body)) + body)


def line(src, dst, **extra):
    def side(value):
        if isinstance(value, dict):
            return value
        return {"encoding": "utf-8", "value": value}
    return json.dumps({"src": side(src), "dst": side(dst), **extra})


def produce(index, size=None):
    side = {"stream": index}
    if size is not None:
        side["size"] = size
    return side


def consume(index):
    return {"stream": index}


class Peer:
    """Runs vez with the control socket and serves its messages. `produced`
    maps an entry to the bytes it writes (or a callable given the pipe's
    descriptor); `commit` maps an entry to whether "C" is sent (default
    True). Consumed bytes land in `consumed`."""

    def __init__(self, tmp_path, lines, args, produced=None, commit=None, env=None,
                 on_start=None, results=True, greet=True):
        self.greet = greet
        self.greeted = threading.Event()
        self.produced = produced or {}
        self.commit = commit or {}
        self.on_start = on_start
        self.consumed = {}
        self.messages = []
        self.started = threading.Event()
        self.handlers = []
        stem = os.urandom(4).hex()
        manifest = tmp_path / f"manifest-{stem}.ndjson"
        manifest.write_text("".join(text + "\n" for text in lines))
        self.results_path = tmp_path / f"results-{stem}.ndjson"
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock = ours
        fd = theirs.fileno()
        argv = [VEZ, "cp", "--mapping", str(manifest), "--stream-mapping-fd", str(fd), *args]
        if results:
            argv += ["--results", str(self.results_path)]
        self.proc = start_vez(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=env or base_env(), cwd=tmp_path, pass_fds=(fd,))
        theirs.close()
        self.reader = threading.Thread(target=self.serve)
        self.reader.start()

    def serve(self):
        greeted = False
        while True:
            message = recv_message(self.sock)
            if message is None:
                return
            body, fds = message
            if not greeted:
                assert (body, fds) == ({"type": "hello", "version": 1}, [])
                if self.greet:
                    send_hello(self.sock)
                greeted = True
                self.greeted.set()
                continue
            self.messages.append((body, len(fds)))
            if body["type"] == "start":
                self.started.set()
                if self.on_start:
                    self.on_start(body)
                handler = threading.Thread(target=self.handle, args=(body, fds))
                handler.start()
                self.handlers.append(handler)
            else:
                for fd in fds:
                    os.close(fd)

    def handle(self, body, fds):
        data_fd, done_fd = fds
        entry = body["entry"]
        done = socket.socket(fileno=done_fd)
        try:
            if body["direction"] == "produce":
                data = self.produced.get(entry, b"")
                if callable(data):
                    data(data_fd)
                else:
                    with os.fdopen(data_fd, "wb") as out:
                        try:
                            out.write(data)
                        except BrokenPipeError:
                            pass
            else:
                chunks = []
                while chunk := os.read(data_fd, 65536):
                    chunks.append(chunk)
                os.close(data_fd)
                self.consumed[entry] = b"".join(chunks)
            if self.commit.get(entry, True):
                try:
                    done.sendall(b"C")
                except OSError:
                    pass
        finally:
            done.close()

    def finish(self, timeout=120):
        out, err = self.proc.communicate(timeout=timeout)
        self.reader.join(timeout)
        for handler in self.handlers:
            handler.join(timeout)
        self.sock.close()
        return self.proc.returncode, err.decode()

    def records(self):
        if not self.results_path.exists():
            return []
        return [json.loads(text) for text in self.results_path.read_text().splitlines() if text]

    def types(self):
        return [body["type"] for body, _ in self.messages]

    def transferred(self):
        return {body["entry"]: body["error"] for body, _ in self.messages
                if body["type"] == "transferred"}


def final_record(peer):
    records = peer.records()
    finals = [r for r in records if r["type"] == "result"]
    assert len(finals) == 1, records
    assert records[-1] is finals[0]
    return finals[0]


def test_callback_entries_produce_and_consume_through_the_peer(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "in.bin").write_bytes(b"from a file" * 1000)
    big = os.urandom(5 * 1024 * 1024 + 7)
    lines = [
        line(produce(0, 3), "out/a.txt"),
        line(produce(1), "out/deep/b.bin"),
        line("src/in.bin", consume(2)),
        line(produce(3), consume(3)),
    ]
    peer = Peer(tmp_path, lines, ["--into", "dst"],
                produced={0: b"abc", 1: big, 3: b"pair bytes"})
    status, err = peer.finish()
    assert (status, err) == (0, "")
    assert (tmp_path / "dst" / "out" / "a.txt").read_bytes() == b"abc"
    assert (tmp_path / "dst" / "out" / "deep" / "b.bin").read_bytes() == big
    assert peer.consumed == {2: b"from a file" * 1000, 3: b"pair bytes"}
    # One "start" per pipe (two for the pair), one "transferred" each, "end" last.
    starts = [(b["entry"], b["direction"], n) for b, n in peer.messages if b["type"] == "start"]
    assert sorted(starts) == [(0, "produce", 2), (1, "produce", 2), (2, "consume", 2),
                              (3, "consume", 2), (3, "produce", 2)]
    assert peer.transferred() == {0: None, 1: None, 2: None, 3: None}
    assert peer.types()[-1] == "end"
    assert peer.types().count("transferred") == 4
    final = final_record(peer)
    assert (final["status"], final["exit_code"], final["files_transferred"], final["errors"],
            final["bytes_transferred"]) == ("success", 0, 4, 0,
                                            3 + len(big) + 11000 + len(b"pair bytes"))
    results = {r["entry"]: r for r in peer.records() if r["type"] == "stream_result"}
    assert results[2]["source"] == {"path": {"encoding": "utf-8", "value": "src/in.bin"}}
    assert results[2]["destination"] == {"callback": True, "entry": 2}
    assert {r["disposition"] for r in results.values()} == {"succeeded"}
    assert [n for n in os.listdir(tmp_path / "dst" / "out") if n.startswith(".vez")] == []


def test_pathname_entries_run_beside_callback_entries(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a.txt").write_bytes(b"plain file")
    lines = [line("a.txt", "copied/a.txt", kind="file"), line(produce(1), "made.txt")]
    peer = Peer(tmp_path, lines, ["-C", "src", "--into-new", "dst"], produced={1: b"streamed"})
    status, err = peer.finish()
    assert (status, err) == (0, "")
    assert (tmp_path / "dst" / "copied" / "a.txt").read_bytes() == b"plain file"
    assert (tmp_path / "dst" / "made.txt").read_bytes() == b"streamed"
    final = final_record(peer)
    assert (final["status"], final["files_transferred"], final["errors"]) == ("success", 2, 0)
    assert [r["type"] for r in peer.records()].count("run") == 1


def test_line_metadata_is_applied_to_what_a_producer_publishes(tmp_path):
    big = os.urandom(5 * 1024 * 1024 + 3)
    lines = [
        line(produce(0), "full.bin", metadata={"mode": 0o600, "mtime": 1_600_000_000,
                                               "mtime_nsec": 250_000_000}),
        line(produce(1), "mode_only.bin", metadata={"mode": 0o751}),
        line(produce(2), "big.bin", metadata={"mtime": 1_500_000_000}),
        line(produce(3), "plain.bin"),
    ]
    before = os.umask(0o022)
    try:
        peer = Peer(tmp_path, lines, ["--into", "dst"],
                    produced={0: b"full", 1: b"mode", 2: big, 3: b"plain"})
        status, err = peer.finish()
    finally:
        os.umask(before)
    assert (status, err) == (0, "")
    dst = tmp_path / "dst"
    got = {name: os.stat(dst / name) for name in os.listdir(dst)}
    assert sorted(got) == ["big.bin", "full.bin", "mode_only.bin", "plain.bin"]
    assert (stat.S_IMODE(got["full.bin"].st_mode), got["full.bin"].st_mtime_ns) == (
        0o600, 1_600_000_000 * 10**9 + 250_000_000)
    assert stat.S_IMODE(got["mode_only.bin"].st_mode) == 0o751
    assert got["mode_only.bin"].st_mtime > 1_700_000_000
    assert (stat.S_IMODE(got["big.bin"].st_mode), got["big.bin"].st_mtime_ns) == (
        0o644, 1_500_000_000 * 10**9)
    assert (dst / "big.bin").read_bytes() == big
    assert stat.S_IMODE(got["plain.bin"].st_mode) == 0o644
    assert got["plain.bin"].st_mtime > 1_700_000_000


def test_a_producer_writing_past_its_promise_fails_only_its_entry(tmp_path):
    lines = [line(produce(0, 10), "over.bin"), line(produce(1, 2), "ok.bin")]
    peer = Peer(tmp_path, lines, ["--into", "dst"], produced={0: b"x" * 11, 1: b"ok"})
    status, err = peer.finish()
    assert status == 23, err
    assert peer.transferred() == {0: "stream exceeds its promised size", 1: None}
    assert not (tmp_path / "dst" / "over.bin").exists()
    assert (tmp_path / "dst" / "ok.bin").read_bytes() == b"ok"
    assert sorted(os.listdir(tmp_path / "dst")) == ["ok.bin"]
    final = final_record(peer)
    assert (final["status"], final["exit_code"], final["errors"], final["files_transferred"]) == (
        "partial", 23, 1, 1)
    failed = [r for r in peer.records() if r["type"] == "stream_result" and r["entry"] == 0][0]
    assert (failed["disposition"], failed["message"]) == (
        "failed", "stream exceeds its promised size")


@pytest.mark.parametrize("direction", ["produce", "consume"])
def test_an_entry_without_the_commit_byte_publishes_nothing(tmp_path, direction):
    (tmp_path / "in.bin").write_bytes(b"payload")
    if direction == "produce":
        lines = [line(produce(0), "out.bin")]
    else:
        lines = [line("in.bin", consume(0))]
    peer = Peer(tmp_path, lines, ["--into", "dst"], produced={0: b"payload"}, commit={0: False})
    status, err = peer.finish()
    assert status == 23, err
    missing = "stream producer did not commit the upload"
    if direction == "produce":
        assert peer.transferred() == {0: missing}
        assert os.listdir(tmp_path / "dst") == []
    else:
        # A consumer hears "transferred" before vez waits for its byte.
        assert peer.transferred() == {0: None}
    failed = [r for r in peer.records() if r["type"] == "stream_result"]
    assert [(r["disposition"], r["message"]) for r in failed] == [("failed", missing)]
    assert final_record(peer)["status"] == "partial"


def test_without_a_results_destination_nothing_runs(tmp_path):
    peer = Peer(tmp_path, [line(produce(0), "a")], ["--into", "dst"], results=False)
    status, err = peer.finish()
    assert (status, err) == (1, "vez: stream mapping requires an automation results descriptor\n")
    assert peer.messages == []
    assert not (tmp_path / "dst").exists()


def test_coordinate_at_dst_is_refused_after_hello_and_end_is_still_sent(tmp_path):
    peer = Peer(tmp_path, [line(produce(0), "a")], ["--into", "dst", "--coordinate-at", "dst"])
    status, err = peer.finish()
    message = "Stream callbacks run on the invoking machine; use --coordinate-at local"
    assert (status, err) == (1, f"vez: {message}\n")
    assert peer.messages == [({"type": "end"}, 0)]
    records = peer.records()
    assert [r["type"] for r in records] == ["run", "error", "result"]
    assert records[1]["message"] == message
    assert (records[2]["status"], records[2]["exit_code"], records[2]["errors"]) == ("failed", 1, 1)


def test_into_new_over_an_existing_destination_is_refused_before_any_start(tmp_path):
    (tmp_path / "dst").mkdir()
    (tmp_path / "dst" / "keep").write_bytes(b"old")
    peer = Peer(tmp_path, [line(produce(0), "a")], ["--into-new", "dst"], produced={0: b"new"})
    status, err = peer.finish()
    assert status == 1
    assert "destination container already exists" in err
    assert peer.types() == ["end"]
    assert sorted(os.listdir(tmp_path / "dst")) == ["keep"]
    assert final_record(peer)["status"] == "failed"


def test_into_existing_requires_the_container_and_into_new_creates_it(tmp_path):
    peer = Peer(tmp_path, [line(produce(0), "a")], ["--into-existing", "missing"])
    status, err = peer.finish()
    assert (status, peer.types()) == (1, ["end"])
    assert "destination container does not exist" in err
    assert not (tmp_path / "missing").exists()
    peer = Peer(tmp_path, [line(produce(0), "a")], ["--into-new", "fresh/inner"],
                produced={0: b"new"})
    assert peer.finish() == (0, "")
    assert (tmp_path / "fresh" / "inner" / "a").read_bytes() == b"new"


def test_sigterm_fails_the_running_entry_and_every_waiting_one(tmp_path):
    release = threading.Event()

    def hold(fd):
        # Writes nothing and keeps the pipe open until the test is done.
        release.wait(60)
        os.close(fd)

    lines = [line(produce(i), f"f{i}") for i in range(3)]
    peer = Peer(tmp_path, lines, ["--into", "dst", "--stream-concurrency", "1"],
                produced={0: hold})
    assert peer.started.wait(60)
    peer.proc.send_signal(signal.SIGTERM)
    peer.proc.wait(timeout=60)
    release.set()  # the holding producer ends, so finish() need not wait for it
    status, err = peer.finish()
    assert status == 23, err
    cancelled = "stream mapping cancelled before callback admission"
    assert peer.transferred() == {0: "stream cancelled", 1: cancelled, 2: cancelled}
    assert [b["entry"] for b, _ in peer.messages if b["type"] == "start"] == [0]
    assert peer.types()[-1] == "end"
    final = final_record(peer)
    assert (final["status"], final["errors"]) == ("partial", 3)
    assert os.listdir(tmp_path / "dst") == []


def test_pathname_entries_into_a_destination_inside_the_source_base(tmp_path):
    # The run makes the container before its pathname copy, whose source
    # base (here the working directory) then holds its destination.
    (tmp_path / "photos").mkdir()
    (tmp_path / "photos" / "a.jpg").write_bytes(b"jpeg")
    lines = [line("photos/a.jpg", "archive/a.jpg", kind="file"), line(produce(1), "made.txt")]
    for _ in range(2):
        peer = Peer(tmp_path, lines, ["--into", "backup"], produced={1: b"streamed"})
        assert peer.finish() == (0, "")
    assert (tmp_path / "backup" / "archive" / "a.jpg").read_bytes() == b"jpeg"
    assert (tmp_path / "backup" / "made.txt").read_bytes() == b"streamed"


def signal_and_finish(peer, signo):
    """Sends `signo` and finishes the peer; vez must be gone within a
    generous deadline (it should take a fraction of a second)."""
    peer.proc.send_signal(signo)
    try:
        peer.proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        peer.proc.kill()
        raise AssertionError("vez was still running 10 s after the signal")
    return peer.finish()


def wait_for_partial(directory):
    """Waits until a partial file shows in `directory`: the copy is moving
    bytes."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if os.path.isdir(directory) and any(".vez-tmp." in n for n in os.listdir(directory)):
            return
        time.sleep(0.02)
    raise AssertionError(f"no partial file appeared in {directory}")


@pytest.mark.parametrize("where,signo", [("local", signal.SIGTERM), ("ssh", signal.SIGINT)])
def test_a_signal_stops_a_local_or_ssh_pathname_phase(tmp_path, request, where, signo):
    # Two files paced at 512 KiB/s would take 20 s; the signal ends the run
    # at once, still with "end" and a final record.
    (tmp_path / "src").mkdir()
    for i in range(2):
        (tmp_path / "src" / f"f{i}").write_bytes(os.urandom(5 * MIB))
    lines = [line(f"f{i}", f"f{i}", kind="file") for i in range(2)]
    lines.append(line(produce(2), "made.txt"))
    args = ["-C", "src", "--resource-limits", "bandwidth=512K"]
    env = None
    if where == "local":
        args += ["--into", "dst"]
        target = str(tmp_path / "dst")
    else:
        ssh_fixture = request.getfixturevalue("ssh_fixture")
        name, target = request.getfixturevalue("far")("cancelled")
        args += ["--to", f"{ssh_fixture.account.name}@vzhost", "--into", name]
        env = ssh_fixture.env()
    peer = Peer(tmp_path, lines, args, produced={2: b"x"}, env=env)
    wait_for_partial(target)
    status, err = signal_and_finish(peer, signo)
    assert (status, err) == (1, "vez: copy cancelled\n"
                                "vez: pathname phase failed with exit status 1\n")
    assert peer.types() == ["end"]
    final = final_record(peer)
    assert (final["status"], final["exit_code"]) == ("failed", 1)
    assert [n for n in ("f0", "f1", "made.txt") if os.path.exists(os.path.join(target, n))] == []


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_while_waiting_for_the_peer_greeting_ends_the_run(tmp_path, signo):
    peer = Peer(tmp_path, [line(produce(0), "a")], ["--into", "dst"], greet=False)
    assert peer.greeted.wait(60)
    status, err = signal_and_finish(peer, signo)
    assert (status, err) == (1, "vez: stream cancelled\n")
    # The channel never opened: no "end" either.
    assert peer.messages == []
    records = peer.records()
    assert [r["type"] for r in records] == ["run", "error", "result"]
    assert (records[-1]["status"], records[-1]["exit_code"]) == ("failed", 1)
    assert not (tmp_path / "dst").exists()


def test_concurrency_one_runs_entries_in_manifest_order(tmp_path):
    lines = [line(produce(i), f"f{i}") for i in range(4)]
    peer = Peer(tmp_path, lines, ["--into", "dst", "--stream-concurrency", "1"],
                produced={i: bytes([65 + i]) for i in range(4)})
    assert peer.finish() == (0, "")
    order = [(b["type"], b.get("entry")) for b, _ in peer.messages]
    assert order == [(kind, i) for i in range(4) for kind in ("start", "transferred")] + [
        ("end", None)]
    assert [(tmp_path / "dst" / f"f{i}").read_bytes() for i in range(4)] == [b"A", b"B", b"C", b"D"]


def test_callback_entries_over_ssh(ssh_fixture, far, tmp_path):
    name, directory = far("streammap")
    os.makedirs(directory)
    shutil.chown(directory, user=ssh_fixture.account.name)
    with open(os.path.join(directory, "in.bin"), "wb") as f:
        f.write(b"remote bytes")
    host = f"{ssh_fixture.account.name}@vzhost"
    lines = [line(produce(0), "up/a.bin", metadata={"mode": 0o640, "mtime": 1_400_000_000}),
             line(f"{name}/in.bin", consume(1))]
    peer = Peer(tmp_path, lines, ["--from", host, "--to", host, "--into", f"{name}/dst",
                                  "--coordinate-at", "local"],
                produced={0: b"uploaded"}, env=ssh_fixture.env())
    status, err = peer.finish()
    assert (status, err) == (0, "")
    with open(os.path.join(directory, "dst", "up", "a.bin"), "rb") as f:
        assert f.read() == b"uploaded"
        st = os.fstat(f.fileno())
    assert (stat.S_IMODE(st.st_mode), st.st_mtime) == (0o640, 1_400_000_000)
    assert peer.consumed == {1: b"remote bytes"}
    assert final_record(peer)["files_transferred"] == 2


# ---- S3 targets, against the project's own S3 server ----

MIB = 1024 * 1024


def s3_args(server, *args):
    return [*args, "--s3-endpoint", server.endpoint, "--s3-region", "us-east-1",
            "--performance-tuning", "s3-part-size=5M"]


def test_callback_entries_upload_to_and_download_from_s3(own_s3, tmp_path):
    big = os.urandom(11 * MIB + 5)
    env = harness.s3_env(own_s3.endpoint)
    lines = [line(produce(0, 3), "a.txt"), line(produce(1), "deep/big.bin")]
    peer = Peer(tmp_path, lines, s3_args(own_s3, "--to", "s3://bkt", "--into", "pre"),
                produced={0: b"abc", 1: big}, env=env)
    assert peer.finish() == (0, "")
    assert own_s3.buckets["bkt"]["pre/a.txt"].body == b"abc"
    assert own_s3.buckets["bkt"]["pre/deep/big.bin"].body == big
    assert peer.transferred() == {0: None, 1: None}
    assert len([r for r in own_s3.requests("PUT") if "partNumber" in r.query]) == 3
    assert final_record(peer)["bytes_transferred"] == 3 + len(big)

    lines = [line("pre/deep/big.bin", consume(0)), line("pre/a.txt", consume(1))]
    peer = Peer(tmp_path, lines, s3_args(own_s3, "--from", "s3://bkt", "--into", "local"),
                env=env)
    assert peer.finish() == (0, "")
    assert peer.consumed == {0: big, 1: b"abc"}
    final = final_record(peer)
    assert (final["status"], final["files_transferred"]) == ("success", 2)


def test_into_new_over_an_s3_prefix_with_an_object_is_refused_before_any_start(own_s3,
                                                                                tmp_path):
    own_s3.put("bkt", "taken/one", b"1")
    peer = Peer(tmp_path, [line(produce(0), "a")],
                s3_args(own_s3, "--to", "s3://bkt", "--into-new", "taken"),
                produced={0: b"x"}, env=harness.s3_env(own_s3.endpoint))
    status, err = peer.finish()
    assert (status, err) == (1, "vez: S3 destination container existence condition failed\n")
    assert peer.types() == ["end"]
    assert own_s3.keys("bkt") == ["taken/one"]
    peer = Peer(tmp_path, [line(produce(0), "a")],
                s3_args(own_s3, "--to", "s3://bkt", "--into-new", "fresh"),
                produced={0: b"x"}, env=harness.s3_env(own_s3.endpoint))
    assert peer.finish() == (0, "")
    assert own_s3.keys("bkt") == ["fresh/a", "taken/one"]


def test_an_uncommitted_multipart_upload_is_aborted_and_publishes_nothing(own_s3, tmp_path):
    lines = [line(produce(0), "big.bin"), line(produce(1), "small.bin")]
    peer = Peer(tmp_path, lines, s3_args(own_s3, "--to", "s3://bkt", "--into", "."),
                produced={0: os.urandom(6 * MIB), 1: b"fine"}, commit={0: False},
                env=harness.s3_env(own_s3.endpoint))
    status, err = peer.finish()
    assert status == 23, err
    assert peer.transferred() == {0: "stream producer did not commit the upload", 1: None}
    assert own_s3.keys("bkt") == ["small.bin"]
    assert own_s3.uploads == {}
    assert len(own_s3.requests("DELETE")) == 1
    assert final_record(peer)["status"] == "partial"


def test_callback_uploads_carry_their_line_metadata_to_s3(own_s3, tmp_path):
    big = os.urandom(6 * MIB)
    lines = [line(produce(0), "m.bin", metadata={"mode": 0o600, "mtime": 1_600_000_000,
                                                 "mtime_nsec": 7}),
             line(produce(1), "big.bin", metadata={"mode": 0o640}),
             line(produce(2), "bare.bin")]
    peer = Peer(tmp_path, lines, s3_args(own_s3, "--to", "s3://bkt", "--into", "."),
                produced={0: b"meta", 1: big, 2: b"bare"}, env=harness.s3_env(own_s3.endpoint))
    assert peer.finish() == (0, "")
    small = own_s3.buckets["bkt"]["m.bin"]
    assert small.body == b"meta"
    assert {k: small.metadata[k] for k in ("vez-kind", "vez-mode", "vez-uid", "vez-gid",
                                           "vez-mtime", "vez-mtime-nsec")} == {
        "vez-kind": "file", "vez-mode": "384", "vez-uid": str(os.geteuid()),
        "vez-gid": str(os.getegid()), "vez-mtime": "1600000000", "vez-mtime-nsec": "7"}
    large = own_s3.buckets["bkt"]["big.bin"]
    assert large.body == big
    assert large.metadata["vez-mode"] == "416"
    assert int(large.metadata["vez-mtime"]) > 1_700_000_000
    # A line without metadata describes no file.
    assert not any(k.startswith("vez-") for k in own_s3.buckets["bkt"]["bare.bin"].metadata)


def test_s3_pathname_entries_run_beside_callback_entries(own_s3, tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a.txt").write_bytes(b"plain file")
    env = harness.s3_env(own_s3.endpoint)
    lines = [line("a.txt", "copied/a.txt", kind="file"), line(produce(1), "made.txt")]
    peer = Peer(tmp_path, lines, s3_args(own_s3, "-C", "src", "--to", "s3://bkt", "--into-new",
                                         "pre"),
                produced={1: b"streamed"}, env=env)
    assert peer.finish() == (0, "")
    assert own_s3.keys("bkt") == ["pre/copied/a.txt", "pre/made.txt"]
    assert own_s3.buckets["bkt"]["pre/copied/a.txt"].body == b"plain file"
    assert own_s3.buckets["bkt"]["pre/made.txt"].body == b"streamed"
    final = final_record(peer)
    assert (final["status"], final["files_transferred"], final["bytes_transferred"],
            final["errors"]) == ("success", 2, 18, 0)
    assert [r["type"] for r in peer.records()].count("run") == 1

    lines = [line("pre/copied/a.txt", "back/a.txt", kind="file"),
             line("pre/made.txt", consume(1))]
    peer = Peer(tmp_path, lines, s3_args(own_s3, "--from", "s3://bkt", "--into", "local"),
                env=env)
    assert peer.finish() == (0, "")
    assert (tmp_path / "local" / "back" / "a.txt").read_bytes() == b"plain file"
    assert peer.consumed == {1: b"streamed"}
    assert peer.transferred() == {1: None}
    final = final_record(peer)
    assert (final["status"], final["files_transferred"], final["errors"]) == ("success", 2, 0)

    # A failed pathname copy fails the run before any callback starts.
    lines = [line("pre/missing.txt", "back/missing.txt", kind="file"),
             line("pre/made.txt", consume(1))]
    peer = Peer(tmp_path, lines, s3_args(own_s3, "--from", "s3://bkt", "--into", "again"),
                env=env)
    status, err = peer.finish()
    assert (status, err) == (1, "vez: S3 mapping source object or directory marker is missing\n"
                                "vez: pathname phase failed with exit status 1\n")
    assert peer.types() == ["end"]
    assert not (tmp_path / "again" / "back" / "missing.txt").exists()
    final = final_record(peer)
    assert (final["status"], final["exit_code"], final["errors"]) == ("failed", 1, 2)


def test_sigterm_during_an_s3_pathname_copy_still_ends_the_run(own_s3, tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a.txt").write_bytes(b"plain file")
    entered, release = threading.Event(), threading.Event()

    def hold(req):
        if req.method == "PUT" and req.key == "pre/a.txt":
            entered.set()
            release.wait(60)
        return None

    own_s3.hooks.append(hold)
    lines = [line("a.txt", "a.txt", kind="file"), line(produce(1), "made.txt")]
    peer = Peer(tmp_path, lines, s3_args(own_s3, "-C", "src", "--to", "s3://bkt", "--into", "pre"),
                produced={1: b"streamed"}, env=harness.s3_env(own_s3.endpoint))
    try:
        assert entered.wait(60)
        peer.proc.send_signal(signal.SIGTERM)
        status, err = peer.finish()
    finally:
        release.set()
    assert (status, err) == (1, "vez: S3 copy cancelled\n"
                                "vez: pathname phase failed with exit status 1\n")
    # No callback entry was started, yet the peer hears the end of the run.
    assert peer.types() == ["end"]
    records = peer.records()
    assert [r["message"] for r in records if r["type"] == "error"] == [
        "vez: S3 copy cancelled", "pathname phase failed with exit status 1"]
    final = final_record(peer)
    assert (final["status"], final["exit_code"], final["errors"]) == ("failed", 1, 2)
    assert "pre/made.txt" not in own_s3.keys("bkt")


# ---- Under storage authorization (--auth-from @NAME) ----

def authorized_home(tmp_path):
    home = tmp_path / "home"
    home.mkdir(mode=0o700, exist_ok=True)
    return str(home)


def authorized_run(own_s3, tmp_path, lines, args, **peer):
    """Runs a stream mapping whose S3 requests an authorizing side serving
    one session signs; the copying account has no S3 credentials. Returns
    the peer, vez's status and standard error, and the authorizing side's
    exit status and log."""
    from test_s3_authorization import Authorizer, no_credentials_env
    home = authorized_home(tmp_path)
    authorizer = Authorizer(own_s3.endpoint, home, "--once")
    try:
        peer = Peer(tmp_path, lines, s3_args(own_s3, *args, "--auth-from", "@auth"),
                    env=no_credentials_env(home), **peer)
        status, err = peer.finish()
        served, log = authorizer.wait()
    finally:
        authorizer.stop()
    return peer, status, err, served, log


def test_storage_authorization_signs_every_callback_entry_before_the_ready_notice(own_s3,
                                                                                   tmp_path):
    from test_s3_authorization import PREPARING, READY, REQUESTING, asked, presigned_only
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a.txt").write_bytes(b"plain file")
    big = os.urandom(11 * MIB + 5)
    # Entry 3 promises nothing and writes 5 bytes: the multipart upload made
    # for it in advance is aborted with its prepared signature.
    lines = [line("a.txt", "copied/a.txt", kind="file"),
             line(produce(1, 3), "a.txt", metadata={"mode": 0o600}),
             line(produce(2), "deep/big.bin"),
             line(produce(3), "short.bin")]
    peer, status, err, served, log = authorized_run(
        own_s3, tmp_path, lines, ["-C", "src", "--to", "s3://bkt", "--into-new", "pre"],
        produced={1: b"abc", 2: big, 3: b"short"})
    assert status == 0, err
    # One approval for the whole run, then every request the run sent came
    # from what was signed before the authorizing side was let go.
    assert err.startswith(REQUESTING + PREPARING), err
    assert len(READY.findall(err)) == 1 and len(err.splitlines()) == 3, err
    assert served == 0 and log.endswith("finished\n"), log
    assert peer.transferred() == {1: None, 2: None, 3: None}
    assert own_s3.keys("bkt") == ["pre/a.txt", "pre/copied/a.txt", "pre/deep/big.bin",
                                  "pre/short.bin"]
    assert own_s3.buckets["bkt"]["pre/a.txt"].body == b"abc"
    assert own_s3.buckets["bkt"]["pre/a.txt"].metadata["vez-mode"] == "384"
    assert own_s3.buckets["bkt"]["pre/deep/big.bin"].body == big
    assert own_s3.buckets["bkt"]["pre/short.bin"].body == b"short"
    assert own_s3.buckets["bkt"]["pre/copied/a.txt"].body == b"plain file"
    assert own_s3.uploads == {}
    requests = presigned_only(own_s3)
    assert [r.key for r in requests if r.method == "DELETE"] == ["pre/short.bin"]
    parts = [r for r in requests if r.method == "PUT" and "partNumber" in r.query]
    assert sorted(int(r.query["partNumber"]) for r in parts) == [1, 2, 3]
    request = asked(log)
    assert request["scopes"] == [{"key": "pre", "descendants": True}]
    assert (request["upload"], request["delete"], request["create_only"]) == (True, False, False)
    final = final_record(peer)
    assert (final["status"], final["files_transferred"], final["errors"]) == ("success", 4, 0)
    assert final["bytes_transferred"] == 10 + 3 + len(big) + 5

    # Reading back: each entry's read is pinned to the object's state when
    # it was prepared; an entry whose object is missing fails alone with
    # what its preparation found.
    own_s3.clear_log()
    lines = [line("copied/a.txt", "back/a.txt", kind="file"),
             line("deep/big.bin", consume(1)),
             line("missing.bin", consume(2)),
             line("a.txt", consume(3))]
    peer, status, err, served, log = authorized_run(
        own_s3, tmp_path, lines, ["-C", "pre", "--from", "s3://bkt", "--into", "local"])
    assert status == 23, err
    assert err.startswith(REQUESTING + PREPARING), err
    assert len(READY.findall(err)) == 1, err
    assert served == 0 and log.endswith("finished\n"), log
    assert peer.consumed == {1: big, 3: b"abc"}
    assert peer.transferred() == {
        1: None, 2: "inspect source object: S3 object pre/missing.bin does not exist", 3: None}
    assert (tmp_path / "local" / "back" / "a.txt").read_bytes() == b"plain file"
    gets = [r for r in presigned_only(own_s3) if r.method == "GET" and "list-type" not in r.query]
    assert {r.key for r in gets} == {"pre/copied/a.txt", "pre/deep/big.bin", "pre/a.txt"}
    assert all(r.headers.get("if-match") == own_s3.buckets["bkt"][r.key].etag for r in gets)
    request = asked(log)
    assert request["scopes"] == [{"key": "pre", "descendants": True}]
    assert (request["upload"], request["delete"]) == (False, False)
    final = final_record(peer)
    assert (final["status"], final["files_transferred"], final["errors"]) == ("partial", 3, 1)


def test_storage_authorization_checks_the_container_with_signed_requests(own_s3, tmp_path):
    from test_s3_authorization import PREPARING, REQUESTING, presigned_only
    own_s3.put("bkt", "taken/one", b"1")
    peer, status, err, served, log = authorized_run(
        own_s3, tmp_path, [line(produce(0), "a")], ["--to", "s3://bkt", "--into-new", "taken"],
        produced={0: b"x"})
    assert (status, err) == (1, REQUESTING + PREPARING +
                             "vez: S3 destination container existence condition failed\n")
    assert peer.types() == ["end"]
    assert served == 0 and log.endswith("finished\n"), log
    assert own_s3.keys("bkt") == ["taken/one"]
    assert not [r for r in presigned_only(own_s3) if r.method in ("PUT", "POST")]
    assert final_record(peer)["status"] == "failed"


def test_storage_authorization_aborts_uploads_prepared_for_entries_that_never_ran(own_s3,
                                                                                   tmp_path):
    from test_s3_authorization import Authorizer, no_credentials_env, presigned_only
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a.txt").write_bytes(b"plain file")
    entered, release = threading.Event(), threading.Event()

    def hold(req):
        if req.method == "PUT" and req.key == "pre/a.txt":
            entered.set()
            release.wait(60)
        return None

    own_s3.hooks.append(hold)
    # The callback entry promises no size: a multipart upload is made for it
    # while preparing. The run is stopped in its pathname copy, so the entry
    # never runs and only the end-of-run clean-up can abort that upload.
    lines = [line("a.txt", "a.txt", kind="file"), line(produce(1), "made.bin")]
    home = authorized_home(tmp_path)
    authorizer = Authorizer(own_s3.endpoint, home, "--once")
    try:
        peer = Peer(tmp_path, lines,
                    s3_args(own_s3, "-C", "src", "--to", "s3://bkt", "--into", "pre",
                            "--auth-from", "@auth"),
                    produced={1: b"streamed"}, env=no_credentials_env(home))
        try:
            assert entered.wait(60)
            peer.proc.send_signal(signal.SIGTERM)
            status, err = peer.finish()
        finally:
            release.set()
        served, log = authorizer.wait()
    finally:
        authorizer.stop()
    assert status == 1, err
    assert err.endswith("vez: S3 copy cancelled\nvez: pathname phase failed with exit status 1\n"), err
    assert served == 0 and log.endswith("finished\n"), log
    assert peer.types() == ["end"]
    assert own_s3.uploads == {}
    requests = presigned_only(own_s3)
    assert [(r.key, "uploadId" in r.query) for r in requests if r.method == "DELETE"] == [
        ("pre/made.bin", True)]
    assert "pre/made.bin" not in own_s3.keys("bkt")



def test_callback_entries_over_ssh_share_one_session(ssh_fixture, far, tmp_path):
    # One SSH session serves every entry, instead of one (and its workers)
    # per entry.
    name, directory = far("shared")
    os.makedirs(directory)
    shutil.chown(directory, user=ssh_fixture.account.name)
    logging, log = ssh_fixture.logging_ssh(f"log-{os.urandom(4).hex()}")
    env = ssh_fixture.env(PATH=logging + ":" + ssh_fixture.env()["PATH"])
    lines = [line(produce(i), f"f{i}") for i in range(6)]
    peer = Peer(tmp_path, lines, ["--to", f"{ssh_fixture.account.name}@vzhost", "--into",
                                  f"{name}/dst"],
                produced={i: b"x" * i for i in range(6)}, env=env)
    assert peer.finish() == (0, "")
    assert [open(os.path.join(directory, "dst", f"f{i}"), "rb").read() for i in range(6)] == [
        b"x" * i for i in range(6)]
    sessions = [argv for argv in harness.read_ssh_log(log) if "-G" not in argv]
    assert len(sessions) == 1, sessions
