"""Copies whose source set is a list (`vez rsync --files-from`) or a manifest
(`vez cp --mapping`), end to end on local trees, with rsync as the judge
where it has the same feature."""

import json
import os
import subprocess

import pytest

from harness import run_vez


def write(path, data=b"x"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def tree_of(root):
    """Every path below `root` with its kind and, for files, its bytes."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            if os.path.islink(full):
                out[rel] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                out[rel] = ("dir", None)
            else:
                with open(full, "rb") as f:
                    out[rel] = ("file", f.read())
    return out


def rsync_differences(expected, actual):
    """What rsync would change to make `actual` like `expected`, contents
    compared; the top directory's own times are left out (rsync's list copy
    gives the destination root the source directory's time, vez leaves the
    root as created)."""
    proc = subprocess.run(["rsync", "-anc", "--itemize-changes", f"{expected}/", f"{actual}/"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.decode("utf-8", "replace").splitlines()
    return [line for line in lines if not line.endswith(" ./")]


# --- --files-from ---------------------------------------------------------


def list_tree(tmp_path):
    src = tmp_path / "src"
    write(src / "a" / "b" / "c", b"deep file\n")
    write(src / "a" / "other", b"not listed\n")
    write(src / "top", b"top\n")
    write(src / "d" / "e" / "f", b"inside a listed directory\n")
    write(src / "d" / "g", b"also inside\n")
    os.symlink("top", src / "ln")
    return src


@pytest.mark.parametrize("recurse", [[], ["-r"]], ids=["listed-only", "explicit-r"])
def test_a_file_list_copies_what_rsync_copies(tmp_path, recurse):
    src = list_tree(tmp_path)
    listing = tmp_path / "list"
    listing.write_bytes(b"a/b/c\ntop\nd\nln\ntop\n")
    subprocess.run(["rsync", "-a", *recurse, f"--files-from={listing}", f"{src}/",
                    f"{tmp_path}/judge/"], check=True)
    r = run_vez("rsync", "-a", *recurse, f"--files-from={listing}", f"{src}/",
                f"{tmp_path}/dst/")
    assert (r.status, r.err) == (0, ""), r.err
    assert rsync_differences(tmp_path / "judge", tmp_path / "dst") == []
    expected_files = 4 if recurse else 2
    assert r.out.startswith(f"vez: transferred {expected_files} files (")
    got = tree_of(tmp_path / "dst")
    assert "a/other" not in got
    assert ("d/e/f" in got) == bool(recurse)
    assert got["ln"] == ("link", "top")

    again = run_vez("rsync", "-a", *recurse, f"--files-from={listing}", f"{src}/",
                    f"{tmp_path}/dst/")
    assert again.status == 0
    assert again.out.startswith(f"vez: transferred 0 files (0 B), ")
    assert f"unchanged ({expected_files} files), 0 dirs created" in again.out


def test_refused_list_paths_are_reported_and_the_rest_is_copied(tmp_path):
    src = list_tree(tmp_path)
    listing = tmp_path / "list"
    listing.write_bytes(b"missing/x\ntop/x\nnothing\na/b/c\n")
    r = run_vez("rsync", "-a", f"--files-from={listing}", f"{src}/", f"{tmp_path}/dst")
    assert r.status == 23
    assert r.err == ("vez: --files-from: missing/x: no such file or directory\n"
                     "vez: --files-from: top/x: top is not a directory\n"
                     "vez: --files-from: nothing: no such file or directory\n")
    assert r.out.startswith("vez: transferred 1 files (10 B), ")
    assert r.out.endswith(", 3 errors\n")
    # Nothing of a refused line is planned, not even its parents.
    assert tree_of(tmp_path / "dst") == {"a": ("dir", None), "a/b": ("dir", None),
                                         "a/b/c": ("file", b"deep file\n")}


@pytest.mark.parametrize(
    "setup, source, message",
    [
        ("file-source", "src/top", "vez: --files-from: source src/top is not a directory\n"),
        # A missing source directory is refused when the source root is registered.
        ("missing-source", "nowhere",
         "vez: register source roots: resolve source selection nowhere: inspect operator path "
         "component: No such file or directory (os error 2)\n"),
    ],
)
def test_a_list_source_that_is_no_directory_ends_the_copy(tmp_path, setup, source, message):
    list_tree(tmp_path)
    (tmp_path / "list").write_bytes(b"top\n")
    r = run_vez("rsync", "-a", "--files-from=list", source, "dst/", cwd=tmp_path)
    assert (r.status, r.out, r.err) == (1, "", message)
    assert not (tmp_path / "dst").exists() or os.listdir(tmp_path / "dst") == []


def test_a_list_copy_needs_a_directory_destination(tmp_path):
    list_tree(tmp_path)
    (tmp_path / "list").write_bytes(b"top\n")
    write(tmp_path / "out", b"keep")
    r = run_vez("rsync", "-a", "--files-from=list", "src/", "out", cwd=tmp_path)
    assert (r.status, r.out) == (1, "")
    assert r.err == "vez: --files-from needs a directory destination; out is a regular file\n"
    assert (tmp_path / "out").read_bytes() == b"keep"


def test_a_dry_run_of_a_list_explains_and_writes_nothing(tmp_path):
    list_tree(tmp_path)
    (tmp_path / "list").write_bytes(b"a/b/c\n")
    r = run_vez("rsync", "-a", "-v", "--dry-run", "--files-from=list", "src/", "new/",
                cwd=tmp_path)
    assert r.status == 0, r.err
    assert r.out.startswith("create directory new/a/ (destination missing)\n"
                            "create directory new/a/b/ (destination missing)\n"
                            "create file new/a/b/c (destination missing)\n")
    assert "  mapping: src/ -> new (paths selected by --files-from)\n" in r.out
    assert "  changes: 1 regular file; 2 directories\n" in r.out
    assert not (tmp_path / "new").exists()
