"""List copies with an SSH endpoint: `vez rsync --files-from` and `vez cp
--mapping` to and from the loopback sshd's throwaway account. Local list
copies of the same inputs (or rsync itself) judge the results byte for
byte."""

import json
import os
import shutil
import subprocess

import pytest

from harness import run_vez
from test_copy_over_ssh import chown_tree
from test_copy_sources import line, list_tree, rsync_differences, tree_of, write


def host_of(ssh_fixture):
    return f"{ssh_fixture.account.name}@vzhost"


def give_to(ssh_fixture, path):
    chown_tree(path, ssh_fixture.account)
    os.chmod(path, 0o755)


@pytest.mark.parametrize("direction", ["to-host", "from-host"])
@pytest.mark.parametrize("recurse", [[], ["-r"]], ids=["listed-only", "explicit-r"])
def test_a_file_list_copies_what_rsync_copies_across_ssh(ssh_fixture, far, tmp_path, direction,
                                                          recurse):
    host = host_of(ssh_fixture)
    listing = tmp_path / "list"
    listing.write_bytes(b"a/b/c\ntop\nd\nln\ntop\n")
    name, path = far("lists")
    if direction == "to-host":
        src = list_tree(tmp_path)
        give_to(ssh_fixture, src)  # so that -a's owner comparison holds on the far side
        judge_src = src
        args = [f"--files-from={listing}", f"{src}/", f"{host}:{name}/"]
        copied = path
    else:
        os.mkdir(path)
        src = list_tree(tmp_path / "stage")
        shutil.copytree(src, path, symlinks=True, dirs_exist_ok=True)
        give_to(ssh_fixture, path)
        judge_src = path
        args = [f"--files-from={listing}", f"{host}:{name}/", f"{tmp_path}/dst/"]
        copied = tmp_path / "dst"
    subprocess.run(["rsync", "-a", *recurse, f"--files-from={listing}", f"{judge_src}/",
                    f"{tmp_path}/judge/"], check=True)

    r = run_vez("rsync", "-a", *recurse, *args, env=ssh_fixture.env())
    assert (r.status, r.err) == (0, ""), r.err
    expected_files = 4 if recurse else 2
    assert r.out.startswith(f"vez: transferred {expected_files} files ("), r.out
    got = tree_of(copied)
    assert got == tree_of(tmp_path / "judge")
    assert got["ln"] == ("link", "top")
    assert ("d/e/f" in got) == bool(recurse)
    assert rsync_differences(tmp_path / "judge", copied) == []

    again = run_vez("rsync", "-a", *recurse, *args, env=ssh_fixture.env())
    assert (again.status, again.err) == (0, "")
    assert again.out.startswith("vez: transferred 0 files (0 B), "), again.out
    assert f"unchanged ({expected_files} files), 0 dirs created" in again.out


def test_refused_list_paths_on_the_host_are_reported_and_the_rest_is_copied(ssh_fixture, far,
                                                                            tmp_path):
    name, path = far("listsrc")
    os.mkdir(path)
    shutil.copytree(list_tree(tmp_path / "stage"), path, symlinks=True, dirs_exist_ok=True)
    give_to(ssh_fixture, path)
    listing = tmp_path / "list"
    listing.write_bytes(b"missing/x\ntop/x\na/b/c\n")
    r = run_vez("rsync", "-a", f"--files-from={listing}", f"{host_of(ssh_fixture)}:{name}/",
                f"{tmp_path}/dst/", env=ssh_fixture.env())
    assert r.status == 23
    assert r.err == ("vez: --files-from: missing/x: no such file or directory\n"
                     "vez: --files-from: top/x: top is not a directory\n")
    assert tree_of(tmp_path / "dst") == {"a": ("dir", None), "a/b": ("dir", None),
                                         "a/b/c": ("file", b"deep file\n")}


def mapping_lines():
    non_utf8 = {"encoding": "base64", "value": "Y2Fm6Q=="}  # b"caf\xe9"
    return [
        line("a/b/c", "x/y/z"),
        line("f", "renamed", metadata={"mode": 0o600, "mtime": 1_000_000_000}),
        json.dumps({"src": {"encoding": "utf-8", "value": "f"}, "dst": non_utf8}),
        line("ln", "link", kind="symlink"),
        line("dir", "x/y", kind="dir"),
        line("big", "sub/big"),
    ]


def mapping_source(root):
    write(root / "a" / "b" / "c", b"deep\n")
    write(root / "f", b"file f\n")
    (root / "dir").mkdir()
    os.symlink("f", root / "ln")
    # Past the one-request small copy, so that the workers move it.
    write(root / "big", bytes(range(256)) * 8192)
    os.utime(root / "dir", (1_500_000_000, 1_500_000_000))
    return root


def expected_mapping_tree(root):
    return {
        "x": ("dir", None), "x/y": ("dir", None), "x/y/z": ("file", b"deep\n"),
        "renamed": ("file", b"file f\n"), "link": ("link", "f"),
        os.fsdecode(b"caf\xe9"): ("file", b"file f\n"),
        "sub": ("dir", None), "sub/big": ("file", bytes(range(256)) * 8192),
    }


@pytest.mark.parametrize("direction", ["to-host", "from-host"])
def test_a_mapping_copies_each_line_to_its_destination_across_ssh(ssh_fixture, far, tmp_path,
                                                                   direction):
    host = host_of(ssh_fixture)
    manifest = tmp_path / "m.ndjson"
    manifest.write_text("\n".join(mapping_lines()) + "\n")
    name, path = far("mapping")
    if direction == "to-host":
        src = mapping_source(tmp_path / "src")
        args = ["cp", "--mapping", manifest, "--to", host, "--into", name]
        cwd, copied = src, path
    else:
        # A mapping's source base is the source side's working directory:
        # the account's home on the host.
        os.mkdir(path)
        mapping_source(tmp_path / "stage")
        shutil.copytree(tmp_path / "stage", path, symlinks=True, dirs_exist_ok=True)
        give_to(ssh_fixture, path)
        manifest.write_text("\n".join(
            json.dumps({**json.loads(text), "src": {"encoding": "utf-8", "value":
                        f"{name}/{json.loads(text)['src']['value']}"}})
            for text in mapping_lines()) + "\n")
        args = ["cp", "--from", host, "--mapping", manifest, "--into", tmp_path / "dst"]
        cwd, copied = tmp_path, tmp_path / "dst"
    r = run_vez(*args, cwd=cwd, env=ssh_fixture.env())
    assert (r.status, r.err) == (0, ""), r.err
    assert r.out.startswith("vez: transferred 4 files (2.00 MiB), "), r.out
    assert tree_of(copied) == expected_mapping_tree(copied)
    st = os.stat(os.path.join(copied, "renamed"))
    assert (st.st_mode & 0o7777, st.st_mtime) == (0o600, 1_000_000_000)
    assert os.stat(os.path.join(copied, "x", "y")).st_mtime == 1_500_000_000

    again = run_vez(*args, cwd=cwd, env=ssh_fixture.env())
    assert (again.status, again.err) == (0, "")
    assert again.out.startswith("vez: transferred 0 files (0 B), "), again.out


def test_a_mapping_line_missing_on_the_host_is_skipped_and_the_copy_is_partial(ssh_fixture, far,
                                                                             tmp_path):
    name, path = far("mapmiss")
    os.mkdir(path)
    write(tmp_path / "stage" / "f", b"file f\n")
    shutil.copytree(tmp_path / "stage", path, dirs_exist_ok=True)
    give_to(ssh_fixture, path)
    manifest = tmp_path / "m.ndjson"
    manifest.write_text(line(f"{name}/missing", "m") + "\n" + line(f"{name}/f", "g") + "\n")
    r = run_vez("cp", "--from", host_of(ssh_fixture), "--mapping", manifest, "--into",
                tmp_path / "dst", cwd=tmp_path, env=ssh_fixture.env())
    assert r.status == 23
    assert r.err == f"vez: --mapping line 1: source {name}/missing does not exist\n"
    assert tree_of(tmp_path / "dst") == {"g": ("file", b"file f\n")}
