"""`vez persist`: the persistence switch, global and ephemeral scopes, SSH
masters kept alive between commands, their status and their closing.

Every test gets a fresh XDG_RUNTIME_DIR and XDG_CONFIG_HOME; every master
and session pool left in its scopes is stopped by pid afterwards."""

import hashlib
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import time

import pytest

from harness import VEZ, kill_pid, process_alive, read_ssh_log, run_vez, start_vez

# The endpoint key of host "vzhost" with no user and no port.
KEY = "cm-c7a433094d41d7d9"
SWITCH_ON = ("SSH connection persistence is on (kept on if connecting fails; disable with vez "
             "persist off)")


class PersistEnv:
    def __init__(self, ssh_fixture):
        self.ssh_fixture = ssh_fixture
        self.run_dir = tempfile.mkdtemp(prefix="vzp.", dir="/tmp")
        self.config_dir = tempfile.mkdtemp(prefix="vzc.", dir="/tmp")
        # The receiving identity lives in HOME: a home of the test's own.
        self.home = tempfile.mkdtemp(prefix="vzh.", dir="/tmp")
        self.base = os.path.join(self.run_dir, f"vez-persist-{os.geteuid()}")
        self.global_scope = os.path.join(self.base, "global")
        self.switch = os.path.join(self.config_dir, "vez", "persistence.json")

    def env(self, **extra):
        return self.ssh_fixture.env(XDG_RUNTIME_DIR=self.run_dir,
                                    XDG_CONFIG_HOME=self.config_dir, HOME=self.home, **extra)

    def vez(self, *args, cwd=None, timeout=60, **extra):
        return run_vez(*args, env=self.env(**extra), cwd=cwd, timeout=timeout)

    def logged(self, name, **extra):
        """An environment whose ssh records its arguments, and the log."""
        directory, log = self.ssh_fixture.logging_ssh(f"{name}-{os.path.basename(self.run_dir)}")
        env = self.env(**extra)
        env["PATH"] = directory + ":" + env["PATH"]
        return env, log

    def master_pid(self, control_path):
        return self.ssh_fixture.master_pid(control_path)

    def pool_pids(self):
        return [pid for pid, words in processes()
                if b"--session-pool" in words and any(w.startswith(self.base.encode())
                                                      for w in words)]

    def receiver_pids(self):
        return [pid for pid, words in processes()
                if b"--receive-service" in words and any(w.startswith(self.base.encode())
                                                         for w in words)]

    def stop_pools(self):
        pids = self.pool_pids()
        for pid in pids:
            kill_pid(pid)
        for pid in pids:
            wait_gone(pid)

    def close(self):
        # Masters by the pid `ssh -O check` reports, then the session pools
        # serving these scopes, each by its own pid.
        if os.path.isdir(self.base):
            for scope in os.listdir(self.base):
                directory = os.path.join(self.base, scope)
                for name in os.listdir(directory):
                    path = os.path.join(directory, name)
                    if stat.S_ISSOCK(os.lstat(path).st_mode) and not name.endswith(".pool"):
                        pid = self.master_pid(path)
                        if pid:
                            kill_pid(pid)
        self.stop_pools()
        for pid in self.receiver_pids():
            kill_pid(pid)
        shutil.rmtree(self.run_dir, ignore_errors=True)
        shutil.rmtree(self.config_dir, ignore_errors=True)
        shutil.rmtree(self.home, ignore_errors=True)


@pytest.fixture
def persist(ssh_fixture):
    p = PersistEnv(ssh_fixture)
    # Receiving stays off: these tests are about the SSH connections alone
    # (a fresh account's first connection would otherwise start receiving
    # under the default profile).
    r = p.vez("persist", "receive", "off")
    assert r.status == 0, r.err
    yield p
    p.close()


def processes():
    """(pid, argument words) of every process."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                yield int(entry), f.read().split(b"\0")
        except OSError:
            continue


alive = process_alive


def wait_gone(pid):
    for _ in range(400):
        if not alive(pid):
            return True
        time.sleep(0.05)
    return False


def lines(text):
    return text.splitlines()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def connect_global(persist):
    r = persist.vez("persist", "connect", "vzhost")
    assert (r.status, r.err) == (0, ""), r.err
    ctl = os.path.join(persist.global_scope, KEY)
    pid = persist.master_pid(ctl)
    assert pid, "no master answers on " + ctl
    return ctl, pid, r


# Switch and scopes without any server.

def test_a_fresh_account_is_off_and_on_prepares_the_global_scope(persist):
    r = persist.vez("persist", "status")
    assert (r.status, r.out, r.err) == (
        0, "SSH connection persistence is off\nconnections: 0\n", "")
    r = persist.vez("persist", "status", "--json")
    assert (r.status, r.err) == (0, "")
    assert r.out == ('{"connections":[],"enabled":false,"scope":"%s"}\n' % persist.global_scope)
    assert not os.path.exists(persist.base)

    for _ in range(2):
        r = persist.vez("persist", "on")
        assert (r.status, r.err) == (0, "")
        assert r.out == f"SSH connection persistence is on\nscope: {persist.global_scope}\n"
    assert read(persist.switch) == b'{\n  "enabled": true\n}\n'
    for directory in (persist.base, persist.global_scope):
        assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
    marker = os.path.join(persist.global_scope, ".vez-persistence")
    assert read(marker) == b"vez persistence scope\n"
    assert stat.S_IMODE(os.stat(marker).st_mode) == 0o600
    assert os.listdir(persist.global_scope) == [".vez-persistence"]

    r = persist.vez("persist", "status", "--json")
    assert r.out == ('{"connections":[],"enabled":true,"receiving_error":null,"scope":"%s"}\n'
                     % persist.global_scope)
    r = persist.vez("persist", "status")
    assert r.out == ("SSH connection persistence is on\n"
                     f"scope (global): {persist.global_scope}\nconnections: 0\n")

    r = persist.vez("persist", "off")
    assert (r.status, r.out, r.err) == (0, "SSH connection persistence is off\n", "")
    assert read(persist.switch) == b'{\n  "enabled": false\n}\n'
    assert os.listdir(persist.base) == []
    # Off again: nothing left to close.
    r = persist.vez("persist", "off")
    assert (r.status, r.out, r.err) == (0, "SSH connection persistence is off\n", "")


def test_an_ephemeral_scope_is_printed_and_closed(persist):
    r = persist.vez("persist", "on", "--ephemeral")
    assert (r.status, r.err) == (0, "")
    path = r.out[:-1]
    assert r.out.endswith("\n") and "\n" not in path
    assert re.fullmatch(re.escape(persist.base) + r"/scope-[A-Za-z0-9]{6}", path)
    assert sorted(os.listdir(path)) == [".vez-persistence"]
    assert not os.path.exists(persist.switch)

    r = persist.vez("persist", "status", "--pscope", path)
    assert (r.status, r.out, r.err) == (0, f"scope (ephemeral): {path}\nconnections: 0\n", "")
    r = persist.vez("persist", "status", "--json", "--pscope", path)
    assert r.out == ('{"connections":[],"enabled":true,"receiving_error":null,"scope":"%s"}\n'
                     % path)
    r = persist.vez("persist", "off", "--pscope", path)
    assert (r.status, r.out, r.err) == (0, f"persistence scope closed: {path}\n", "")
    assert not os.path.exists(path)
    assert not os.path.exists(persist.switch)


def test_a_runtime_directory_with_a_newline_leaves_no_scope_behind(persist):
    odd = os.path.join(persist.run_dir, "a\nb")
    os.mkdir(odd, 0o700)
    r = run_vez("persist", "on", "--ephemeral",
                env=persist.ssh_fixture.env(XDG_RUNTIME_DIR=odd,
                                            XDG_CONFIG_HOME=persist.config_dir))
    assert (r.status, r.out) == (1, "")
    assert r.err == ("vez persist: persistence scope path contains a newline and cannot be "
                     "returned safely\n")
    assert os.listdir(os.path.join(odd, f"vez-persist-{os.geteuid()}")) == []


@pytest.mark.parametrize("args,first_line", [
    (["connect"], "error: the following required arguments were not provided:"),
    (["connect", "h", "--timeout", "0"],
     "error: invalid value '0' for '--timeout <TIMEOUT>': 0 is not in 1..=3600"),
    (["connect", "h", "--timeout", "3601"],
     "error: invalid value '3601' for '--timeout <TIMEOUT>': 3601 is not in 1..=3600"),
    (["connect", "h", "--timeout", "x"],
     "error: invalid value 'x' for '--timeout <TIMEOUT>': invalid digit found in string"),
    (["connect", "h", "--vez-path", "x", "--no-bootstrap"],
     "error: the argument '--vez-path <PATH>' cannot be used with '--no-bootstrap'"),
    (["on", "--pscope", "p"], "error: unexpected argument '--pscope' found"),
    (["off", "--json"], "error: unexpected argument '--json' found"),
    (["nosuch"], "error: unrecognized subcommand 'nosuch'"),
])
def test_the_parser_refuses_with_status_2(persist, args, first_line):
    r = persist.vez("persist", *args)
    assert (r.status, r.out, r.err.split("\n")[0]) == (2, "", first_line)
    assert r.err.endswith("\nFor more information, try '--help'.\n")
    assert not os.path.exists(persist.base)
    assert not os.path.exists(persist.switch)


def test_persist_alone_shows_the_help_on_standard_error(persist):
    r = persist.vez("persist")
    assert (r.status, r.out) == (2, "")
    assert r.err.startswith(
        "Manage persistent SSH connections, receiving, and return destinations\n\n"
        "Usage: vez persist <COMMAND>\n")
    for word in ("receive", "destinations", "connect", "on", "off", "status"):
        assert re.search(rf"^  {word}\b", r.err, re.M), word
    r = persist.vez("persist", "--help-all")
    assert (r.status, r.err) == (0, "")
    assert r.out.startswith("Manage reusable SSH connections, helper sessions, and background "
                            "receiving.")


def test_commands_that_fail_say_why(persist):
    cases = [
        (["connect", "@lap"],
         "vez persist: persist connect needs an SSH server, not a receiving name\n"),
        (["connect", "h:x"],
         "vez persist: invalid SSH port in endpoint h:x; pass paths separately with --cwd and "
         "source/placement arguments\n"),
        (["status", "--pscope", "/nonexistent"],
         "vez persist: resolve persistence scope /nonexistent: No such file or directory (os "
         "error 2)\n"),
        (["receive", "approve", "abc"], "vez persist: use the complete request ID from vez "
         "persist receive pending\n"),
    ]
    for args, err in cases:
        r = persist.vez("persist", *args)
        assert (r.status, r.out, r.err) == (1, "", err), args
    assert not os.path.exists(persist.switch)
    assert not os.path.exists(persist.base)


def test_a_switch_file_that_others_may_write_is_refused(persist):
    os.makedirs(os.path.dirname(persist.switch), exist_ok=True)
    with open(persist.switch, "w") as f:
        f.write('{"enabled": true}')
    os.chmod(persist.switch, 0o664)
    for args in (["persist", "status"], ["rm", "--on", "vzhost", "x"]):
        r = persist.vez(*args)
        assert r.status == 1, args
        assert r.err.endswith(f"persistence configuration {persist.switch} must not be group- or "
                              "other-writable\n"), r.err
    os.chmod(persist.switch, 0o644)
    r = persist.vez("persist", "status")
    assert (r.status, r.out) == (0, "SSH connection persistence is on\nconnections: 0\n")


# With a server.

def test_a_command_warns_once_when_receiving_cannot_start_and_goes_on(persist):
    assert persist.vez("persist", "on").status == 0
    profiles = os.path.join(persist.config_dir, "vez", "receive.json")
    os.chmod(profiles, 0o644)
    r = persist.vez("rm", "--on", "vzhost", "x")
    assert r.status == 0, r.err
    assert "1 missing selectors" in r.out
    assert r.err == ("vez: background receiving through vzhost: receive preferences "
                     f"{profiles} must be a target-owned mode-0600 regular file\n")
    assert persist.receiver_pids() == []


def test_connect_waits_for_receiving_and_reports_its_failure(persist):
    gone = os.path.join(persist.run_dir, "gone")
    os.mkdir(gone)
    r = persist.vez("persist", "receive", "on", "--name", "lab", "-C", gone, "--notify", "off")
    assert r.status == 0, r.err
    os.rmdir(gone)
    r = persist.vez("persist", "connect", "vzhost")
    assert (r.status, r.out, r.err) == (
        1, SWITCH_ON + "\nConnecting to vzhost...\n",
        f"vez persist: vzhost: failed: receiving directory is unavailable: {gone}\n")
    # The connection started the endpoint's receiver, which keeps the
    # failed session until a retry; the status names it.
    [pid] = persist.receiver_pids()
    r = persist.vez("persist", "receive", "status")
    assert r.out.endswith(f"  vzhost @lab: failed (0 pending) "
                          f"(receiving directory is unavailable: {gone})\n"), r.out
    # The persistence status names the error once, with its profile.
    r = persist.vez("persist", "status")
    assert lines(r.out)[-1] == (f"  vzhost  failed (receiving as @lab); @lab failed: receiving "
                                f"directory is unavailable: {gone}"), r.out
    # Closing the scope stops the receiver and removes its files.
    r = persist.vez("persist", "off")
    assert (r.status, r.err) == (0, "")
    assert wait_gone(pid)
    assert not os.path.exists(persist.global_scope)


def test_connect_keeps_a_master_that_later_commands_join(persist):
    env, log = persist.logged("connect")
    r = run_vez("persist", "connect", "vzhost", env=env)
    assert (r.status, r.err) == (0, "")
    assert lines(r.out) == [SWITCH_ON, "Connecting to vzhost...",
                            "vzhost ready; receiving is disabled"]
    assert read(persist.switch) == b'{\n  "enabled": true\n}\n'
    ctl = os.path.join(persist.global_scope, KEY)
    assert read(ctl + ".json") == b'{"user":null,"host":"vzhost","port":null}\n'
    assert stat.S_ISSOCK(os.lstat(ctl).st_mode)
    first = read_ssh_log(log)[0]
    at = first.index("-S")
    assert first[at - 2:at + 4] == ["-o", "ControlMaster=auto", "-S", ctl, "-o",
                                    "ControlPersist=yes"]
    pid = persist.master_pid(ctl)
    assert pid and alive(pid)

    # A second connect says nothing about the switch.
    r = persist.vez("persist", "connect", "vzhost")
    assert (r.status, r.err) == (0, "")
    assert lines(r.out) == ["Connecting to vzhost...", "vzhost ready; receiving is disabled"]

    # A later command reaches the host through the master only: its ssh
    # could not log in on its own. (The session pool is stopped first, so
    # the command starts its own ssh.)
    persist.stop_pools()
    directory = os.path.join(persist.run_dir, "nologin")
    os.mkdir(directory)
    no_login = os.path.join(directory, "ssh")
    with open(no_login, "w") as f:
        f.write("#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + directory + "/log\n"
                f"exec {persist.ssh_fixture.bin_dir}/ssh -o ProxyCommand=false \"$@\"\n")
    os.chmod(no_login, 0o755)
    env = persist.env()
    env["PATH"] = directory + ":" + env["PATH"]
    r = run_vez("rm", "--on", "vzhost", "x", env=env)
    assert (r.status, r.err) == (0, "")
    assert "1 missing selectors" in r.out
    with open(os.path.join(directory, "log")) as f:
        assert f"-o ControlMaster=auto -S {ctl} -o ControlPersist=yes" in f.readline()
    assert persist.master_pid(ctl) == pid


def test_status_follows_the_master(persist):
    ctl, pid, _ = connect_global(persist)
    r = persist.vez("persist", "status")
    assert (r.status, r.err) == (0, "")
    assert lines(r.out) == ["SSH connection persistence is on",
                            f"scope (global): {persist.global_scope}", "connections: 1",
                            "  vzhost  ready (receiving disabled)"]
    r = persist.vez("persist", "status", "--json")
    document = json.loads(r.out)
    assert r.out == json.dumps(document, separators=(",", ":"), sort_keys=True) + "\n"
    [entry] = document["connections"]
    assert list(entry) == ["endpoint", "receiving", "receiving_enabled", "receiving_name",
                           "receiving_profiles", "session_pool", "ssh_connected", "state"]
    assert {k: v for k, v in entry.items() if k != "session_pool"} == {
        "endpoint": "vzhost", "receiving": None, "receiving_enabled": False,
        "receiving_name": None, "receiving_profiles": [], "ssh_connected": True,
        "state": "ready"}
    assert (document["enabled"], document["receiving_error"], document["scope"]) == (
        True, None, persist.global_scope)

    kill_pid(pid, 9)
    assert wait_gone(pid)
    r = persist.vez("persist", "status")
    assert lines(r.out)[-1] == ("  vzhost  inactive (receiving disabled); run vez persist connect "
                                "vzhost")
    entry = json.loads(persist.vez("persist", "status", "--json").out)["connections"][0]
    assert (entry["ssh_connected"], entry["state"]) == (False, "inactive")

    # A command finds the pool's spare dead with its master and connects
    # on its own.
    r = persist.vez("rm", "--on", "vzhost", "x")
    assert (r.status, r.err) == (0, "")
    assert "1 missing selectors" in r.out

    # Connecting again clears the dead socket and starts a new master.
    r = persist.vez("persist", "connect", "vzhost")
    assert r.status == 0, r.err
    assert lines(persist.vez("persist", "status").out)[-1] == "  vzhost  ready (receiving disabled)"


def test_off_asks_the_master_to_exit_and_removes_the_scope(persist):
    ctl, pid, _ = connect_global(persist)
    env, log = persist.logged("off")
    r = run_vez("persist", "off", env=env)
    assert (r.status, r.out, r.err) == (0, "SSH connection persistence is off\n", "")
    assert ["-S", ctl, "-O", "exit", "--", "vzhost"] in [argv[-6:] for argv in read_ssh_log(log)]
    assert not os.path.exists(persist.global_scope)
    assert wait_gone(pid)
    assert read(persist.switch) == b'{\n  "enabled": false\n}\n'

    # With the switch off, commands get private control directories again.
    env, log = persist.logged("after-off")
    r = run_vez("rm", "--on", "vzhost", "x", env=env)
    assert r.status == 0, r.err
    argv = read_ssh_log(log)[0]
    assert argv[argv.index("-S") + 1].endswith("/socket")
    assert "ControlPersist=no" in argv
    assert not os.path.exists(persist.global_scope)


def test_a_user_and_port_reach_the_exit_request(persist):
    user = persist.ssh_fixture.account.name
    port = persist.ssh_fixture.host().port
    r = persist.vez("persist", "connect", f"{user}@vzhost:{port}")
    assert (r.status, r.err) == (0, ""), r.err
    assert lines(r.out)[1:] == [f"Connecting to {user}@vzhost:{port}...",
                                f"{user}@vzhost:{port} ready; receiving is disabled"]
    [record] = [n for n in os.listdir(persist.global_scope) if n.endswith(".json")]
    assert json.loads(read(os.path.join(persist.global_scope, record))) == {
        "user": user, "host": "vzhost", "port": port}
    status = lines(persist.vez("persist", "status").out)
    assert status[-1] == f"  {user}@vzhost:{port}  ready (receiving disabled)"
    env, log = persist.logged("off-user")
    r = run_vez("persist", "off", env=env)
    assert (r.status, r.err) == (0, "")
    ctl = os.path.join(persist.global_scope, record[:-5])
    assert ["-S", ctl, "-O", "exit", "-l", user, "-p", str(port), "--", "vzhost"] in [
        argv[-10:] for argv in read_ssh_log(log)]
    assert not os.path.exists(persist.global_scope)


def test_an_ephemeral_scope_keeps_its_master_for_five_minutes_only(persist):
    path = persist.vez("persist", "on", "--ephemeral").out[:-1]
    env, log = persist.logged("ephemeral")
    r = run_vez("persist", "connect", "--pscope", path, "vzhost", env=env)
    assert (r.status, r.err) == (0, "")
    assert lines(r.out) == ["Connecting to vzhost...",
                            "vzhost ready; ephemeral scopes do not support receiving"]
    assert not os.path.exists(persist.switch)
    ctl = os.path.join(path, KEY)
    argv = read_ssh_log(log)[0]
    at = argv.index("-S")
    assert argv[at:at + 4] == ["-S", ctl, "-o", "ControlPersist=300"]
    pid = persist.master_pid(ctl)
    assert pid

    r = persist.vez("persist", "status", "--pscope", path)
    assert lines(r.out) == [f"scope (ephemeral): {path}", "connections: 1",
                            "  vzhost  ready (ephemeral scope; receiving not supported)"]
    kill_pid(pid, 9)
    assert wait_gone(pid)
    r = persist.vez("persist", "status", "--pscope", path)
    assert lines(r.out)[-1] == (
        "  vzhost  inactive (ephemeral scope; receiving not supported); run vez persist connect "
        f"vzhost --pscope {path}")
    r = persist.vez("persist", "connect", "--pscope", path, "vzhost")
    assert r.status == 0, r.err
    pid = persist.master_pid(ctl)

    r = persist.vez("persist", "off", "--pscope", path)
    assert (r.status, r.out, r.err) == (0, f"persistence scope closed: {path}\n", "")
    assert not os.path.exists(path)
    assert wait_gone(pid)
    assert not os.path.exists(persist.switch)


def test_the_global_scope_is_refused_as_a_pscope(persist):
    persist.vez("persist", "on")
    link = os.path.join(persist.run_dir, "link")
    os.symlink(persist.global_scope, link)
    for args, command in (
            (["off", "--pscope", persist.global_scope], "vez persist off"),
            (["connect", "--pscope", persist.global_scope, "vzhost"],
             "vez persist connect HOST")):
        r = persist.vez("persist", *args)
        assert (r.status, r.out, r.err) == (
            1, "", f"vez persist: the global persistence scope is controlled by `{command}` "
                   "without --pscope\n")
    r = persist.vez("persist", "off", "--pscope", link)
    assert r.err == ("vez persist: the global persistence scope is controlled by `vez persist "
                     "off` without --pscope\n")
    assert os.listdir(persist.global_scope) == [".vez-persistence"]


def test_a_scope_with_a_foreign_entry_is_not_closed(persist):
    ctl, pid, _ = connect_global(persist)
    notes = os.path.join(persist.global_scope, "notes.txt")
    with open(notes, "w") as f:
        f.write("mine")
    before = sorted(os.listdir(persist.global_scope))
    r = persist.vez("persist", "off")
    assert (r.status, r.out) == (1, "")
    assert r.err == (f"vez persist: refusing to remove persistence scope {persist.global_scope} "
                     "because it contains unrecognized entry \"notes.txt\"\n")
    assert sorted(os.listdir(persist.global_scope)) == sorted(before + [".vez-persistence-closing"])
    assert persist.master_pid(ctl) == pid
    assert read(persist.switch) == b'{\n  "enabled": false\n}\n'

    r = persist.vez("persist", "connect", "vzhost")
    assert (r.status, r.out, r.err) == (
        1, SWITCH_ON + "\n", "vez persist: persistence scope is closing; unless vez persist off "
        "is still running, run vez persist off again to finish closing it (then vez persist on)\n")

    # Once the entry is gone, closing again finishes the job.
    os.unlink(notes)
    r = persist.vez("persist", "off")
    assert (r.status, r.err) == (0, "")
    assert not os.path.exists(persist.global_scope)


def test_a_master_that_never_answers_stops_the_close_after_a_bounded_wait(persist):
    path = persist.vez("persist", "on", "--ephemeral").out[:-1]
    ctl = os.path.join(path, KEY)
    with open(ctl + ".json", "w") as f:
        f.write('{"user":null,"host":"vzhost","port":null}\n')
    os.chmod(ctl + ".json", 0o600)
    # Something accepts on the socket (the kernel completes connections to a
    # listening socket) but never answers.
    wedged = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        wedged.bind(ctl)
        wedged.listen(8)
        r = persist.vez("persist", "off", "--pscope", path, timeout=120)
        assert (r.status, r.out) == (1, "")
        assert re.fullmatch(r"vez persist: SSH master for vzhost refused to exit \(no answer "
                            r"within 10 seconds\): .+\n", r.err), r.err
        assert sorted(os.listdir(path)) == sorted(
            [".vez-persistence", ".vez-persistence-closing", KEY, KEY + ".json"])
    finally:
        wedged.close()
    # The dead socket no longer holds the close up.
    r = persist.vez("persist", "off", "--pscope", path)
    assert (r.status, r.out, r.err) == (0, f"persistence scope closed: {path}\n", "")
    assert not os.path.exists(path)


def test_a_master_holds_nothing_of_the_command_that_started_it(persist, far, tmp_path):
    persist.vez("persist", "on")
    (tmp_path / "f").write_bytes(b"payload")
    name, path = far("hygiene")
    r = persist.vez("cp", "--results", "r.ndjson", "f", "--to", "vzhost", "--into-new", name,
                    cwd=tmp_path)
    assert r.status == 0, r.err
    assert read(os.path.join(path, "f")) == b"payload"
    ctl = os.path.join(persist.global_scope, KEY)
    pid = persist.master_pid(ctl)
    assert pid
    targets = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
    # No file at all but /dev/null: no results file, no lock.
    assert [t for t in targets if t.startswith("/") and t != "/dev/null"] == []
    assert {t.split(":")[0] for t in targets if not t.startswith("/")} <= {"socket", "pipe"}
    # Pipes only of the sessions multiplexed over it (the session pool's
    # spare and its ssh), never of the command that started it.
    pipes = {t for t in targets if t.startswith("pipe:")}
    for other, words in processes():
        if other == pid:
            continue
        try:
            held = {os.readlink(f"/proc/{other}/fd/{fd}") for fd in os.listdir(f"/proc/{other}/fd")}
        except OSError:
            continue
        if held & pipes:
            assert ctl.encode() in words, words


def test_a_failed_connect_leaves_the_switch_on(persist):
    r = persist.vez("persist", "connect", "127.0.0.1:1")
    assert (r.status, lines(r.out)) == (1, [SWITCH_ON, "Connecting to 127.0.0.1:1..."])
    assert r.err.endswith("vez persist: could not start the remote vez on 127.0.0.1:1: "
                          "127.0.0.1:1: remote vez exited (exit status: 255)\n"), r.err
    assert read(persist.switch) == b'{\n  "enabled": true\n}\n'
    assert read(os.path.join(persist.global_scope, "cm-4548f9627f415b7d.json")) == (
        b'{"user":null,"host":"127.0.0.1","port":1}\n')


@pytest.mark.parametrize("args,extra,last_line", [
    (["--vez-path", "/nonexistent/vez"], {},
     "vez persist: could not start the remote vez on vzhost: vzhost: remote vez exited (exit "
     "status: 127)"),
    (["--no-bootstrap"], {"VEZ_PATH": None},
     "vez persist: could not start the remote vez on vzhost: vzhost: remote vez exited (exit "
     "status: 127)"),
    # Without either, a missing helper calls for the installation, which a
    # build without a release key cannot make.
    ([], {"VEZ_PATH": None},
     "vez persist: vzhost: automatic remote helpers need a build with a release verification "
     "key; pass --vez-path or set VEZ_PATH"),
])
def test_the_remote_helper_options_reach_the_session(persist, args, extra, last_line):
    r = persist.vez("persist", "connect", *args, "vzhost", **extra)
    assert (r.status, lines(r.out), lines(r.err)[-1]) == (
        1, [SWITCH_ON, "Connecting to vzhost..."], last_line)


def server_side(persist):
    """The command prefix and environment of vez run as the server account."""
    account = persist.ssh_fixture.account
    server = ["setpriv", f"--reuid={account.uid}", f"--regid={account.gid}", "--clear-groups",
              "--", persist.ssh_fixture.vez_path]
    server_env = {"HOME": account.home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8",
                  "VEZ_NO_UPDATE_CHECK": "1"}
    return server, server_env


def wait_listed_online(persist, name):
    """Waits until the server account lists @NAME online."""
    server, server_env = server_side(persist)
    for _ in range(600):
        listed = subprocess.run(server + ["persist", "destinations", "list"], env=server_env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if f"@{name}\tonline\n".encode() in listed.stdout:
            return
        time.sleep(0.05)
    raise AssertionError(f"@{name} never came online: {listed.stdout!r}")


def start_receiving(persist, name, *options, **extra):
    """The receiving machine: profile NAME (with `options`) receiving into a
    fresh inbox, then a persistent connection to vzhost (with the extra
    environment), which starts its background receiver and that keeps the
    return connection. Returns once the server lists @NAME online."""
    inbox = os.path.join(persist.run_dir, "in")
    os.mkdir(inbox)
    r = persist.vez("persist", "receive", "on", "--name", name, "-C", inbox, *options)
    assert r.status == 0, r.err
    r = persist.vez("persist", "connect", "vzhost", **extra)
    assert (r.status, lines(r.out)[-1]) == (0, f"vzhost ready; receiving as @{name}"), r.err
    wait_listed_online(persist, name)


def test_a_background_receiver_serves_exec_approved_from_pending(persist):
    name = f"lab{os.getpid()}"
    start_receiving(persist, name, "--notify", "off")
    server, server_env = server_side(persist)

    sender = subprocess.Popen(server + ["exec", "--on", "@" + name, "--", "printf", "%s\\n", "ok"],
                              env=server_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    try:
        for _ in range(600):
            r = persist.vez("persist", "receive", "pending")
            found = re.search(r"\b([0-9a-f]{32})\b", r.out)
            if found:
                break
            time.sleep(0.05)
        else:
            raise AssertionError("no pending request: " + r.out + r.err)
        assert "Run this command once?" in r.out, r.out
        assert "Notification: disabled; use local vez persist receive approve/deny" in r.out
        request = found.group(1)
        assert f"Local command: vez persist receive approve {request}" in r.out, r.out
        r = persist.vez("persist", "receive", "approve", request)
        assert (r.status, r.out) == (0, f"Approved {request}\n"), r.err
        out, err = sender.communicate(timeout=60)
    finally:
        if sender.poll() is None:
            sender.kill()
            sender.wait()
    assert (sender.returncode, out) == (0, b"ok\n"), err
    r = persist.vez("persist", "receive", "approve", request)
    assert r.status == 1
    assert "approval is unknown, expired, or already answered" in r.err, r.err


@pytest.mark.parametrize("fifo", ["switch", "scope marker"])
def test_a_fifo_in_place_of_a_persistence_file_is_refused_at_once(persist, fifo):
    # Opening a FIFO for reading waits for a writer: every command would
    # hang on it. Each must refuse it instead (the time-out only turns a
    # hang into a failure).
    if fifo == "switch":
        os.makedirs(os.path.dirname(persist.switch), exist_ok=True)
        os.mkfifo(persist.switch, 0o600)
        refusal = (f"persistence configuration {persist.switch} must be a regular file owned "
                   "by the current user")
        commands = [(["persist", "status"], "vez persist: "),
                    (["persist", "connect", "vzhost"], "vez persist: "),
                    (["rm", "--on", "vzhost", "x"], "vez: ")]
    else:
        assert persist.vez("persist", "on").status == 0
        marker = os.path.join(persist.global_scope, ".vez-persistence")
        os.unlink(marker)
        os.mkfifo(marker, 0o600)
        refusal = f"persistence scope marker {marker} must be a regular file owned by the current user"
        # "off" last: it switches persistence off before it fails.
        commands = [(["persist", "status"], "vez persist: "),
                    (["rm", "--on", "vzhost", "x"], "vez: "),
                    (["persist", "receive", "status"], f"vez persist: inspect global scope "
                                                      f"{persist.global_scope}: "),
                    (["persist", "off"], "vez persist: ")]
    for args, prefix in commands:
        r = persist.vez(*args, timeout=10)
        assert (r.status, r.err) == (1, prefix + refusal + "\n"), args


def test_an_interrupted_off_is_finished_by_running_off_again(persist):
    ctl, pid, _ = connect_global(persist)
    # A second endpoint whose master accepts but never answers holds the
    # close up after it has ended vzhost's master; there it is killed.
    wedged_key = "cm-" + hashlib.sha256(b"@wedged").hexdigest()[:16]
    wedged_path = os.path.join(persist.global_scope, wedged_key)
    with open(wedged_path + ".json", "w") as f:
        f.write('{"user":null,"host":"wedged","port":null}\n')
    os.chmod(wedged_path + ".json", 0o600)
    wedged = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    wedged.bind(wedged_path)
    wedged.listen(8)
    closing = os.path.join(persist.global_scope, ".vez-persistence-closing")
    off = start_vez([VEZ, "persist", "off"], env=persist.env(), stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
    try:
        for _ in range(1200):
            if os.path.exists(closing) and not os.path.exists(ctl + ".json"):
                break
            time.sleep(0.01)
        off.kill()
        off.wait()
        assert wait_gone(pid)
        assert os.path.exists(closing)

        hint = ("persistence scope is closing; unless vez persist off is still running, run vez "
                "persist off again to finish closing it (then vez persist on)\n")
        r = persist.vez("persist", "on")
        assert (r.status, r.err) == (0, "")
        r = persist.vez("rm", "--on", "vzhost", "x")
        assert (r.status, r.out, r.err) == (1, "", "vez: " + hint)
        r = persist.vez("persist", "connect", "vzhost")
        assert (r.status, r.err) == (1, "vez persist: " + hint)
    finally:
        wedged.close()
    r = persist.vez("persist", "off")
    assert (r.status, r.out, r.err) == (0, "SSH connection persistence is off\n", "")
    assert not os.path.exists(persist.global_scope)
    assert persist.vez("persist", "on").status == 0
    r = persist.vez("rm", "--on", "vzhost", "x")
    assert (r.status, r.err) == (0, "")
    assert "1 missing selectors" in r.out


def test_receiving_switched_off_and_on_again_is_served_every_time(persist):
    # After a receiver of the endpoint has run and ended, each "on" must
    # leave one serving again: its status names a running receiver with the
    # profile, and the server lists the name online.
    name = f"labf{os.getpid()}"
    start_receiving(persist, name, "--notify", "off")
    for cycle in range(3):
        r = persist.vez("persist", "receive", "off")
        assert (r.status, r.err) == (0, ""), cycle
        assert persist.receiver_pids() == [], cycle
        r = persist.vez("persist", "receive", "on", "--name", name)
        assert (r.status, lines(r.out)[0], r.err) == (0, f"Receiving is on: {name}", ""), cycle
        r = persist.vez("persist", "receive", "status", "--json")
        [connection] = json.loads(r.out)["connections"]
        assert connection["pid"] in persist.receiver_pids(), (cycle, connection)
        assert [p["settings"]["name"] for p in connection["profiles"]] == [name], cycle
        wait_listed_online(persist, name)
        r = persist.vez("persist", "receive", "wait", "vzhost", "--name", name)
        assert (r.status, r.out, r.err) == (0, "", ""), cycle
        r = persist.vez("persist", "receive", "status")
        assert r.out.endswith(f"  vzhost @{name}: online (0 pending)\n"), (cycle, r.out)


def test_a_prompt_that_leaves_a_daemon_behind_is_answered_at_once(persist):
    # The prompt starts a daemon in a session of its own, which keeps the
    # prompt's output pipes open, then allows. The command runs while the
    # daemon still lives, and the receiver goes on answering its commands.
    name = f"labd{os.getpid()}"
    stray = os.path.join(persist.run_dir, "stray")
    prompt = os.path.join(persist.run_dir, "prompt.sh")
    with open(prompt, "w") as f:
        # The daemon names itself once it runs in a session of its own.
        f.write(f"#!/bin/sh\nsetsid sh -c 'echo $$ > {stray}.tmp && mv {stray}.tmp {stray} && "
                f"exec sleep 600' &\nwhile [ ! -e {stray} ]; do sleep 0.01; done\n"
                "printf 'allow\\n'\n")
    os.chmod(prompt, 0o755)
    start_receiving(persist, name, VEZ_APPROVAL_PROMPT=prompt)
    server, server_env = server_side(persist)
    try:
        sender = subprocess.run(
            server + ["exec", "--on", "@" + name, "--", "printf", "%s\\n", "ok"], env=server_env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        assert (sender.returncode, sender.stdout) == (0, b"ok\n"), sender.stderr
        with open(stray) as f:
            daemon = int(f.read())
        assert alive(daemon)
        r = persist.vez("persist", "receive", "on", "--name", name, VEZ_APPROVAL_PROMPT=prompt)
        assert (r.status, r.err) == (0, "")
    finally:
        if os.path.exists(stray):
            with open(stray) as f:
                kill_pid(int(f.read()), 9)
