"""`vez cp` and `vez rsync` to and from an SSH host: the loopback sshd's
throwaway account runs the far side's `vez --server`; rsync judges the
trees."""

import os
import pathlib
import re
import shutil
import subprocess

import pytest

from harness import run_vez
from test_copy_local import SUMMARY, format_byte_size, make_tree, partial_names


def rsync_differences(src, dst):
    proc = subprocess.run(["rsync", "-anc", "--itemize-changes", f"{src}/", f"{dst}/"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.decode("utf-8", "replace")


def chown_tree(root, account):
    subprocess.run(["chown", "-hR", f"{account.uid}:{account.gid}", str(root)], check=True)


def assert_summary(out, files, size, dirs):
    m = SUMMARY.fullmatch(out)
    assert m, out
    assert (m["files"], m["size"], m["unchanged"], m["unchanged_files"], m["dirs"]) == (
        str(files), format_byte_size(size), "0 B", "0", str(dirs))


def assert_nothing_moved(out, files, size):
    m = SUMMARY.fullmatch(out)
    assert m, out
    assert (m["files"], m["size"], m["dirs"]) == ("0", "0 B", "0")
    assert (m["unchanged"], m["unchanged_files"]) == (format_byte_size(size), str(files))


@pytest.mark.parametrize("form", ["cp", "rsync"])
def test_a_tree_goes_to_the_host_and_a_second_run_moves_nothing(ssh_fixture, far, tmp_path, form):
    account = ssh_fixture.account
    src = tmp_path / "src"
    src.mkdir()
    files, size = make_tree(src)
    chown_tree(src, account)  # so that -a's owner comparison holds on the far side
    name, path = far("up")
    host = f"{account.name}@vzhost"
    if form == "cp":
        args = ["cp", "src", "--to", host, "--into", name]
        copied = os.path.join(path, "src")
    else:
        args = ["rsync", "-a", "src/", f"{host}:{name}/"]
        copied = path
    r = run_vez(*args, cwd=tmp_path, env=ssh_fixture.env())
    assert (r.status, r.err) == (0, "")
    assert_summary(r.out, files, size, 5)
    assert rsync_differences(src, copied) == ""
    assert partial_names(path) == []
    assert os.stat(os.path.join(copied, "d", "mid")).st_uid == account.uid

    again = run_vez(*args, cwd=tmp_path, env=ssh_fixture.env())
    assert (again.status, again.err) == (0, "")
    assert_nothing_moved(again.out, files, size)
    assert rsync_differences(src, copied) == ""


@pytest.mark.parametrize("form", ["cp", "rsync"])
def test_a_tree_comes_from_the_host_and_a_second_run_moves_nothing(ssh_fixture, far, tmp_path,
                                                                     form):
    account = ssh_fixture.account
    name, path = far("down")
    os.mkdir(path)
    files, size = make_tree(pathlib.Path(path))
    chown_tree(path, account)
    os.chmod(path, 0o755)
    host = f"{account.name}@vzhost"
    dst = tmp_path / "dst"
    if form == "cp":
        args = ["cp", "--from", host, name, "--into", "dst"]
        copied = dst / name
    else:
        args = ["rsync", "-a", f"{host}:{name}/", "dst/"]
        copied = dst
    r = run_vez(*args, cwd=tmp_path, env=ssh_fixture.env())
    assert (r.status, r.err) == (0, "")
    assert_summary(r.out, files, size, 5)
    if form == "rsync":
        assert rsync_differences(path, copied) == ""
    else:
        # cp keeps permissions and times; the copy belongs to whoever ran it.
        proc = subprocess.run(["rsync", "-anc", "--no-o", "--no-g", "--itemize-changes",
                               f"{path}/", f"{copied}/"], stdout=subprocess.PIPE, check=True)
        assert proc.stdout == b""
    assert partial_names(dst) == []
    assert os.readlink(copied / "link") == "small"

    again = run_vez(*args, cwd=tmp_path, env=ssh_fixture.env())
    assert (again.status, again.err) == (0, "")
    assert_nothing_moved(again.out, files, size)


def test_a_changed_file_on_the_host_is_sent_again(ssh_fixture, far, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a").write_bytes(b"one")
    (src / "b").write_bytes(b"two")
    chown_tree(src, ssh_fixture.account)
    name, path = far("changed")
    target = f"vzhost:{name}/"
    assert run_vez("rsync", "-a", "src/", target, cwd=tmp_path, env=ssh_fixture.env()).status == 0
    (src / "a").write_bytes(b"three")
    r = run_vez("rsync", "-a", "src/", target, cwd=tmp_path, env=ssh_fixture.env())
    assert r.status == 0, r.err
    m = SUMMARY.fullmatch(r.out)
    assert m and (m["files"], m["size"], m["unchanged_files"]) == ("1", "5 B", "1"), r.out
    with open(os.path.join(path, "a"), "rb") as f:
        assert f.read() == b"three"
    assert rsync_differences(src, path) == ""


# The far side's per-session debug line: what it read or wrote.
SERVER_VOLUME = re.compile(r"vez server[^:]*: (\d+) blocks, (\d+) MiB")


def server_blocks(err):
    """The blocks summed over every far-side session's debug line."""
    counts = [int(m[1]) for m in SERVER_VOLUME.finditer(err)]
    assert counts, err
    return sum(counts)


@pytest.mark.parametrize("options", [[], ["--vez-no-tcp"]], ids=["tcp", "ssh"])
def test_one_changed_byte_in_a_large_file_writes_one_block(ssh_fixture, far, tmp_path, options):
    src = tmp_path / "src"
    src.mkdir()
    size = 24 * 1_048_576
    data = bytearray(os.urandom(size))
    (src / "big").write_bytes(data)
    chown_tree(src, ssh_fixture.account)
    name, path = far("onebyte")
    args = ["rsync", "-a", *options, "src/", f"vzhost:{name}/"]
    env = ssh_fixture.env()
    r = run_vez(*args, cwd=tmp_path, env=env)
    assert (r.status, r.err) == (0, ""), r.err
    copied = os.path.join(path, "big")
    first_inode = os.stat(copied).st_ino

    data[size // 2] ^= 0xFF
    (src / "big").write_bytes(data)
    # The same size, so only the new time tells the quick check it changed.
    os.utime(src / "big", ns=(1_700_000_000_000_000_000, 1_700_000_000_000_000_000))
    env["VEZ_DEBUG"] = "1"
    again = run_vez(*args, cwd=tmp_path, env=env)
    assert again.status == 0, again.err
    m = SUMMARY.fullmatch(again.out)
    # One 4 MiB block goes; the rest is reused from the old copy.
    assert m, again.out
    assert (m["files"], m["size"], m["unchanged"]) == ("1", "4.00 MiB", "20.0 MiB"), again.out
    assert server_blocks(again.err) == 1, again.err
    assert subprocess.run(["cmp", str(src / "big"), copied]).returncode == 0
    assert os.stat(copied).st_mtime_ns == 1_700_000_000_000_000_000
    # Published as a new file under the old name, nothing partial left.
    assert os.stat(copied).st_ino != first_inode
    assert partial_names(path) == []


@pytest.mark.parametrize("options, transport", [([], "encrypted TCP"),
                                                 (["--tcp-plain"], "plaintext TCP"),
                                                 (["--no-tcp"], "ssh")])
def test_a_dry_run_to_the_host_names_the_route_and_writes_nothing(ssh_fixture, far, tmp_path,
                                                                  options, transport):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "f").write_bytes(b"x")
    name, path = far("dry")
    r = run_vez("cp", "--dry-run", *options, "--performance-tuning", "workers=3", "--srcs-in",
                "src", "--to", "vzhost", "--into", name, cwd=tmp_path, env=ssh_fixture.env())
    assert r.status == 0, r.err
    assert r.out.splitlines()[-1] == f"  route: {transport} to vzhost; 3 connections (fixed)"
    assert not os.path.exists(path)


@pytest.mark.parametrize("limit, route", [
    # An automatic count over ssh starts with at most 8 connections...
    ([], "ssh to vzhost; 8 initial connections (auto-tuned)"),
    # ...or the worker limit when that is smaller; TCP data starts wider.
    (["--resource-limits", "workers=5"], "ssh to vzhost; 5 initial connections (auto-tuned)"),
])
def test_an_automatic_count_over_ssh_starts_with_eight(ssh_fixture, far, tmp_path, limit, route):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "f").write_bytes(b"x")
    name, path = far("auto")
    r = run_vez("rsync", "-a", "-n", "--vez-no-tcp", *limit, "src/", f"vzhost:{name}/",
                cwd=tmp_path, env=ssh_fixture.env())
    assert r.status == 0, r.err
    assert r.out.splitlines()[-1] == f"  route: {route}"
    assert not os.path.exists(path)


def test_rsync_puts_a_named_directory_below_a_missing_destination_every_time(ssh_fixture, far,
                                                                             tmp_path):
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "sub" / "f").write_bytes(b"f" * 1000)
    chown_tree(src, ssh_fixture.account)
    name, path = far("named")
    for _ in range(2):
        r = run_vez("rsync", "-a", "src", f"vzhost:{name}", cwd=tmp_path, env=ssh_fixture.env())
        assert (r.status, r.err) == (0, "")
        assert sorted(os.listdir(path)) == ["src"]
        assert rsync_differences(src, os.path.join(path, "src")) == ""


def test_refusals_on_the_host_read_as_local_ones(ssh_fixture, far, tmp_path):
    name, path = far("refuse")
    os.makedirs(os.path.join(path, "inner"))
    chown_tree(path, ssh_fixture.account)
    env = ssh_fixture.env()
    (tmp_path / "a").mkdir()
    r = run_vez("cp", "a", "--to", "vzhost", "--into-new", name, cwd=tmp_path, env=env)
    assert (r.status, r.out, r.err) == (
        1, "", f"vez: target {name} already exists, but the selected placement requires a new "
               "path\n")
    r = run_vez("cp", "--from", "vzhost", name, "--to", "vzhost", "--into", f"{name}/inner",
                cwd=tmp_path, env=env)
    assert (r.status, r.out, r.err) == (
        1, "", f"vez: destination {name}/inner maps inside source {name} — that would copy the "
               "directory into itself\n")
    r = run_vez("cp", "--from", "vzhost", "nosuch", "--into", "d", cwd=tmp_path, env=env)
    assert (r.status, r.out, r.err) == (
        1, "", "vez: register source roots: resolve source selection nosuch: inspect operator "
               "path component: No such file or directory (os error 2)\n")
    assert sorted(os.listdir(tmp_path)) == ["a"]
    assert os.listdir(path) == ["inner"]


def test_a_host_without_vez_fails_in_one_line(ssh_fixture, tmp_path):
    (tmp_path / "f").write_bytes(b"x")
    r = run_vez("cp", "f", "--to", "vzhost", "--into", "d", "--vez-path", "/nonexistent/vez",
                cwd=tmp_path, env=ssh_fixture.env())
    assert (r.status, r.out) == (1, "")
    assert r.err.splitlines()[-1] == (
        "vez: could not start the remote vez on vzhost: vzhost: remote vez exited (exit status: "
        "127)")


def test_vv_describes_the_ssh_side(ssh_fixture, far, tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "f").write_bytes(b"x")
    chown_tree(tmp_path / "src", ssh_fixture.account)
    name, path = far("vv")
    r = run_vez("cp", "-vv", "--no-tcp", "src", "--to", "vzhost", "--into", name, cwd=tmp_path,
                env=ssh_fixture.env())
    assert r.status == 0, r.err
    lines = r.err.splitlines()
    start = lines.index("vez: vzhost:")
    assert lines[start:start + 6] == [
        "vez: vzhost:",
        "  control: connected via ssh; remote linux-x86_64",
        "  ssh client: OpenSSH 9.2",
        "  helper: v0.7.0 (--vez-path)",
        "  congestion control: remote listener unavailable (host default)",
        "  transport: SSH planned (--no-tcp)",
    ]
    with open(os.path.join(path, "src", "f"), "rb") as f:
        assert f.read() == b"x"


def test_deletions_on_the_host_and_from_it(ssh_fixture, far, tmp_path):
    account = ssh_fixture.account
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    (src / "a").write_bytes(b"a")
    (src / "d" / "b").write_bytes(b"b")
    chown_tree(src, account)
    name, path = far("del")
    os.makedirs(os.path.join(path, "x"))
    for rel in ("zz", "x/y"):
        with open(os.path.join(path, rel), "w") as f:
            f.write(rel)
    chown_tree(path, account)
    env = ssh_fixture.env()
    r = run_vez("rsync", "-a", "--delete", "src/", f"vzhost:{name}/", cwd=tmp_path, env=env)
    assert (r.status, r.err) == (0, "")
    assert ", 3 deleted, " in r.out
    assert rsync_differences(src, path) == ""
    assert sorted(os.listdir(path)) == ["a", "d"]

    local = tmp_path / "local"
    (local / "extra").mkdir(parents=True)
    (local / "extra" / "q").write_bytes(b"q")
    r = run_vez("rsync", "-a", "--delete", f"vzhost:{name}/", "local/", cwd=tmp_path, env=env)
    assert (r.status, r.err) == (0, "")
    assert ", 2 deleted, " in r.out
    assert rsync_differences(path, local) == ""
