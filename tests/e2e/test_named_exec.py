"""Return connections and `vez exec --on @NAME` end to end.

The server account is the SSH fixture's far account on the loopback sshd;
every receiving machine is a HOME of its own (its own receiver identity key)
running the real return connection through tests/drivers/return_driver,
with approvals answered by a VEZ_APPROVAL_PROMPT script. Commands on the
server run as the far account (setpriv), exactly as a user there would run
them."""

import contextlib
import json
import os
import re
import select
import signal
import socket
import stat
import subprocess
import time

import pytest

from harness import S3_CREDENTIALS, VEZ, base_env, default_signals, kill_pid, s3_env

RETURN_DRIVER = os.path.join(os.path.dirname(VEZ), "tests", "drivers", "return_driver")
REGISTRY = ".vez-destinations-v3"
ASK = ("vez: requesting command permission from @{}; approve on that machine with its desktop "
       "prompt or vez persist receive pending\n")

PROMPT = """#!/bin/sh
printf '%s\\0' "$@" > {dir}/args.tmp && mv {dir}/args.tmp {dir}/args
case "$(cat {dir}/mode)" in
  allow) printf 'allow\\n' ;;
  deny) printf 'deny\\n' ;;
  hold) exec sleep 600 ;;
  gate) read -r _ < {dir}/gate && printf 'allow\n' ;;
esac
"""


def wait_for(predicate, what, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("gave up waiting for " + what)


class Server:
    """The server account: runs vez as that user with its own HOME."""

    def __init__(self, fixture):
        self.fixture = fixture
        self.account = fixture.account
        self.registry = os.path.join(self.account.home, REGISTRY)

    def argv(self, *args):
        a = self.account
        return ["setpriv", f"--reuid={a.uid}", f"--regid={a.gid}", "--clear-groups", "--",
                self.fixture.vez_path, *args]

    def env(self):
        return {"HOME": self.account.home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8",
                "VEZ_NO_UPDATE_CHECK": "1"}

    def run(self, *args, timeout=120):
        proc = subprocess.run(self.argv(*args), env=self.env(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def start(self, *args):
        return subprocess.Popen(self.argv(*args), env=self.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=default_signals)

    def registration(self, name):
        try:
            with open(os.path.join(self.registry, name + ".json")) as f:
                return json.load(f)
        except (FileNotFoundError, json.JSONDecodeError):
            return None

    def online(self, name):
        status, out, _ = self.run("persist", "destinations", "list")
        return status == 0 and f"@{name}\tonline\n" in out


class Receiver:
    """One receiving machine: a private HOME, a prompt script and the driver.
    `helper_program` is the build that runs the return helpers of forwarded
    copies (the driver's own program when None). The receiving directory is
    a directory of its own, or with `in_home` the HOME itself, as a profile
    made with -C ~ has it."""

    def __init__(self, fixture, base, name, mode="allow", extra_env=None, helper_program=None,
                 driver_args=(), in_home=False):
        self.name = name
        self.dir = base
        os.makedirs(base, mode=0o700)
        self.home = os.path.join(base, "home")
        os.mkdir(self.home, 0o700)
        self.cwd = self.home if in_home else os.path.join(base, "in")
        if not in_home:
            os.mkdir(self.cwd, 0o700)
        self.prompt = os.path.join(base, "prompt.sh")
        with open(self.prompt, "w") as f:
            f.write(PROMPT.format(dir=base))
        os.chmod(self.prompt, 0o755)
        self.set_mode(mode)
        env = fixture.env(HOME=self.home, VEZ_APPROVAL_PROMPT=self.prompt, **(extra_env or {}))
        self.stderr_path = os.path.join(base, "driver.err")
        self.proc = subprocess.Popen(
            [RETURN_DRIVER, "--name", name, "--cwd", self.cwd, "--host", "vzhost",
             "--program", fixture.vez_path,
             *(["--helper-program", helper_program] if helper_program else []),
             *driver_args],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(self.stderr_path, "wb"), preexec_fn=default_signals)

    def set_mode(self, mode):
        with open(os.path.join(self.dir, "mode"), "w") as f:
            f.write(mode)

    def hold_at_gate(self):
        """The next prompt waits for open_gate() before it allows."""
        os.mkfifo(os.path.join(self.dir, "gate"))
        self.set_mode("gate")

    def open_gate(self):
        with open(os.path.join(self.dir, "gate"), "w") as f:
            f.write("go\n")

    def prompt_args(self):
        try:
            with open(os.path.join(self.dir, "args"), "rb") as f:
                return [w.decode() for w in f.read().split(b"\0")[:-1]]
        except FileNotFoundError:
            return None

    def forget_prompt(self):
        try:
            os.unlink(os.path.join(self.dir, "args"))
        except FileNotFoundError:
            pass

    def errors(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode()

    def ssh_pid(self):
        children = subprocess.run(["pgrep", "-P", str(self.proc.pid), "-x", "ssh"],
                                  stdout=subprocess.PIPE).stdout.split()
        return int(children[0]) if children else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                kill_pid(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


_counter = [0]


@pytest.fixture
def named(ssh_fixture, tmp_path):
    """Starts receiving machines (Receiver) that are stopped afterwards."""
    server = Server(ssh_fixture)
    started = []

    def start(stem="lap", mode="allow", name=None, extra_env=None, helper_program=None,
              driver_args=()):
        _counter[0] += 1
        name = name or f"{stem}{os.getpid()}x{_counter[0]}"
        base = os.path.join(str(tmp_path), f"r{len(started)}")
        receiver = Receiver(ssh_fixture, base, name, mode, extra_env, helper_program, driver_args)
        started.append(receiver)
        return receiver

    yield server, start
    for receiver in started:
        receiver.stop()


def wait_online(server, lap):
    wait_for(lambda: server.online(lap.name) or lap.proc.poll() is not None,
             "the receiver to come online")
    assert lap.proc.poll() is None, lap.errors()
    return lap


def online_receiver(server, start, **kwargs):
    return wait_online(server, start(**kwargs))


@contextlib.contextmanager
def module_receiver(ssh_fixture, base, stem, **kwargs):
    """For a module-scoped fixture: the server account and one online
    receiving machine that all the module's tests share, stopped
    afterwards."""
    server = Server(ssh_fixture)
    _counter[0] += 1
    lap = Receiver(ssh_fixture, base, f"{stem}{os.getpid()}x{_counter[0]}", **kwargs)
    try:
        yield server, wait_online(server, lap)
    finally:
        lap.stop()


def command_lines():
    """Every process's command line, as bytes."""
    lines = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    lines.append(f.read())
            except OSError:
                pass
    return lines


def test_a_return_connection_registers_holds_its_name_and_comes_back(named):
    server, start = named
    lap = online_receiver(server, start)
    name = lap.name

    registration = server.registration(name)
    assert registration["version"] == 3 and registration["identity"] == "v0.7.0"
    assert re.fullmatch(r"/tmp/vez-return-[A-Za-z0-9_-]{43}\.sock", registration["socket"])
    for suffix in (".json", ".owner"):
        assert stat.S_IMODE(os.lstat(os.path.join(server.registry, name + suffix)).st_mode) == 0o600
    # The secret that every sender presents is on no command line, on either side.
    secret = registration["secret"].encode()
    assert len(secret) == 43
    assert not [line for line in command_lines() if secret in line]

    # A second machine (another identity) under the same name is refused.
    lap2 = start(name=name)
    assert lap2.proc.wait(timeout=120) == 1
    assert lap2.errors() == (
        f"return connection: server rejected return connection: vez: destination @{name} is "
        "already connected; choose another receiver name to use both connections at the same "
        "time; run vez persist connect vzhost on the receiving machine to retry\n")
    assert server.online(name)

    # Losing the SSH connection removes the registration and its socket; the
    # machine is back after its back-off with a fresh socket.
    old_socket = registration["socket"]
    pid = wait_for(lap.ssh_pid, "the receiver's ssh")
    kill_pid(pid, signal.SIGKILL)
    wait_for(lambda: not os.path.exists(old_socket), "the old socket to go")
    wait_for(lambda: (server.registration(name) or {}).get("socket", old_socket) != old_socket,
             "a new registration")
    wait_for(lambda: server.online(name), "the receiver to be back")
    assert lap.proc.poll() is None

    # Stopping the receiver unregisters the name.
    lap.stop()
    assert lap.proc.returncode == 0, lap.errors()
    wait_for(lambda: server.registration(name) is None, "the registration to go")
    status, out, _ = server.run("persist", "destinations", "list")
    assert status == 0 and f"@{name}\toffline\n" in out


def test_exec_relays_output_and_exit_statuses(named):
    server, start = named
    lap = online_receiver(server, start)
    ask = ASK.format(lap.name)

    status, out, err = server.run("exec", "--on", "@" + lap.name, "--", "sh", "-c",
                                  "echo out; echo err >&2; pwd; exit 3")
    assert (status, out, err) == (3, "out\n" + lap.cwd + "\n", ask + "err\n")
    args = lap.prompt_args()
    assert args[0] == "--" and args[2] == "300" and args[3] == "vez: Run this command?"
    assert args[1].startswith('"sh" "-c" "echo out; echo err >&2; pwd; exit 3"\n\nFrom: ')
    assert "(receiving profile @" + lap.name + ")" in args[4]

    status, out, err = server.run("exec", "--on", "@" + lap.name, "-C", "/", "--", "sh", "-c",
                                  "kill -9 $$")
    assert (status, out, err) == (137, "", ask + "vez: command terminated by signal 9\n")

    lap.set_mode("deny")
    status, out, err = server.run("exec", "--on", "@" + lap.name, "--", "true")
    assert (status, out, err) == (
        1, "", ask + "vez exec: receiving machine: request denied on the receiving machine\n")

    lap.set_mode("allow")
    status, out, err = server.run("exec", "--on", "@" + lap.name, "-C", "missing", "--", "true")
    assert status == 1 and out == ""
    assert err.startswith(ask + "vez exec: receiving machine: start approved command: ")


def test_one_request_awaits_approval_at_a_time(named):
    server, start = named
    lap = online_receiver(server, start, mode="hold")
    waiting = server.start("exec", "--on", "@" + lap.name, "--", "true")
    try:
        wait_for(lap.prompt_args, "the first request's prompt")
        status, out, err = server.run("exec", "--on", "@" + lap.name, "--", "true")
        assert (status, out) == (1, "")
        assert err == ASK.format(lap.name) + (
            "vez exec: receiving machine: another request is awaiting approval; retry after it "
            "is decided\n")
    finally:
        waiting.kill()
        waiting.wait()
    # The waiting request ends with its sender; the next one is asked again.
    lap.set_mode("allow")
    lap.forget_prompt()
    status, out, _ = wait_for(
        lambda: (lambda r: r if r[0] == 0 else None)(
            server.run("exec", "--on", "@" + lap.name, "--", "echo", "next")),
        "the gate to be free")
    assert out == "next\n"


def test_interrupting_the_requester_kills_the_remote_group(named, tmp_path):
    server, start = named
    lap = online_receiver(server, start)
    pid_file = os.path.join(lap.cwd, "pid")
    requester = server.start("exec", "--on", "@" + lap.name, "--", "sh", "-c",
                             'sleep 600 & echo $! > pid.tmp && mv pid.tmp pid; wait')
    try:
        background = int(wait_for(lambda: os.path.exists(pid_file) and open(pid_file).read(),
                                  "the command to start"))
        requester.send_signal(signal.SIGINT)
        requester.wait(timeout=30)
        assert requester.returncode == -signal.SIGINT
    finally:
        if requester.poll() is None:
            requester.kill()
            requester.wait()

    def gone():
        try:
            with open(f"/proc/{background}/stat") as f:
                return f.read().split(") ")[1].startswith("Z")
        except FileNotFoundError:
            return True
    wait_for(gone, "the remote program's group to be killed", limit=30)


@pytest.mark.parametrize("args, message", [
    (["--on", "lap", "--", "true"], "receiver references require @NAME"),
    (["--on", "@bad.name", "--", "true"],
     "destination name must contain 1–64 letters, digits, hyphens, or underscores"),
    (["--on", "@x", "--", "p"] + ["a"] * 256, "exec requires a program and at most 256 arguments"),
    (["--on", "@x", "--", ""], "exec requires a program and at most 256 arguments"),
    (["--on", "@x", "--", "p", "a" * 16384], "exec arguments contain NUL or exceed 16 KiB"),
])
def test_exec_refuses_bad_requests_before_contacting_anybody(tmp_path, args, message):
    env = base_env(HOME=str(tmp_path))
    proc = subprocess.run([VEZ, "exec", *args], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    assert (proc.returncode, proc.stdout, proc.stderr.decode()) == (1, b"",
                                                                    f"vez exec: {message}\n")
    assert not os.path.exists(os.path.join(tmp_path, REGISTRY))


def test_exec_takes_the_program_only_after_the_separator(tmp_path):
    env = base_env(HOME=str(tmp_path))
    proc = subprocess.run([VEZ, "exec", "--on", "@x", "true"], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    assert proc.returncode == 2 and proc.stdout == b""
    assert b"must follow \"--\"" in proc.stderr


def plant_registration(home, name, identity, program):
    registry = os.path.join(home, REGISTRY)
    os.makedirs(registry, mode=0o700, exist_ok=True)
    os.chmod(registry, 0o700)
    text = json.dumps({"version": 3, "identity": identity, "socket": "/tmp/vez-none.sock",
                       "secret": "s" * 43, "program": list(program.encode())},
                      separators=(",", ":"))
    path = os.path.join(registry, name + ".json")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, text.encode())
    os.close(fd)


def plant_registration_of_another_build(home, name):
    """`name` registered by build v0.6.9, whose program records the arguments
    it was started with and exits with status 7. Returns what reads them."""
    recorder = os.path.join(home, "old-vez")
    record = os.path.join(home, "argv")
    with open(recorder, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\0' \"$@\" > {record}\nexit 7\n")
    os.chmod(recorder, 0o755)
    plant_registration(home, name, "v0.6.9", recorder)

    def recorded():
        with open(record, "rb") as f:
            return [w.decode() for w in f.read().split(b"\0")[:-1]]
    return recorded


def test_exec_hands_off_to_the_registered_build(tmp_path):
    recorded = plant_registration_of_another_build(str(tmp_path), "x")
    env = base_env(HOME=str(tmp_path))
    proc = subprocess.run([VEZ, "exec", "--on", "@x", "--", "true"], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert (proc.returncode, proc.stdout, proc.stderr) == (7, b"", b"")
    argv = recorded()
    assert argv[0] == "--return-handoff-v1"
    assert argv[2:] == ["exec", "--on", "@x", "--", "true"]
    guard = json.loads(argv[1])
    assert list(guard) == ["name", "identity", "kind", "registration"]
    assert guard["name"] == "x" and guard["identity"] == "v0.6.9" and guard["kind"] == "Command"
    assert re.fullmatch("[0-9a-f]{64}", guard["registration"])

    # The handed-off build checks the guard against what is registered now.
    proc = subprocess.run([VEZ, *argv], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert (proc.returncode, proc.stderr.decode()) == (
        1, "vez exec: registered return helper has a different build; reconnect from the "
        "receiving machine to refresh it\n")


@pytest.mark.parametrize("args, message", [
    (["--return-handoff-v1"], "return handoff guard missing"),
    (["--return-handoff-v1",
      '{"name":"x","identity":"v0.7.0","kind":"Command","registration":"00"}', "cp", "a", "b"],
     "invalid return handoff command"),
    (["--return-handoff-v1",
      '{"name":"x","identity":"v0.7.0","kind":"Copy","registration":"00"}'],
     "invalid return handoff command"),
])
def test_return_handoff_refusals(tmp_path, args, message):
    proc = subprocess.run([VEZ, *args], env=base_env(HOME=str(tmp_path)), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    assert (proc.returncode, proc.stdout, proc.stderr.decode()) == (1, b"", f"vez: {message}\n")


def test_the_registration_helper_takes_no_secret_argument(tmp_path):
    proc = subprocess.run([VEZ, "--destination-register", "lap", "/tmp/s", "SECRET"],
                          env=base_env(HOME=str(tmp_path)), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert (proc.returncode, proc.stderr) == (1, b"vez: invalid destination registration "
                                                 b"arguments\n")
    # Without a secret frame on standard input the helper gives up.
    proc = subprocess.run([VEZ, "--destination-register", "lap", "/tmp/s"],
                          env=base_env(HOME=str(tmp_path)), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.returncode == 75
    assert proc.stderr == (b"vez: return connection interrupted: failed to fill whole buffer\n")


def exchange(socket_path, envelope):
    """One framed request on the forwarded socket and the one framed reply."""
    import socket as _socket
    import struct

    body = json.dumps(envelope, separators=(",", ":")).encode()
    with _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(socket_path)
        s.sendall(struct.pack(">I", len(body)) + body)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    (length,) = struct.unpack(">I", data[:4])
    assert len(data) == 4 + length
    return json.loads(data[4:])


def test_the_forwarded_socket_checks_every_envelope(named):
    server, start = named
    lap = online_receiver(server, start)
    registration = server.registration(lap.name)
    socket_path, secret = registration["socket"], registration["secret"]

    def envelope(message, version=2, identity="v0.7.0", key=secret):
        return {"version": version, "identity": identity, "secret": key, "message": message}

    assert exchange(socket_path, envelope("Ping")) == "Ready"
    mismatch = {"Error": "named destination build mismatch; restart with matching vez builds"}
    assert exchange(socket_path, envelope("Ping", version=1)) == mismatch
    assert exchange(socket_path, envelope("Ping", version=3)) == mismatch
    assert exchange(socket_path, envelope("Ping", identity="v0.6.9")) == mismatch
    for wrong in ("", secret[:-1], secret[:-1] + ("A" if secret[-1] != "A" else "B"), secret + "x"):
        assert exchange(socket_path, envelope("Ping", key=wrong)) == {
            "Error": "named destination authentication failed"}
    # Identify is answered for any build, and only for the profile's own name.
    challenge = "c" * 43
    proof = exchange(socket_path, envelope({"Identify": {"name": lap.name, "challenge": challenge}},
                                           identity="v0.6.9"))
    assert set(proof) == {"Identity"}
    assert proof["Identity"]["public_key"].startswith("ssh-ed25519 ")
    assert exchange(socket_path, envelope({"Identify": {"name": "other", "challenge": challenge}})) \
        == {"Error": "receiver identity requested for a different profile"}
    assert exchange(socket_path, envelope({"Exec": {"argv": [], "cwd": [46]}})) == {
        "Error": "exec requires a program and at most 256 arguments"}


def test_a_receiver_busy_with_idle_connections_says_so(named):
    # A receiving machine that serves two requests at once, both slots taken
    # by connections that never send their request: a third is answered
    # at once with the busy refusal, and so is `vez exec`.
    server, start = named
    lap = online_receiver(server, start, driver_args=["--slots", "2"])
    return_socket = server.registration(lap.name)["socket"]
    idle = []
    try:
        for _ in range(3):
            connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            connection.connect(return_socket)
            idle.append(connection)
        ready, _, _ = select.select(idle, [], [], 60)
        [refused] = ready
        refused.settimeout(30)
        answer = b""
        while chunk := refused.recv(4096):
            answer += chunk
        busy = b'{"Error":"busy with too many connections; try again shortly"}'
        assert answer == len(busy).to_bytes(4, "big") + busy
        idle.remove(refused)
        refused.close()
        status, out, err = server.run("exec", "--on", "@" + lap.name, "--", "true")
    finally:
        for connection in idle:
            connection.close()
    assert (status, out) == (1, "")
    assert err == "vez exec: receiving machine: busy with too many connections; try again shortly\n"


def test_exec_to_a_machine_whose_socket_is_gone(tmp_path):
    plant_registration(str(tmp_path), "gone", "v0.7.0", VEZ)
    proc = subprocess.run([VEZ, "exec", "--on", "@gone", "--", "true"],
                          env=base_env(HOME=str(tmp_path)), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    assert (proc.returncode, proc.stdout) == (1, b"")
    assert proc.stderr.decode() == ASK.format("gone") + (
        "vez exec: could not connect to receiving machine; it may be busy or its connection may "
        "have ended; try again, or run `vez persist connect SERVER` on the receiving machine to "
        "connect to this server account: No such file or directory (os error 2)\n")


def test_storage_requests_are_signed_by_the_receiving_machine(named, own_s3):
    # The server account has no S3 credentials; the receiving machine holds
    # them, approves through its prompt and presigns every request.
    server, start = named
    for key in ("x/a", "x/b/c", "xy"):
        own_s3.put("bkt", key, b"v")
    aws = {k: v for k, v in s3_env(own_s3.endpoint).items() if k.startswith("AWS_")}
    lap = online_receiver(server, start, extra_env=aws)
    status, out, err = server.run("rm", "--on", "s3://bkt", "--src-dir", "x", "--auth-from",
                                  "@" + lap.name, "--s3-endpoint", own_s3.endpoint, "--s3-region",
                                  "us-east-1")
    assert status == 0, err
    assert err.startswith(
        f"vez: requesting storage permission from @{lap.name}; approve on that machine with its "
        "desktop prompt or vez persist receive pending\n"
        "vez: preparing storage authorization; keep the authorizing machine connected until "
        "preparation finishes\n"), err
    assert "vez: storage authorization ready; the authorizing machine may disconnect." in err
    assert S3_CREDENTIALS[1] not in err + out
    assert own_s3.keys("bkt") == ["xy"]
    requests = own_s3.requests()
    assert sorted(r.key for r in requests if r.method == "DELETE") == ["x/a", "x/b/c"]
    assert all("X-Amz-Signature" in r.query and "authorization" not in r.headers
               for r in requests)
    args = lap.prompt_args()
    assert args[0] == "--" and args[2] == "300"

    lap.set_mode("deny")
    own_s3.put("bkt", "x/d", b"v")
    status, _, err = server.run("rm", "--on", "s3://bkt", "--src-dir", "x", "--auth-from",
                                "@" + lap.name, "--s3-endpoint", own_s3.endpoint, "--s3-region",
                                "us-east-1")
    assert status == 1
    assert "request denied on the receiving machine" in err, err
    assert own_s3.keys("bkt") == ["x/d", "xy"]
