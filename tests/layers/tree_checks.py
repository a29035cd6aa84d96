"""What the tests of the tree checks share: a copy of the checkout's own
folders to plant faults in, a run of a check over it, and the planting."""

import pathlib
import shutil
import subprocess
import sys

TOP = pathlib.Path(__file__).resolve().parents[2]


def copy_tree(tmp_path, parts, files=()):
    """A copy of the folders `parts` and the files `files` of the checkout,
    without build outputs."""
    root = tmp_path / 'tree'
    keep = shutil.ignore_patterns('*.o', '*.a', 'corpus', '__pycache__')
    for part in parts:
        shutil.copytree(TOP / part, root / part, ignore=keep)
    for name in files:
        shutil.copy(TOP / name, root / name)
    return root


def run_check(name, root):
    """scripts/NAME over the tree at `root`."""
    return subprocess.run([sys.executable, str(TOP / 'scripts' / name), '--root', str(root)],
                          capture_output=True, text=True)


def plant(path, line):
    """Puts `line` first in the file at `path`."""
    text = path.read_text()
    path.write_text(line + '\n' + text)
