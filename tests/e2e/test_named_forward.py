"""Copies to an SSH destination that only a receiving machine can log in
to (`vez cp ... --to DST@127.0.0.1 --auth-from @NAME`).

The sender is the server account of the loopback sshd (whose ssh has no
key for anything); the receiving machine is a HOME of its own running the
real return connection (see test_named_exec.py), whose ssh reaches a third
account, dst, on the same sshd: a Match block of the shared client
configuration that holds only for dst's unique login name. The receiving
machine approves, opens dst with its own key and relays the copy's control
connection; the files travel over direct encrypted TCP from the sender to
dst, and the copy ends with the receipt dst's helper signs."""

import hashlib
import os
import re
import shutil
import stat
import subprocess

import pytest

from harness import Account
from release_server import ReleaseServer
from test_helper_bootstrap import ARCHIVE, MANIFEST, RELEASE_TEST, REMOTE_DIR
from test_helper_bootstrap import release  # noqa: F401 (fixture)
from test_named_copy import PLACEMENTS, local_copy, make_tree, prepare_row, same_outcome, same_tree
from test_named_exec import module_receiver, named, online_receiver  # noqa: F401 (fixture)

ASK = ("vez: requesting permission from @{} to copy to {}; approve on that machine with its "
       "desktop prompt or vez persist receive pending\n")


class Destination:
    """The dst account: this build's helper in its cache, reachable over
    ssh as dst@127.0.0.1 only with the receiving machine's configuration."""

    def __init__(self, fixture, cached=True):
        self.account = Account("vzd")
        self.target = self.account.name + "@127.0.0.1"
        if cached:
            cache = os.path.join(self.account.home, ".cache/vez/helpers/v0.7.0-release/linux-x86_64")
            os.makedirs(cache)
            shutil.copy2(fixture.vez_path, os.path.join(cache, "vez"))
            subprocess.run(["chown", "-R", f"{self.account.uid}:{self.account.gid}",
                            os.path.join(self.account.home, ".cache")], check=True)
        host = fixture.host("vzhost")
        with open(fixture.client_config, "a") as f:
            f.write("\n".join([
                f"Match originalhost 127.0.0.1 user {self.account.name}",
                f"  Port {host.port}",
                f"  IdentityFile {fixture.user_key}",
                "  IdentitiesOnly yes",
                f"  UserKnownHostsFile {fixture.known_hosts}",
                "  StrictHostKeyChecking yes",
                "  BatchMode yes",
                "",
            ]))

    def path(self, *parts):
        return os.path.join(self.account.home, *parts)

    def remove(self):
        self.account.remove()


@pytest.fixture
def dst(ssh_fixture):
    made = []

    def make(cached=True):
        made.append(Destination(ssh_fixture, cached))
        return made[-1]

    yield make
    for destination in made:
        destination.remove()


def test_an_approved_forwarded_copy_lands_at_the_destination(named, dst):
    server, start = named
    lap = online_receiver(server, start)
    far = dst()
    data = make_tree(server, "data-" + lap.name)
    try:
        status, out, err = server.run("cp", data, "--to", far.target, "--into", "d",
                                      "--auth-from", "@" + lap.name)
        assert (status, err) == (0, ASK.format(lap.name, far.target)), err + lap.errors()
        landed = far.path("d", os.path.basename(data))
        assert same_tree(data, landed) == ""
        # Written by the destination's own account.
        assert os.stat(os.path.join(landed, "sub", "big")).st_uid == far.account.uid
        # The receiving machine was asked about this very target.
        assert lap.prompt_args()[1].startswith(f'To: SSH "{far.target}", path "d" ')

        # A second copy is another approval; a changed file arrives again.
        lap.forget_prompt()
        with open(os.path.join(data, "a.txt"), "wb") as f:
            f.write(b"beta, longer\n")
        status, out, err = server.run("cp", data, "--to", far.target, "--into", "d",
                                      "--auth-from", "@" + lap.name)
        assert (status, err) == (0, ASK.format(lap.name, far.target)), err + lap.errors()
        assert same_tree(data, landed) == ""
    finally:
        shutil.rmtree(data)


@pytest.fixture(scope="module")
def forwarding(ssh_fixture, tmp_path_factory):
    """One receiving machine and one destination account for the module, and
    the server account's tree that the tests copy."""
    base = str(tmp_path_factory.mktemp("forwarding") / "r")
    # Automatic forwarding takes the first online name in byte order: this
    # one comes after the names the other tests start ("lap...").
    with module_receiver(ssh_fixture, base, "zfwd") as (server, lap):
        far = Destination(ssh_fixture)
        data = make_tree(server, "placed-" + lap.name)
        # A directory whose mode a copy keeps.
        os.chmod(os.path.join(data, "sub", "deeper"), 0o700)
        try:
            yield server, lap, far, data
        finally:
            shutil.rmtree(data)
            far.remove()


def refused_by_destination(lap, far, refusal):
    """What the sender shows when the destination's helper refuses the copy
    the receiving machine approved. Killed at once after its refusal, unless
    it has already ended by itself, the helper's standard error may or may
    not have reached the receiving machine."""
    return re.compile(
        re.escape(ASK.format(lap.name, far.target) + "vez: receiving machine: return helper setup "
                  "failed (") + r"(signal: 9 \(SIGKILL\)|exit status: \d+)\): (.*): " +
        re.escape("destination refused the copy: " + refusal + "\n"), re.DOTALL)


# The placement table of test_named_copy.py, through the receiving
# machine's authorization to an SSH destination (less the rows that show
# nothing more here): a refusal is the destination helper's, after the
# receiving machine approved the copy.
FORWARDED = [row for row in PLACEMENTS
             if row[0] not in ("into-new", "into-new-onto-directory", "as-missing-parent-dry-run")]


@pytest.mark.parametrize("row, what, placement, before, extra, refusal", FORWARDED,
                         ids=[r[0] for r in FORWARDED])
def test_a_forwarded_copy_gets_what_a_local_copy_gets(forwarding, tmp_path, row, what, placement,
                                                      before, extra, refusal):
    server, lap, far, data = forwarding
    source = os.path.join(data, what) if what else data
    top = far.path(row)
    prepare_row(top, before, far.account)
    lap.forget_prompt()
    status, out, err = server.run("cp", source, "--to", far.target, placement[0],
                                  os.path.join(row, placement[1]), *extra,
                                  "--auth-from", "@" + lap.name)
    local_status, local_err = local_copy(server.fixture.vez_path, source, placement, extra,
                                         before, top, str(tmp_path / row))
    assert lap.prompt_args() is not None
    if refusal is None:
        assert (status, err) == (local_status, ASK.format(lap.name, far.target) + local_err), \
            err + lap.errors()
    else:
        assert (status, out) == (2, "")
        assert refused_by_destination(lap, far, refusal.format(top=top)).fullmatch(err), err
        assert local_status == 1, local_err
    same_outcome(top, str(tmp_path / row))


def test_forwarding_is_automatic_with_an_online_receiving_machine(named, dst):
    """Without --auth-from the first online receiving machine authorizes
    the copy, and its notice names it; --auth-from ssh opts out, so the
    sender's own ssh, which has no key, fails and nobody is asked."""
    server, start = named
    lap = online_receiver(server, start)
    far = dst()
    data = make_tree(server, "data-" + lap.name)
    try:
        status, out, err = server.run("cp", data, "--to", far.target, "--into", "d")
        assert (status, err) == (0, ASK.format(lap.name, far.target)), err + lap.errors()
        assert same_tree(data, far.path("d", os.path.basename(data))) == ""

        lap.forget_prompt()
        status, out, err = server.run("cp", data, "--to", far.target, "--into", "e",
                                      "--auth-from", "ssh")
        assert status != 0
        assert "requesting permission" not in err
        assert lap.prompt_args() is None
        assert not os.path.exists(far.path("e"))
    finally:
        shutil.rmtree(data)


@pytest.mark.parametrize("extra, message", [
    (["--inplace"],
     "return authorization does not accept ownership, special-file preservation, or --inplace"),
    (["--preserve", "ownership"],
     "return authorization does not accept ownership, special-file preservation, or --inplace"),
    (["--preserve", "times,specials"],
     "return authorization does not accept ownership, special-file preservation, or --inplace"),
    (["--no-tcp"],
     "return authorization owns its SSH connection and requires encrypted direct TCP; it cannot "
     "be combined with --rsh, --vez-path, --no-bootstrap, --pscope, --detach, --no-tcp, "
     "--tcp-plain, --peer-auth, or --coordinate-at"),
    (["--vez-path", "/bin/vez"],
     "return authorization owns its SSH connection and requires encrypted direct TCP; it cannot "
     "be combined with --rsh, --vez-path, --no-bootstrap, --pscope, --detach, --no-tcp, "
     "--tcp-plain, --peer-auth, or --coordinate-at"),
])
def test_forwarded_copies_refuse_what_return_authorization_cannot_carry(named, dst, extra,
                                                                        message):
    server, start = named
    lap = online_receiver(server, start)
    far = dst()
    data = make_tree(server, "data-" + lap.name)
    try:
        status, out, err = server.run("cp", data, "--to", far.target, "--into", "d",
                                      "--auth-from", "@" + lap.name, *extra)
    finally:
        shutil.rmtree(data)
    assert (status, out, err) == (2, "", "vez: " + message + "\n")
    assert lap.prompt_args() is None
    assert not os.path.exists(far.path("d"))


def test_forwarded_copies_need_local_sources_and_a_plain_ssh_destination(named):
    server, start = named
    lap = online_receiver(server, start)
    data = make_tree(server, "data-" + lap.name)
    needs = "--auth-from requires vez cp with local sources and an SSH --to destination"
    plain = "--auth-from requires an ordinary SSH destination with a plain host and login name"
    try:
        for placement, message in [
            # "@NAME" is no plain host.
            (["--to", "@" + lap.name, "--into", "d"], plain),
            (["--into", os.path.join(server.account.home, "local-copy")], needs),
            (["--to", "a+b@127.0.0.1", "--into", "d"], plain),
        ]:
            status, out, err = server.run("cp", data, *placement, "--auth-from", "@" + lap.name,
                                          "--dry-run")
            assert (status, out, err) == (2, "", "vez: " + message + "\n"), placement
    finally:
        shutil.rmtree(data)
    assert lap.prompt_args() is None
    assert not os.path.exists(os.path.join(server.account.home, "local-copy"))


def copy_a_fresh_tree(server, lap, far, into):
    """`vez cp` of a new tree from the server account into `into` on `far`,
    authorized by `lap`; the tree goes afterwards."""
    data = make_tree(server, "data-" + lap.name)
    try:
        return server.run("cp", data, "--to", far.target, "--into", into,
                          "--auth-from", "@" + lap.name)
    finally:
        shutil.rmtree(data)


def test_a_denied_forwarded_copy_writes_nothing(named, dst):
    server, start = named
    lap = online_receiver(server, start, mode="deny")
    far = dst()
    status, out, err = copy_a_fresh_tree(server, lap, far, "d")
    assert (status, out) == (2, "")
    assert err == ASK.format(lap.name, far.target) + (
        "vez: receiving machine: request denied on the receiving machine\n")
    assert lap.prompt_args() is not None
    assert not os.path.exists(far.path("d"))


def test_a_destination_that_refuses_the_copy_fails_it(named, dst):
    """dst's helper resolves the path below its home, making the levels that
    are missing as a local copy does; an ancestor that is a file is its
    refusal, which reaches the sender with the helper's context."""
    server, start = named
    lap = online_receiver(server, start)
    far = dst()
    status, out, err = copy_a_fresh_tree(server, lap, far, "no/such/dir")
    assert (status, err) == (0, ASK.format(lap.name, far.target)), err + lap.errors()
    assert os.listdir(far.path("no", "such", "dir")) == ["data-" + lap.name]

    with open(far.path("blocker"), "w") as f:
        f.write("a file\n")
    lap.forget_prompt()
    status, out, err = copy_a_fresh_tree(server, lap, far, "blocker/dir")
    assert (status, out) == (2, "")
    assert refused_by_destination(
        lap, far, "receiving path ancestor is not a directory").fullmatch(err), err


def test_an_empty_helper_cache_makes_the_receiving_machine_install_one(named, dst):
    """dst has no helper of this build: the launcher's status makes the
    receiving machine try once more with the installing form. This test
    build carries no release verification key, so that installation is
    refused with its own text, which reaches the sender with the helper's
    exit status."""
    server, start = named
    lap = online_receiver(server, start)
    far = dst(cached=False)
    status, out, err = copy_a_fresh_tree(server, lap, far, "d")
    assert (status, out) == (2, "")
    assert err == ASK.format(lap.name, far.target) + (
        "vez: receiving machine: return helper setup failed (exit status: 1): vez: {}: automatic "
        "remote helpers need a build with a release verification key; pass --vez-path or set "
        "VEZ_PATH: failed to fill whole buffer\n").format(far.target)
    assert not os.path.exists(far.path("d"))


def tree_digests(root):
    """Every directory (None) and file (SHA-256 of its bytes) below `root`."""
    found = {}
    for d, dirs, files in os.walk(root):
        for name in dirs:
            found[os.path.relpath(os.path.join(d, name), root)] = None
        for name in files:
            path = os.path.join(d, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return found


@pytest.fixture
def releases(release):
    s = ReleaseServer()
    s.publish(release)
    yield s
    s.stop()


def test_an_empty_helper_cache_is_filled_with_the_verified_release(named, dst, releases,
                                                                   release):
    """The receiving machine runs vez-release-test, whose key verifies the
    tests' release server: the installing attempt puts that release's helper
    in dst's cache, the copy goes on and lands, and the next copy finds the
    helper there without asking the release server again."""
    server, start = named
    lap = online_receiver(server, start, helper_program=RELEASE_TEST,
                          extra_env={"VEZ_RELEASE_TEST_PORT": str(releases.port)})
    far = dst(cached=False)
    data = make_tree(server, "data-" + lap.name)
    try:
        status, out, err = server.run("cp", data, "--to", far.target, "--into", "d",
                                      "--auth-from", "@" + lap.name, timeout=180)
        assert (status, err) == (0, ASK.format(lap.name, far.target)), err + lap.errors()
        landed = far.path("d", os.path.basename(data))
        assert tree_digests(landed) == tree_digests(data)
        assert os.stat(os.path.join(landed, "sub", "big")).st_uid == far.account.uid

        helper = far.path(REMOTE_DIR, "vez")
        with open(helper, "rb") as f:
            assert hashlib.sha256(f.read()).digest() == hashlib.sha256(release.binary).digest()
        info = os.stat(helper)
        assert (info.st_uid, stat.S_IMODE(info.st_mode)) == (far.account.uid, 0o700)
        # dst's own curl fetched the signed manifest and the archive.
        assert releases.paths() == [MANIFEST, ARCHIVE]

        # The next copy starts the cached helper at once.
        lap.forget_prompt()
        with open(os.path.join(data, "a.txt"), "wb") as f:
            f.write(b"second, longer\n")
        status, out, err = server.run("cp", data, "--to", far.target, "--into", "d",
                                      "--auth-from", "@" + lap.name)
        assert (status, err) == (0, ASK.format(lap.name, far.target)), err + lap.errors()
        assert tree_digests(landed) == tree_digests(data)
        assert releases.paths() == [MANIFEST, ARCHIVE]
    finally:
        shutil.rmtree(data)


def test_removals_on_a_named_destination_are_refused(named):
    server, start = named
    lap = online_receiver(server, start)
    status, out, err = server.run("rm", "--on", "@" + lap.name, "x")
    assert (status, out, err) == (2, "", "vez: named destinations require vez cp with local "
                                         "sources\n")
    assert lap.prompt_args() is None
