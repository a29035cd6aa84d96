"""Many small files between local trees: the batched small-file path writes
them through partial files with their final metadata, groups them by
directory, and a copy killed at any moment leaves every name with nothing or
its whole new content, never a mixture."""

import os
import random
import signal
import stat
import subprocess
import time

from harness import VEZ, base_env, run_vez
from test_copy_local import partial_names, rsync_differences

MODES = [0o644, 0o640, 0o600, 0o755, 0o664, 0o444, 0o711]


def make_small_tree(root, dirs, per_dir, seed):
    """`dirs` directories (more than a batch keeps open at once) of small
    files of 1-16 KiB with assorted modes and nanosecond times."""
    rng = random.Random(seed)
    block = bytes(rng.randrange(256) for _ in range(16384))
    contents = {}
    for d in range(dirs):
        os.makedirs(root / f"d{d:02}" / "sub")
        for i in range(per_dir):
            rel = f"d{d:02}/f{i}" if i % 4 else f"d{d:02}/sub/f{i}"
            size = rng.randrange(1024, 16385)
            start = rng.randrange(0, 16384 - size + 1)
            data = block[start:start + size]
            path = root / rel
            path.write_bytes(data)
            os.chmod(path, MODES[(d + i) % len(MODES)])
            t = 1_600_000_000_000_000_000 + rng.randrange(10**15)
            os.utime(path, ns=(t, t))
            contents[rel] = data
    return contents


def test_small_files_copy_with_exact_bytes_modes_and_times(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    contents = make_small_tree(src, dirs=40, per_dir=12, seed=7)
    old_umask = os.umask(0o077)  # the partials' creation must not decide the final modes
    try:
        run = run_vez("rsync", "-a", f"{src}/", f"{dst}/")
    finally:
        os.umask(old_umask)
    assert run.status == 0, run.err
    assert run.out.startswith(f"vez: transferred {len(contents)} files ("), run.out
    assert rsync_differences(src, dst) == ""
    for rel, data in contents.items():
        s, d = os.lstat(src / rel), os.lstat(dst / rel)
        assert (dst / rel).read_bytes() == data, rel
        assert stat.S_IMODE(d.st_mode) == stat.S_IMODE(s.st_mode), rel
        assert d.st_mtime_ns == s.st_mtime_ns, rel
    assert partial_names(dst) == []

    again = run_vez("rsync", "-a", f"{src}/", f"{dst}/")
    assert again.status == 0, again.err
    assert again.out.startswith("vez: transferred 0 files (0 B), "), again.out
    assert f"unchanged ({len(contents)} files)" in again.out


def regular_files(root):
    found = {}
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            path = os.path.join(dirpath, name)
            found[os.path.relpath(path, root)] = path
    return found


def test_a_killed_copy_leaves_nothing_or_new_content_and_the_next_run_completes(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    contents = make_small_tree(src, dirs=30, per_dir=40, seed=11)
    env = base_env()
    for delay in (0.02, 0.05, 0.1, 0.2, 0.4):
        proc = subprocess.Popen([VEZ, "rsync", "-a", "--quiet", f"{src}/", f"{dst}/"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        time.sleep(delay)
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=30)
        for rel, path in regular_files(dst).items():
            if ".vez-tmp." in os.path.basename(rel):
                continue  # a partial file, under its own hidden name
            assert open(path, "rb").read() == contents[rel], (delay, rel)
            assert stat.S_IMODE(os.lstat(path).st_mode) == stat.S_IMODE(
                os.lstat(src / rel).st_mode), (delay, rel)
    run = run_vez("rsync", "-a", f"{src}/", f"{dst}/", timeout=120)
    assert run.status == 0, run.err
    assert rsync_differences(src, dst) == ""
    # A partial of a killed run has a name of its own run; it never stands
    # for a file whose final name is missing.
    for name in partial_names(dst):
        assert name.startswith(".") and ".vez-tmp." in name, name
