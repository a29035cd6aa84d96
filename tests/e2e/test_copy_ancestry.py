"""A copy that prunes its destination never runs when that destination
holds one of its sources: the pruning would delete the source."""

import os

import pytest

from harness import run_vez


def tree(root):
    (root / "src").mkdir(parents=True)
    (root / "src" / "a").write_bytes(b"a\n")
    (root / "other").write_bytes(b"keep\n")


def listing(root):
    return sorted(os.path.relpath(os.path.join(d, n), root)
                  for d, dirs, files in os.walk(root) for n in dirs + files)


@pytest.mark.parametrize("args,cwd,message", [
    (["rsync", "-a", "--delete", "src/", "."], "top",
     "vez: cannot prune destination .: it contains source src/\n"),
    (["rsync", "-a", "--delete", "top/src/", "top/"], ".",
     "vez: cannot prune destination top: it contains source top/src/\n"),
    (["cp", "--prune", "--srcs-in", "top/src", "--into", "top"], ".",
     "vez: cannot prune destination top: it contains source top/src\n"),
], ids=["rsync-dot", "rsync-parent", "cp-prune"])
def test_pruning_a_destination_that_holds_the_source_is_refused(tmp_path, args, cwd, message):
    tree(tmp_path / "top")
    before = listing(tmp_path)
    r = run_vez(*args, cwd=tmp_path / cwd if cwd != "." else tmp_path)
    assert (r.status, r.out, r.err) == (1, "", message)
    assert listing(tmp_path) == before


def test_without_pruning_the_same_copy_runs(tmp_path):
    tree(tmp_path / "top")
    r = run_vez("rsync", "-a", "src/", ".", cwd=tmp_path / "top")
    assert (r.status, r.err) == (0, "")
    assert listing(tmp_path / "top") == ["a", "other", "src", "src/a"]
