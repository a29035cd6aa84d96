"""The hidden `vez --session-pool` mode against a real OpenSSH master."""

import json
import os
import socket
import stat
import subprocess
import time

import pytest

from harness import VEZ, run_vez


def make_scope(ssh_fixture, name):
    scope = os.path.join(ssh_fixture.dir, name)
    os.mkdir(scope, 0o700)
    with open(os.path.join(scope, ".vez-persistence"), "w") as f:
        f.write("vez persistence scope\n")
    return scope


def wait_until(condition, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return False


def request_line(program, exit=False, identity="v0.7.0"):
    return (json.dumps({"identity": identity, "program": program, "exit": exit},
                       separators=(",", ":")) + "\n").encode()


def ask(path, line):
    """Sends one request; the reply text and descriptors, or None when the
    pool closed the connection unanswered."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(path)
        s.sendall(line)
        try:
            data, fds, _, _ = socket.recv_fds(s, 8192, 3)
        except ConnectionResetError:
            return None
        if not data:
            return None
        return data.decode(), fds


def read_exact(fd, n):
    out = b""
    while len(out) < n:
        chunk = os.read(fd, n - len(out))
        assert chunk, f"end of stream after {out!r}"
        out += chunk
    return out


@pytest.mark.parametrize("count", [4, 6])
def test_pool_takes_exactly_five_arguments(count):
    r = run_vez("--session-pool", *["a"] * count)
    assert (r.status, r.out) == (1, "")
    assert r.err == ("vez session pool: session pool takes exactly control-socket, user, host, "
                     "port, and program arguments\n")


def test_pool_refuses_an_unexpected_entry(ssh_fixture):
    scope = make_scope(ssh_fixture, "scope-entry")
    ctl = os.path.join(scope, "ctl")
    with open(ctl + ".pool", "w") as f:
        f.write("not a socket")
    r = run_vez("--session-pool", ctl, "", "vzhost", "", "vez --server", env=ssh_fixture.env())
    assert (r.status, r.err) == (1, f"vez session pool: unexpected entry at {ctl}.pool\n")


class Pool:
    def __init__(self, ssh_fixture, scope, program):
        self.ctl = os.path.join(scope, "cm")
        self.socket = self.ctl + ".pool"
        ssh_fixture.start_master(self.ctl)
        self.proc = subprocess.Popen(
            [VEZ, "--session-pool", self.ctl, "", "vzhost", "", program],
            env=ssh_fixture.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        ssh_fixture.track_pid(self.proc.pid)
        assert wait_until(lambda: os.path.exists(self.socket)), "the pool never listened"

    def take(self, program):
        """Asks until the spare is ready (the first one needs a moment)."""
        reply = None
        for _ in range(500):
            reply = ask(self.socket, request_line(program))
            if reply and json.loads(reply[0])["status"] == "session":
                return reply
            time.sleep(0.02)
        return reply


def server_mode_built():
    return run_vez("--server", input=b"").stdout.startswith(b"VEZWIRE")


def test_pool_hands_out_a_greeted_spare_over_a_real_master(ssh_fixture):
    if not server_mode_built():
        pytest.skip("needs the server mode")
    scope = make_scope(ssh_fixture, "scope-real")
    program = f"{ssh_fixture.vez_path} --server"
    pool = Pool(ssh_fixture, scope, program)
    text, fds = pool.take(program)
    assert json.loads(text) == {"status": "session", "identity": "v0.7.0"}
    assert len(fds) == 3
    assert all(stat.S_ISFIFO(os.fstat(fd).st_mode) for fd in fds)
    stdin, stdout, stderr = fds
    # The helper's preamble, then its HelloOk frame: length, flags, the
    # variant index 0 and the identity.
    assert read_exact(stdout, 16) == b"VEZWIRE\0\0\x06v0.7.0"
    length = int.from_bytes(read_exact(stdout, 4), "little")
    frame = read_exact(stdout, length)
    assert frame[:9] == b"\0\0\x06v0.7.0", frame
    for fd in fds:
        os.close(fd)

    # The second account's connection is closed unanswered.
    os.chmod(scope, 0o711)
    os.chmod(pool.socket, 0o666)
    script = ("import socket\n"
              "s = socket.socket(socket.AF_UNIX)\n"
              f"s.connect({pool.socket!r})\n"
              "try:\n"
              f"    s.sendall({request_line(None)!r})\n"
              "    answer = s.recv(100)\n"
              "except (ConnectionResetError, BrokenPipeError):\n"
              "    answer = b''\n"
              "print('closed' if answer == b'' else 'answered')\n")
    other = subprocess.run(ssh_fixture.other.prefix() + ["/usr/bin/python3", "-c", script],
                           capture_output=True, timeout=30)
    assert other.stdout == b"closed\n", other.stderr
    assert pool.proc.poll() is None

    # A client of another build gets "identity"; the pool ends and removes
    # its socket and lock.
    text, fds = ask(pool.socket, request_line(program, identity="v0.6.9"))
    assert (json.loads(text), fds) == ({"status": "identity", "identity": "v0.7.0"}, [])
    assert pool.proc.wait(timeout=20) == 0
    assert not os.path.exists(pool.socket)
    assert not os.path.exists(pool.ctl + ".pool.lock")
