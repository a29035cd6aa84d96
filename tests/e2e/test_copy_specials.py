"""Special files (a Unix socket node and a FIFO) copied by `vez cp
--preserve=specials` and `vez rsync -a`: between two local trees, to an SSH
host and from one. Linux creates socket nodes beneath a confined
destination, so the socket lands as a socket with the source's mode and
time, and rsync, which copies sockets with -D as well, finds nothing to
change."""

import os
import pathlib
import stat
import subprocess
import sys

import pytest

from harness import run_vez
from test_copy_local import SUMMARY
from test_copy_over_ssh import chown_tree

SOCKET_MODE = 0o767  # bits a umask of 022 would clear
FIFO_MODE = 0o666
MTIME = 1_600_000_000


def make_specials(root):
    """`f` (a regular file), `pipe` (a FIFO) and `sub/sock` (a socket node
    left by a bound Unix socket), with distinct modes and times."""
    os.makedirs(root / "sub")
    (root / "f").write_bytes(b"regular bytes\n")
    os.mkfifo(root / "pipe")
    # Bound from inside its directory: socket paths are limited in length.
    subprocess.run([sys.executable, "-c",
                    "import socket; socket.socket(socket.AF_UNIX).bind('sock')"],
                   cwd=root / "sub", check=True)
    os.chmod(root / "sub" / "sock", SOCKET_MODE)
    os.chmod(root / "pipe", FIFO_MODE)
    for name in ("f", "pipe", "sub/sock"):
        os.utime(root / name, (MTIME, MTIME))


def judge(src, dst, owners):
    """rsync's -c comparison of the two trees (specials included); empty
    when they agree."""
    argv = ["rsync", "-anc", "--itemize-changes"] + ([] if owners else ["--no-o", "--no-g"])
    proc = subprocess.run(argv + [f"{src}/", f"{dst}/"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.decode("utf-8", "replace")


# (where, syntax): where the copy goes (local, to the host, from the host).
ROUTES = [(where, form) for where in ("local", "to", "from") for form in ("cp", "rsync")]


@pytest.mark.parametrize("where, form", ROUTES)
def test_a_socket_node_is_copied_as_a_socket(ssh_fixture, far, tmp_path, where, form):
    account = ssh_fixture.account
    host = f"{account.name}@vzhost"
    name, path = far("specials")
    if where == "from":
        src = pathlib.Path(path)
        src.mkdir()
        make_specials(src)
        chown_tree(src, account)
        os.chmod(src, 0o755)
    else:
        src = tmp_path / "src"
        src.mkdir()
        make_specials(src)
        if where == "to":
            chown_tree(src, account)  # -a keeps owners; the far account must own them
    cp = ["cp", "--preserve=specials,permissions"]
    args, copied = {
        ("local", "cp"): (cp + ["src", "--into", "dst"], tmp_path / "dst" / "src"),
        ("local", "rsync"): (["rsync", "-a", "src/", "dst/"], tmp_path / "dst"),
        ("to", "cp"): (cp + ["src", "--to", host, "--into", name], pathlib.Path(path) / "src"),
        ("to", "rsync"): (["rsync", "-a", "src/", f"{host}:{name}/"], pathlib.Path(path)),
        ("from", "cp"): (cp + ["--from", host, name, "--into", "dst"], tmp_path / "dst" / name),
        ("from", "rsync"): (["rsync", "-a", f"{host}:{name}/", "dst/"], tmp_path / "dst"),
    }[(where, form)]

    r = run_vez(*args, cwd=tmp_path, env=ssh_fixture.env(), timeout=120)
    assert (r.status, r.err) == (0, ""), r.err
    m = SUMMARY.fullmatch(r.out)
    assert m, r.out
    assert (m["files"], m["dirs"]) == ("1", "2")
    sock = os.lstat(copied / "sub" / "sock")
    assert stat.S_ISSOCK(sock.st_mode)
    assert (stat.S_IMODE(sock.st_mode), sock.st_mtime_ns) == (SOCKET_MODE, MTIME * 10**9)
    pipe = os.lstat(copied / "pipe")
    assert stat.S_ISFIFO(pipe.st_mode)
    assert (stat.S_IMODE(pipe.st_mode), pipe.st_mtime_ns) == (FIFO_MODE, MTIME * 10**9)
    assert (copied / "f").read_bytes() == b"regular bytes\n"
    if where == "to":
        assert (sock.st_uid, sock.st_gid) == (account.uid, account.gid)
    # cp makes the copy its runner's; rsync -a keeps the owners.
    assert judge(src, copied, owners=form == "rsync") == ""

    # A second run finds the socket as it should be and leaves it alone.
    again = run_vez(*args, cwd=tmp_path, env=ssh_fixture.env(), timeout=120)
    assert (again.status, again.err) == (0, ""), again.err
    m = SUMMARY.fullmatch(again.out)
    assert m, again.out
    assert (m["files"], m["unchanged_files"], m["dirs"]) == ("0", "1", "0")
    assert os.lstat(copied / "sub" / "sock").st_ino == sock.st_ino


# Without specials nothing but the regular file is copied; -v names what
# stays behind.
@pytest.mark.parametrize("where", ["local", "to"])
def test_without_specials_sockets_and_fifos_stay_behind(ssh_fixture, far, tmp_path, where):
    make_specials(tmp_path / "src")
    name, path = far("nospecials")
    if where == "local":
        args, copied = ["cp", "-v", "src", "--into", "dst"], tmp_path / "dst" / "src"
    else:
        args = ["cp", "-v", "src", "--to", "vzhost", "--into", name]
        copied = pathlib.Path(path) / "src"
    r = run_vez(*args, cwd=tmp_path, env=ssh_fixture.env(), timeout=120)
    assert r.status == 0, r.err
    assert sorted(r.err.splitlines()) == ['skipping non-regular file "src/pipe"',
                                          'skipping non-regular file "src/sub/sock"']
    assert sorted(os.listdir(copied)) == ["f", "sub"]
    assert os.listdir(copied / "sub") == []
