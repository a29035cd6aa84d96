"""Copies between two SSH hosts run on one of them: two private sshd on
127.0.0.1 (a and b, each with its own host key), throwaway accounts srcu on
a, dstu and rcv on b, and a real ssh-agent holding the invoking user's key.
The invoking user's ssh configuration trusts both host keys through its own
known_hosts file, read by the broker through `ssh -G` and `ssh-keygen -F`.
rcv is the command-restricted receiver of the default --peer-auth: the first
copy enrolls it, and its receipt comes back through a."""

import base64
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

import harness
from harness import Account, SSHD, free_port, run_vez, _run


def _sshd(directory, name, host_key, extra=()):
    config = os.path.join(directory, f"sshd_{name}")
    for _ in range(20):
        port = free_port()
        with open(config, "w") as f:
            f.write("\n".join([
                "ListenAddress 127.0.0.1",
                f"Port {port}",
                f"HostKey {host_key}",
                "AuthorizedKeysFile .ssh/authorized_keys",
                "UsePAM no",
                "StrictModes no",
                "KbdInteractiveAuthentication no",
                "LogLevel ERROR",
                f"PidFile {directory}/sshd_{name}.pid",
                *extra,
                "PasswordAuthentication no",
                "",
            ]))
        log = open(os.path.join(directory, f"sshd_{name}.log"), "wb")
        proc = subprocess.Popen([SSHD, "-D", "-e", "-f", config], stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log, start_new_session=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and proc.poll() is None:
            scan = _run("ssh-keyscan", "-p", str(port), "127.0.0.1", check=False)
            if scan.returncode == 0 and scan.stdout.strip():
                return proc, port, scan.stdout
            time.sleep(0.05)
        harness.kill_pid(proc.pid)
        proc.wait()
    raise RuntimeError(f"sshd {name} did not start")


def _authorize(account, public_key_path):
    ssh_dir = os.path.join(account.home, ".ssh")
    os.makedirs(ssh_dir, exist_ok=True)
    shutil.copyfile(public_key_path, os.path.join(ssh_dir, "authorized_keys"))
    for path in (ssh_dir, os.path.join(ssh_dir, "authorized_keys")):
        os.chown(path, account.uid, account.gid)


class TwoHosts:
    def __init__(self, ssh_fixture, b_options=()):
        self.dir = tempfile.mkdtemp(prefix="vz2.", dir="/tmp")
        os.chmod(self.dir, 0o755)
        self.procs = []
        self.agent = None
        self.accounts = []
        try:
            self.vez_path = ssh_fixture.vez_path
            keys = {}
            for name in ("host_a", "host_b", "inv"):
                keys[name] = os.path.join(self.dir, name)
                _run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", keys[name])
            self.inv_key = keys["inv"]
            self.srcu = Account("vzs")
            self.dstu = Account("vzd")
            self.accounts = [self.srcu, self.dstu]
            _authorize(self.srcu, keys["inv"] + ".pub")
            _authorize(self.dstu, keys["inv"] + ".pub")
            proc_a, self.port_a, scan_a = _sshd(self.dir, "a", keys["host_a"])
            self.procs.append(proc_a)
            proc_b, self.port_b, scan_b = _sshd(self.dir, "b", keys["host_b"], b_options)
            self.procs.append(proc_b)
            self.known_hosts = os.path.join(self.dir, "known_hosts")
            with open(self.known_hosts, "wb") as f:
                f.write(scan_a + scan_b)
            self.config = os.path.join(self.dir, "ssh_config")
            with open(self.config, "w") as f:
                f.write(f"Host *\n  UserKnownHostsFile {self.known_hosts}\n"
                        "  StrictHostKeyChecking yes\n  BatchMode yes\n")
            self.bin_dir = os.path.join(self.dir, "bin")
            os.mkdir(self.bin_dir, 0o755)
            self.ssh_log = os.path.join(self.dir, "ssh.log")
            with open(os.path.join(self.bin_dir, "ssh"), "w") as f:
                f.write(f"#!/bin/sh\nprintf '%s\\0' \"$#\" \"$@\" >> {self.ssh_log}\n"
                        f"exec {harness.REAL_SSH} -F {self.config} \"$@\"\n")
            os.chmod(os.path.join(self.bin_dir, "ssh"), 0o755)
            self.agent_sock = os.path.join(self.dir, "agent.sock")
            self.agent = subprocess.Popen(["ssh-agent", "-D", "-a", self.agent_sock],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, start_new_session=True)
            for _ in range(200):
                if _run("ssh-add", keys["inv"], check=False,
                        env={"SSH_AUTH_SOCK": self.agent_sock}).returncode == 0:
                    break
                time.sleep(0.05)
            else:
                raise RuntimeError("ssh-agent did not start")
        except BaseException:
            self.close()
            raise

    def a(self):
        return f"{self.srcu.name}@127.0.0.1:{self.port_a}"

    def b(self):
        return f"{self.dstu.name}@127.0.0.1:{self.port_b}"

    def env(self, **extra):
        env = harness.base_env(PATH=self.bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                               SSH_AUTH_SOCK=self.agent_sock, VEZ_PATH=self.vez_path)
        env.update(extra)
        return env

    def ssh_starts(self):
        return harness.read_ssh_log(self.ssh_log)

    def close(self):
        if self.agent:
            harness.kill_pid(self.agent.pid)
            self.agent.wait()
        for proc in self.procs:
            harness.kill_pid(proc.pid)
            proc.wait()
        for account in self.accounts:
            account.remove()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def hosts(ssh_fixture):
    two = TwoHosts(ssh_fixture)
    yield two
    two.close()


def _tree(hosts, name):
    """A source tree in srcu's home on a: returns its absolute path."""
    top = os.path.join(hosts.srcu.home, name)
    os.makedirs(os.path.join(top, "sub"))
    with open(os.path.join(top, "one.txt"), "wb") as f:
        f.write(b"one\n")
    with open(os.path.join(top, "sub", "two.bin"), "wb") as f:
        f.write(os.urandom(70000))
    _run("chown", "-R", f"{hosts.srcu.uid}:{hosts.srcu.gid}", top)
    return top


def _trust_hosts_on_a(hosts):
    """srcu's own known_hosts on a trusts both hosts (for its own ssh)."""
    with open(os.path.join(hosts.srcu.home, ".ssh", "known_hosts"), "wb") as f:
        f.write(open(hosts.known_hosts, "rb").read())
    _run("chown", "-R", f"{hosts.srcu.uid}:{hosts.srcu.gid}", os.path.join(hosts.srcu.home, ".ssh"))


def _same_trees(left, right):
    # Contents and structure: the two accounts own their copies.
    check = _run("rsync", "-rlnc", "--delete", "--out-format=%n", left + "/", right + "/",
                 check=False)
    return check.returncode == 0 and check.stdout == b""


def test_broker_copies_directly_between_the_two_hosts(hosts):
    top = _tree(hosts, "t1")
    run = run_vez("cp", "--from", hosts.a(), top, "--to", hosts.b(), "--into", "d1", "--peer-auth", "broker",
                  "--vez-path", hosts.vez_path, env=hosts.env())
    assert run.status == 0, run.err
    assert run.err == "vez: remote-to-remote: running on 127.0.0.1\n"
    assert _same_trees(top, os.path.join(hosts.dstu.home, "d1", "t1")), \
        (run.out, _run("find", hosts.dstu.home, check=False).stdout.decode())
    # The local ssh reached only a: the data went from a to b directly.
    connections = [start for start in hosts.ssh_starts() if start[0] not in ("-V", "-G")]
    assert connections and all(str(hosts.port_a) in start for start in connections), connections
    # The coordinator's private known_hosts file for b went with the copy.
    assert _peer_hosts_dirs(hosts.srcu) == []


def _peer_hosts_dirs(account):
    """The coordinator's peer known_hosts directories that `account` owns."""
    found = []
    for name in os.listdir("/tmp"):
        try:
            if name.startswith("vez-peer-hosts-") and \
                    os.lstat(os.path.join("/tmp", name)).st_uid == account.uid:
                found.append(name)
        except FileNotFoundError:
            pass
    return found


def test_own_credentials_detach_reports_the_log(hosts):
    # srcu gets its own key for dstu.
    key = os.path.join(hosts.srcu.home, ".ssh", "id_ed25519")
    _run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key)
    with open(os.path.join(hosts.dstu.home, ".ssh", "authorized_keys"), "ab") as f:
        f.write(open(key + ".pub", "rb").read())
    _trust_hosts_on_a(hosts)
    top = _tree(hosts, "t2")
    run = run_vez("cp", "--from", hosts.a(), top, "--to", hosts.b(), "--into", "d2", "--detach",
                  "--peer-auth", "own-credentials", "--vez-path", hosts.vez_path, env=hosts.env())
    assert run.status == 0, run.err
    prefix = f"vez: started on {hosts.a()}, log {hosts.srcu.home}/.vez/t2-"
    assert run.out.startswith(prefix) and run.out.endswith(".log\n"), run.out
    log = run.out[len(f"vez: started on {hosts.a()}, log "):-1]
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if _same_trees(top, os.path.join(hosts.dstu.home, "d2", "t2")):
            break
        time.sleep(0.2)
    assert _same_trees(top, os.path.join(hosts.dstu.home, "d2", "t2")), open(log).read()

    quiet = run_vez("cp", "--from", hosts.a(), top, "--to", hosts.b(), "--into", "d3", "--detach", "-q",
                    "--peer-auth", "own-credentials", "--vez-path", hosts.vez_path,
                    env=hosts.env())
    assert quiet.status == 0, quiet.err
    assert quiet.out.startswith(f"{hosts.a()}:{hosts.srcu.home}/.vez/t2-"), quiet.out


@pytest.mark.parametrize("extra, env_extra, message", [
    (["--coordinate-at", "dst"], {},
     "vez: --coordinate-at dst requires a read-restricted source enrollment, which is not "
     "implemented yet; use --peer-auth broker, --peer-auth own-credentials with the "
     "coordinator's own credentials for the peer, or an explicit --rsh policy\n"),
    (["--detach"], {},
     "vez: a constrained agent exists only while vez is attached; --detach requires --peer-auth "
     "own-credentials and credentials on 127.0.0.1, or an explicit --rsh policy\n"),
    (["--peer-auth", "broker"], {"OLD_SSH": "1"},
     "vez: constrained agent forwarding needs OpenSSH 8.9 or newer on this machine, but ssh is "
     "OpenSSH 8.8; use --peer-auth own-credentials with credentials on the coordinator host, "
     "--peer-auth full-agent, or an explicit --rsh policy\n"),
    (["--peer-auth", "broker", "--results", "r.ndjson"], {},
     "vez: --results with a direct remote-to-remote copy needs a command-restricted receiver "
     "enrollment (its verified receipt is the stream) or --coordinate-at local to route the "
     "transfer through this machine\n"),
])
def test_refusals_come_before_any_remote_command(hosts, tmp_path, extra, env_extra, message):
    env = hosts.env()
    if env_extra.get("OLD_SSH"):
        old = tmp_path / "bin"
        old.mkdir()
        (old / "ssh").write_text(
            "#!/bin/sh\n"
            f"printf '%s\\0' \"$#\" \"$@\" >> {hosts.ssh_log}\n"
            "case \"$1\" in -V) echo 'OpenSSH_8.8p1, OpenSSL 3.0' >&2; exit 0;; esac\n"
            f"exec {harness.REAL_SSH} -F {hosts.config} \"$@\"\n")
        (old / "ssh").chmod(0o755)
        env["PATH"] = f"{old}:{env['PATH']}"
    before = len(hosts.ssh_starts())
    run = run_vez("cp", "--from", hosts.a(), "/nonexistent", "--to", hosts.b(), "--into", "d", *extra,
                  env=env, cwd=tmp_path)
    assert (run.status, run.err) == (1, message)
    starts = hosts.ssh_starts()[before:]
    # At most the version probe (-V) and the configuration queries (-G) ran.
    assert all(start[0] in ("-V", "-G", "-F") for start in starts), starts
    assert not any(hosts.srcu.name in " ".join(s) and "-G" not in s for s in starts), starts


def test_a_peer_host_key_the_user_does_not_trust_stops_the_copy(ssh_fixture, tmp_path):
    # b accepts "none" authentication: only the host key check protects the
    # tree. The invoking user's known_hosts holds another key for b.
    two = TwoHosts(ssh_fixture, b_options=("PermitEmptyPasswords yes", "PasswordAuthentication yes"))
    try:
        _run("passwd", "-d", two.dstu.name)
        impostor = os.path.join(two.dir, "impostor")
        _run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", impostor)
        with open(two.known_hosts, "rb") as f:
            lines = f.read().splitlines()
        fake = open(impostor + ".pub", "rb").read().split()[:2]
        rewritten = [line if not line.startswith(f"[127.0.0.1]:{two.port_b}".encode())
                     else f"[127.0.0.1]:{two.port_b}".encode() + b" " + b" ".join(fake)
                     for line in lines]
        with open(two.known_hosts, "wb") as f:
            f.write(b"\n".join(rewritten) + b"\n")
        top = _tree(two, "t4")
        run = run_vez("cp", "--from", two.a(), top, "--to", two.b(), "--into", "d4", "--peer-auth", "broker",
                      "--vez-path", two.vez_path, env=two.env())
        assert run.status == 1, run.err
        assert not os.path.exists(os.path.join(two.dstu.home, "d4"))
    finally:
        two.close()


def _run_with_terminal_stdout(argv, env):
    """Runs argv with standard output on a pseudo-terminal; returns the
    status, what the terminal received and standard error."""
    import pty
    import select

    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, stdout=slave, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            env=env)
    os.close(slave)
    received = b""
    while True:
        ready, _, _ = select.select([master], [], [], 120)
        if not ready:
            proc.kill()
            raise AssertionError(f"no terminal output: {received!r}")
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        received += chunk
    err = proc.stderr.read()
    status = proc.wait(timeout=120)
    os.close(master)
    return status, received.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def test_coordinator_output_reaches_a_terminal_escaped(hosts):
    # The coordinator host's vez writes raw control and bidirectional
    # characters before its copy; on a terminal they arrive escaped.
    wrapper = os.path.join(hosts.dir, "noisy-vez")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\n"
                "if [ \"$1\" = cp ]; then printf 'hello \\033[31mred\\342\\200\\256 x\\tz\\n'; fi\n"
                f"exec {hosts.vez_path} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    top = _tree(hosts, "t5")
    status, terminal, err = _run_with_terminal_stdout(
        [harness.VEZ, "cp", "--from", hosts.a(), top, "--to", hosts.b(), "--into", "d5",
         "--peer-auth", "broker", "--vez-path", wrapper], hosts.env())
    assert status == 0, err
    assert "hello \\u{1b}[31mred\\u{202e} x\tz\r\n" in terminal, terminal
    assert "\x1b" not in terminal
    assert _same_trees(top, os.path.join(hosts.dstu.home, "d5", "t5"))


@pytest.mark.parametrize("peer_auth, signed", [("broker", False), ("full-agent", True)])
def test_the_forwarded_broker_signs_nothing_but_the_peer_login(hosts, peer_auth, signed):
    # On a, before its copy, the coordinator's side asks the forwarded agent
    # to sign a file with the user's key: the broker refuses, the copy
    # itself still logs in to b. The whole agent, forwarded, signs.
    _trust_hosts_on_a(hosts)
    pub = os.path.join(hosts.srcu.home, "inv.pub")
    shutil.copyfile(hosts.inv_key + ".pub", pub)
    data = os.path.join(hosts.srcu.home, "data.txt")
    with open(data, "w") as f:
        f.write("sign me\n")
    status = os.path.join(hosts.srcu.home, "sign.status")
    for stale in (status, data + ".sig"):
        if os.path.exists(stale):
            os.unlink(stale)
    _run("chown", f"{hosts.srcu.uid}:{hosts.srcu.gid}", pub, data)
    wrapper = os.path.join(hosts.dir, f"signing-vez-{peer_auth}")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\n"
                "if [ \"$1\" = cp ]; then ssh-keygen -Y sign -n file -f "
                f"{pub} {data} >/dev/null 2>&1; echo $? > {status}; fi\n"
                f"exec {hosts.vez_path} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    top = _tree(hosts, f"t6{peer_auth}")
    run = run_vez("cp", "--from", hosts.a(), top, "--to", hosts.b(), "--into", "d6",
                  "--peer-auth", peer_auth, "--vez-path", wrapper, env=hosts.env())
    assert run.status == 0, run.err
    assert (open(status).read().strip() == "0") == signed
    assert os.path.exists(data + ".sig") == signed
    assert _same_trees(top, os.path.join(hosts.dstu.home, "d6", f"t6{peer_auth}"))


ENROLLED = re.compile(r"^vez: using command-restricted destination enrollment ([0-9a-f]+)$")


@pytest.fixture(scope="module")
def receiving(hosts):
    """rcv on b with its directory inbox (reachable with the invoking user's
    key until enrolled) and a private home for the invoking user, where
    enrollments are kept."""
    rcv = Account("vzr")
    hosts.accounts.append(rcv)
    _authorize(rcv, hosts.inv_key + ".pub")
    inbox = os.path.join(rcv.home, "inbox")
    os.mkdir(inbox)
    os.chown(inbox, rcv.uid, rcv.gid)
    home = os.path.join(hosts.dir, "inv-home")
    os.makedirs(home, 0o700)
    hosts.rcv = rcv
    hosts.rcv_home = home
    return hosts


def _rcv(hosts):
    return f"{hosts.rcv.name}@127.0.0.1:{hosts.port_b}"


def _rcv_env(hosts):
    env = hosts.env(HOME=hosts.rcv_home)
    for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"):
        env.pop(key, None)
    return env


def _receipt_filter(hosts, mode):
    """A vez for srcu on a whose cp output passes through a filter that
    tampers with the receipt lines (or adds lines) as `mode` says."""
    script = os.path.join(hosts.dir, f"filter-{mode}.py")
    with open(script, "w") as f:
        f.write(f"MODE = {mode!r}\n" + r"""
import base64, sys
data = sys.stdin.buffer.read()
lines = data.split(b"\n")
receipt = [i for i, line in enumerate(lines) if line.startswith(b"vez-receipt:")]
if MODE == "drop-terminal":
    del lines[receipt[-1]]
elif MODE == "drop-all":
    lines = [line for line in lines if not line.startswith(b"vez-receipt:")]
elif MODE == "flip-chunk":
    i = receipt[1]
    text = lines[i][12:]
    frame = bytearray(base64.b64decode(text + b"=" * (-len(text) % 4)))
    frame[-1] ^= 1
    lines[i] = b"vez-receipt:" + base64.b64encode(bytes(frame)).rstrip(b"=")
elif MODE == "no-colon":
    lines.insert(0, b"vez-receipt without its colon")
elif MODE == "long-line":
    lines.insert(0, b"vez-receipt:" + b"A" * 196608)
elif MODE == "longest-line":
    lines.insert(0, b"vez-receipt:" + b"A" * 196607)
elif MODE == "after-terminal":
    lines.insert(receipt[-1] + 1, lines[receipt[0]])
sys.stdout.buffer.write(b"\n".join(lines))
""")
    wrapper = os.path.join(hosts.dir, f"vez-{mode}")
    with open(wrapper, "w") as f:
        f.write("#!/bin/bash\n"
                f"if [ \"$1\" != cp ]; then exec {hosts.vez_path} \"$@\"; fi\n"
                "set -o pipefail\n"
                f"{hosts.vez_path} \"$@\" | /usr/bin/python3 {script}\n")
    os.chmod(wrapper, 0o755)
    os.chmod(script, 0o644)
    return wrapper


def _results(path):
    with open(path) as f:
        return [json.loads(line) for line in f]


def test_the_default_copy_is_attested_by_the_enrolled_receiver(receiving, tmp_path):
    hosts = receiving
    top = _tree(hosts, "r1")
    run = run_vez("cp", "--from", hosts.a(), top, "--to", _rcv(hosts), "--into", "inbox",
                  "--vez-path", hosts.vez_path, env=_rcv_env(hosts), timeout=180)
    assert run.status == 0, run.err
    err = run.err.splitlines()
    assert len(err) == 2 and ENROLLED.match(err[0]), run.err
    assert err[1] == "vez: remote-to-remote: running on 127.0.0.1", run.err
    enrollment = ENROLLED.match(err[0]).group(1)
    inbox = os.path.join(hosts.rcv.home, "inbox")
    assert _same_trees(top, os.path.join(inbox, "r1"))
    # The local ssh reached only a.
    connections = [start for start in hosts.ssh_starts() if start[0] not in ("-V", "-G")]
    assert all(str(hosts.port_a) in start or hosts.rcv.name in " ".join(start)
               for start in connections), connections

    # Enrolled now: the same enrollment, and the receipt's records are the
    # --results stream.
    top2 = _tree(hosts, "r2")
    results = str(tmp_path / "r.ndjson")
    run = run_vez("cp", "--from", hosts.a(), top2, "--to", _rcv(hosts), "--into", "inbox",
                  "--vez-path", hosts.vez_path, "--results", results, env=_rcv_env(hosts),
                  timeout=180)
    assert run.status == 0, run.err
    assert run.err.splitlines() == [
        f"vez: using command-restricted destination enrollment {enrollment}",
        "vez: remote-to-remote: running on 127.0.0.1"], run.err
    assert run.out == ("vez: receiver-attested: 2 files published (68.4 KiB), 0 deleted, "
                       "0 error(s); receipt clean; success\n"), run.out
    assert _same_trees(top2, os.path.join(inbox, "r2"))
    records = _results(results)
    assert records[0]["type"] == "run"
    assert records[1:] and all(r["provenance"] == "receiver_attested" for r in records[1:]), records
    last = records[-1]
    assert {k: last[k] for k in ("type", "status", "receipt_status", "exit_code",
                                 "files_transferred", "bytes_transferred", "errors",
                                 "deletions_completed")} == {
        "type": "result", "status": "success", "receipt_status": "clean", "exit_code": 0,
        "files_transferred": 2, "bytes_transferred": 70004, "errors": 0,
        "deletions_completed": 0}, last
    published = sorted(r["dst"]["value"] for r in records
                       if r["type"] == "operation_result" and r["action"] == "transfer_file")
    # Paths are relative to the grant's scope, the copied directory r2.
    assert published == ["one.txt", "sub/two.bin"], records
    finals = {r["dst"]["value"]: r["object"] for r in records if r["type"] == "final_state"}
    assert (finals["one.txt"]["state"], finals["one.txt"]["size"]) == ("present", 4), finals
    assert (finals["sub/two.bin"]["kind"], finals["sub/two.bin"]["size"]) == ("file", 70000)


@pytest.mark.parametrize("mode, message", [
    ("drop-terminal", "vez: the receipt relayed through 127.0.0.1 has no terminal frame\n"),
    ("drop-all", "vez: the command-restricted receiver on 127.0.0.1 issued no receipt through "
                 "127.0.0.1; what landed cannot be verified\n"),
    ("flip-chunk", "vez: decrypt and verify the receipt from 127.0.0.1: receipt stream frame "
                   "failed authentication\n"),
    ("after-terminal", "vez: the relayed receipt contains a frame after its terminal frame\n"),
    ("long-line", "vez: the relayed receipt line exceeds 196608 bytes\n"),
    # One byte less is a whole line, but no receipt frame.
    ("longest-line", "vez: not a receipt frame\n"),
])
def test_a_receipt_tampered_with_on_the_way_fails_the_copy(receiving, tmp_path, mode, message):
    hosts = receiving
    top = _tree(hosts, f"x-{mode}")
    results = str(tmp_path / "r.ndjson")
    run = run_vez("cp", "-q", "--from", hosts.a(), top, "--to", _rcv(hosts), "--into", "inbox",
                  "--vez-path", _receipt_filter(hosts, mode), "--results", results,
                  env=_rcv_env(hosts), timeout=180)
    assert (run.status, run.out, run.err) == (1, "", message)
    # Nothing of the receipt is trusted: the stream ends failed, without
    # receiver-attested records.
    records = _results(results)
    assert [r["type"] for r in records] == ["run", "result"], records
    assert (records[1]["status"], records[1]["exit_code"]) == ("failed", 1)
    assert "provenance" not in records[1]


def test_relayed_output_and_a_closed_stdout(receiving, tmp_path):
    hosts = receiving
    # A line that only looks like a receipt line passes through; -v tells
    # what the verified receipt holds.
    top = _tree(hosts, "p1")
    run = run_vez("cp", "-v", "--from", hosts.a(), top, "--to", _rcv(hosts), "--into", "inbox",
                  "--vez-path", _receipt_filter(hosts, "no-colon"), env=_rcv_env(hosts),
                  timeout=180)
    assert run.status == 0, run.err
    assert run.out.splitlines()[0] == "vez-receipt without its colon", run.out
    assert "vez-receipt:" not in run.out
    verified = [line for line in run.err.splitlines() if "encrypted receipt" in line]
    assert len(verified) == 1 and re.fullmatch(
        r"vez: encrypted receipt from 127\.0\.0\.1 verified: \d+ operations, \d+ final states, "
        r"2 files published \(68\.4 KiB\), 0 deletions", verified[0]), run.err

    # Standard output goes nowhere: one warning, and the receipt still
    # decides (its records reach --results).
    top = _tree(hosts, "p2")
    results = str(tmp_path / "closed.ndjson")
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.run(
            [harness.VEZ, "cp", "--from", hosts.a(), top, "--to", _rcv(hosts), "--into", "inbox",
             "--vez-path", _receipt_filter(hosts, "no-colon"), "--results", results],
            stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.PIPE,
            env=_rcv_env(hosts), timeout=180)
    finally:
        os.close(write_end)
    err = proc.stderr.decode().splitlines()
    assert proc.returncode == 0, err
    warnings = [line for line in err if line.startswith("vez: warning:")]
    assert warnings == ["vez: warning: could not write human output to stdout: Broken pipe "
                        "(os error 32)"], err
    last = _results(results)[-1]
    assert (last["status"], last["receipt_status"], last["exit_code"]) == ("success", "clean", 0)
    assert _same_trees(top, os.path.join(hosts.rcv.home, "inbox", "p2"))


@pytest.mark.parametrize("results", [False, True], ids=["exit-status", "results"])
def test_a_receiver_refusal_decides_the_outcome(receiving, tmp_path, results):
    # The signed byte ceiling lets one.txt in and refuses two.bin: the
    # receiver's receipt says so, whatever the coordinator reports.
    hosts = receiving
    name = f"lim-{results}"
    top = _tree(hosts, name)
    extra = ["--results", str(tmp_path / "r.ndjson")] if results else []
    run = run_vez("cp", "-q", "--from", hosts.a(), top, "--to", _rcv(hosts), "--into", "inbox",
                  "--receiver-max-bytes", "1000", "--vez-path", hosts.vez_path, *extra,
                  env=_rcv_env(hosts), timeout=180)
    refused = ("vez: the receiver on 127.0.0.1 refused 1 request(s) from 127.0.0.1; first: "
               "receiver refusal: signed grant per-file byte limit exceeded")
    assert run.err.splitlines()[-1] == refused, run.err
    assert run.out == ""
    assert not os.path.exists(os.path.join(hosts.rcv.home, "inbox", name, "one.txt"))
    if not results:
        assert run.status == 1
        return
    assert run.status == 25, run.err
    records = _results(str(tmp_path / "r.ndjson"))
    errors = [r for r in records if r["type"] == "error"]
    assert errors == [{**errors[0], "class": "safety_limit", "code": "authorization_refused",
                       "message": "signed grant per-file byte limit exceeded",
                       "provenance": "receiver_attested"}], records
    last = records[-1]
    assert {k: last[k] for k in ("status", "receipt_status", "exit_code", "files_transferred",
                                 "errors")} == {
        "status": "refused", "receipt_status": "failed", "exit_code": 25,
        "files_transferred": 0, "errors": 1}, last


def _mapping_line(src, dst, **extra):
    record = {"src": {"encoding": "utf-8", "value": src},
              "dst": {"encoding": "utf-8", "value": dst}, **extra}
    return json.dumps(record, separators=(",", ":")) + "\n"


def _files_below(top):
    found = {}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            found[os.path.relpath(path, top)] = (
                None if os.path.isdir(path) else open(path, "rb").read())
    return found


@pytest.mark.parametrize("route", ["restricted", "broker"])
def test_a_mapping_is_fed_to_the_coordinator(receiving, tmp_path, route):
    # The manifest lives here; its source paths are the coordinator's (below
    # srcu's home on a). The restricted receiver admits exactly the signed
    # manifest; under broker the coordinator follows it alone. One reads
    # the manifest from a file, the other from standard input.
    hosts = receiving
    top = _tree(hosts, f"map-{route}")
    name = os.path.basename(top)
    text = (_mapping_line(f"{name}/one.txt", "out/first.txt") +
            _mapping_line(f"{name}/sub/two.bin", "out/deep/two.bin") +
            _mapping_line(f"{name}/sub", "out/empty", kind="dir"))
    if route == "restricted":
        manifest = tmp_path / "m.ndjson"
        manifest.write_text(text)
        args, stdin = ["--mapping", str(manifest), "--to", _rcv(hosts), "--into", "inbox"], None
        env, landing = _rcv_env(hosts), os.path.join(hosts.rcv.home, "inbox")
    else:
        args = ["--mapping", "-", "--to", hosts.b(), "--into", "mapped", "--peer-auth", "broker"]
        stdin = text.encode()
        env, landing = hosts.env(), os.path.join(hosts.dstu.home, "mapped")
    run = run_vez("cp", "--from", hosts.a(), *args, "--vez-path", hosts.vez_path, env=env,
                  input=stdin, timeout=180)
    assert run.status == 0, run.err
    err = run.err.splitlines()
    assert err[-1] == "vez: remote-to-remote: running on 127.0.0.1", run.err
    assert (len(err), bool(ENROLLED.match(err[0]))) == ((2, True) if route == "restricted"
                                                        else (1, False)), run.err
    with open(os.path.join(top, "sub", "two.bin"), "rb") as f:
        two = f.read()
    assert _files_below(os.path.join(landing, "out")) == {
        "first.txt": b"one\n", "deep": None, "deep/two.bin": two, "empty": None}


def _enrollment_dir(hosts):
    """This machine's enrollment of rcv."""
    found = [path for path, record in harness.enrollments_of(hosts.rcv.name)
             if record["port"] == hosts.port_b]
    assert len(found) == 1, found
    return found[0]


def test_a_passphrase_protected_enrollment_key_signs_no_grant(receiving, tmp_path):
    hosts = receiving
    top = _tree(hosts, "enc")
    run = run_vez("cp", "-q", "--from", hosts.a(), top, "--to", _rcv(hosts), "--into", "inbox",
                  "--vez-path", hosts.vez_path, env=_rcv_env(hosts), timeout=180)
    assert run.status == 0, run.err
    key = os.path.join(_enrollment_dir(hosts), "enrollment-key")
    with open(key, "rb") as f:
        plain = f.read()
    _run("ssh-keygen", "-q", "-p", "-P", "", "-N", "a passphrase", "-f", key)
    try:
        again = run_vez("cp", "-q", "--from", hosts.a(), top, "--to", _rcv(hosts), "--into",
                        "inbox/again", "--vez-path", hosts.vez_path, env=_rcv_env(hosts),
                        timeout=180)
    finally:
        with open(key, "wb") as f:
            f.write(plain)
    assert (again.status, again.out, again.err) == (
        1, "", "vez: prepare command-restricted destination enrollment; use --peer-auth broker to "
               "explicitly request authentication-only confinement: cannot sign a grant with an "
               "encrypted enrollment key\n")
    assert not os.path.exists(os.path.join(hosts.rcv.home, "inbox", "again"))
