"""The life of partial files across runs: a killed copy's partial seeds the
next run and goes once the target is in place; runs that fail over a source
that keeps changing leave one partial per target, not one each; a run that
fills the disk removes what it began; a partial that another writer holds
live is neither taken nor removed; `vez clean-partials` knows the partials
of S3 downloads."""

import fcntl
import json
import os
import pathlib
import re
import shutil
import signal
import struct
import subprocess
import threading
import time

import pytest

from harness import VEZ, base_env, run_vez


def partials(root):
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        found += [os.path.join(dirpath, n) for n in filenames
                  if ".vez-tmp." in n or n.startswith(".vez-s3-")]
    return sorted(found)


def pattern(size, seed):
    """`size` bytes that differ from block to block (no two 64 KiB blocks
    alike), so block reuse counts only what really matches."""
    out = bytearray()
    i = 0
    while len(out) < size:
        out += f"{seed}:{i:012d};".encode() * 64
        i += 1
    return bytes(out[:size])


def stat_value(text, name):
    m = re.search(rf"^  {name}: ([\d,]+)$", text, re.M)
    assert m, text
    return int(m.group(1).replace(",", ""))


def lock_live(path):
    """Opens `path` and holds it live the way a writing vez does (a shared
    lock owned by the open file description); close the result to let go."""
    fd = os.open(path, os.O_RDWR)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhxxxxqqixxxx", fcntl.F_RDLCK, 0, 0, 0, 0))
    return fd


@pytest.mark.parametrize("where", ["local", "ssh"])
def test_a_killed_copy_seeds_the_rerun_which_leaves_no_partial(tmp_path, request, where):
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    data = pattern(12_000_000, "big")
    (src / "d" / "f3").write_bytes(data)
    env = base_env()
    if where == "local":
        dst, destination = tmp_path / "dst", "dst/"
    else:
        ssh_fixture = request.getfixturevalue("ssh_fixture")
        name, path = request.getfixturevalue("far")("resume")
        dst, destination = pathlib.Path(path), f"{ssh_fixture.account.name}@vzhost:{name}/"
        env = ssh_fixture.env()
    # Slowed down, and written front to back by one worker, so that the
    # kill finds the partial part-written with whole comparison blocks
    # (4 MiB) in it.
    proc = subprocess.Popen([VEZ, "rsync", "-a", "--bwlimit=3000", "--performance-tuning",
                             "workers=1", "src/", destination], cwd=tmp_path, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    written = 0
    while time.monotonic() < deadline and written < 6_000_000:
        time.sleep(0.05)
        found = partials(dst)
        if found:
            written = os.stat(found[0]).st_blocks * 512
    proc.send_signal(signal.SIGKILL)
    proc.wait(timeout=30)
    if where == "ssh":
        # The far side ends once it notices its client is gone.
        account = request.getfixturevalue("ssh_fixture").account
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and subprocess.run(
                ["pgrep", "-u", account.name, "-f", "vez"], stdout=subprocess.DEVNULL).returncode == 0:
            time.sleep(0.05)
    left = partials(dst)
    assert len(left) == 1 and written >= 6_000_000, (left, written)

    r = run_vez("rsync", "-a", "--stats", "src/", destination, cwd=tmp_path, env=env)
    assert r.status == 0, r.err
    sent = stat_value(r.out, "bytes transferred")
    assert 0 < sent <= len(data) - 4_194_304, r.out
    assert stat_value(r.out, "bytes unchanged") == len(data) - sent, r.out
    assert (dst / "d" / "f3").read_bytes() == data
    assert partials(dst) == []


class Churn:
    """Keeps rewriting a few bytes of a source file in place (its size
    stays) and moving its modification time while it runs."""

    def __init__(self, path):
        self.path = path
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        # On a loaded machine a thread of ordinary priority can sit out a
        # whole copy attempt; this one runs ahead of the copies it races.
        try:
            os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), -10)
        except PermissionError:
            pass
        t = 1_700_000_000_000_000_000
        size = os.path.getsize(self.path)
        fd = os.open(self.path, os.O_WRONLY)
        try:
            while not self.stop.is_set():
                t += 1_000_000
                os.pwrite(fd, b"%016d" % t, (t // 1_000_000 * 7919) % (size - 16))
                os.utime(self.path, ns=(t, t))
                time.sleep(0.0005)
        finally:
            os.close(fd)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


@pytest.mark.parametrize("existing", [False, True], ids=["new-target", "old-target"])
def test_runs_over_a_changing_source_leave_one_partial_and_a_good_run_none(tmp_path, existing):
    src = tmp_path / "src"
    src.mkdir()
    hot = src / "hot"
    hot.write_bytes(pattern(1_000_000, "hot"))
    (src / "calm").write_bytes(b"calm\n")
    dst = tmp_path / "dst" / "src"
    dst.mkdir(parents=True)
    if existing:
        (dst / "hot").write_bytes(pattern(3_000_000, "old"))
    failed = []
    with Churn(hot):
        for run in range(20):
            # Slow enough that the source changes during every attempt.
            r = run_vez("cp", "--resource-limits", "bandwidth=4000", "--performance-tuning",
                        "comparison-block-size=64K", "--results", f"r{run}.ndjson", "src",
                        "--into", "dst", cwd=tmp_path)
            assert (r.status, r.err) == (23, "vez: src/hot: changed during transfer, retrying\n" * 2 +
                                         "vez: src/hot: source changed during transfer (or "
                                         "vanished)\n"), run
            left = partials(dst)
            assert len(left) <= 1, (run, left)
            records = [json.loads(line) for line in (tmp_path / f"r{run}.ndjson").open()]
            failed += [(rec["dst"]["value"], rec["attempts"], rec["retryable"], rec["message"])
                       for rec in records if rec.get("type") == "operation_result" and
                       rec.get("disposition") == "failed"]
    assert (dst / "calm").read_bytes() == b"calm\n"
    assert failed == [("src/hot", 3, "yes", "source changed during transfer (or vanished)")] * 20

    r = run_vez("cp", "src", "--into", "dst", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert (dst / "hot").read_bytes() == hot.read_bytes()
    assert partials(dst) == []


def test_a_live_partial_is_neither_taken_nor_removed_but_a_stale_empty_one_goes(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    data = pattern(1_000_000, "new")
    (src / "f").write_bytes(data)
    dst = tmp_path / "dst"
    dst.mkdir()
    # Another writer's partial of the target, being written (live), with
    # bytes that would match; and an empty one a killed run left.
    live = dst / ".f.vez-tmp.abcdefghijklmnop"
    live.write_bytes(data)
    stale = dst / ".f.vez-tmp.qrstuvwxyz234567"
    stale.write_bytes(b"")
    fd = lock_live(live)
    try:
        r = run_vez("rsync", "-a", "--stats", "src/", "dst/", cwd=tmp_path)
        assert r.status == 0, r.err
        assert stat_value(r.out, "bytes transferred") == len(data), r.out
        assert (dst / "f").read_bytes() == data
        assert partials(dst) == [str(live)]
        r = run_vez("clean-partials", "dst", cwd=tmp_path)
        assert r.status == 0, r.err
        assert live.exists()
    finally:
        os.close(fd)
    r = run_vez("clean-partials", "dst", cwd=tmp_path)
    assert r.status == 0, r.err
    assert partials(dst) == []


def test_clean_partials_removes_the_partials_of_s3_downloads(tmp_path):
    top = tmp_path / "top"
    (top / "sub").mkdir(parents=True)
    names = [".vez-s3-" + "a" * 64 + ".partial", "sub/.vez-s3-" + "0123456789abcdef" * 4 + ".partial"]
    for name in names:
        (top / name).write_bytes(b"part")
    # Not of the pattern: kept.
    kept = [".vez-s3-" + "A" * 64 + ".partial", ".vez-s3-" + "a" * 63 + ".partial", "keep.partial"]
    for name in kept:
        (top / name).write_bytes(b"keep")
    r = run_vez("clean-partials", "top", cwd=tmp_path)
    assert r.status == 0, r.err
    assert "removed 2 entries" in r.out + r.err
    for name in names:
        assert not (top / name).exists()
    for name in kept:
        assert (top / name).exists()


@pytest.fixture
def small_tmpfs(tmp_path):
    mount = tmp_path / "small"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=20m", "tmpfs", str(mount)],
                          stderr=subprocess.PIPE, check=False)
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + done.stderr.decode())
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)


def test_running_out_of_space_removes_the_runs_partials(tmp_path, small_tmpfs):
    src = tmp_path / "src"
    src.mkdir()
    files = {f"f{i}": pattern(7_000_000, f"space{i}") for i in range(4)}
    for name, data in files.items():
        (src / name).write_bytes(data)
    dst = small_tmpfs / "dst"
    # A destination that already holds something is not checked for room
    # before the copy: the writes themselves run out of space.
    dst.mkdir()
    (dst / "keep").write_bytes(b"keep\n")
    for attempt in range(3):
        r = run_vez("rsync", "-a", "src/", str(dst) + "/", cwd=tmp_path)
        assert r.status == 1, r.err
        lines = r.err.splitlines()
        assert lines and all(re.fullmatch(r"vez: f\d: write: write .*/dst/\.f\d\.vez-tmp\.[a-z2-7]{16} "
                                          r"@\d+: No space left on device \(os error 28\)", line)
                             for line in lines), r.err
        assert partials(dst) == [], attempt
    subprocess.run(["mount", "-o", "remount,size=40m", str(small_tmpfs)], check=True)
    r = run_vez("rsync", "-a", "src/", str(dst) + "/", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    for name, data in files.items():
        assert (dst / name).read_bytes() == data
    assert partials(dst) == []


@pytest.mark.parametrize("where", ["local", "ssh"])
def test_a_deleting_sync_removes_the_stale_partials_of_names_the_source_lost(tmp_path, request,
                                                                          where):
    src = tmp_path / "src"
    (src / "keep").mkdir(parents=True)
    (src / "keep" / "x").write_bytes(b"x\n")
    (src / "f").write_bytes(b"f\n")
    env = base_env()
    if where == "local":
        dst, destination, name = tmp_path / "dst", "dst/", "dst"
    else:
        ssh_fixture = request.getfixturevalue("ssh_fixture")
        name, path = request.getfixturevalue("far")("stale")
        dst, destination = pathlib.Path(path), f"{ssh_fixture.account.name}@vzhost:{name}/"
        env = ssh_fixture.env()
    r = run_vez("rsync", "-a", "src/", destination, cwd=tmp_path, env=env)
    assert (r.status, r.err) == (0, "")
    # What killed runs left: partials of names the source still has (kept
    # for the run that resumes them) and of names it lost (of no use).
    kept = [dst / ".f.vez-tmp.aaaaaaaaaaaaaaaa", dst / "keep" / ".x.vez-tmp.dddddddddddddddd"]
    lost = [dst / ".gone.vez-tmp.bbbbbbbbbbbbbbbb", dst / "old" / ".o.vez-tmp.cccccccccccccccc"]
    live = dst / ".busy.vez-tmp.eeeeeeeeeeeeeeee"
    (dst / "old").mkdir()
    for path in kept + lost + [live]:
        path.write_bytes(b"partial bytes")
    if where == "ssh":
        from test_copy_over_ssh import chown_tree
        chown_tree(dst, request.getfixturevalue("ssh_fixture").account)
    fd = lock_live(live)  # another copy still writes this one
    try:
        r = run_vez("rsync", "-a", "--delete", "src/", destination, cwd=tmp_path, env=env)
    finally:
        os.close(fd)
    assert (r.status, r.err) == (23, f"vez: delete {name}/.busy.vez-tmp.eeeeeeeeeeeeeeee: a running "
                                     "copy is writing it\n"), r.err
    assert partials(dst) == sorted(str(p) for p in kept + [live])
    assert not (dst / "old").exists()
    r = run_vez("rsync", "-a", "--delete", "src/", destination, cwd=tmp_path, env=env)
    assert (r.status, r.err) == (0, "")
    assert partials(dst) == sorted(str(p) for p in kept)


def stream_temps(directory):
    return sorted(n for n in os.listdir(directory) if n.startswith(".vez-stream-"))


def test_clean_partials_removes_what_a_killed_stream_copy_left_but_not_a_running_ones(tmp_path):
    dst = tmp_path / "dst"
    dst.mkdir()
    pipes, copies = [], []
    for name in ("killed", "running"):
        r, w = os.pipe()
        os.write(w, b"first bytes ")
        before = set(stream_temps(dst))
        copies.append(subprocess.Popen([VEZ, "cp", "--src-fd", "0", "--as", f"dst/{name}"],
                                       cwd=tmp_path, stdin=r, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, env=base_env()))
        os.close(r)
        pipes.append(w)
        deadline = time.monotonic() + 60
        while set(stream_temps(dst)) == before:
            assert time.monotonic() < deadline, "no stream temporary file appeared"
            time.sleep(0.01)
    killed, running = copies
    killed.send_signal(signal.SIGKILL)
    killed.communicate(timeout=60)
    os.close(pipes[0])
    assert len(stream_temps(dst)) == 2
    r = run_vez("clean-partials", "dst", cwd=tmp_path)
    assert r.status == 0, r.err
    assert "removed 1 entries" in r.out + r.err
    assert len(stream_temps(dst)) == 1
    os.write(pipes[1], b"and the rest")
    os.close(pipes[1])
    out, err = running.communicate(timeout=60)
    assert (running.returncode, err) == (0, b"")
    assert (dst / "running").read_bytes() == b"first bytes and the rest"
    assert stream_temps(dst) == []
