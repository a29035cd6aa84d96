"""Descriptor copies: `vez cp --src-fd N`, `vez cp FILE --as-fd N` and a
named pipe as the source, locally and to or from the loopback SSH account
(over direct TCP and with --no-tcp). The bytes, the exit status, the
--results records and what is left on disk are what the caller sees."""

import json
import os
import signal
import subprocess
import threading

import pytest

from harness import VEZ, base_env, run_vez, start_vez

MIB = 1024 * 1024


def records_of(text):
    return [json.loads(line) for line in text.splitlines() if line]


def types_of(records):
    return [r["type"] for r in records if r["type"] != "progress"]


def far_file(far, stem):
    """A name in the far account's home that no other test of this worker
    uses (the far fixture removes directories, so a file name must not come
    back)."""
    name, path = far(f"{stem}-{os.urandom(4).hex()}")
    return name, path


def leftovers(directory):
    return sorted(n for n in os.listdir(directory) if n.startswith(".vez-stream-"))


def feed(fd, data):
    """Writes `data` to `fd` on a thread and closes it (a producer)."""
    def run():
        with os.fdopen(fd, "wb") as out:
            out.write(data)
    thread = threading.Thread(target=run)
    thread.start()
    return thread


def read_until_ready(results_fd):
    """Reads the --results-fd pipe up to the "stream_ready" record and
    returns the records read so far."""
    buffered = b""
    while b'"stream_ready"' not in buffered:
        chunk = os.read(results_fd, 65536)
        assert chunk, f"results ended before stream_ready: {buffered!r}"
        buffered += chunk
    return buffered


def read_all(fd):
    chunks = []
    while True:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def upload(args, data, cwd, env):
    """Runs an upload whose standard input is a pipe that this test feeds
    only after vez said "stream_ready" on its results descriptor. Returns
    (status, stderr, results text, whether our end of the pipe is still
    blocking)."""
    data_r, data_w = os.pipe()
    res_r, res_w = os.pipe()
    proc = subprocess.Popen([VEZ, *args, "--results-fd", str(res_w)], stdin=data_r,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd, env=env,
                            pass_fds=(res_w,))
    os.close(res_w)
    early = read_until_ready(res_r)
    blocking_before = os.get_blocking(data_r)
    writer = feed(data_w, data)
    rest = read_all(res_r)
    os.close(res_r)
    out, err = proc.communicate(timeout=120)
    writer.join()
    blocking_after = os.get_blocking(data_r)
    os.close(data_r)
    assert out == b""
    return proc.returncode, err.decode(), (early + rest).decode(), blocking_before and blocking_after


def download(args, cwd, env):
    """Runs a download into a pipe this test reads; returns (status, bytes,
    stderr, whether our end of the pipe is still blocking)."""
    out_r, out_w = os.pipe()
    proc = subprocess.Popen([VEZ, *args], stdin=subprocess.DEVNULL, stdout=out_w,
                            stderr=subprocess.PIPE, cwd=cwd, env=env)
    data = bytearray()
    reader = threading.Thread(target=lambda: data.extend(read_all(out_r)))
    reader.start()
    err = proc.stderr.read()
    proc.wait(timeout=120)
    blocking = os.get_blocking(out_w)
    os.close(out_w)
    reader.join()
    os.close(out_r)
    return proc.returncode, bytes(data), err.decode(), blocking


def assert_stream_records(text, size, source, destination):
    records = records_of(text)
    assert types_of(records) == ["run", "stream_ready", "stream_result", "result"], text
    result = [r for r in records if r["type"] == "stream_result"][0]
    assert (result["disposition"], result["bytes"], result["source"], result["destination"]) == (
        "succeeded", size, source, destination)
    summary = records[-1]
    assert (summary["status"], summary["exit_code"], summary["files_transferred"],
            summary["bytes_transferred"], summary["errors"]) == ("success", 0, 1, size, 0)


LOCAL_AND_REMOTE = [
    pytest.param(None, id="local"),
    pytest.param([], id="ssh-tcp"),
    pytest.param(["--no-tcp"], id="ssh-no-tcp"),
]


@pytest.mark.parametrize("remote", LOCAL_AND_REMOTE)
def test_bytes_from_a_pipe_reach_the_destination(ssh_fixture, far, tmp_path, remote):
    data = os.urandom(50 * MIB)
    if remote is None:
        args, env, target = ["cp", "--src-fd", "0", "--as", "out"], base_env(), tmp_path / "out"
        shown = "out"
    else:
        name, target = far_file(far, "up")
        host = f"{ssh_fixture.account.name}@vzhost"
        args, env, shown = ["cp", "--src-fd", "0", "--to", host, "--as", name, *remote], \
            ssh_fixture.env(), name
    status, err, results, blocking = upload(args, data, tmp_path, env)
    assert (status, err) == (0, "")
    with open(target, "rb") as copied:
        assert copied.read() == data
    assert_stream_records(results, len(data), {"fd": 0},
                          {"path": {"encoding": "utf-8", "value": shown}})
    assert blocking, "the caller's pipe was switched to non-blocking"
    assert leftovers(os.path.dirname(target)) == []


@pytest.mark.parametrize("remote", LOCAL_AND_REMOTE)
def test_a_file_streams_into_a_pipe(ssh_fixture, far, tmp_path, remote):
    data = os.urandom(50 * MIB)
    if remote is None:
        (tmp_path / "in").write_bytes(data)
        args, env = ["cp", "in", "--as-fd", "1"], base_env()
    else:
        name, path = far_file(far, "down")
        with open(path, "wb") as f:
            f.write(data)
        args = ["cp", name, "--from", f"{ssh_fixture.account.name}@vzhost", "--as-fd", "1",
                *remote]
        env = ssh_fixture.env()
    status, copied, err, blocking = download(args, tmp_path, env)
    assert (status, err) == (0, "")
    assert copied == data
    assert blocking, "the caller's pipe was switched to non-blocking"


@pytest.mark.parametrize("remote", LOCAL_AND_REMOTE)
def test_verbose_download_names_its_automatic_workers(ssh_fixture, far, tmp_path, remote):
    data = os.urandom(5 * MIB)
    if remote is None:
        (tmp_path / "in").write_bytes(data)
        args, env = ["cp", "in", "--as-fd", "1", "-v"], base_env()
    else:
        name, path = far_file(far, "down")
        with open(path, "wb") as f:
            f.write(data)
        args = ["cp", name, "--from", f"{ssh_fixture.account.name}@vzhost", "--as-fd", "1", "-v",
                *remote]
        env = ssh_fixture.env()
    status, copied, err, _ = download(args, tmp_path, env)
    assert status == 0, err
    assert copied == data
    lines = err.splitlines()
    assert lines[0] == "stream: 3 data workers (automatic)", err
    assert lines[-1].startswith(f"stream complete: {len(data)} bytes in "), err


def test_a_short_upload_of_unknown_length_starts_one_worker(tmp_path):
    # Workers are added only as parts pile up: a few bytes never start the
    # dozens a long stream may use.
    r = run_vez("cp", "--src-fd", "0", "--as", "out", "-vv", input=b"a few bytes", cwd=tmp_path)
    assert r.status == 0, r.err
    lines = r.err.splitlines()
    assert "stream: 1 data worker (automatic)" in lines, r.err
    assert [line for line in lines if line.startswith("stream data worker ")] == [
        "stream data worker 0 ready (local)"], r.err
    assert (tmp_path / "out").read_bytes() == b"a few bytes"


def placing(fds):
    """Popen arguments that give the child the descriptors `fds` (number ->
    our descriptor) and nothing else of ours."""
    def place():
        for number, fd in fds.items():
            os.dup2(fd, number)
    return {"preexec_fn": place, "close_fds": False}


@pytest.mark.parametrize("output", ["path", "descriptor"])
def test_a_fifo_whose_writer_comes_later_is_read_whole(tmp_path, output):
    data = os.urandom(8 * MIB)
    os.mkfifo(tmp_path / "pipe")
    target = tmp_path / "out"
    res_r, res_w = os.pipe()
    fds = {4: res_w}
    if output == "path":
        args = ["cp", "pipe", "--as", "out"]
    else:
        args = ["cp", "pipe", "--as-fd", "3"]
        out_fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        fds[3] = out_fd
    proc = subprocess.Popen([VEZ, *args, "--results-fd", "4"], cwd=tmp_path,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=base_env(), **placing(fds))
    for fd in fds.values():
        os.close(fd)
    read_until_ready(res_r)
    # vez runs and no writer has come yet; the writer comes now.
    with open(tmp_path / "pipe", "wb") as writer:
        writer.write(data)
    read_all(res_r)
    os.close(res_r)
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, out, err) == (0, b"", b"")
    assert target.read_bytes() == data


REFUSALS = [
    pytest.param(["cp", "--src-fd", "0", "--as", "out", "--preserve=times"], "pipe",
                 "vez: --preserve requires regular-file source metadata; a byte stream cannot "
                 "preserve a pipe, socket, or device node\n", id="pipe-preserve"),
    pytest.param(["cp", "--src-fd", "0", "--as", "out", "--preserve=times", "--skip-newer"], "pipe",
                 "vez: warning: --skip-newer: unsupported and may be removed without notice\n"
                 "vez: --skip-newer requires a regular-file source timestamp; pipes, sockets, and "
                 "devices have no payload timestamp\n", id="pipe-skip-newer-first"),
    pytest.param(["cp", "in", "--as-fd", "1", "--preserve=times"], "pipe-out",
                 "vez: --preserve requires a regular-file destination; an output pipe, socket, or "
                 "device cannot carry file metadata\n", id="output-preserve"),
    pytest.param(["cp", "--src-fd", "7", "--as", "out"], None,
                 "vez: descriptor 7 is not open\n", id="closed"),
    pytest.param(["cp", "in", "--as-fd", "5"], "read-only-5",
                 "vez: descriptor 5 is not open for writing\n", id="read-only-output"),
    pytest.param(["cp", "--src-fd", "5", "--as", "out"], "directory-5",
                 "vez: descriptor 5 must refer to a file, pipe, socket, or character device\n",
                 id="directory"),
    pytest.param(["cp", "--src-fd", "0", "--as", "out", "--tcp-congestion", "reno"], "pipe",
                 "vez: --tcp-congestion applies only to copies with a remote endpoint\n",
                 id="local-congestion"),
]


@pytest.mark.parametrize("args,setup,expected", REFUSALS)
def test_refusals(tmp_path, args, setup, expected):
    (tmp_path / "in").write_bytes(b"some bytes\n")
    kwargs = {"stdin": subprocess.DEVNULL, "stdout": subprocess.PIPE}
    opened = []
    if setup == "pipe":
        r, w = os.pipe()
        os.write(w, b"data")
        os.close(w)
        kwargs["stdin"] = r
        opened.append(r)
    elif setup == "pipe-out":
        r, w = os.pipe()
        kwargs["stdout"] = w
        opened += [r, w]
    elif setup in ("read-only-5", "directory-5"):
        fd = os.open(tmp_path / "in" if setup == "read-only-5" else tmp_path, os.O_RDONLY)
        kwargs.update(placing({5: fd}))
        opened.append(fd)
    proc = subprocess.run([VEZ, *args], cwd=tmp_path, stderr=subprocess.PIPE, env=base_env(),
                          timeout=60, **kwargs)
    for fd in opened:
        os.close(fd)
    assert (proc.returncode, proc.stderr.decode()) == (1, expected)
    assert not (tmp_path / "out").exists()
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("remote", [None, []], ids=["local", "ssh"])
@pytest.mark.parametrize("commit", [b"", b"C", b"CC", b"X"])
def test_commit_descriptor_decides_publication(ssh_fixture, far, tmp_path, remote, commit):
    data = os.urandom(3 * MIB)
    if remote is None:
        args, env, target = ["cp", "--src-fd", "0", "--as", "out"], base_env(), tmp_path / "out"
    else:
        name, target = far_file(far, "commit")
        args = ["cp", "--src-fd", "0", "--to", f"{ssh_fixture.account.name}@vzhost", "--as", name]
        env = ssh_fixture.env()
    commit_r, commit_w = os.pipe()
    os.write(commit_w, commit)
    os.close(commit_w)
    proc = subprocess.run([VEZ, *args, "--stream-commit-fd", "5"], input=data, cwd=tmp_path,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=120,
                          **placing({5: commit_r}))
    os.close(commit_r)
    if commit == b"C":
        assert (proc.returncode, proc.stderr) == (0, b"")
        with open(target, "rb") as copied:
            assert copied.read() == data
    else:
        assert (proc.returncode, proc.stderr.decode()) == (
            1, "vez: stream producer did not commit the upload\n")
        assert not os.path.exists(target)
    assert leftovers(os.path.dirname(target)) == []


def wait_for_exit(proc):
    out, err = proc.communicate(timeout=30)
    return proc.returncode, out, err.decode()


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT])
@pytest.mark.parametrize("stall", ["silent-pipe", "silent-fifo", "stalled-reader"])
def test_a_signal_cancels_a_stalled_stream(tmp_path, signo, stall):
    res_r, res_w = os.pipe()
    keep = []
    stdin, stdout = subprocess.DEVNULL, subprocess.PIPE
    target = tmp_path / "out"
    if stall == "silent-pipe":
        args = ["cp", "--src-fd", "0", "--as", "out"]
        r, w = os.pipe()
        os.write(w, b"a little")  # and then nothing more, never closed
        stdin = r
        keep += [r, w]
    elif stall == "silent-fifo":
        os.mkfifo(tmp_path / "pipe")
        args = ["cp", "pipe", "--as", "out"]
    else:
        (tmp_path / "in").write_bytes(os.urandom(16 * MIB))
        args = ["cp", "in", "--as-fd", "1"]
        r, w = os.pipe()  # nobody ever reads r
        stdout = w
        keep += [r, w]
        target = None
    proc = start_vez([VEZ, *args, "--results-fd", str(res_w)], cwd=tmp_path, stdin=stdin,
                     stdout=stdout, stderr=subprocess.PIPE, env=base_env(), pass_fds=(res_w,))
    os.close(res_w)
    read_until_ready(res_r)
    proc.send_signal(signo)
    err = proc.stderr.read().decode()
    status = proc.wait(timeout=30)
    results = read_all(res_r).decode()
    os.close(res_r)
    for fd in keep:
        os.close(fd)
    assert (status, err) == (1, "vez: descriptor copy cancelled\n")
    stream_results = [r for r in records_of(results) if r["type"] == "stream_result"]
    assert [r["disposition"] for r in stream_results] == ["failed"]
    if target is not None:
        assert not target.exists()
    assert leftovers(tmp_path) == []


def test_an_end_of_input_right_after_a_signal_does_not_publish(tmp_path):
    # Ctrl-C ends the producer of a pipeline too: an end of input that comes
    # after the signal is the interruption's, not a finished stream.
    res_r, res_w = os.pipe()
    r, w = os.pipe()
    os.write(w, b"a little")
    proc = start_vez([VEZ, "cp", "--src-fd", "0", "--as", "out", "--results-fd", str(res_w)],
                     cwd=tmp_path, stdin=r, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                     env=base_env(), pass_fds=(res_w,))
    os.close(res_w)
    os.close(r)
    read_until_ready(res_r)
    proc.send_signal(signal.SIGTERM)
    os.close(w)
    err = proc.stderr.read().decode()
    assert (proc.wait(timeout=30), err) == (1, "vez: descriptor copy cancelled\n")
    read_all(res_r)
    os.close(res_r)
    assert not (tmp_path / "out").exists()
    assert leftovers(tmp_path) == []


def test_a_refused_tcp_listener_moves_the_data_to_ssh_after_one_notice(ssh_fixture, far,
                                                                       tmp_path):
    import socket
    blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    blocker.bind(("0.0.0.0", 0))
    blocker.listen(1)
    port = blocker.getsockname()[1]
    data = os.urandom(9 * MIB)
    name, target = far_file(far, "refused")
    r = run_vez("cp", "--src-fd", "0", "--to", f"{ssh_fixture.account.name}@vzhost", "--as", name,
                "--tcp-ports", f"{port}-{port}", input=data, cwd=tmp_path, env=ssh_fixture.env(),
                timeout=120)
    blocker.close()
    lines = r.err.splitlines()
    assert r.status == 0, r.err
    assert len(lines) == 1 and lines[0].startswith(
        "vez: stream data over SSH (TCP setup failed: "), r.err
    with open(target, "rb") as copied:
        assert copied.read() == data


@pytest.mark.parametrize("args,target", [
    (["cp", "/dev/stdin", "--as", "d/f"], "d/f"),
    (["cp", "--src-fd", "0", "--as", "f"], "f"),
    (["cp", "--src-fd", "0", "--as-fd", "1"], None),
])
@pytest.mark.parametrize("data", [b"", b"one line\n"], ids=["empty", "line"])
def test_standard_input_forms(tmp_path, args, target, data):
    r = run_vez(*args, cwd=tmp_path, input=data)
    assert (r.status, r.err) == (0, "")
    if target is None:
        assert r.stdout == data
    else:
        assert r.stdout == b""
        assert (tmp_path / target).read_bytes() == data
        assert leftovers((tmp_path / target).parent) == []


def test_descriptor_copies_keep_a_tuning_history(tmp_path):
    from harness import exported_history
    env = base_env(VEZ_TUNING_HISTORY=str(tmp_path / "h.sqlite"))
    (tmp_path / "in").write_bytes(os.urandom(5 * MIB))
    for args in (["cp", "in", "--as-fd", "1"],
                 ["cp", "in", "--as-fd", "1", "--performance-tuning", "workers=2"],
                 ["cp", "in", "--as-fd", "1", "--dry-run"]):
        r = run_vez(*args, cwd=tmp_path, env=env)
        assert r.status == 0, r.err
    runs, events = exported_history(env, tmp_path)
    assert sorted(runs) == [1, 2]  # the dry run left none
    starts = [events[run][0] for run in (1, 2)]
    assert [s["kind"] for s in starts] == ["start", "start"]
    assert [(s["data"]["driver"], s["data"]["automatic"], s["data"]["configured_workers"],
             s["data"]["request_size"], s["data"]["policy_version"]) for s in starts] == [
        ("descriptor", True, None, 2097152, 7), ("descriptor", False, 2, 2097152, 7)]
    for run, workers in ((1, 3), (2, 2)):
        kinds = [e["kind"] for e in events[run]]
        assert kinds[-1] == "finish", kinds
        started = [e["data"] for e in events[run] if e["kind"] == "workers_start"]
        assert started == [{"workers": workers, "active": workers, "automatic": run == 1}]
        assert runs[run]["status"] == "success", runs[run]


def test_a_fixed_worker_count_must_fit_the_open_file_limit(tmp_path):
    import re
    import resource
    (tmp_path / "in").write_bytes(b"x" * 1000)

    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    proc = subprocess.run([VEZ, "cp", "in", "--as-fd", "1", "--performance-tuning", "workers=100"],
                          cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=base_env(), preexec_fn=low_limit, timeout=60)
    assert (proc.returncode, proc.stdout) == (1, b"")
    m = re.fullmatch(
        r"vez: source setup needs about (\d+) open-file slots \((\d+) currently open\) for 1 "
        r"roots, 0 shared workers, and 100 independent workers, but this endpoint permits 64; "
        r"reduce the number of source selectors or use a smaller performance-tuning workers "
        r"value\n", proc.stderr.decode())
    assert m, proc.stderr
    # What is open now, 3 per worker, 2 for the one root and 32 to spare.
    assert int(m[1]) == int(m[2]) + 3 * 100 + 2 * 2 + 32
    # Within the limit the same count copies.
    proc = subprocess.run([VEZ, "cp", "in", "--as-fd", "1", "--performance-tuning", "workers=4"],
                          cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=base_env(), preexec_fn=low_limit, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"x" * 1000, b"")


def test_a_congestion_control_the_host_refuses_ends_the_copy(ssh_fixture, far, tmp_path):
    name, target = far_file(far, "congestion")
    r = run_vez("cp", "--src-fd", "0", "--to", f"{ssh_fixture.account.name}@vzhost", "--as", name,
                "--tcp-congestion", "vzbogus", input=b"bytes", cwd=tmp_path,
                env=ssh_fixture.env(), timeout=120)
    assert r.status == 1
    assert r.err.startswith("vez: ") and "vzbogus" in r.err, r.err
    assert "stream data over SSH" not in r.err
    assert not os.path.exists(target)


INTO_CONDITIONS = [
    # (placement, the directory exists before, dry run, status, what the directory holds after)
    pytest.param("--into-new", True, False, 1, [], id="new-over-existing"),
    pytest.param("--into-new", False, False, 0, ["pipe"], id="new-made"),
    pytest.param("--into-existing", False, False, 1, None, id="existing-missing"),
    pytest.param("--into-existing", True, False, 0, ["pipe"], id="existing-kept"),
    pytest.param("--into", False, False, 0, ["pipe"], id="plain-made"),
    pytest.param("--into-new", False, True, 0, None, id="new-dry-run-makes-nothing"),
]


@pytest.mark.parametrize("remote", [False, True], ids=["local", "ssh"])
@pytest.mark.parametrize("placement,exists,dry_run,status,after", INTO_CONDITIONS)
def test_a_fifo_copied_into_a_directory_keeps_its_existence_condition(
        ssh_fixture, far, tmp_path, remote, placement, exists, dry_run, status, after):
    """The directory named by --into-new must be new and the one of
    --into-existing must be there, as for any other source: a named pipe is
    never written into a directory the command line said must not exist."""
    data = b"piped bytes\n"
    os.mkfifo(tmp_path / "pipe")
    if remote:
        name, directory = far_file(far, "into")
        host = ["--to", f"{ssh_fixture.account.name}@vzhost"]
        env = ssh_fixture.env()
    else:
        name, directory, host, env = "dir", str(tmp_path / "dir"), [], base_env()
    if exists:
        os.mkdir(directory)
        if remote:
            os.chown(directory, ssh_fixture.account.uid, ssh_fixture.account.gid)

    def write():
        # Blocks until vez opens the pipe; a dry run never does.
        try:
            fd = os.open(tmp_path / "pipe", os.O_WRONLY)
        except OSError:
            return
        try:
            with os.fdopen(fd, "wb") as writer:
                writer.write(data)
        except BrokenPipeError:
            pass  # vez refused and closed the pipe unread
    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    args = ["cp", "pipe", *host, placement, name, *(["--dry-run"] if dry_run else [])]
    r = run_vez(*args, cwd=tmp_path, env=env, timeout=120)
    # Release a writer still waiting for a reader.
    release = os.open(tmp_path / "pipe", os.O_RDONLY | os.O_NONBLOCK)
    writer.join(timeout=10)
    os.close(release)
    assert r.status == status, r.stderr
    if status == 1:
        assert r.err == f"vez: open stream: destination existence condition failed for {name}\n"
    if after is None:
        assert not os.path.exists(directory)
    else:
        assert sorted(os.listdir(directory)) == after
        if after:
            with open(os.path.join(directory, "pipe"), "rb") as copied:
                assert copied.read() == data
