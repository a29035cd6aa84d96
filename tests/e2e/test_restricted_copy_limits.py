"""`vez cp` into an enrolled account under the limits its signed grant sets:
a file-data rate, deletions under --prune and --max-delete, SSH workers
that join as ticket relays, and a revocation or a passing finish-by time
that ends a running copy.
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


def receiver_processes(rcv):
    """rcv's receiver processes as ps lists them: pid → (command line,
    thread names), with the command sshd gave each."""
    ps = subprocess.run(["ps", "-L", "-u", str(rcv.uid), "-o", "pid=,comm=,args="],
                        stdout=subprocess.PIPE, text=True, check=True).stdout
    out = {}
    for line in ps.splitlines():
        pid, comm, args = line.split(None, 2)
        # (sshd starts each through the account's shell: "sh -c ...".)
        if not args.split(" ", 1)[0].endswith("/vez-receiver"):
            continue
        entry = out.setdefault(int(pid), {"args": args, "threads": set()})
        entry["threads"].add(comm)
    for pid, entry in list(out.items()):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
        except (FileNotFoundError, ProcessLookupError):
            # Ended since ps listed it.
            del out[pid]
            continue
        entry["command"] = env.get(b"SSH_ORIGINAL_COMMAND", b"").decode()
    return out


def wait_for(predicate, what, seconds=60):
    end = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < end, what
        time.sleep(0.05)


# How long after signing the receiver's execution deadline falls in the
# finish-by case: time to reach the slow files, well short of their minute.
FINISH_IN = 10


def revoke(inv, rcv):
    revoked = inv.vez("receiver", "revoke", inv.enrollment)
    assert (revoked.status, revoked.out) == (
        0, f"revoked {inv.enrollment} from {rcv.name}@rcvhost\n"), revoked.err


@pytest.mark.parametrize("stop", ["revoke", "finish-by"])
@pytest.mark.parametrize("transport", [[], ["--no-tcp"]], ids=["tcp", "ssh-workers"])
def test_a_stop_ends_a_paced_copy_without_a_receipt(ssh_fixture, transport, stop):
    """A revocation, or the grant's finish-by time passing, in the middle
    of a paced copy: the receiver and its relays die, and the copy fails
    promptly, with the cause, and without a receipt."""
    inv = make_enrollment(ssh_fixture)
    try:
        rcv = inv.rcv
        incoming = os.path.join(rcv.home, "incoming")
        os.makedirs(incoming, exist_ok=True)
        os.chown(incoming, rcv.uid, rcv.gid)
        base = paced_tree(inv)
        # Two files of a minute each at the signed rate: the copy is still
        # sending them when the stop comes.
        for name in ("slow1", "slow2"):
            with open(os.path.join(base, "t", name), "wb") as f:
                f.write(os.urandom(4 * 1024 * 1024))
        subprocess.run(["chown", "-R", f"{inv.account.uid}:{inv.account.gid}", base], check=True)
        cp = "cp:" + " ".join([RATE_OPTION, "--performance-tuning", "workers=4", *transport])
        env = ["env", f"PATH={inv.restricted_bin}:/usr/bin:/bin", f"HOME={inv.account.home}",
               "LANG=C.UTF-8"]
        finish = ["--finish-in", str(FINISH_IN)] if stop == "finish-by" else []
        args = [DRIVER, "--vez", harness.VEZ, "--host", "rcvhost", "--login", rcv.name,
                "--dest", "incoming", "--source", "t", "--compress", "--links", "--times", "--no-integrity",
                "--tcp-ports", "47600-47699", "--bwlimit", str(RATE), *finish, "--", cp]
        driver = subprocess.Popen(inv.account.prefix() + env + args, cwd=base,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        try:
            t = os.path.join(incoming, "t")

            def staging():
                names = os.listdir(t) if os.path.isdir(t) else []
                return any(".vez-tmp." in n and n.startswith(".slow") for n in names)
            wait_for(staging, "the slow files never started")
            live = receiver_processes(rcv)
            grant = [p for p, e in live.items()
                     if e["command"].startswith("vez --server --restricted-grant=")]
            relays = [p for p, e in live.items()
                      if e["command"].startswith("vez --server --restricted-worker=w-")]
            assert len(grant) == 1 and len(grant) + len(relays) == len(live), live
            receiver = live[grant[0]]
            assert receiver["args"].endswith(f"--restricted-receiver --enrollment={inv.enrollment}")
            assert "receiver-revoca" in receiver["threads"], receiver
            if transport:
                # Every further connection is a relay of the live receiver:
                # it copies bytes and holds no grant or revocation watch.
                assert relays, live
                assert "receiver-ssh" in receiver["threads"], receiver
                for pid in relays:
                    assert live[pid]["args"] == receiver["args"], live
                    assert "receiver-ssh-in" in live[pid]["threads"], live[pid]
                    assert "receiver-revoca" not in live[pid]["threads"], live[pid]
            else:
                assert relays == [], live
            if stop == "revoke":
                revoke(inv, rcv)
                # The revocation returned once the live receiver was gone;
                # its relays end with its socket.
                assert grant[0] not in receiver_processes(rcv)
            else:
                # Nothing is written after the deadline: the receiver died
                # with the slow files still staged.
                wait_for(lambda: grant[0] not in receiver_processes(rcv),
                         "the receiver outlived its deadline", FINISH_IN + 20)
            stopped = time.monotonic()
            wait_for(lambda: receiver_processes(rcv) == {}, "relays outlived the receiver", 10)
            # The copy ends promptly instead of reconnecting to a receiver
            # that is gone (its workers retried for some 15 s before).
            out, err = driver.communicate(timeout=60)
            ended = time.monotonic() - stopped
        finally:
            if driver.poll() is None:
                driver.kill()
                driver.wait()
        assert ended < 10, (ended, err)
        lines = out.decode().splitlines()
        err = err.decode()
        # The copy failed, and no receipt came back.
        assert lines[0] == "grant ok", (out, err)
        assert lines[1].startswith(cp + " error: exit "), (out, err)
        assert lines[1] != cp + " error: exit 0"
        assert len(lines) == 2, lines
        assert b"vez-receipt" not in out
        # No worker waited to reach the receiver again.
        assert "reopening in" not in err and "retrying in" not in err, err
        # Nothing half-written: whatever carries a final name holds all of
        # its source; the unfinished files are only staged copies.
        for root, _, files in os.walk(t):
            for name in files:
                path = os.path.join(root, name)
                rel = os.path.relpath(path, t)
                if ".vez-tmp." in name:
                    assert name.startswith((".slow1.", ".slow2.", ".mid.")), rel
                    continue
                if os.path.islink(path):
                    continue
                with open(os.path.join(base, "t", rel), "rb") as a, open(path, "rb") as b:
                    assert a.read() == b.read(), rel
        for name in ("slow1", "slow2"):
            assert not os.path.exists(os.path.join(t, name))
        state = os.path.join(rcv.home, ".local/share/vez/restricted", inv.enrollment)
        if stop == "revoke":
            assert not os.path.exists(state)
        else:
            # A deadline ends one copy, not the enrollment: the next one
            # runs, and an ordinary revocation finds no receiver left.
            assert os.path.isdir(state)
            revoke(inv, rcv)
    finally:
        inv.rcv.remove()
        inv.account.remove()
