"""Block reuse end to end: a local `vez rsync -a` of a file whose old
version is at the destination sends only the blocks that differ, and a
file whose content is already there gets only its metadata."""

import filecmp
import os

from harness import run_vez

MiB = 1024 * 1024
# Whole-file clones are switched off so that the bytes go through the
# workers on every file system.
RANGES = ("--performance-tuning", "copy-path=ranges")


def write_random(path, size, seed):
    import random
    rng = random.Random(seed)
    with open(path, "wb") as f:
        f.write(rng.randbytes(size))


def flip_byte(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        b = f.read(1)
        f.seek(offset)
        f.write(bytes([b[0] ^ 0x5A]))


def copy(tmp_path, *extra):
    return run_vez("rsync", "-a", *RANGES, *extra, "src/", "dst/", cwd=tmp_path)


def test_one_changed_byte_sends_one_block(tmp_path):
    os.makedirs(tmp_path / "src")
    big = tmp_path / "src" / "big"
    write_random(big, 12 * MiB + 100, 5)
    os.utime(big, (1_700_000_000, 1_700_000_000))
    r = copy(tmp_path)
    assert r.status == 0, r.stderr
    assert filecmp.cmp(big, tmp_path / "dst" / "big", shallow=False)

    flip_byte(big, 6 * MiB)
    os.utime(big, (1_700_000_100, 1_700_000_100))
    r = copy(tmp_path)
    assert r.status == 0, r.stderr
    assert r.stderr == b""
    assert r.stdout.startswith(
        b"vez: transferred 1 files (4.00 MiB), 8.00 MiB unchanged (0 files), 0 dirs created, ")
    assert filecmp.cmp(big, tmp_path / "dst" / "big", shallow=False)
    assert os.listdir(tmp_path / "dst") == ["big"]
    assert os.stat(tmp_path / "dst" / "big").st_mtime == 1_700_000_100


def test_identical_content_gets_only_its_metadata(tmp_path):
    os.makedirs(tmp_path / "src")
    os.makedirs(tmp_path / "dst")
    write_random(tmp_path / "src" / "same", 9 * MiB, 6)
    with open(tmp_path / "src" / "same", "rb") as f, open(tmp_path / "dst" / "same", "wb") as g:
        g.write(f.read())
    os.utime(tmp_path / "src" / "same", (1_700_000_000, 1_700_000_000))
    os.utime(tmp_path / "dst" / "same", (1_600_000_000, 1_600_000_000))
    inode = os.stat(tmp_path / "dst" / "same").st_ino
    r = copy(tmp_path)
    assert r.status == 0, r.stderr
    assert r.stdout.startswith(
        b"vez: transferred 0 files (0 B), 9.00 MiB unchanged (1 files), 0 dirs created, ")
    st = os.stat(tmp_path / "dst" / "same")
    assert st.st_ino == inode
    assert st.st_mtime == 1_700_000_000
    # No partial file is left beside it, and a later change still reuses blocks.
    assert os.listdir(tmp_path / "dst") == ["same"]
    flip_byte(tmp_path / "src" / "same", 100)
    os.utime(tmp_path / "src" / "same", (1_700_000_200, 1_700_000_200))
    r = copy(tmp_path)
    assert r.status == 0, r.stderr
    assert r.stdout.startswith(
        b"vez: transferred 1 files (4.00 MiB), 5.00 MiB unchanged (0 files), 0 dirs created, ")
    assert filecmp.cmp(tmp_path / "src" / "same", tmp_path / "dst" / "same", shallow=False)


def test_default_local_copy_of_a_changed_file(tmp_path):
    # Without the tuning the file goes by clone where the file system can,
    # else through the same block reuse: either way only right bytes land.
    os.makedirs(tmp_path / "src")
    big = tmp_path / "src" / "big"
    write_random(big, 9 * MiB + 7, 8)
    assert run_vez("rsync", "-a", "src/", "dst/", cwd=tmp_path).status == 0
    flip_byte(big, 9 * MiB)
    os.utime(big, (1_700_000_300, 1_700_000_300))
    r = run_vez("rsync", "-a", "src/", "dst/", cwd=tmp_path)
    assert r.status == 0, r.stderr
    assert filecmp.cmp(big, tmp_path / "dst" / "big", shallow=False)
    assert os.listdir(tmp_path / "dst") == ["big"]
