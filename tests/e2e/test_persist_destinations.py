"""`vez persist destinations list|forget|wait` against a fresh HOME: the
registry directory it makes, the names it lists, the lock that keeps a
served name from being forgotten, and the refusals with their texts."""

import json
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import threading

import pytest

from harness import base_env, default_signals, run_vez

REGISTRY = ".vez-destinations-v3"
NAME_RULE = "destination name must contain 1–64 letters, digits, hyphens, or underscores"


def registry_of(home):
    return os.path.join(home, REGISTRY)


def persist(home, *args, timeout=60):
    return run_vez("persist", "destinations", *args, env=base_env(HOME=str(home)),
                   timeout=timeout)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def populate(home, names):
    reg = registry_of(home)
    os.makedirs(reg, mode=0o700, exist_ok=True)
    os.chmod(reg, 0o700)
    for name in names:
        with open(os.path.join(reg, name), "w") as f:
            f.write("{}")


def test_list_makes_the_registry_and_lists_names_once(tmp_path):
    run = persist(tmp_path, "list")
    assert (run.status, run.out, run.err) == (0, "", "")
    assert mode(registry_of(tmp_path)) == 0o700
    assert os.listdir(registry_of(tmp_path)) == []

    populate(tmp_path, ["a.json", "a.owner", "b.owner", "c.txt", ".tmpAbC123", ".json",
                        "bad name.json"])
    run = persist(tmp_path, "list")
    assert (run.status, run.stdout, run.err) == (0, b"@a\toffline\n@b\toffline\n", "")


@pytest.mark.parametrize("damage, expected", [
    ("mode 0755", "vez persist: destination registry must be an owned directory with mode 0700\n"),
    ("other owner", "vez persist: destination registry must be an owned directory with mode 0700\n"),
    ("symlink", "vez persist: destination registry must be an owned directory with mode 0700\n"),
])
def test_a_registry_that_is_not_private_is_refused(tmp_path, damage, expected):
    reg = registry_of(tmp_path)
    if damage == "symlink":
        os.mkdir(tmp_path / "real", 0o700)
        os.symlink("real", reg)
    else:
        populate(tmp_path, ["a.json"])
        if damage == "mode 0755":
            os.chmod(reg, 0o755)
        else:
            os.chown(reg, 65534, 65534)
    for args in (["list"], ["forget", "a"]):
        run = persist(tmp_path, *args)
        assert (run.status, run.out, run.err) == (1, "", expected), args
    assert not os.path.exists(os.path.join(reg, "a.lock"))


def test_forget_waits_for_the_lock_holder_to_stop(tmp_path):
    populate(tmp_path, ["a.json", "a.owner", "b.json"])
    reg = registry_of(tmp_path)
    holder = subprocess.Popen(
        # -o: the lock stays with flock alone, so it is gone once flock is
        # reaped (a sleep holding it too could outlive the wait below).
        ["flock", "-o", os.path.join(reg, "a.lock"), "-c", "echo held; exec sleep 30"],
        stdout=subprocess.PIPE, start_new_session=True, preexec_fn=default_signals)
    try:
        assert holder.stdout.readline() == b"held\n"
        run = persist(tmp_path, "forget", "a")
        assert (run.status, run.out) == (1, "")
        assert run.err == ("vez persist: destination @a is still registered; "
                           "stop its receiver first\n")
        assert sorted(os.listdir(reg)) == ["a.json", "a.lock", "a.owner", "b.json"]
    finally:
        os.killpg(holder.pid, signal.SIGKILL)
        holder.wait()

    run = persist(tmp_path, "forget", "a")
    assert (run.status, run.out, run.err) == (0, "vez: forgot offline destination @a\n", "")
    assert sorted(os.listdir(reg)) == ["a.lock", "b.json"]

    run = persist(tmp_path, "forget", "a")
    assert (run.status, run.out, run.err) == (1, "", "vez persist: no destination @a is registered\n")
    run = persist(tmp_path, "forget", "zz")
    assert (run.status, run.err) == (1, "vez persist: no destination @zz is registered\n")
    assert mode(os.path.join(reg, "zz.lock")) == 0o600


@pytest.mark.parametrize("args, expected", [
    (["wait", "a", "--timeout", "0"], "vez persist: timeout must be between 1 and 3600 seconds\n"),
    (["wait", "a", "--timeout", "3601"],
     "vez persist: timeout must be between 1 and 3600 seconds\n"),
    (["wait", "a.b", "--timeout", "5"], "vez persist: " + NAME_RULE + "\n"),
    (["forget", "a b"], "vez persist: " + NAME_RULE + "\n"),
    (["forget", "x" * 65], "vez persist: " + NAME_RULE + "\n"),
])
def test_refused_arguments(tmp_path, args, expected):
    run = persist(tmp_path, *args)
    assert (run.status, run.out, run.err) == (1, "", expected)


def test_wait_on_an_offline_name_times_out_with_the_lookup_failure(tmp_path):
    populate(tmp_path, ["other.json"])
    run = persist(tmp_path, "wait", "a", "--timeout", "1")
    assert (run.status, run.out) == (1, "")
    assert run.err == (
        "vez persist: timed out waiting for named destination: no receiving machine named @a "
        "is registered for this account.\n"
        "Registered names: @other. Use one of these names, or connect another receiving "
        "machine with `vez persist connect SERVER`.\n"
        "Run `vez persist destinations list` to see names and connection status.\n")


def test_without_a_subcommand_the_help_goes_to_stderr(tmp_path):
    run = persist(tmp_path)
    assert run.status == 2
    assert run.out == ""
    assert "Usage: vez persist destinations <COMMAND>" in run.err
    for sub in ("list", "forget", "wait"):
        assert f"\n  {sub}" in run.err
    run = persist(tmp_path, "bogus")
    assert run.status == 2
    assert run.out == ""
    assert "bogus" in run.err
    assert not os.path.exists(registry_of(tmp_path))


class ReceivingPeer:
    """A receiving machine's return socket, played by this test: it answers
    Ping with Ready and Identify with a proof that ssh-keygen signs with
    `key` (the path of an OpenSSH private key), one connection at a time."""

    def __init__(self, directory, key):
        self.path = os.path.join(directory, "r.sock")
        self.key = key
        self.messages = []
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(8)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(30)

    @staticmethod
    def read_exact(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                try:
                    size = struct.unpack(">I", self.read_exact(conn, 4))[0]
                    envelope = json.loads(self.read_exact(conn, size))
                except (EOFError, OSError):
                    continue
                self.messages.append(envelope["message"])
                reply = self.answer(envelope)
                body = json.dumps(reply, separators=(",", ":")).encode()
                conn.sendall(struct.pack(">I", len(body)) + body)

    def answer(self, envelope):
        message = envelope["message"]
        if message == "Ping":
            return "Ready"
        identify = message["Identify"]
        payload = json.dumps([identify["name"], identify["challenge"], envelope["secret"]],
                             separators=(",", ":"))
        signed = subprocess.run(
            ["ssh-keygen", "-q", "-Y", "sign", "-f", self.key, "-n", "vez-receiver-identity-v1"],
            input=payload.encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
        with open(self.key + ".pub") as f:
            public_key = f.read().strip()
        return {"Identity": {"public_key": public_key, "signature": signed.stdout.decode()}}


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "laptop", "-f", path],
                   check=True)
    with open(path + ".pub") as f:
        return " ".join(f.read().split()[:2])


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


@pytest.fixture
def short_dir():
    """A directory with a short path, for Unix sockets."""
    path = tempfile.mkdtemp(prefix="vz.", dir="/tmp")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_names_answering_on_their_return_socket_are_online(tmp_path, short_dir):
    owner_key = keygen(os.path.join(short_dir, "owner"))
    other_key = keygen(os.path.join(short_dir, "other"))
    peer = ReceivingPeer(short_dir, os.path.join(short_dir, "owner"))
    try:
        populate(tmp_path, [])
        reg = registry_of(tmp_path)
        registration = json.dumps({"version": 3, "identity": "v0.7.0", "socket": peer.path,
                                   "secret": "s3cret", "program": list(b"/usr/bin/vez")},
                                  separators=(",", ":"))
        for name in ("plain", "owned", "stolen"):
            write_private(os.path.join(reg, name + ".json"), registration)
        write_private(os.path.join(reg, "owned.owner"),
                      json.dumps({"version": 1, "public_key": owner_key}, separators=(",", ":")))
        write_private(os.path.join(reg, "stolen.owner"),
                      json.dumps({"version": 1, "public_key": other_key}, separators=(",", ":")))

        run = persist(tmp_path, "list")
        assert (run.status, run.stdout, run.err) == (
            0, b"@owned\tonline\n@plain\tonline\n@stolen\toffline\n", "")
        kinds = [m if isinstance(m, str) else next(iter(m)) for m in peer.messages]
        assert kinds == ["Identify", "Ping", "Identify"]
        challenge = peer.messages[0]["Identify"]["challenge"]
        assert re.fullmatch(r"[A-Za-z0-9_-]{43}", challenge)
        assert peer.messages[0]["Identify"]["name"] == "owned"

        for name in ("plain", "owned"):
            run = persist(tmp_path, "wait", name, "--timeout", "30")
            assert (run.status, run.out, run.err) == (0, "", ""), name

        run = persist(tmp_path, "wait", "stolen", "--timeout", "3")
        assert (run.status, run.out) == (1, "")
        assert run.err == (
            "vez persist: timed out waiting for named destination: destination @stolen belongs "
            "to a different receiver; stop the original receiver and run `vez persist "
            "destinations forget stolen` on this server before connecting its replacement\n")
    finally:
        peer.close()

    run = persist(tmp_path, "list")
    assert (run.status, run.stdout) == (0, b"@owned\toffline\n@plain\toffline\n@stolen\toffline\n")
