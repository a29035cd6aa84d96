"""Block reuse end to end: a `vez rsync -a` of a file whose old version is
at the destination (here or over SSH) sends only the blocks that differ,
and a file whose content is already there gets only its metadata; a copy
killed half-way leaves the old file."""

import filecmp
import os
import pathlib
import re
import signal
import subprocess
import time

import pytest

from harness import VEZ, base_env, run_vez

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


def stat_value(text, name):
    m = re.search(rf"^  {name}: ([\d,]+)$", text, re.M)
    assert m, text
    return int(m.group(1).replace(",", ""))


def destination_of(tmp_path, request, where, stem):
    """(destination argument, its directory, environment) for a local or a
    far-side destination."""
    if where == "local":
        return "dst/", tmp_path / "dst", base_env()
    ssh_fixture = request.getfixturevalue("ssh_fixture")
    name, path = request.getfixturevalue("far")(stem)
    return f"{ssh_fixture.account.name}@vzhost:{name}/", pathlib.Path(path), ssh_fixture.env()


OLD_SIZE = 12 * MiB + 100


def flipped(data, offset):
    out = bytearray(data)
    out[offset] ^= 0x5A
    return bytes(out)


# How the new version differs from the old one, and the bytes that then
# cross (blocks of 4 MiB; the last one of the old version is 100 bytes).
CHANGES = {
    "first block": (lambda old, extra: flipped(old, 0), 4 * MiB),
    "middle block": (lambda old, extra: flipped(old, 6 * MiB + 3), 4 * MiB),
    "last short block": (lambda old, extra: flipped(old, OLD_SIZE - 1), 100),
    "grown": (lambda old, extra: old + extra, MiB + 100),
    "shrunk": (lambda old, extra: old[:10 * MiB], 0),
}


@pytest.mark.parametrize("where", ["local", "ssh"])
@pytest.mark.parametrize("change", list(CHANGES))
def test_a_changed_file_sends_what_differs_and_ends_equal_to_its_source(
        tmp_path, request, where, change):
    import random
    rng = random.Random(11)
    old = rng.randbytes(OLD_SIZE)
    new = CHANGES[change][0](old, rng.randbytes(MiB))
    os.makedirs(tmp_path / "src")
    big = tmp_path / "src" / "big"
    big.write_bytes(old)
    os.utime(big, (1_700_000_000, 1_700_000_000))
    destination, dst, env = destination_of(tmp_path, request, where, "changed")
    r = run_vez("rsync", "-a", *RANGES, "src/", destination, cwd=tmp_path, env=env)
    assert r.status == 0, r.err

    big.write_bytes(new)
    os.utime(big, (1_700_000_100, 1_700_000_100))
    r = run_vez("rsync", "-a", *RANGES, "--stats", "src/", destination, cwd=tmp_path, env=env)
    assert r.status == 0, r.err
    sent = CHANGES[change][1]
    assert stat_value(r.out, "bytes transferred") == sent, r.out
    assert stat_value(r.out, "bytes unchanged") == len(new) - sent, r.out
    assert (dst / "big").read_bytes() == new
    assert os.listdir(dst) == ["big"]
    assert os.stat(dst / "big").st_mtime == 1_700_000_100


def test_a_copy_killed_after_the_old_blocks_are_in_its_partial_leaves_the_old_file(
        tmp_path, request):
    import random
    rng = random.Random(12)
    size = 32 * MiB
    old = rng.randbytes(size)
    new = flipped(old, 16 * MiB + 5)
    os.makedirs(tmp_path / "src")
    big = tmp_path / "src" / "big"
    big.write_bytes(old)
    os.utime(big, (1_700_000_000, 1_700_000_000))
    destination, dst, env = destination_of(tmp_path, request, "ssh", "killed")
    assert run_vez("rsync", "-a", "src/", destination, cwd=tmp_path, env=env).status == 0
    big.write_bytes(new)
    os.utime(big, (1_700_000_100, 1_700_000_100))

    # Slowed down, so that the changed block is still on its way once the
    # partial holds every old block.
    proc = subprocess.Popen([VEZ, "rsync", "-a", "--bwlimit=1000", "--performance-tuning",
                             "workers=1", "src/", destination], cwd=tmp_path, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    filled = 0
    while time.monotonic() < deadline and filled < size - 4 * MiB and proc.poll() is None:
        time.sleep(0.02)
        found = [n for n in os.listdir(dst) if ".vez-tmp." in n]
        if found:
            try:
                filled = os.stat(dst / found[0]).st_blocks * 512
            except FileNotFoundError:
                pass
    proc.send_signal(signal.SIGKILL)
    proc.wait(timeout=30)
    account = request.getfixturevalue("ssh_fixture").account
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and subprocess.run(
            ["pgrep", "-u", account.name, "-f", "vez"], stdout=subprocess.DEVNULL).returncode == 0:
        time.sleep(0.05)
    assert filled >= size - 4 * MiB
    assert (dst / "big").read_bytes() == old
    assert os.stat(dst / "big").st_mtime == 1_700_000_000

    r = run_vez("rsync", "-a", "src/", destination, cwd=tmp_path, env=env)
    assert r.status == 0, r.err
    assert (dst / "big").read_bytes() == new
    assert os.listdir(dst) == ["big"]
