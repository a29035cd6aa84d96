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

import os
import shutil
import subprocess

import pytest

from harness import Account
from test_named_copy import make_tree, same_tree
from test_named_exec import named, online_receiver  # noqa: F401 (fixture)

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
