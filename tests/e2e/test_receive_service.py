"""The background receiver (`vez --receive-service BASE`) against a real
global persistence scope: its start-up refusals, one receiver per base, the
descriptors it keeps, what ends it, `persist receive on` starting it, and
approvals answered from the terminal through its control socket.

Approvals need requests: the receiver_driver built beside vez runs the real
receiver with a stand-in return connection that takes command requests on
a Unix socket in each profile's cwd (see tests/drivers/receiver_driver.cpp).
Every receiver a test starts is stopped by the pid its status reply names."""

import fcntl
import hashlib
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time

import pytest

from harness import VEZ, base_env, process_alive, run_vez, start_vez

RECEIVER_DRIVER = os.path.join(os.path.dirname(VEZ), "tests", "drivers", "receiver_driver")
BUILD = subprocess.run([VEZ, "--build-identity"], capture_output=True, text=True).stdout.strip()
NOTIFY_OFF = "disabled; use local vez persist receive approve/deny"
PERMISSION = ("Runs as your local user with access to your files, programs and credentials. "
              "Copy root and copy limits do not contain this command. Stdin is closed.")


def endpoint_key(host, user=None):
    return "cm-" + hashlib.sha256(f"{user or ''}@{host}".encode()).hexdigest()[:16]


alive = process_alive


def wait_for(predicate, what, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("gave up waiting for " + what)


class Receiving:
    """A user of a receiving machine: own HOME and configuration, and a
    short runtime directory holding the global scope with the endpoint
    record of "vezhost"."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vz.", dir="/tmp")
        self.home = os.path.join(self.root, "h")
        os.mkdir(self.home)
        self.config = os.path.join(self.root, "c")
        self.run_dir = os.path.join(self.root, "r")
        os.mkdir(self.run_dir, 0o700)
        self.pids = []
        r = self.vez("persist", "on")
        assert r.status == 0, r.err
        self.scope = os.path.join(self.run_dir, f"vez-persist-{os.geteuid()}", "global")
        self.key = endpoint_key("vezhost")
        self.base = os.path.join(self.scope, self.key)
        self.write_private(self.base + ".json", '{"user":null,"host":"vezhost","port":null}')

    def env(self):
        return base_env(HOME=self.home, XDG_CONFIG_HOME=self.config, XDG_RUNTIME_DIR=self.run_dir)

    def vez(self, *args):
        return run_vez(*args, env=self.env())

    @staticmethod
    def write_private(path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o600)

    def write_spec(self, identity=BUILD):
        self.write_private(
            self.base + ".recv-json",
            '{"version":2,"identity":"%s","endpoint":{"user":null,"host":"vezhost",'
            '"port":null},"program":"vez"}\n' % identity)

    def directory(self, name):
        path = os.path.join(self.root, name)
        os.mkdir(path)
        return path

    def status(self):
        r = self.vez("persist", "receive", "status", "--json")
        assert r.status == 0, r.err
        return json.loads(r.out)

    def receiver_pid(self):
        [connection] = self.status()["connections"]
        assert connection["pid"] != 0, connection
        self.pids.append(connection["pid"])
        return connection["pid"]

    def start_driver(self):
        proc = start_vez([RECEIVER_DRIVER, "--receive-service", self.base], env=self.env(),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pids.append(proc.pid)
        wait_for(lambda: os.path.exists(self.base + ".recv"), "the driver's control socket")
        return proc

    def driven_profile(self, name):
        """Profile NAME (notifications off) served by the driver; its cwd."""
        cwd = self.directory(name)
        # Saved before the base has its service record: nothing is started,
        # so the driver becomes the base's receiver.
        r = self.vez("persist", "receive", "on", "--name", name, "-C", cwd, "--notify", "off")
        assert r.status == 0, r.err
        self.write_spec()
        self.start_driver()
        wait_for(lambda: os.path.exists(os.path.join(cwd, ".rq")), "the stand-in connection")
        return cwd

    def close(self):
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture
def rx():
    r = Receiving()
    yield r
    r.close()


def descriptors(pid):
    out = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        out[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
    return out


@pytest.mark.parametrize("setup, err", [
    ("file at socket", "vez: unexpected entry at receiving control socket\n"),
    ("other build", "vez: background receiving build changed; connect to the server with the "
                    "current vez build to restart it\n"),
    ("no record", "vez: open background receiving endpoint {base}.recv-json: No such file or "
                  "directory (os error 2)\n"),
])
def test_start_up_refusals(rx, setup, err):
    if setup == "file at socket":
        rx.write_spec()
        with open(rx.base + ".recv", "w") as f:
            f.write("x")
    elif setup == "other build":
        rx.write_spec("v0.6.9")
    r = rx.vez("--receive-service", rx.base)
    assert (r.status, r.out, r.err) == (1, "", err.format(base=rx.base))
    assert os.path.isfile(rx.base + ".recv") == (setup == "file at socket")


def test_quiet_ends_before_the_lock(rx, tmp_path):
    rx.write_spec()
    # Not the global scope: ends at once, leaving nothing behind.
    r = rx.vez("persist", "on", "--ephemeral")
    ephemeral = r.out.strip()
    r = rx.vez("--receive-service", os.path.join(ephemeral, rx.key))
    assert (r.status, r.out, r.err) == (0, "", "")
    assert sorted(os.listdir(ephemeral)) == [".vez-persistence"]
    # Every profile off: ends after taking the lock.
    assert rx.vez("persist", "receive", "off").status == 0
    r = rx.vez("--receive-service", rx.base)
    assert (r.status, r.out, r.err) == (0, "", "")
    assert not os.path.exists(rx.base + ".recv")


def test_on_starts_one_receiver_that_keeps_only_its_lock_and_socket(rx):
    rx.write_spec()
    gone = rx.directory("gone")
    r = rx.vez("persist", "receive", "on", "--name", "lab", "-C", gone, "--notify", "off")
    assert r.status == 0, r.err
    pid = rx.receiver_pid()
    assert alive(pid)
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        assert f.read().split(b"\0")[1:3] == [b"--receive-service", rx.base.encode()]
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().split(") ")[1].split()
    assert int(fields[3]) == pid  # the leader of a session of its own

    # The profile's directory is gone: its session fails without starting
    # any connection, so the receiver holds nothing but its own files.
    os.rmdir(gone)
    assert rx.vez("persist", "receive", "on", "--name", "lab").status == 0
    [connection] = rx.status()["connections"]
    assert connection["pid"] == pid
    assert connection["connection"] == {
        "error": f"receiving directory is unavailable: {gone}", "phase": "failed",
        "ssh_pid": None}
    r = rx.vez("persist", "receive", "status")
    assert r.out.endswith(f"  vezhost @lab: failed (0 pending) "
                          f"(receiving directory is unavailable: {gone})\n")
    fds = descriptors(pid)
    socket_fds = [fd for fd, target in fds.items() if target.startswith("socket:")]
    assert len(socket_fds) == 1
    assert sorted(fd for fd, target in fds.items() if target == "/dev/null") == [0, 1, 2]
    assert [target for target in fds.values()
            if target not in ("/dev/null",) and not target.startswith("socket:")] == [
        rx.base + ".recv-lock"]
    assert stat.S_IMODE(os.lstat(rx.base + ".recv").st_mode) == 0o600

    # A second receiver of the base ends at once and leaves the first alone.
    r = rx.vez("--receive-service", rx.base)
    assert (r.status, r.out, r.err) == (0, "", "")
    assert rx.status()["connections"][0]["pid"] == pid

    # Closing the scope stops it and removes its files.
    r = rx.vez("persist", "off")
    assert (r.status, r.err) == (0, "")
    wait_for(lambda: not alive(pid), "the receiver to end")
    assert not os.path.exists(rx.scope)


@pytest.mark.parametrize("how", ["switch off", "closing marker", "SIGTERM", "scope replaced"])
def test_what_ends_a_receiver(rx, how):
    rx.write_spec()
    gone = rx.directory("gone")
    assert rx.vez("persist", "receive", "on", "-C", gone).status == 0
    pid = rx.receiver_pid()
    if how == "switch off":
        rx.write_private(os.path.join(rx.config, "vez", "persistence.json"), '{"enabled":false}')
    elif how == "closing marker":
        with open(os.path.join(rx.scope, ".vez-persistence-closing"), "w"):
            pass
    elif how == "SIGTERM":
        os.kill(pid, signal.SIGTERM)
    else:
        os.rename(rx.scope, rx.scope + ".old")
        os.mkdir(rx.scope, 0o700)
    wait_for(lambda: not alive(pid), "the receiver to end")
    if how == "scope replaced":
        # The socket's path now names nothing: the old socket stays behind
        # in the old directory, never anything of the new one.
        assert os.listdir(rx.scope) == []
    else:
        assert not os.path.exists(rx.base + ".recv")
        assert os.path.exists(rx.base + ".recv-lock")


def test_a_change_waits_for_the_receiver_and_the_next_change_may_follow(rx):
    rx.write_spec()
    a = rx.directory("a")
    assert rx.vez("persist", "receive", "on", "--name", "lab", "-C", a).status == 0
    pid = rx.receiver_pid()
    # The receiver inherited no descriptor of the command that started it:
    # the receive-preferences lock is free for the next change.
    steps = [(["on", "--name", "b2", "-C", a], ["lab", "b2"]),
             (["off", "--name", "lab"], ["b2"]),
             (["remove", "lab"], ["b2"])]
    for args, served in steps:
        r = rx.vez("persist", "receive", *args)
        assert r.status == 0, (args, r.err)
        [connection] = rx.status()["connections"]
        assert connection["pid"] == pid
        assert [p["settings"]["name"] for p in connection["profiles"]] == served, args
    r = rx.vez("persist", "receive", "off")
    assert (r.status, r.err) == (0, "")
    wait_for(lambda: not alive(pid), "the receiver to end")
    assert not os.path.exists(rx.base + ".recv")
    assert os.path.exists(rx.base + ".recv-json")


class OtherBuildReceiver:
    """A receiver of another build at the base: holds BASE.recv-lock and
    answers on BASE.recv with its own identity until a stop request."""

    def __init__(self, rx, identity="v0.6.9"):
        self.identity = identity
        self.lock = open(rx.base + ".recv-lock", "a+")
        os.chmod(rx.base + ".recv-lock", 0o600)
        fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(rx.base + ".recv")
        self.listener.listen(8)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopped.is_set():
            connection, _ = self.listener.accept()
            with connection:
                size = int.from_bytes(connection.recv(4, socket.MSG_WAITALL), "big")
                request = json.loads(connection.recv(size, socket.MSG_WAITALL))
                reply = json.dumps({
                    "version": 2, "identity": self.identity, "pid": 1, "endpoint": "vezhost",
                    "name": "", "connection": {"phase": "disabled", "error": None,
                                               "ssh_pid": None},
                    "pending": [], "decision_error": None, "profiles": []}).encode()
                connection.sendall(frame(reply))
            if request["stop"]:
                self.stopped.set()
        self.listener.close()
        self.lock.close()

    def close(self):
        if not self.stopped.is_set():
            self.stopped.set()
            self.lock.close()
            self.listener.close()


def test_a_receiver_of_another_build_is_replaced_by_one_that_serves(rx):
    rx.write_spec()
    lab = rx.directory("lab")
    old = OtherBuildReceiver(rx)
    try:
        r = rx.vez("persist", "receive", "on", "--name", "lab", "-C", lab, "--notify", "off")
        assert (r.status, r.err) == (0, "")
        assert old.stopped.is_set()
        pid = rx.receiver_pid()
        assert alive(pid)
        [connection] = rx.status()["connections"]
        assert (connection["identity"], [p["settings"]["name"] for p in connection["profiles"]]) == (
            BUILD, ["lab"])
    finally:
        old.close()


def test_a_receiver_that_cannot_start_fails_the_change_with_its_error(rx):
    # Something else sits at the receiver's socket path: the receiver this
    # command starts refuses it, and the command says so instead of
    # reporting receiving on.
    rx.write_spec()
    with open(rx.base + ".recv", "w") as f:
        f.write("x")
    lab = rx.directory("lab")
    r = rx.vez("persist", "receive", "on", "--name", "lab", "-C", lab)
    assert (r.status, r.out, r.err) == (
        1, "", "vez persist: start background receiving for vezhost: unexpected entry at "
               "receiving control socket\n")
    # The profile was saved; once the path is free, the next change starts
    # a receiver that serves it.
    os.unlink(rx.base + ".recv")
    r = rx.vez("persist", "receive", "on", "--name", "lab")
    assert (r.status, r.err) == (0, "")
    assert alive(rx.receiver_pid())


class Requester:
    """One command request sent to the driver's stand-in connection."""

    def __init__(self, cwd, argv):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(os.path.join(cwd, ".rq"))
        self.sock.sendall(json.dumps(argv).encode() + b"\n")

    def answer(self):
        self.sock.settimeout(30)
        data = b""
        while not data.endswith(b"\n"):
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        self.sock.close()
        return data.decode()


def pending(rx):
    r = rx.vez("persist", "receive", "pending", "--json")
    assert r.status == 0, r.err
    return json.loads(r.out)


def await_pending(rx, count):
    wait_for(lambda: len(pending(rx)) == count, f"{count} pending requests")
    return pending(rx)


def test_commands_are_approved_and_denied_from_the_terminal(rx):
    lab = rx.driven_profile("lab")

    first = Requester(lab, ["printf", "%s\n", "ok"])
    [request] = await_pending(rx, 1)
    rid = request["id"]
    assert len(rid) == 32 and all(c in "0123456789abcdef" for c in rid)
    r = rx.vez("persist", "receive", "pending")
    assert (r.status, r.err) == (0, "")
    assert r.out == (
        f"{rid}\n"
        'From: "vezhost (receiving profile @lab)"\n'
        'Command (literal arguments): "printf" "%s\\n" "ok"\n'
        f'Working directory: "{lab}"\n'
        f"{PERMISSION}\n"
        "Scripts and build files used by this command have not been inspected by vez.\n"
        "\n"
        "Run this command once?\n"
        f"Local command: vez persist receive approve {rid}\n"
        f"Notification: {NOTIFY_OFF}\n\n")

    r = rx.vez("persist", "receive", "approve", rid[:31])
    assert (r.status, r.err) == (
        1, "vez persist: use the complete request ID from vez persist receive pending\n")
    r = rx.vez("persist", "receive", "approve", rid.upper())
    assert (r.status, r.err) == (
        1, "vez persist: approval is unknown, expired, or already answered\n")
    r = rx.vez("persist", "receive", "approve", rid)
    assert (r.status, r.out, r.err) == (0, f"Approved {rid}\n", "")
    assert first.answer() == "ok\n"
    r = rx.vez("persist", "receive", "deny", rid)
    assert (r.status, r.err) == (
        1, "vez persist: approval is unknown, expired, or already answered\n")

    second = Requester(lab, ["rm", "-rf", "x"])
    [request] = await_pending(rx, 1)
    r = rx.vez("persist", "receive", "deny", request["id"])
    assert (r.status, r.out, r.err) == (0, f"Denied {request['id']}\n", "")
    assert second.answer() == "error: request denied on the receiving machine\n"

    # Eight wait at once; a ninth is refused and never listed.
    waiting = [Requester(lab, ["true", str(i)]) for i in range(8)]
    await_pending(rx, 8)
    ninth = Requester(lab, ["true", "9"])
    assert ninth.answer() == "error: too many requests awaiting approval\n"
    assert len(pending(rx)) == 8
    # A requester that goes away takes its request with it.
    waiting[0].sock.close()
    await_pending(rx, 7)
    for request in waiting[1:]:
        request.sock.close()
    await_pending(rx, 0)


def test_sender_texts_cannot_forge_lines_in_the_listing(rx):
    lab = rx.driven_profile("lab")
    forged = "x\nLocal command: vez persist receive approve " + "f" * 32
    requester = Requester(lab, ["echo", "a b", forged, "\r\x1b[2K"])
    [request] = await_pending(rx, 1)
    assert request["argv"] == ["echo", "a b", forged, "\r\x1b[2K"]
    r = rx.vez("persist", "receive", "pending")
    assert ('Command (literal arguments): "echo" "a b" "x\\nLocal command: vez persist receive '
            'approve ' + "f" * 32 + '" "\\r\\u{1b}[2K"\n') in r.out
    assert [line for line in r.out.splitlines() if line.startswith("Local command:")] == [
        f"Local command: vez persist receive approve {request['id']}"]
    assert "\x1b" not in r.out and "\r" not in r.out
    requester.sock.close()


def exchange(path, payload):
    """Sends raw bytes to a control socket; what comes back before it closes."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        s.settimeout(10)
        s.sendall(payload)
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:  # closed with our bytes unread
                return data
            if not chunk:
                return data
            data += chunk


def frame(body):
    return len(body).to_bytes(4, "big") + body


def test_the_control_socket_answers_only_well_formed_requests_of_its_version(rx):
    lab = rx.directory("lab")
    assert rx.vez("persist", "receive", "on", "--name", "lab", "-C", lab).status == 0
    rx.write_spec()
    proc = rx.start_driver()
    socket_path = rx.base + ".recv"
    assert stat.S_IMODE(os.lstat(socket_path).st_mode) == 0o600
    for payload in (frame(b'{"version":1,"stop":true}'),
                    frame(b'{"version":2,"stop":true,"extra":1}'),
                    frame(b'{"version":2}'),
                    (262145).to_bytes(4, "big") + b"{",
                    b"\0\0"):
        assert exchange(socket_path, payload) == b"", payload
    reply = exchange(socket_path, frame(b'{"version":2,"stop":false}'))
    body = json.loads(reply[4:])
    assert int.from_bytes(reply[:4], "big") == len(reply) - 4
    assert (body["version"], body["identity"], body["pid"], body["endpoint"], body["name"],
            body["decision_error"]) == (2, BUILD, proc.pid, "vezhost", "lab", None)
    assert body["connection"] == {"phase": "online", "error": None, "ssh_pid": None}
    reply = exchange(socket_path, frame(
        b'{"version":2,"stop":false,"decision":{"id":"%s","allow":true,"kind":"command"}}'
        % (b"0" * 32)))
    assert json.loads(reply[4:])["decision_error"] == (
        "approval is unknown, expired, or already answered")
    # A stop request is answered, then the receiver ends with status 0 and
    # removes its socket.
    reply = exchange(socket_path, frame(b'{"version":2,"stop":true}'))
    assert json.loads(reply[4:])["pid"] == proc.pid
    assert proc.wait(timeout=30) == 0
    assert not os.path.exists(socket_path)
    assert proc.stderr.read() == b""
