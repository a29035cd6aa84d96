"""The private directories a run keeps in the system temporary directory
(the SSH control directory "vez-ssh-XXXXXX", the descriptor broker's
"vez-fd-XXXXXX"): made under $TMPDIR, gone when the run ends by SIGINT or
SIGTERM, and the ones a killed run of this user left (nothing in them but
a dead socket) removed by the next run, while a live one stays."""

import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from harness import VEZ, base_env, run_vez, start_vez
from test_copy_over_ssh import chown_tree

PREFIXES = ("vez-ssh-", "vez-fd-")


@pytest.fixture
def tmpdir():
    """A $TMPDIR of the test's own, short enough for a control socket path."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="vz.", dir="/tmp"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def private_dirs(tmpdir):
    return sorted(n for n in os.listdir(tmpdir) if n.startswith(PREFIXES))


def wait_for(predicate, what, proc, timeout=60):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert proc.poll() is None, f"vez ended before {what}: {proc.communicate()}"
        assert time.monotonic() < deadline, f"no {what} within {timeout}s"
        time.sleep(0.02)


def slow_ssh_copy(ssh_fixture, far, tmp_path, tmpdir):
    """Starts a push that keeps running for seconds, with $TMPDIR at
    `tmpdir`; returns the process once its control directory exists."""
    account = ssh_fixture.account
    src = tmp_path / "src"
    src.mkdir()
    (src / "big.bin").write_bytes(os.urandom(8 * 1024 * 1024))
    chown_tree(src, account)
    name, _ = far("priv")
    env = ssh_fixture.env(TMPDIR=str(tmpdir))
    proc = start_vez([VEZ, "rsync", "-a", "--bwlimit=512", "src/", f"{account.name}@vzhost:{name}/"],
                     cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wait_for(lambda: any(n.startswith("vez-ssh-") for n in os.listdir(tmpdir)),
             "SSH control directory under $TMPDIR", proc)
    return proc


@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM])
def test_signal_removes_the_control_directory(ssh_fixture, far, tmp_path, tmpdir, signo):
    proc = slow_ssh_copy(ssh_fixture, far, tmp_path, tmpdir)
    made = [n for n in os.listdir(tmpdir) if n.startswith("vez-ssh-")]
    assert len(made) == 1 and len(made[0]) == len("vez-ssh-") + 6, made
    assert (tmpdir / made[0]).stat().st_mode & 0o777 == 0o700
    time.sleep(0.5)  # data moving
    proc.send_signal(signo)
    proc.communicate(timeout=60)
    assert proc.returncode == -signo
    assert private_dirs(tmpdir) == []


def test_a_signal_before_ssh_made_its_socket_leaves_nothing_and_says_nothing(ssh_fixture, far,
                                                                             tmp_path, tmpdir):
    # The control directory exists before its ssh master binds a socket in
    # it; a signal then must neither leave the directory behind nor let that
    # ssh find it gone ("unix_listener: cannot bind to path ...").
    (tmp_path / "f").write_bytes(b"x" * 1000)
    name, _ = far("early")
    proc = start_vez([VEZ, "cp", "f", "--to", f"{ssh_fixture.account.name}@vzhost", "--into", name],
                     cwd=tmp_path, env=ssh_fixture.env(TMPDIR=str(tmpdir)),
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while not private_dirs(tmpdir):
        assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
        time.sleep(0.001)
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, out, err) == (-signal.SIGTERM, b"", b"")
    assert private_dirs(tmpdir) == []


def bind_socket(path, listen):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(path))
    if listen:
        s.listen(1)
        return s
    s.close()  # the file stays, nobody answers: a killed owner's socket
    return None


def test_leftovers_of_killed_runs_go_with_the_next_run(ssh_fixture, far, tmp_path, tmpdir):
    # A real leftover: an SSH copy killed outright.
    proc = slow_ssh_copy(ssh_fixture, far, tmp_path, tmpdir)
    killed = private_dirs(tmpdir)
    proc.kill()
    proc.communicate(timeout=60)
    assert private_dirs(tmpdir) == killed  # nothing ran to remove it
    # Leftovers as a killed run leaves them, and one whose owner still lives.
    (tmpdir / "vez-ssh-Abc123").mkdir(mode=0o700)
    (tmpdir / "vez-fd-Abc123").mkdir(mode=0o700)
    bind_socket(tmpdir / "vez-fd-Abc123" / "broker.sock", listen=False)
    (tmpdir / "vez-fd-Live00").mkdir(mode=0o700)
    live = bind_socket(tmpdir / "vez-fd-Live00" / "broker.sock", listen=True)
    (tmpdir / "vez-ssh-Other0").mkdir(mode=0o700)
    (tmpdir / "vez-ssh-Other0" / "notes").write_text("not ours to judge")
    try:
        # The killed copy's ssh children notice and end; then its socket
        # (if any is left) answers no more.
        time.sleep(1)
        src = tmp_path / "small"
        src.mkdir()
        (src / "f").write_bytes(b"x" * 1000)
        chown_tree(src, ssh_fixture.account)
        name, _ = far("next")
        env = ssh_fixture.env(TMPDIR=str(tmpdir))
        r = run_vez("rsync", "-a", "small/", f"{ssh_fixture.account.name}@vzhost:{name}/",
                    cwd=tmp_path, env=env, timeout=120)
        assert r.status == 0, r.err
        local = run_vez("rsync", "-a", "small/", "copy/", cwd=tmp_path,
                        env=base_env(TMPDIR=str(tmpdir)))
        assert local.status == 0, local.err
        assert private_dirs(tmpdir) == ["vez-fd-Live00", "vez-ssh-Other0"]
    finally:
        live.close()
