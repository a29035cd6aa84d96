"""A dry run of a tree that takes many planning batches: what it would do is
listed, and recorded in --results, in the order of the source walk, whatever
the batches' boundaries (planning runs beside the scan that collects the
next batch)."""

import json
import os
import shutil

from harness import run_vez

DIRECTORIES = 24
FILES_PER_DIRECTORY = 600  # 14,400 files: several batches of 4,096 entries


def build(tmp_path):
    """A source of nested directories, and a destination that holds some of
    it: unchanged files, files of another size, a missing subtree."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    for d in range(DIRECTORIES):
        top = src / f"d{d:02}"
        (top / "inner").mkdir(parents=True)
        for i in range(FILES_PER_DIRECTORY):
            where = top / "inner" if i % 5 == 0 else top
            (where / f"f{i:04}").write_bytes(b"x" * (i % 7))
        os.symlink(f"f{d:04}", top / "link")
    (src / "top-file").write_bytes(b"top")
    shutil.copytree(src, dst, symlinks=True, copy_function=shutil.copy2)
    for d in range(0, DIRECTORIES, 3):
        shutil.rmtree(dst / f"d{d:02}")  # whole subtrees to create
    for d in range(1, DIRECTORIES, 3):
        for i in range(1, FILES_PER_DIRECTORY, 4):
            if i % 5:
                (dst / f"d{d:02}" / f"f{i:04}").write_bytes(b"longer than before")
        os.unlink(dst / f"d{d:02}" / "link")
    return src, dst


def walk(root, relative=""):
    """The scan's order: a directory's entries by name, then each child
    directory's contents in the same order."""
    here = os.path.join(root, relative) if relative else root
    names = sorted(os.listdir(here))
    paths = [f"{relative}/{n}" if relative else n for n in names]
    yield from paths
    for path in paths:
        full = os.path.join(root, path)
        if os.path.isdir(full) and not os.path.islink(full):
            yield from walk(root, path)


def expected(src, dst):
    """The lines a dry run prints for each entry that needs work (leaves and
    directories apart), and the trace records' paths, in walk order."""
    leaves, directories, traced = [], [], []
    for path in walk(str(src)):
        s, d = src / path, dst / path
        if s.is_symlink():
            if not d.is_symlink():
                leaves.append(f"create symlink dst/{path} -> {os.readlink(s)} (destination missing)")
                traced.append(path)
        elif s.is_dir():
            if not d.exists():
                directories.append(f"create directory dst/{path}/ (destination missing)")
        elif not d.exists():
            leaves.append(f"create file dst/{path} (destination missing)")
            traced.append(path)
        elif d.stat().st_size != s.stat().st_size:
            leaves.append(f"update file dst/{path} (size differs)")
            traced.append(path)
    return leaves, directories, traced


def test_a_dry_run_of_many_batches_lists_and_records_in_walk_order(tmp_path):
    src, dst = build(tmp_path)
    leaves, directories, traced = expected(src, dst)
    assert len(leaves) > 4096 and len(directories) == 16
    r = run_vez("cp", "--dry-run", "-v", "--results", "r.ndjson", "--srcs-in", "src", "--into",
                "dst", cwd=tmp_path, timeout=300)
    assert r.status == 0, r.err
    assert r.err == ""
    lines = r.out.splitlines()
    leaf_lines = [line for line in lines
                  if line.startswith(("create file ", "update file ", "create symlink "))]
    directory_lines = [line for line in lines if line.startswith("create directory ")]
    assert leaf_lines == leaves
    assert directory_lines == directories
    # A directory to create is named before anything inside it.
    at = {line: i for i, line in enumerate(lines)}
    for line in leaf_lines:
        path = line.split(" ", 2)[2].split(" ", 1)[0]
        parent = os.path.dirname(path)
        while parent not in ("", "dst"):
            created = f"create directory {parent}/ (destination missing)"
            if created in at:
                assert at[created] < at[line], (created, line)
            parent = os.path.dirname(parent)
    with open(tmp_path / "r.ndjson") as f:
        records = [json.loads(line) for line in f]
    trace_paths = [rec["dst"]["value"] for rec in records
                   if rec["type"] == "trace" and rec["kind"] in ("file", "symlink")]
    assert trace_paths == traced
    # Nothing was written.
    assert not (dst / "d00").exists()
    assert (dst / "d01" / "f0001").read_bytes() == b"longer than before"
