"""Shared helpers for the end-to-end tests: running the real vez binary and
looking at what it did. Real parts (sshd, accounts, S3) get their own
fixtures here as the program grows."""

import json
import os
import re
import subprocess
from dataclasses import dataclass

VEZ = os.environ.get("VEZ_BINARY") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "release", "vez")
# Built beside vez: drives the connection layer where no command does yet.
CONNECT_DRIVER = os.path.join(os.path.dirname(VEZ), "tests", "drivers", "connect_driver")


@dataclass
class Run:
    status: int
    stdout: bytes
    stderr: bytes

    @property
    def out(self) -> str:
        return self.stdout.decode("utf-8", "replace")

    @property
    def err(self) -> str:
        return self.stderr.decode("utf-8", "replace")


def base_env(**extra):
    """A small, explicit environment: nothing of the developer's own leaks in."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.environ.get("HOME", "/root"),
        "LANG": "C.UTF-8",
        "VEZ_NO_UPDATE_CHECK": "1",
        "AWS_EC2_METADATA_DISABLED": "true",
    }
    for key in ("TMPDIR", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
        if key in os.environ:
            env[key] = os.environ[key]
    env.update({k: v for k, v in extra.items() if v is not None})
    return env


def run_vez(*args, env=None, input=None, cwd=None, timeout=60, prefix=()):
    """Runs vez with `args` (str or bytes) and returns its status and output."""
    argv = list(prefix) + [VEZ] + [a if isinstance(a, (bytes, str)) else str(a) for a in args]
    proc = subprocess.run(
        argv,
        input=input,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env if env is not None else base_env(),
        cwd=cwd,
        timeout=timeout,
    )
    return Run(proc.returncode, proc.stdout, proc.stderr)


def default_signals():
    """Runs in a child between fork and exec: gives SIGINT and SIGTERM their
    default dispositions back. A suite started from a script or under nohup
    inherits an ignored SIGINT, which vez keeps on purpose; a test that
    signals vez must not depend on how the suite was started."""
    import signal as _signal

    for signo in (_signal.SIGINT, _signal.SIGTERM):
        _signal.signal(signo, _signal.SIG_DFL)


def start_vez(argv, **popen_args):
    """subprocess.Popen for a vez (or a shell that execs one) that a test
    will signal: the child starts with default SIGINT and SIGTERM."""
    popen_args.setdefault("preexec_fn", default_signals)
    return subprocess.Popen(argv, **popen_args)


def exported_history(env, cwd):
    """The tuning history as `vez tuning-cache export` gives it: the runs by
    id and the events of each run, in order."""
    exported = run_vez("tuning-cache", "export", cwd=cwd, env=env)
    assert exported.status == 0, exported.err
    runs, events = {}, {}
    for line in exported.out.splitlines():
        record = json.loads(line)
        if record["type"] == "transfer":
            runs[record["run"]["id"]] = record["run"]
        else:
            events.setdefault(record["run"], []).append(record["event"])
    return runs, events


# --- S3 -----------------------------------------------------------------

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
S3_CREDENTIALS = ("S3RVER", "S3RVER")


def s3_env(endpoint, **extra):
    """The environment of an S3 test: the endpoint, a region, credentials,
    no shared configuration and no instance metadata, so nothing ever tries
    to leave the machine."""
    values = {
        "AWS_ACCESS_KEY_ID": S3_CREDENTIALS[0],
        "AWS_SECRET_ACCESS_KEY": S3_CREDENTIALS[1],
        "AWS_REGION": "us-east-1",
        "AWS_ENDPOINT_URL": endpoint,
        "AWS_CONFIG_FILE": "/dev/null",
        "AWS_SHARED_CREDENTIALS_FILE": "/dev/null",
    }
    values.update(extra)
    return base_env(**values)


# The closing line of a copy to, from or between S3 locations.
S3_COPY_SUMMARY = re.compile(r"^(Copied|Would copy) (\d+) files, (.+) transferred, (\d+) unchanged, "
                             r"(\d+) errors in \d+\.\d\ds \(.+/s\)$")


def s3_cp(endpoint, *args, env=None, cwd=None, timeout=180):
    """vez cp against `endpoint` in region us-east-1 (environment: s3_env)."""
    return run_vez("cp", *args, "--s3-endpoint", endpoint, "--s3-region", "us-east-1",
                   env=env or s3_env(endpoint), cwd=cwd, timeout=timeout)


def s3_copy_summary(run):
    """The closing line of `run` as (verb, files, size text, unchanged, errors)."""
    lines = run.out.splitlines()
    assert lines, run.err
    m = S3_COPY_SUMMARY.match(lines[-1])
    assert m, lines[-1]
    return m.group(1), int(m.group(2)), m.group(3), int(m.group(4)), int(m.group(5))


def boto3_client(endpoint):
    import boto3
    from botocore.config import Config

    return boto3.client(
        "s3",
        endpoint_url=endpoint,
        aws_access_key_id=S3_CREDENTIALS[0],
        aws_secret_access_key=S3_CREDENTIALS[1],
        region_name="us-east-1",
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}),
    )


class S3rver:
    """s3rver 3.7.1 (installed by scripts/setup) on 127.0.0.1 and a free
    port, storing its objects in `directory`."""

    def __init__(self, directory):
        script = os.path.join(TOP, ".deps", "s3rver", "node_modules", "s3rver", "bin", "s3rver.js")
        self.proc = subprocess.Popen(
            ["node", script, "-d", directory, "-a", "127.0.0.1", "-p", "0", "--silent"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = ""
        for _ in range(5):
            line = self.proc.stdout.readline()
            if not line or "listening on" in line:
                break
        if "listening on" not in line:
            self.proc.kill()
            raise RuntimeError("s3rver did not start: %r" % line)
        self.endpoint = "http://" + line.strip().rsplit(" ", 1)[1]
        self.client = boto3_client(self.endpoint)
        self._next = 0

    def new_bucket(self, stem="vz"):
        """A fresh bucket with a unique name."""
        self._next += 1
        name = "%s-%d-%d" % (stem, os.getpid(), self._next)
        self.client.create_bucket(Bucket=name)
        return name

    def stop(self):
        self.proc.kill()
        self.proc.wait()

# ---------------------------------------------------------------------------
# Real SSH: a private sshd on 127.0.0.1, a throwaway account, and a client
# configuration that `ssh` from PATH picks up through a two-line wrapper.

import pwd
import random
import shutil
import signal
import socket
import string
import tempfile
import time

SSHD = "/usr/sbin/sshd"
REAL_SSH = shutil.which("ssh", path="/usr/bin:/bin") or "/usr/bin/ssh"


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unique_name(prefix="vz"):
    """An account name nobody else on this machine uses (at most 31 bytes)."""
    return prefix + "".join(random.choices(string.ascii_lowercase + string.digits, k=10))


def _run(*argv, check=True, **kwargs):
    return subprocess.run(list(argv), check=check, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, **kwargs)


def _run_account_tool(*argv, check=True):
    """useradd, usermod and userdel, which give up at once when another
    process holds /etc/passwd's lock (parallel tests, or anything else
    editing accounts): such a run is tried again for up to 30 s."""
    deadline = time.monotonic() + 30
    while True:
        r = _run(*argv, check=False)
        if r.returncode == 0 or b"cannot lock" not in r.stderr or time.monotonic() > deadline:
            break
        time.sleep(0.05 + random.random() * 0.2)
    if check and r.returncode != 0:
        raise subprocess.CalledProcessError(r.returncode, list(argv), r.stdout, r.stderr)
    return r


def read_ssh_log(path):
    """The argument lists a logging ssh recorded, one list per start."""
    try:
        with open(path, "rb") as f:
            words = f.read().split(b"\0")[:-1]
    except FileNotFoundError:
        return []
    starts = []
    i = 0
    while i < len(words):
        count = int(words[i])
        starts.append([w.decode() for w in words[i + 1:i + 1 + count]])
        i += 1 + count
    return starts


def process_alive(pid):
    """Whether `pid` runs (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


def kill_pid(pid, sig=signal.SIGTERM):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


class Account:
    """A throwaway local account made with `useradd -m`: its own uid, HOME
    and caches. `usermod -p '*'` gives it no password without locking it
    (sshd without PAM refuses key logins to locked accounts)."""

    def __init__(self, prefix="vz"):
        self.name = unique_name(prefix)
        _run_account_tool("useradd", "-m", "-s", "/bin/sh", self.name)
        _run_account_tool("usermod", "-p", "*", self.name)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid, self.home = entry.pw_uid, entry.pw_gid, entry.pw_dir

    def prefix(self):
        """A command prefix that runs the rest as this account."""
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups",
                "--reset-env", "--"]

    def remove(self):
        # Whatever our tests left running as this account (helpers, shells)
        # ends first, each by its own pid; then the account goes.
        for _ in range(50):
            listing = _run("ps", "-o", "pid=", "-u", str(self.uid), check=False).stdout.split()
            if not listing:
                break
            for pid in listing:
                kill_pid(int(pid), signal.SIGKILL)
            time.sleep(0.05)
        _run_account_tool("userdel", "-r", self.name, check=False)
        forget_enrollments_of(self.name)


def enrollments_of(login):
    """The enrollments of `login` in the enrollment state of the account
    running the tests (kept below its passwd home, whatever HOME says): each
    directory with its metadata record."""
    state = os.path.join(pwd.getpwuid(os.geteuid()).pw_dir, ".local", "state", "vez", "restricted")
    try:
        entries = os.listdir(state)
    except OSError:
        return []
    found = []
    for entry in entries:
        try:
            with open(os.path.join(state, entry, "metadata.json"), encoding="utf-8") as f:
                record = json.load(f)
        except (OSError, ValueError):
            continue
        if record.get("target_login") == login:
            found.append((os.path.join(state, entry), record))
    return found


def forget_enrollments_of(login):
    """Removes what enrolling `login` left: the keys of an account that no
    longer exists only pile up."""
    for path, _ in enrollments_of(login):
        shutil.rmtree(path, ignore_errors=True)


class SshHost:
    """One private sshd on 127.0.0.1 and a free port, reached as `alias`.

    Every sshd of one SshFixture shares the account, the keys and the client
    configuration; extra sshd options (say "MaxSessions 1") give another
    alias."""

    def __init__(self, fixture, alias, extra_options=()):
        self.fixture = fixture
        self.alias = alias
        self.user = fixture.account.name
        self.dir = os.path.join(fixture.dir, alias)
        os.mkdir(self.dir, 0o755)
        self.pid_file = os.path.join(self.dir, "sshd.pid")
        self.proc = None
        for _ in range(20):
            self.port = free_port()
            config = os.path.join(self.dir, "sshd_config")
            with open(config, "w") as f:
                f.write("\n".join([
                    "ListenAddress 127.0.0.1",
                    f"Port {self.port}",
                    f"HostKey {fixture.host_key}",
                    # The shared test key first, then the account's own file
                    # (where an enrolled receiver's forced-command line lives).
                    f"AuthorizedKeysFile {fixture.authorized_keys} .ssh/authorized_keys",
                    "UsePAM no",
                    "StrictModes no",
                    "PasswordAuthentication no",
                    "KbdInteractiveAuthentication no",
                    "MaxStartups 100:30:200",
                    f"PidFile {self.pid_file}",
                    "LogLevel ERROR",
                    "Subsystem sftp internal-sftp",
                    *extra_options,
                    # First value wins in sshd_config, so the defaults come
                    # after the caller's options.
                    "MaxSessions 64",
                    "",
                ]))
            self.log = open(os.path.join(self.dir, "sshd.log"), "wb")
            self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", config],
                                         stdin=subprocess.DEVNULL, stdout=self.log,
                                         stderr=self.log, start_new_session=True)
            if self._wait_ready():
                return
            self.stop()
        raise RuntimeError(f"sshd did not start; see {self.dir}/sshd.log")

    def _wait_ready(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            scan = _run("ssh-keyscan", "-t", "ed25519", "-p", str(self.port), "127.0.0.1",
                        check=False)
            if scan.returncode == 0 and scan.stdout.strip():
                with open(self.fixture.known_hosts, "ab") as f:
                    f.write(scan.stdout)
                with open(self.fixture.client_config, "a") as f:
                    f.write("\n".join([
                        f"Host {self.alias}",
                        "  HostName 127.0.0.1",
                        f"  Port {self.port}",
                        f"  User {self.user}",
                        f"  IdentityFile {self.fixture.user_key}",
                        "  IdentitiesOnly yes",
                        f"  UserKnownHostsFile {self.fixture.known_hosts}",
                        "  StrictHostKeyChecking yes",
                        "  BatchMode yes",
                        "",
                    ]))
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            kill_pid(self.proc.pid)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                kill_pid(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None


class SshFixture:
    """The shared SSH set-up of one test session (one per pytest worker).

    - `dir`: a short private directory under /tmp (socket paths stay short);
    - `account`: the throwaway far-side account; `other`: a second local
      account for permission cases;
    - `bin_dir`: holds `ssh`, a wrapper that adds `-F <client config>`, so
      anything that runs `ssh` from PATH reaches the aliases as a user's own
      configuration would;
    - `vez_path`: the vez binary, at a path the account may run;
    - `host("vzhost")`: the default sshd; `add_host(alias, options)` starts
      another one (say with "MaxSessions 1").

    Control masters and pools a test starts are registered with
    `track_pid` and stopped by pid at the end."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vz.", dir="/tmp")
        os.chmod(self.dir, 0o755)
        self.hosts = {}
        self.pids = []
        self.account = None
        self.other = None
        os.makedirs("/run/sshd", exist_ok=True)
        try:
            self.host_key = os.path.join(self.dir, "host_ed25519")
            self.user_key = os.path.join(self.dir, "user_ed25519")
            for key in (self.host_key, self.user_key):
                _run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "vez-test", "-f", key)
            self.authorized_keys = os.path.join(self.dir, "authorized_keys")
            shutil.copyfile(self.user_key + ".pub", self.authorized_keys)
            os.chmod(self.authorized_keys, 0o644)
            self.known_hosts = os.path.join(self.dir, "known_hosts")
            self.client_config = os.path.join(self.dir, "ssh_config")
            open(self.known_hosts, "w").close()
            open(self.client_config, "w").close()
            self.bin_dir = os.path.join(self.dir, "bin")
            os.mkdir(self.bin_dir, 0o755)
            wrapper = os.path.join(self.bin_dir, "ssh")
            with open(wrapper, "w") as f:
                f.write(f"#!/bin/sh\nexec {REAL_SSH} -F {self.client_config} \"$@\"\n")
            os.chmod(wrapper, 0o755)
            self.run_dir = os.path.join(self.dir, "run")
            os.mkdir(self.run_dir, 0o700)
            self.vez_path = self._reachable_vez()
            self.account = Account()
            self.other = Account()
            self.add_host("vzhost")
        except BaseException:
            self.close()
            raise

    def _reachable_vez(self):
        """VEZ itself when every directory on its path lets others through,
        else a copy in the fixture directory."""
        path = os.path.realpath(VEZ)
        parts = path.split("/")
        for i in range(2, len(parts)):
            if not os.stat("/".join(parts[:i])).st_mode & 0o001:
                copy = os.path.join(self.dir, "vez")
                shutil.copy2(path, copy)
                os.chmod(copy, 0o755)
                return copy
        return path

    def host(self, alias="vzhost"):
        return self.hosts[alias]

    def add_host(self, alias, options=()):
        host = SshHost(self, alias, options)
        self.hosts[alias] = host
        return host

    def env(self, **extra):
        """base_env with the wrapper first in PATH, VEZ_PATH set and a short
        private XDG_RUNTIME_DIR; keyword arguments add or (None) remove."""
        env = base_env()
        env["PATH"] = self.bin_dir + ":" + env["PATH"]
        env["VEZ_PATH"] = self.vez_path
        env["XDG_RUNTIME_DIR"] = self.run_dir
        for key, value in extra.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def ssh(self, *command, alias="vzhost", timeout=30):
        """Runs `ssh alias command...` through the wrapper."""
        proc = subprocess.run([os.path.join(self.bin_dir, "ssh"), alias, *command],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)
        return Run(proc.returncode, proc.stdout, proc.stderr)

    def start_master(self, control_path, alias="vzhost"):
        """Starts a background ControlMaster (`ssh -M -S CTRL -fN alias`) and
        returns its pid, which is stopped at the end."""
        ssh = os.path.join(self.bin_dir, "ssh")
        _run(ssh, "-M", "-S", control_path, "-o", "ControlPersist=no", "-fN", alias,
             stdin=subprocess.DEVNULL, timeout=30)
        check = _run(ssh, "-S", control_path, "-O", "check", alias, check=False)
        text = check.stderr.decode()
        pid = int(text.split("pid=")[1].split(")")[0])
        self.track_pid(pid)
        return pid

    def track_pid(self, pid):
        self.pids.append(pid)

    def logging_ssh(self, name, mux_only=False):
        """A directory holding an `ssh` that records its arguments and then
        runs the configured wrapper. Put it first in PATH; returns the
        directory and the log path (read it with read_ssh_log).

        With `mux_only`, a start that joins a master ("-o ControlMaster=no
        -S ...") cannot connect on its own: OpenSSH falls back to a direct
        connection when the master refuses a session, which a host that
        only the master can reach (interactive logins in batch mode) does
        not allow; ProxyCommand=false makes the fallback fail the same way,
        so ssh exits 255."""
        directory = os.path.join(self.dir, name)
        os.mkdir(directory, 0o755)
        log = os.path.join(directory, "ssh.log")
        script = os.path.join(directory, "ssh")
        lines = ["#!/bin/sh", f"printf '%s\\0' \"$#\" \"$@\" >> {log}"]
        if mux_only:
            lines.append('case " $* " in *" ControlMaster=no -S "*) '
                         f'exec {self.bin_dir}/ssh -o ProxyCommand=false "$@" ;; esac')
        lines.append(f'exec {self.bin_dir}/ssh "$@"')
        with open(script, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(script, 0o755)
        return directory, log

    def master_pid(self, control_path, alias="vzhost"):
        """The pid of the ControlMaster on `control_path`, or None."""
        check = _run(os.path.join(self.bin_dir, "ssh"), "-S", control_path, "-O", "check",
                     alias, check=False)
        text = check.stderr.decode()
        if "pid=" not in text:
            return None
        return int(text.split("pid=")[1].split(")")[0])

    def close(self):
        for pid in reversed(self.pids):
            kill_pid(pid)
        for host in self.hosts.values():
            host.stop()
        for account in (self.account, self.other):
            if account:
                account.remove()
        shutil.rmtree(self.dir, ignore_errors=True)


def run_in_pty(argv, env, cwd, timeout=120):
    """Runs argv with standard error (only) on a pseudo-terminal; returns
    the exit status, what the terminal received and standard output (text)."""
    import pty
    import select

    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=slave, stdin=subprocess.DEVNULL,
                            env=env, cwd=cwd)
    os.close(slave)
    received = b""
    while True:
        ready, _, _ = select.select([master], [], [], timeout)
        if not ready:
            proc.kill()
            raise AssertionError("no terminal output for %ss: %r" % (timeout, received))
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the last writer closed
            break
        if not chunk:
            break
        received += chunk
    out = proc.stdout.read()
    status = proc.wait(timeout=timeout)
    os.close(master)
    return status, received.decode("utf-8", "replace"), out.decode("utf-8", "replace")


def plant_unrunnable_cached_helper(account):
    """Puts a helper that cannot run where the account's cache of installed
    helpers keeps this build's, owned by the account."""
    cache = os.path.join(account.home, ".cache/vez/helpers/v0.7.0-release/linux-x86_64")
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, "vez"), "w") as f:
        f.write("#!/nonexistent/interpreter\n")
    os.chmod(os.path.join(cache, "vez"), 0o755)
    subprocess.run(["chown", "-R", f"{account.uid}:{account.gid}",
                    os.path.join(account.home, ".cache")], check=True)
