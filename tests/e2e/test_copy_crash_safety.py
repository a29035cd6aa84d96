"""A copy killed with SIGKILL at any moment leaves every destination name
with exactly its old or its new content, and the next run completes the copy
and leaves no partial file behind: locally (rsync and cp), onto and from an
SSH host, and down from S3."""

import os
import pathlib
import random
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from harness import VEZ, base_env, run_vez, s3_cp, s3_env


def partial_names(root):
    """The partial files of copies and of S3 downloads below `root`."""
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        found += [n for n in filenames if ".vez-tmp." in n or n.startswith(".vez-s3-")]
    return found

# Sizes chosen to cross the small-file path, one comparison range (4 MiB) and
# several ranges; old and new contents differ in length for some names only.
SIZES = [(0, 7), (1, 1), (900, 1200), (4096, 4096), (70_000, 65_536), (1_000_000, 999_999),
         (4_194_304, 4_194_304), (9_000_000, 6_000_000)]
FILES_PER_SIZE = 3
KILL_POINTS = 20


def contents(tag, index, size):
    seed = f"{tag}-{index}-".encode()
    block = (seed * (4096 // len(seed) + 1))[:4096]
    return (block * (size // len(block) + 1))[:size]


def names():
    for i in range(len(SIZES)):
        for j in range(FILES_PER_SIZE):
            yield i * FILES_PER_SIZE + j, os.path.join(f"d{j}", f"f{i}")


def write_tree(root, tag, mtime):
    expected = {}
    for index, rel in names():
        old_size, new_size = SIZES[index // FILES_PER_SIZE]
        data = contents(tag, index, old_size if tag == "old" else new_size)
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, ns=(mtime, mtime))
        expected[rel] = data
    return expected


def read(path):
    with open(path, "rb") as f:
        return f.read()


def assert_old_or_new(root, old, new, moment):
    for rel in old:
        data = read(os.path.join(root, rel))
        assert data in (old[rel], new[rel]), (
            f"{rel} holds {len(data)} bytes that are neither its old ({len(old[rel])}) "
            f"nor its new ({len(new[rel])}) content after a kill at {moment:.3f}s")


def kill_at_moments(start, settle, reset, check):
    """Times one whole copy (start() gives the process), then starts it
    again and kills it at KILL_POINTS random moments, one in each of
    KILL_POINTS equal slices of that time, checking the destination after
    each."""
    reset()
    began = time.monotonic()
    assert start().wait(timeout=120) == 0
    duration = time.monotonic() - began
    settle()
    for k in range(KILL_POINTS):
        reset()
        moment = duration * (k + random.random()) / KILL_POINTS
        proc = start()
        time.sleep(moment)
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=60)
        settle()
        check(moment)


@pytest.mark.parametrize("form", ["rsync", "cp"])
def test_a_local_copy_killed_at_any_moment(tmp_path, form):
    src = tmp_path / "src"
    template = tmp_path / "old"
    new = write_tree(src, "new", 1_700_000_000_000_000_000)
    old = write_tree(template, "old", 1_600_000_000_000_000_000)
    if form == "rsync":
        dst = tmp_path / "dst"
        argv = ["rsync", "-a", "src/", "dst/"]
    else:
        # cp places the directory itself inside the destination.
        dst = tmp_path / "into" / "src"
        argv = ["cp", "src", "--into", "into"]

    def reset():
        shutil.rmtree(dst, ignore_errors=True)
        shutil.copytree(template, dst)

    def start():
        return subprocess.Popen([VEZ] + argv, cwd=tmp_path, env=base_env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    kill_at_moments(start, lambda: None, reset,
                    lambda moment: assert_old_or_new(dst, old, new, moment))

    r = run_vez(*argv, cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert_old_or_new(dst, new, new, -1)
    assert partial_names(dst) == []


@pytest.fixture
def short_tmpdir():
    """A TMPDIR of its own, short enough for the socket paths beneath it."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="vz.", dir="/tmp"))
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def private_dir_names(tmpdir):
    """The SSH control and descriptor-broker directories under `tmpdir`."""
    return sorted(p.name for p in tmpdir.iterdir() if p.name.startswith(("vez-ssh-", "vez-fd-")))


def test_a_copy_onto_an_ssh_host_killed_at_any_moment(ssh_fixture, far, tmp_path, short_tmpdir):
    account = ssh_fixture.account
    src = tmp_path / "src"
    new = write_tree(src, "new", 1_700_000_000_000_000_000)
    template = tmp_path / "old"
    old = write_tree(template, "old", 1_600_000_000_000_000_000)
    name, path = far("crash")
    tmpdir = short_tmpdir
    env = ssh_fixture.env(TMPDIR=str(tmpdir))
    argv = [VEZ, "rsync", "-a", "src/", f"{account.name}@vzhost:{name}/"]

    def reset():
        shutil.rmtree(path, ignore_errors=True)
        shutil.copytree(template, path)
        subprocess.run(["chown", "-R", f"{account.uid}:{account.gid}", path], check=True)

    def start():
        return subprocess.Popen(argv, cwd=tmp_path, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    settle = far_vez_ended(ssh_fixture)

    kill_at_moments(start, settle, reset,
                    lambda moment: assert_old_or_new(path, old, new, moment))

    r = run_vez("rsync", "-a", "src/", f"{account.name}@vzhost:{name}/", cwd=tmp_path, env=env)
    assert (r.status, r.err) == (0, "")
    assert_old_or_new(path, new, new, -1)
    assert partial_names(path) == []
    # The rerun took the killed runs' directories away with its own.
    assert private_dir_names(tmpdir) == []


def far_vez_ended(ssh_fixture):
    account = ssh_fixture.account

    def settle():
        # The far side notices the lost connection and ends; wait for it so
        # that the next round starts from a quiet host.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            found = subprocess.run(["pgrep", "-u", account.name, "-f", "vez"],
                                   stdout=subprocess.DEVNULL, check=False)
            if found.returncode != 0:
                return
            time.sleep(0.05)
        raise AssertionError("the far vez did not end after its client was killed")

    return settle


def test_a_copy_from_an_ssh_host_killed_at_any_moment(ssh_fixture, far, tmp_path,
                                                      short_tmpdir):
    account = ssh_fixture.account
    name, path = far("crashsrc")
    new = write_tree(path, "new", 1_700_000_000_000_000_000)
    subprocess.run(["chown", "-R", f"{account.uid}:{account.gid}", path], check=True)
    template = tmp_path / "old"
    old = write_tree(template, "old", 1_600_000_000_000_000_000)
    dst = tmp_path / "dst"
    tmpdir = short_tmpdir
    env = ssh_fixture.env(TMPDIR=str(tmpdir))
    argv = [VEZ, "rsync", "-a", f"{account.name}@vzhost:{name}/", "dst/"]
    settle = far_vez_ended(ssh_fixture)

    def reset():
        shutil.rmtree(dst, ignore_errors=True)
        shutil.copytree(template, dst)

    def start():
        return subprocess.Popen(argv, cwd=tmp_path, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    kill_at_moments(start, settle, reset,
                    lambda moment: assert_old_or_new(dst, old, new, moment))

    r = run_vez(*argv[1:], cwd=tmp_path, env=env)
    assert (r.status, r.err) == (0, "")
    assert_old_or_new(dst, new, new, -1)
    assert private_dir_names(tmpdir) == []
    assert partial_names(dst) == []


def test_a_download_from_s3_killed_at_any_moment(s3rver, tmp_path):
    src = tmp_path / "tree"
    new = write_tree(src, "new", 1_700_000_000_000_000_000)
    template = tmp_path / "old"
    old = write_tree(template, "old", 1_600_000_000_000_000_000)
    bucket = s3rver.new_bucket()
    up = s3_cp(s3rver.endpoint, "tree", "--to", "s3://" + bucket, cwd=tmp_path)
    assert up.status == 0, up.err
    dst = tmp_path / "out" / "tree"
    args = ["cp", "--from", "s3://" + bucket, "tree", "--into", "out", "--s3-endpoint",
            s3rver.endpoint, "--s3-region", "us-east-1"]
    env = s3_env(s3rver.endpoint)

    def reset():
        shutil.rmtree(dst, ignore_errors=True)
        shutil.copytree(template, dst)

    def start():
        return subprocess.Popen([VEZ] + args, cwd=tmp_path, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    kill_at_moments(start, lambda: None, reset,
                    lambda moment: assert_old_or_new(dst, old, new, moment))

    r = run_vez(*args, cwd=tmp_path, env=env, timeout=180)
    assert r.status == 0, r.err
    assert_old_or_new(dst, new, new, -1)
    assert partial_names(dst) == []
