"""`vez cp` into an enrolled account under the limits its signed grant sets:
a file-data rate, deletions under --prune and --max-delete, SSH workers
that join as ticket relays, and a revocation that ends a running copy.
restricted_driver (running as inv) signs each grant and runs the copy as
its coordinator; see test_restricted_copy.py."""

import os
import subprocess
import time

import pytest

import harness
from test_restricted import DRIVER, enrolled, incoming, make_enrollment  # noqa: F401
from test_restricted_copy import make_tree, run_copy

KIB = 1024
# 64 KiB/s: the receiver takes at most 8,192 bytes of file data a request.
RATE = 64 * KIB
RATE_OPTION = "--resource-limits bandwidth=64"


def rsync_same(src, dst):
    check = subprocess.run(["rsync", "-rlnc", "--delete", "--itemize-changes", src + "/", dst + "/"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return (check.returncode, check.stdout, check.stderr) == (0, b"", b"")


def paced_tree(inv):
    """t with small files that fill several 8 KiB batches and files that
    take several 8 KiB writes, besides make_tree's 4 MiB file, removed
    here: at 64 KiB/s it would take a minute."""
    base = make_tree(inv)
    t = os.path.join(base, "t")
    os.unlink(os.path.join(t, "big"))
    os.makedirs(os.path.join(t, "many"))
    for i in range(24):
        with open(os.path.join(t, "many", f"f{i:02}"), "wb") as f:
            f.write(bytes([65 + i]) * (1000 + 37 * i))
    with open(os.path.join(t, "mid"), "wb") as f:
        f.write(bytes(range(256)) * (40 * KIB // 256) + b"tail")
    with open(os.path.join(t, "exact"), "wb") as f:
        f.write(b"e" * 8192)
    subprocess.run(["chown", "-R", f"{inv.account.uid}:{inv.account.gid}", base], check=True)
    return base


@pytest.mark.parametrize("transport", [[], ["--no-tcp"]], ids=["tcp", "ssh-workers"])
def test_a_signed_rate_still_copies_within_its_burst(ssh_fixture, enrolled, incoming, transport):
    base = paced_tree(enrolled)
    cp = "cp:" + " ".join([RATE_OPTION, "--performance-tuning", "workers=4", *transport])
    run = run_copy(enrolled, ["--bwlimit", str(RATE)], [cp], base)
    lines = run.out.splitlines()
    assert lines[0] == "grant ok", (run.out, run.err)
    assert lines[1] == "receipt clean", (run.out, run.err)
    assert lines[-1] == cp + " ok", (run.out, run.err)
    assert run.err == "", run.err
    assert not any(line.startswith("authorization_refused") for line in lines), lines
    assert rsync_same(os.path.join(base, "t"), os.path.join(incoming, "t"))


def test_a_copy_faster_than_its_grant_is_refused_per_request(ssh_fixture, enrolled, incoming):
    # The same grant, and a copy that does not pace itself: the receiver
    # refuses every write and small-file batch over the burst.
    base = paced_tree(enrolled)
    run = run_copy(enrolled, ["--bwlimit", str(RATE)], ["cp"], base)
    lines = run.out.splitlines()
    assert lines[0] == "grant ok", (run.out, run.err)
    assert lines[1] == "receipt failed", (run.out, run.err)
    assert lines[-1] == "cp error: exit 23", (run.out, run.err)
    # Without a limit of its own the copy sends whole batches of small files.
    batch = "small-file batch exceeds the signed file-data rate-limit burst"
    assert f"put small batch: {batch}" in run.err, run.err
    refused = set(line for line in lines if line.startswith("authorization_refused: "))
    assert refused == {"authorization_refused: " + batch}, refused
    # What was refused did not land; files that fit a burst did, whole.
    t = os.path.join(incoming, "t")
    assert not os.path.exists(os.path.join(t, "mid"))
    for root, _, files in os.walk(t):
        for name in files:
            if os.path.islink(os.path.join(root, name)):
                continue
            rel = os.path.relpath(os.path.join(root, name), t)
            with open(os.path.join(base, "t", rel), "rb") as a, \
                    open(os.path.join(root, name), "rb") as b:
                assert a.read() == b.read(), rel


def extras(path, names):
    for name in names:
        with open(os.path.join(path, name), "w") as f:
            f.write("extra " + name)


@pytest.mark.parametrize("signed,asked,planned,status,err,receipt,left", [
    # Both ceilings allow the plan: every extra goes.
    (2, 2, 2, 0, "", "clean", []),
    # The copy's own ceiling refuses the whole plan before anything goes.
    (2, 2, 3, 25, "vez: 3 deletions planned, more than --max-delete 2; deleting nothing\n",
     "clean", ["x1", "x2", "x3"]),
    # A copy that asks for more than the grant signed: the receiver refuses
    # the batch that would pass the ceiling, nothing of it goes, and the
    # copy stops there without a receipt.
    (2, 5, 3, 1, "vez: apply: signed grant deletion limit exceeded\n", None, ["x1", "x2", "x3"]),
])
def test_prune_under_a_signed_deletion_ceiling(ssh_fixture, enrolled, incoming, signed, asked,
                                               planned, status, err, receipt, left):
    base = make_tree(enrolled)
    dest = os.path.join(incoming, "t")
    os.makedirs(dest)
    names = [f"x{i}" for i in range(1, planned + 1)]
    extras(dest, names)
    subprocess.run(["chown", "-R", f"{enrolled.rcv.uid}:{enrolled.rcv.gid}", dest], check=True)
    cp = f"cp:--prune --max-delete {asked}"
    run = run_copy(enrolled, ["--delete", "--max-delete", str(signed)], [cp], base)
    lines = run.out.splitlines()
    assert lines[0] == "grant ok", (run.out, run.err)
    assert lines[-1] == (cp + " ok" if status == 0 else f"{cp} error: exit {status}"), \
        (run.out, run.err)
    assert run.err == err
    assert sorted(os.listdir(dest)) == sorted(set(os.listdir(os.path.join(base, "t"))) |
                                              set(left))
    for name in left:
        with open(os.path.join(dest, name)) as f:
            assert f.read() == "extra " + name
    # Everything but the deletions arrived first: the copy prunes last.
    assert rsync_same(os.path.join(base, "t"), dest) == (left == [])
    if receipt is None:
        assert lines[1:-1] == [], lines
        return
    assert lines[1] == "receipt " + receipt, (run.out, run.err)
    # The receipt names exactly what went.
    deleted = sorted(line.split(" ")[2] for line in lines if line.startswith("op delete-file "))
    assert deleted == sorted(set(names) - set(left)), lines
