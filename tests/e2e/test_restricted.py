"""One signed copy into an enrolled account, through sshd's forced command:
inv enrolls rcv:incoming with `vez receiver enroll`, then restricted_driver
(running as inv) signs grants with the enrollment key, starts the receiver
through the forced command and sends hand-made requests; the receiver checks
each against the grant and ends with a signed, encrypted receipt that the
driver verifies."""

import os
import re
import shutil
import subprocess

import pytest

import harness
from test_receiver import ID, Invoker

DRIVER = os.path.join(os.path.dirname(os.path.realpath(harness.VEZ)), "tests", "drivers",
                      "restricted_driver")


def make_enrollment(ssh_fixture):
    """inv with rcv:incoming enrolled, and an ssh wrapper whose configuration
    names the enrollment key as the only identity for rcvhost."""
    inv = Invoker(ssh_fixture)
    # A receiving account of this module's own, so that no other module's
    # clean-up of the shared far account takes the enrollment away.
    rcv = harness.Account("rr")
    first = inv.vez("receiver", "enroll", f"{rcv.name}@rcvhost:incoming")
    assert first.status == 0, first.err
    enrollment = ID.search(first.out).group(0)
    key = inv.state(enrollment, "enrollment-key")
    conf = os.path.join(inv.account.home, "restricted")
    os.makedirs(os.path.join(conf, "bin"), exist_ok=True)
    with open(os.path.join(conf, "config"), "w") as f:
        f.write("\n".join([
            "Host rcvhost", "  HostName 127.0.0.1", f"  Port {ssh_fixture.host().port}",
            f"  User {rcv.name}", f"  IdentityFile {key}", "  IdentitiesOnly yes",
            f"  UserKnownHostsFile {ssh_fixture.known_hosts}", "  StrictHostKeyChecking yes",
            "  BatchMode yes", ""]))
    wrapper = os.path.join(conf, "bin", "ssh")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec {harness.REAL_SSH} -F {conf}/config \"$@\"\n")
    os.chmod(wrapper, 0o755)
    subprocess.run(["chown", "-R", f"{inv.account.uid}:{inv.account.gid}", conf], check=True)
    inv.enrollment = enrollment
    inv.restricted_bin = os.path.join(conf, "bin")
    inv.rcv = rcv
    return inv


@pytest.fixture(scope="module")
def enrolled(ssh_fixture):
    inv = make_enrollment(ssh_fixture)
    yield inv
    inv.rcv.remove()
    inv.account.remove()


@pytest.fixture
def incoming(enrolled):
    """rcv's incoming directory, emptied before and after the test."""
    rcv = enrolled.rcv
    path = os.path.join(rcv.home, "incoming")
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    os.chown(path, rcv.uid, rcv.gid)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def drive(inv, rcv, options, steps, frames=None):
    env = ["env", f"PATH={inv.restricted_bin}:/usr/bin:/bin", f"HOME={inv.account.home}",
           "LANG=C.UTF-8"]
    args = [DRIVER, "--host", "rcvhost", "--login", rcv.name, "--dest", "incoming", *options]
    if frames:
        args += ["--frames", frames]
    proc = subprocess.run(inv.account.prefix() + env + args + ["--", *steps],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=120)
    return harness.Run(proc.returncode, proc.stdout, proc.stderr)


def tree(path):
    out = {}
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            p = os.path.join(root, name)
            rel = os.path.relpath(p, path)
            out[rel] = None if os.path.isdir(p) else open(p, "rb").read()
    return out


def test_a_signed_copy_ends_with_a_verified_receipt(ssh_fixture, enrolled, incoming):
    rcv = enrolled.rcv
    big = 4 * 1024 * 1024
    run = drive(enrolled, rcv, ["--hashes"],
                ["connect", "mkdir:t", "mkdir:t/empty", "put:t/a:alpha", "big:t/big:%d" % big,
                 "receipt"])
    assert run.status == 0, (run.out, run.err)
    lines = run.out.splitlines()
    assert lines[:6] == ["grant ok", "connect ok", "mkdir:t ok", "mkdir:t/empty ok",
                         "put:t/a:alpha ok", "big:t/big:%d ok" % big]
    assert lines[6] == "receipt clean"
    records = lines[7:-1]
    assert lines[-1] == "receipt ok"
    assert records[:4] == ["op ensure-directory t succeeded", "op ensure-directory t/empty succeeded",
                           "op publish t/a succeeded", "op publish t/big succeeded"]
    finals = records[4:]
    assert [f.split(" blake3 ")[0] for f in finals] == [
        "final t kind 0 size 0", "final t/a kind 1 size 5", "final t/big kind 1 size %d" % big,
        "final t/empty kind 0 size 0"]
    assert all(" blake3 " in f for f in finals if " kind 1 " in f)
    assert tree(incoming) == {"t": None, "t/empty": None, "t/a": b"alpha", "t/big": b"x" * big}
    for rel in ("t", "t/a", "t/big"):
        st = os.lstat(os.path.join(incoming, rel))
        assert st.st_uid == rcv.uid


def test_refusals_are_answered_and_recorded(ssh_fixture, enrolled, incoming):
    rcv = enrolled.rcv
    home = rcv.home
    for name in ("old", "x1", "x2", "x3"):
        with open(os.path.join(incoming, name), "w") as f:
            f.write("kept")
    run = drive(enrolled, rcv, ["--only-new", "--ignore", "tmp/", "--max-delete", "2",
                                "--delete", "--source", "."],
                ["connect", "put:old:new", "rm:x1", "rm:x2", "rm:x3", "mkdir:tmp",
                 "put:tmp/x:y", f"put:{home}/incoming2/x:y", "put:../incoming2/x:y",
                 "listen", "listen", "receipt"])
    lines = run.out.splitlines()
    excluded = "receiver mutation targets a path excluded by the signed filter policy"
    retained = f"signed grant retains existing objects: {home}/incoming/old already exists"
    assert lines[:12] == [
        "grant ok", "connect ok",
        f"put:old:new error: {retained}",
        "rm:x1 ok", "rm:x2 ok",
        "rm:x3 error: signed grant deletion limit exceeded",
        f"mkdir:tmp error: {excluded}",
        f"put:tmp/x:y error: {excluded}",
        f"put:{home}/incoming2/x:y error: receiver mutation is outside the signed destination "
        "scopes",
        "put:../incoming2/x:y error: signed receiver request contains a noncanonical path",
        "listen ok",
        "listen error: signed grant permits only one TCP listener",
    ], run.out
    assert lines[12] == "receipt failed"
    refused = [line for line in lines if line.startswith("authorization_refused: ")]
    assert refused == ["authorization_refused: " + text for text in [
        retained, "signed grant deletion limit exceeded", excluded, excluded,
        "receiver mutation is outside the signed destination scopes",
        "signed receiver request contains a noncanonical path",
        "signed grant permits only one TCP listener"]]
    assert "op delete-file x1 succeeded" in lines and "final x1 absent" in lines
    assert sorted(os.listdir(incoming)) == ["old", "x3"]
    assert open(os.path.join(incoming, "old")).read() == "kept"
    assert not os.path.exists(os.path.join(home, "incoming2"))


def test_byte_limit_refuses_and_the_receipt_says_failed(ssh_fixture, enrolled, incoming):
    rcv = enrolled.rcv
    first, second = "a" * 600, "b" * 600
    run = drive(enrolled, rcv, ["--max-bytes", "1000"],
                ["connect", "big:big:%d" % (4 * 1024 * 1024), f"put:a:{first}",
                 f"put:b:{second}", "put:c:x", "receipt"])
    lines = run.out.splitlines()
    assert lines[2:6] == [
        "big:big:4194304 error: signed grant per-file byte limit exceeded",
        f"put:a:{first} ok",
        f"put:b:{second} error: signed grant total-byte limit exceeded",
        # The refused bytes stay counted: every later write is refused too.
        "put:c:x error: signed grant total-byte limit exceeded",
    ], run.out
    assert lines[6] == "receipt failed"
    assert lines[7:] == [
        "authorization_refused: signed grant per-file byte limit exceeded",
        "op publish a succeeded",
        "authorization_refused: signed grant total-byte limit exceeded",
        "authorization_refused: signed grant total-byte limit exceeded",
        "final a kind 1 size 600",
        "receipt ok",
    ]
    assert sorted(os.listdir(incoming)) == ["a"]


def test_a_grant_is_redeemed_once(ssh_fixture, enrolled, incoming):
    run = drive(enrolled, enrolled.rcv, [], ["connect", "connect"])
    lines = run.out.splitlines()
    assert lines[:2] == ["grant ok", "connect ok"], run.out
    assert lines[2].startswith("connect error: "), run.out
    assert ("vez restricted receiver: signed request has already been redeemed\n"
            in run.err), run.err
    assert os.listdir(incoming) == []


@pytest.mark.parametrize("options,message", [
    (["--tcp-plain"], "command-restricted transfers require encrypted data connections"),
    (["--delete"], "deletion through the command-restricted receiver needs an explicit "
                   "--max-delete ceiling"),
    (["--files-from"], "--files-from and --min-size are not yet independently enforceable by "
                       "the command-restricted receiver"),
])
def test_sender_refuses_what_the_receiver_cannot_hold(ssh_fixture, enrolled, options, message):
    run = drive(enrolled, enrolled.rcv, options, ["connect"])
    assert (run.status, run.out) == (1, f"grant error: {message}\n")


def forced(ssh_fixture, enrolled, command, args=None):
    """Runs the receiver as sshd's forced command would, as rcv."""
    rcv = enrolled.rcv
    env = ["env", f"HOME={rcv.home}", "PATH=/usr/bin:/bin"]
    if command is not None:
        env.append(f"SSH_ORIGINAL_COMMAND={command}")
    receiver = os.path.join(rcv.home, ".local/libexec/vez-receiver")
    argv = args if args is not None else ["--restricted-receiver",
                                          f"--enrollment={enrolled.enrollment}"]
    proc = subprocess.run(rcv.prefix() + env + [receiver, *argv], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    return harness.Run(proc.returncode, proc.stdout, proc.stderr)


# A command over the 131,072-byte limit cannot reach the receiver through an
# environment variable on Linux (execve refuses strings that long), so the
# size refusal is held by the unit tests of the request reader.
@pytest.mark.parametrize("command,args,status,message", [
    (None, None, 1, "vez restricted receiver: restricted receiver requires SSH_ORIGINAL_COMMAND "
                    "from sshd"),
    ("/usr/bin/vez --server --restricted-grant=AA", None, 1,
     "vez restricted receiver: the enrollment key accepts only a vez server request with one "
     "signed grant"),
    ("vez --server --restricted-grant=AA", ["--restricted-receiver"], 2,
     "vez: restricted receiver requires exactly --enrollment=ID"),
])
def test_forced_command_texts(ssh_fixture, enrolled, command, args, status, message):
    run = forced(ssh_fixture, enrolled, command, args)
    assert (run.status, run.out, run.err) == (status, "", message + "\n")


def test_revoke_stops_a_live_receiver(ssh_fixture):
    inv = make_enrollment(ssh_fixture)
    try:
        rcv = inv.rcv
        os.makedirs(os.path.join(rcv.home, "incoming"), exist_ok=True)
        os.chown(os.path.join(rcv.home, "incoming"), rcv.uid, rcv.gid)
        go = os.path.join(inv.account.home, "go")
        env = ["env", f"PATH={inv.restricted_bin}:/usr/bin:/bin", f"HOME={inv.account.home}"]
        driver = subprocess.Popen(
            inv.account.prefix() + env + [
                DRIVER, "--host", "rcvhost", "--login", rcv.name, "--dest", "incoming", "--",
                "connect", "put:a:x", f"wait:{go}", "put:b:y", "receipt"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        seen = []
        for line in driver.stdout:
            seen.append(line.rstrip("\n"))
            if line.startswith("put:a:x"):
                break
        assert seen == ["grant ok", "connect ok", "put:a:x ok"], seen
        # The receiver holds its lease until the revocation kills it; the
        # revocation returns only once every lease is gone.
        revoked = inv.vez("receiver", "revoke", inv.enrollment)
        assert (revoked.status, revoked.out) == (
            0, f"revoked {inv.enrollment} from {rcv.name}@rcvhost\n"), revoked.err
        open(go, "w").close()
        rest, err = driver.communicate(timeout=60)
        lines = rest.splitlines()
        assert lines and lines[0] == f"wait:{go} ok", (rest, err)
        assert lines[1].startswith("put:b:y error: "), rest
        assert lines[2].startswith("receipt error: "), rest
        assert len(lines) == 3
        assert driver.returncode == 1
        assert os.listdir(os.path.join(rcv.home, "incoming")) == ["a"]
        assert not os.path.exists(os.path.join(rcv.home, ".local/share/vez/restricted",
                                               inv.enrollment))
    finally:
        inv.rcv.remove()
        inv.account.remove()
