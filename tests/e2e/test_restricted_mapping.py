"""A signed mapping on a restricted receiver: the grant commits to the
manifest's exact bytes, the sender streams them to the receiver before the
copy touches anything, and the receiver lets the copy touch only what the
verified mapping names. restricted_driver (running as inv) signs the grant;
see test_restricted.py and test_restricted_copy.py."""

import json
import os
import subprocess

import harness
from test_restricted import drive, enrolled, incoming  # noqa: F401
from test_restricted_copy import make_tree, run_copy

NOT_VERIFIED = "the signed mapping must be verified before filesystem access"
NOT_NAMED = "path is not authorized by the signed mapping"


def line(src, dst, **extra):
    record = {"src": {"encoding": "utf-8", "value": src},
              "dst": {"encoding": "utf-8", "value": dst}, **extra}
    return json.dumps(record, separators=(",", ":")) + "\n"


def write_manifest(inv, name, text):
    path = os.path.join(inv.account.home, name)
    with open(path, "w") as f:
        f.write(text)
    os.chown(path, inv.account.uid, inv.account.gid)
    return path


def test_the_receiver_touches_only_what_the_verified_mapping_names(ssh_fixture, enrolled,
                                                                   incoming):
    rcv = enrolled.rcv
    manifest = write_manifest(enrolled, "m", line("a.txt", "x/a.txt") +
                              line("d", "d", kind="dir"))
    run = drive(enrolled, rcv, ["--mapping", manifest, "--source", "."],
                ["connect", "put:x/a.txt:early", "mapping", "mkdir:x", "put:x/a.txt:hello",
                 "put:x/b.txt:no", "put:x:no", "mkdir:d", "mkdir:e",
                 f"put:{rcv.home}/elsewhere:no", "mapping", "receipt"])
    lines = run.out.splitlines()
    assert lines[:12] == [
        "grant ok", "connect ok",
        f"put:x/a.txt:early error: {NOT_VERIFIED}",
        "mapping ok", "mkdir:x ok", "put:x/a.txt:hello ok",
        f"put:x/b.txt:no error: {NOT_NAMED}",
        f"put:x:no error: {NOT_NAMED}",
        "mkdir:d ok",
        f"mkdir:e error: {NOT_NAMED}",
        f"put:{rcv.home}/elsewhere:no error: mapping path is outside the destination",
        # Verified once, for good.
        "mapping error: admit mapping manifest: mapping admission is already closed",
    ], run.out
    assert lines[12] == "receipt failed"
    assert sorted(os.listdir(incoming)) == ["d", "x"]
    assert os.listdir(os.path.join(incoming, "x")) == ["a.txt"]
    with open(os.path.join(incoming, "x", "a.txt")) as f:
        assert f.read() == "hello"
    assert not os.path.exists(os.path.join(rcv.home, "elsewhere"))


def test_a_mapping_other_than_the_signed_one_opens_nothing(ssh_fixture, enrolled, incoming):
    signed = write_manifest(enrolled, "m", line("a.txt", "a.txt"))
    other = write_manifest(enrolled, "other", line("a.txt", "b.txt"))
    run = drive(enrolled, enrolled.rcv, ["--mapping", signed, "--source", "."],
                ["connect", f"mapping:{other}", "mapping", "put:a.txt:x", "put:b.txt:x"])
    assert run.out.splitlines() == [
        "grant ok", "connect ok",
        f"mapping:{other} error: admit mapping manifest: mapping does not match the signed "
        "manifest",
        "mapping error: admit mapping manifest: mapping admission is already closed",
        f"put:a.txt:x error: {NOT_VERIFIED}",
        f"put:b.txt:x error: {NOT_VERIFIED}",
    ], run.out
    assert os.listdir(incoming) == []


def test_a_grant_without_a_mapping_admits_none(ssh_fixture, enrolled, incoming):
    manifest = write_manifest(enrolled, "m", line("a.txt", "a.txt"))
    run = drive(enrolled, enrolled.rcv, [], ["connect", f"mapping:{manifest}"])
    assert run.out.splitlines() == [
        "grant ok", "connect ok",
        f"mapping:{manifest} error: admit mapping manifest: this grant does not authorize a "
        "mapping"], run.out


def b3(data):
    return subprocess.run(["b3sum", "--no-names"], input=data, stdout=subprocess.PIPE,
                          check=True).stdout.decode().strip()


def test_vez_cp_follows_a_signed_mapping(ssh_fixture, enrolled, incoming):
    base = make_tree(enrolled)
    t = os.path.join(base, "t")
    with open(os.path.join(t, "a.txt"), "rb") as f:
        alpha = f.read()
    with open(os.path.join(t, "big"), "rb") as f:
        big = f.read()
    text = (line("a.txt", "out/a.txt") + line("sub/b.txt", "out/deep/b.txt") +
            line("big", "out/big", kind="file",
                 expected_hash={"algorithm": "blake3", "value": b3(big)}) +
            line("empty", "out/empty", kind="dir"))
    manifest = write_manifest(enrolled, "m", text)
    cp = f"cp:--mapping {manifest}"
    run = run_copy(enrolled, ["--hashes", "--mapping", manifest, "--source", "t/"], [cp], t)
    lines = run.out.splitlines()
    assert lines[0] == "grant ok", (run.out, run.err)
    assert lines[1] == "receipt clean", (run.out, run.err)
    assert lines[-1] == cp + " ok", (run.out, run.err)
    assert run.err == "", run.err
    out = os.path.join(incoming, "out")
    found = {}
    for root, dirs, files in os.walk(incoming):
        for name in dirs + files:
            p = os.path.join(root, name)
            found[os.path.relpath(p, incoming)] = None if os.path.isdir(p) else open(p, "rb").read()
    assert found == {"out": None, "out/a.txt": alpha, "out/deep": None,
                     "out/deep/b.txt": b"beta beta\n", "out/big": big, "out/empty": None}
    finals = sorted(x for x in lines if x.startswith("final "))
    assert f"final out/big kind 1 size {len(big)} blake3 {b3(big)}" in finals, finals
    assert os.path.isdir(os.path.join(out, "empty"))


def test_vez_cp_makes_or_keeps_the_directories_a_mapping_names(ssh_fixture, enrolled, incoming):
    """Directories a signed mapping names, listed or implied by its lines:
    one that is missing is made with the receiver's 0755 whatever the
    source's mode, one that exists keeps its own mode, and the copy asks
    nothing else of them."""
    base = make_tree(enrolled)
    t = os.path.join(base, "t")
    os.chmod(os.path.join(t, "empty"), 0o700)
    keep = os.path.join(incoming, "keep")
    os.mkdir(keep)
    os.chmod(keep, 0o750)
    os.chown(keep, enrolled.rcv.uid, enrolled.rcv.gid)
    text = (line("a.txt", "keep/a.txt") + line("sub/b.txt", "made/deep/b.txt") +
            line("empty", "made/empty", kind="dir"))
    manifest = write_manifest(enrolled, "m", text)
    cp = f"cp:--mapping {manifest}"
    run = run_copy(enrolled, ["--mapping", manifest, "--source", "t/"], [cp], t)
    lines = run.out.splitlines()
    assert lines[0] == "grant ok", (run.out, run.err)
    assert lines[1] == "receipt clean", (run.out, run.err)
    assert lines[-1] == cp + " ok", (run.out, run.err)
    assert run.err == "", run.err
    modes = {}
    for root, dirs, files in os.walk(incoming):
        for name in dirs:
            p = os.path.join(root, name)
            modes[os.path.relpath(p, incoming)] = oct(os.stat(p).st_mode & 0o7777)
    assert modes == {"keep": "0o750", "made": "0o755", "made/deep": "0o755",
                     "made/empty": "0o755"}
    with open(os.path.join(keep, "a.txt"), "rb") as f:
        assert f.read() == b"alpha\n"
    with open(os.path.join(incoming, "made", "deep", "b.txt"), "rb") as f:
        assert f.read() == b"beta beta\n"
    # What was missing was made; keep was only looked at.
    ensured = sorted(x.split(" ")[2] for x in lines if x.startswith("op ensure-directory "))
    assert ensured == ["made", "made/deep", "made/empty"], lines


def test_vez_cp_with_a_mapping_the_grant_did_not_sign_is_refused(ssh_fixture, enrolled, incoming):
    base = make_tree(enrolled)
    t = os.path.join(base, "t")
    signed = write_manifest(enrolled, "m", line("a.txt", "a.txt"))
    other = write_manifest(enrolled, "other", line("a.txt", "a.txt") + line("big", "big"))
    cp = f"cp:--mapping {other}"
    run = run_copy(enrolled, ["--mapping", signed, "--source", "t/"], [cp], t)
    assert run.out.splitlines() == ["grant ok", f"{cp} error: exit 1"], (run.out, run.err)
    # The longer manifest runs past the signed length before its end.
    assert run.err == "vez: admit mapping manifest: mapping exceeds its signed length\n", run.err
    assert os.listdir(incoming) == []
