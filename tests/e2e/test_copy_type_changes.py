"""A destination non-directory whose source is a non-directory of another
kind (file, symlink, FIFO, device node) is replaced: the new entry is made
under a temporary name and put over the old one, locally and over SSH. The
real rsync, run on the same input, is the judge: `rsync -anc -i` between its
result and vez's is silent. Unrelated entries of the same batch are applied
and --delete still deletes."""

import os
import re
import shutil
import stat
import subprocess

import pytest

from harness import run_vez

SUMMARY = re.compile(r"vez: transferred (?P<files>\d+) files \([^)]+\), [^,]+, "
                     r"(?P<dirs>\d+) dirs created(?:, (?P<deleted>\d+) deleted)?, .*\n")

TIMES = 1_600_000_000_123_456_789


def make_entry(path, kind, tag):
    """A file (f), symlink (l), FIFO (p) or character device (c); `tag`
    ("old" or "new") sets its content, target or device number."""
    if kind == "f":
        with open(path, "wb") as f:
            f.write(f"{tag} file\n".encode())
    elif kind == "l":
        os.symlink(f"{tag}-target", path)
    elif kind == "p":
        os.mkfifo(path, 0o640)
    else:
        os.mknod(path, stat.S_IFCHR | 0o640, os.makedev(1, 5 if tag == "new" else 3))
    os.utime(path, ns=(TIMES, TIMES), follow_symlinks=False)


def type_change_names(kinds):
    """Every (old kind, new kind) pair of different kinds among `kinds`."""
    return [(f"{a}2{b}", a, b) for a in kinds for b in kinds if a != b]


def build_trees(root, kinds, delete):
    """The source, and a destination of the old kinds, with unrelated
    entries beside them: new ones to create, and destination-only ones that
    --delete removes. Returns (src, dst)."""
    src, dst = root / "src", root / "dst"
    for d in (src, dst):
        (d / "sub").mkdir(parents=True)
    for name, old, new in type_change_names(kinds):
        make_entry(src / name, new, "new")
        make_entry(dst / name, old, "old")
        # The same change one level down, in a directory that exists.
        make_entry(src / "sub" / name, new, "new")
        make_entry(dst / "sub" / name, old, "old")
    make_entry(src / "plain", "f", "new")
    make_entry(src / "sub" / "newlink", "l", "new")
    make_entry(src / "newpipe", "p", "new")
    (src / "fresh" / "deeper").mkdir(parents=True)
    make_entry(src / "fresh" / "deeper" / "leaf", "f", "new")
    if delete:
        make_entry(dst / "gone", "f", "old")
        make_entry(dst / "sub" / "gone-link", "l", "old")
        (dst / "gone-dir").mkdir()
        make_entry(dst / "gone-dir" / "inner", "p", "old")
    for d in (src, dst):
        os.utime(d / "sub", ns=(TIMES, TIMES))
        os.utime(d, ns=(TIMES, TIMES))
    return src, dst


def chown_tree(root, account):
    subprocess.run(["chown", "-hR", f"{account.uid}:{account.gid}", str(root)], check=True)


def itemized(reference, actual, delete):
    """`rsync -anc -i` from the reference to the actual tree: the lines of
    what would still change."""
    args = ["rsync", "-anc", "--itemize-changes"] + (["--delete"] if delete else [])
    proc = subprocess.run(args + [f"{reference}/", f"{actual}/"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.decode("utf-8", "replace")


def copy_tree(tree, into):
    """An exact copy (kinds, modes, owners, times) of `tree` at `into`."""
    subprocess.run(["cp", "-a", f"{tree}", f"{into}"], check=True)


def rsync_result(src, dst, into, delete):
    """The real rsync's result on the same input: a copy of the old
    destination at `into`, synchronised from `src`."""
    copy_tree(dst, into)
    args = ["rsync", "-a"] + (["--delete"] if delete else [])
    subprocess.run(args + [f"{src}/", f"{into}/"], check=True)
    return into


def leftovers(root):
    """Names of temporary entries (sidecars, partials) anywhere below root."""
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        found += [n for n in dirnames + filenames if n.startswith(".vez") or ".vez-" in n]
    return found


def assert_kind(path, kind):
    mode = os.lstat(path).st_mode
    assert {"f": stat.S_ISREG, "l": stat.S_ISLNK, "p": stat.S_ISFIFO,
            "c": stat.S_ISCHR}[kind](mode), (path, oct(mode))


@pytest.mark.parametrize("delete", [False, True], ids=["plain", "delete"])
def test_local_type_changes_match_rsync(tmp_path, delete):
    src, dst = build_trees(tmp_path, "flpc", delete)
    expected = rsync_result(src, dst, tmp_path / "by-rsync", delete)
    r = run_vez("rsync", "-a", *(["--delete"] if delete else []), "src/", "dst/", cwd=tmp_path)
    assert (r.status, r.err) == (0, ""), r.out
    m = SUMMARY.fullmatch(r.out)
    # Regular files: the changes into a file (two per old kind) and the two
    # new files.
    assert m and (m["files"], m["dirs"], m["deleted"]) == (
        "8", "2", "4" if delete else None), r.out
    assert itemized(expected, dst, delete) == ""
    assert itemized(src, dst, delete) == ""
    for name, _, new in type_change_names("flpc"):
        assert_kind(dst / name, new)
        assert_kind(dst / "sub" / name, new)
    assert os.readlink(dst / "f2l") == "new-target"
    assert os.lstat(dst / "f2c").st_rdev == os.makedev(1, 5)
    assert (dst / "l2f").read_bytes() == b"new file\n"
    assert (dst / "fresh" / "deeper" / "leaf").read_bytes() == b"new file\n"
    assert not os.path.lexists(dst / "gone")
    assert leftovers(dst) == []

    again = run_vez("rsync", "-a", *(["--delete"] if delete else []), "src/", "dst/",
                    cwd=tmp_path)
    assert (again.status, again.err) == (0, "")
    m = SUMMARY.fullmatch(again.out)
    assert m and (m["files"], m["dirs"], m["deleted"]) == (
        "0", "0", "0" if delete else None), again.out


def test_cp_replaces_other_kinds_into_a_directory_and_at_an_exact_path(tmp_path):
    """cp copies files and symlinks (special files are rsync's -D)."""
    src, dst = build_trees(tmp_path, "fl", False)
    os.unlink(src / "newpipe")
    r = run_vez("cp", "--preserve=permissions", "--srcs-in", "src", "--into", "dst",
                cwd=tmp_path)
    assert (r.status, r.err) == (0, ""), r.out
    assert itemized(src, dst, False) == ""
    assert os.readlink(dst / "sub" / "f2l") == "new-target"
    assert leftovers(dst) == []
    # --as names one exact path: the file there becomes the symlink, the
    # symlink and the FIFO the file.
    for name, old, new in [("one", "f", "l"), ("two", "l", "f"), ("three", "p", "f")]:
        make_entry(tmp_path / f"{name}-new", new, "new")
        make_entry(tmp_path / f"{name}-old", old, "old")
        r = run_vez("cp", f"{name}-new", "--as", f"{name}-old", cwd=tmp_path)
        assert (r.status, r.err) == (0, ""), r.out
        assert_kind(tmp_path / f"{name}-old", new)
    assert os.readlink(tmp_path / "one-old") == "new-target"
    assert (tmp_path / "three-old").read_bytes() == b"new file\n"
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("direction", ["push", "pull"])
def test_type_changes_over_ssh_match_rsync(ssh_fixture, far, tmp_path, direction):
    """Over SSH the destination side is a helper: pushed, the far account
    (not root) cannot make device nodes, so its table has files, symlinks
    and FIFOs; pulled, the local side makes the device nodes too."""
    account = ssh_fixture.account
    kinds = "flp" if direction == "push" else "flpc"
    local = tmp_path / "local"
    local.mkdir()
    src, dst = build_trees(local, kinds, True)
    chown_tree(src, account)
    chown_tree(dst, account)
    expected = rsync_result(src, dst, tmp_path / "by-rsync", True)
    name, path = far("types")
    host = f"{account.name}@vzhost"
    if direction == "push":
        copy_tree(dst, path)
        args = ["rsync", "-a", "--delete", "src/", f"{host}:{name}/"]
        result, reference = path, src
    else:
        copy_tree(src, path)
        os.chmod(path, 0o755)
        args = ["rsync", "-a", "--delete", f"{host}:{name}/", "dst/"]
        result, reference = dst, path
    r = run_vez(*args, cwd=local, env=ssh_fixture.env(), timeout=120)
    assert (r.status, r.err) == (0, ""), r.out
    assert itemized(expected, result, True) == ""
    assert itemized(reference, result, True) == ""
    for entry, _, new in type_change_names(kinds):
        assert_kind(os.path.join(result, entry), new)
    assert not os.path.lexists(os.path.join(result, "gone-dir"))
    assert leftovers(result) == []


def test_a_directory_for_a_file_stays_refused_and_the_rest_is_applied(tmp_path):
    """Directories and non-directories never replace each other; the
    refused entry is reported alone, every other change of the copy is made,
    and deletions wait for a run without errors."""
    src, dst = build_trees(tmp_path, "fl", True)
    shutil.rmtree(dst / "sub")
    (dst / "sub").write_bytes(b"a file where the source has a directory\n")
    r = run_vez("rsync", "-a", "--delete", "src/", "dst/", cwd=tmp_path)
    assert r.status == 23, (r.out, r.err)
    assert r.err == ("vez: cannot replace non-directory dst/sub with a directory\n"
                     "vez: copy reported errors; skipping deletions\n")
    assert r.out.endswith(", 1 errors\n"), r.out
    assert (dst / "sub").read_bytes() == b"a file where the source has a directory\n"
    assert os.readlink(dst / "f2l") == "new-target"
    assert (dst / "l2f").read_bytes() == b"new file\n"
    assert (dst / "fresh" / "deeper" / "leaf").read_bytes() == b"new file\n"
    assert stat.S_ISFIFO(os.lstat(dst / "newpipe").st_mode)
    assert os.path.lexists(dst / "gone")
    assert leftovers(dst) == []
