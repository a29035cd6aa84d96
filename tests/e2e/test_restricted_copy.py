"""`vez cp` as the coordinator of a signed copy into an enrolled account:
restricted_driver (running as inv) signs the grant with the enrollment key,
runs `vez cp` with it and verifies the receipt that the copy prints as
"vez-receipt:" lines. The copy's first connection carries the grant through
sshd's forced command; its other connections join the live receiver over
TCP or, with --no-tcp, as SSH workers that present the receiver's ticket."""

import os
import shutil
import subprocess

import pytest

import harness
from test_restricted import DRIVER, enrolled, incoming, make_enrollment  # noqa: F401

BIG = 4 * 1024 * 1024
ODD = b"caf\xe9"  # not UTF-8


def make_tree(inv):
    """t in inv's home: two files, an empty directory, a symlink, a 4 MiB
    file and a file whose name is not UTF-8."""
    base = os.path.join(inv.account.home, "src")
    shutil.rmtree(base, ignore_errors=True)
    t = os.path.join(base, "t")
    os.makedirs(os.path.join(t, "empty"))
    os.makedirs(os.path.join(t, "sub"))
    with open(os.path.join(t, "a.txt"), "wb") as f:
        f.write(b"alpha\n")
    with open(os.path.join(t, "sub", "b.txt"), "wb") as f:
        f.write(b"beta beta\n")
    with open(os.path.join(t, "big"), "wb") as f:
        f.write(bytes(range(256)) * (BIG // 256))
    with open(os.path.join(os.fsencode(t), ODD), "wb") as f:
        f.write(b"odd\n")
    os.symlink("a.txt", os.path.join(t, "link"))
    subprocess.run(["chown", "-R", f"{inv.account.uid}:{inv.account.gid}", base], check=True)
    return base


def run_copy(inv, options, steps, cwd):
    env = ["env", f"PATH={inv.restricted_bin}:/usr/bin:/bin", f"HOME={inv.account.home}",
           "LANG=C.UTF-8"]
    args = [DRIVER, "--vez", harness.VEZ, "--host", "rcvhost", "--login", inv.rcv.name,
            "--dest", "incoming", "--source", "t", "--compress", "--links", "--times", "--no-integrity",
            "--tcp-ports", "47600-47699", *options, "--", *steps]
    proc = subprocess.run(inv.account.prefix() + env + args, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    return harness.Run(proc.returncode, proc.stdout, proc.stderr)


def finals(lines):
    return [line for line in lines if line.startswith("final ")]


@pytest.mark.parametrize("transport", [[], ["--no-tcp"]], ids=["tcp", "ssh-workers"])
def test_a_signed_copy_arrives_whole_with_its_receipt(ssh_fixture, enrolled, incoming,
                                                      transport):
    base = make_tree(enrolled)
    cp = "cp:" + " ".join(["--performance-tuning", "workers=4", *transport])
    run = run_copy(enrolled, ["--hashes"], [cp], base)
    lines = run.out.splitlines()
    assert lines[0] == "grant ok", (run.out, run.err)
    assert lines[-1] == cp + " ok", (run.out, run.err)
    assert lines[1] == "receipt clean", (run.out, run.err)
    # The data went the way asked for, and nothing was said about it.
    assert run.err == "", run.err
    # The live receiver's worker admission went with it.
    state = os.path.join(enrolled.rcv.home, ".local/share/vez/restricted", enrolled.enrollment)
    assert [n for n in os.listdir(state) if n.startswith("w-")] == []
    # Contents, names, symlinks and file times as rsync sees them (the
    # receiver manages modes and owners itself).
    check = subprocess.run(["rsync", "-rlnc", "--itemize-changes", os.path.join(base, "t") + "/",
                            os.path.join(incoming, "t") + "/"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert (check.returncode, check.stdout, check.stderr) == (0, b"", b"")
    # One final state per touched path (named below the scope of t), each
    # file with the BLAKE3 of what landed.
    touched = sorted(finals(lines))
    paths = [line.split(" ")[1] for line in touched]
    assert len(paths) == len(set(paths)), touched
    files = {p: line for p, line in zip(paths, touched) if " kind 1 " in line}
    expected_files = {"a.txt", "sub/b.txt", "big"}
    assert set(paths) == expected_files | {"", "empty", "sub", "link", "caf\ufffd"}, touched
    for rel in expected_files | {"caf\ufffd"}:
        disk = os.path.join(os.fsencode(incoming), b"t", ODD if rel.startswith("caf") else
                            rel.encode())
        with open(disk, "rb") as f:
            data = f.read()
        digest = subprocess.run(["b3sum", "--no-names"], input=data, stdout=subprocess.PIPE,
                                check=True).stdout.decode().strip()
        line = files[rel]
        assert line.startswith(f"final {rel} kind 1 size {len(data)} blake3 "), line
        assert line.endswith(" blake3 " + digest), line
    assert "final  kind 0 size 0" in touched
    assert "final empty kind 0 size 0" in touched
    assert "final link kind 2 size 0" in touched
    assert os.readlink(os.path.join(incoming, "t", "link")) == "a.txt"
    assert os.path.exists(os.path.join(os.fsencode(incoming), b"t", ODD))


def test_a_copy_grant_is_redeemed_once(ssh_fixture, enrolled, incoming):
    base = make_tree(enrolled)
    run = run_copy(enrolled, [], ["cp", "cp"], base)
    lines = run.out.splitlines()
    assert lines[0] == "grant ok", (run.out, run.err)
    assert "cp ok" in lines, (run.out, run.err)
    assert lines[-1].startswith("cp error: exit "), run.out
    assert "vez restricted receiver: signed request has already been redeemed" in run.err, run.err
    # The second copy wrote nothing: what the first one wrote is all there is.
    assert sorted(os.listdir(incoming)) == ["t"]


def test_the_signed_byte_ceiling_fails_the_copy(ssh_fixture, enrolled, incoming):
    base = make_tree(enrolled)
    # Two more files that fit the ceiling alone but not together.
    for name in ("m1", "m2"):
        with open(os.path.join(base, "t", name), "wb") as f:
            f.write(b"m" * 600)
    run = run_copy(enrolled, ["--max-bytes", "1000"], ["cp"], base)
    lines = run.out.splitlines()
    assert lines[0] == "grant ok", (run.out, run.err)
    assert lines[1] == "receipt failed", (run.out, run.err)
    assert lines[-1] == "cp error: exit 23", (run.out, run.err)
    # The 4 MiB file is over the per-file ceiling, which a receiver byte
    # ceiling also sets; the second 600-byte file is over the total.
    assert "signed grant per-file byte limit exceeded" in run.err, run.err
    assert "signed grant total-byte limit exceeded" in run.err, run.err
    refused = sorted(set(line for line in lines if line.startswith("authorization_refused: ")))
    assert refused == ["authorization_refused: signed grant per-file byte limit exceeded",
                       "authorization_refused: signed grant total-byte limit exceeded"], lines
    assert not os.path.exists(os.path.join(incoming, "t", "big"))
    landed = [n for n in ("m1", "m2") if os.path.exists(os.path.join(incoming, "t", n))]
    assert len(landed) < 2, landed


@pytest.mark.parametrize("args,message", [
    ("--tcp-plain", "command-restricted transfers require encrypted data connections"),
    ("--prune", "deletion through the command-restricted receiver needs an explicit --max-delete "
                "ceiling"),
])
def test_the_coordinator_refuses_what_the_receiver_cannot_hold(ssh_fixture, enrolled, incoming,
                                                               args, message):
    base = make_tree(enrolled)
    run = run_copy(enrolled, [], ["cp:" + args], base)
    assert run.out.splitlines() == ["grant ok", f"cp:{args} error: exit 1"], (run.out, run.err)
    assert run.err == f"vez: {message}\n"
    assert os.listdir(incoming) == []
