"""Reaching a real sshd through the connection layer (the connect driver):
ControlMaster modes, the multiplexing fallback, the session pool."""

import json
import os
import socket
import subprocess
import time

import pytest

from harness import plant_unrunnable_cached_helper, CONNECT_DRIVER, Run, read_ssh_log

CIPHERS = ("Ciphers=aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes256-ctr,"
           "chacha20-poly1305@openssh.com")


def drive(ssh_fixture, *args, env=None, timeout=60):
    proc = subprocess.run([CONNECT_DRIVER, *args], env=env or ssh_fixture.env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return Run(proc.returncode, proc.stdout, proc.stderr)


def vez_lines(text):
    return [line for line in text.splitlines() if line.startswith("vez: ")]


def mode_of(argv):
    """The connection-sharing words of one recorded ssh start."""
    if "ControlPath=none" in argv:
        return "independent"
    i = argv.index("-o")
    return {"ControlMaster=yes": "master", "ControlMaster=auto": "persistent master",
            "ControlMaster=no": "multiplexed"}[argv[i + 1]]


@pytest.fixture(scope="module")
def single_session_host(ssh_fixture):
    """A second sshd whose connections carry one session each."""
    alias = "vzmux1"
    if alias not in ssh_fixture.hosts:
        ssh_fixture.add_host(alias, ["MaxSessions 1"])
    return alias


def test_a_master_refusing_multiplexed_workers(ssh_fixture, single_session_host):
    host = single_session_host
    bin_dir, log = ssh_fixture.logging_ssh("log-mux", mux_only=True)
    env = ssh_fixture.env(VEZ_DEBUG="1")
    env["PATH"] = bin_dir + ":" + env["PATH"]
    r = drive(ssh_fixture, host, "control", "start:2", "worker", "worker", env=env)
    assert r.out.splitlines() == [
        "control ok",
        f"start:2 error: could not start the remote vez on {host}: {host}: multiplexed SSH "
        "session was rejected (exit status: 255)",
        "worker ok",
        "worker ok",
    ], r.err
    assert vez_lines(r.err) == [
        f"vez: {host}: multiplexed SSH worker rejected; using independent SSH connections"]
    starts = read_ssh_log(log)
    # The master; the lone mode-2 start; the first worker's rejected mode-2
    # attempt and its immediate independent one; the second worker
    # independent from the start.
    assert [mode_of(a) for a in starts] == [
        "master", "multiplexed", "multiplexed", "independent", "independent"]
    master = starts[0]
    ctl = master[master.index("-S") + 1]
    assert master[master.index("-S") - 2:master.index("-S") + 4] == [
        "-o", "ControlMaster=yes", "-S", ctl, "-o", "ControlPersist=no"]
    assert all(a[a.index("--") + 1] == host for a in starts)
    assert all(a[a.index("--") - 2:a.index("--")] == ["-o", CIPHERS] for a in starts)
    # The private control directory went with the driver.
    assert not os.path.exists(os.path.dirname(ctl))


def make_scope(ssh_fixture, name):
    scope = os.path.join(ssh_fixture.dir, name)
    os.mkdir(scope, 0o700)
    with open(os.path.join(scope, ".vez-persistence"), "w") as f:
        f.write("vez persistence scope\n")
    return scope


def stop_pool(socket_path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(socket_path)
        s.sendall(b'{"identity":"v0.7.0","program":null,"exit":true}\n')
        s.recv(8192)


def test_persistent_scope_hands_out_pooled_control_connections(ssh_fixture):
    scope = make_scope(ssh_fixture, "scope-pooled")
    env = ssh_fixture.env(VEZ_DEBUG="1")
    r = drive(ssh_fixture, "--pscope", scope, "vzhost", "control", env=env)
    assert r.out == "control ok\n", r.err
    records = [n for n in os.listdir(scope) if n.endswith(".json")]
    assert len(records) == 1
    ctl = os.path.join(scope, records[0][:-len(".json")])
    master = ssh_fixture.master_pid(ctl)
    assert master, "the persistent master outlives the command"
    ssh_fixture.track_pid(master)
    try:
        # The control session started a pool in the background; once its
        # spare is ready, the next command's control connection comes from it.
        pooled = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            pooled = drive(ssh_fixture, "--pscope", scope, "vzhost", "pool", env=env)
            if pooled.out == "pool ok\n":
                break
            time.sleep(0.1)
        assert pooled.out == "pool ok\n", pooled.err
        assert vez_lines(pooled.err) == ["vez: vzhost: control connection from the session pool"]
        # connect_remote_session takes it as well.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            again = drive(ssh_fixture, "--pscope", scope, "vzhost", "control", env=env)
            if "vez: vzhost: control connection from the session pool" in vez_lines(again.err):
                break
            time.sleep(0.1)
        assert again.out == "control ok\n"
        assert "vez: vzhost: control connection from the session pool" in vez_lines(again.err)
    finally:
        if os.path.exists(ctl + ".pool"):
            stop_pool(ctl + ".pool")
        subprocess.run([os.path.join(ssh_fixture.bin_dir, "ssh"), "-S", ctl, "-O", "exit",
                        "vzhost"], capture_output=True, timeout=30)


def test_failed_starts_explain_themselves(ssh_fixture):
    # A helper of another build, where the far account can run it.
    script = os.path.join(ssh_fixture.dir, "old-vez")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf 'VEZWIRE\\000\\000\\006v0.6.9'\ncat >/dev/null\n")
    os.chmod(script, 0o755)
    cases = [
        ("/nonexistent/vez", "could not start the remote vez on vzhost: vzhost: remote vez "
                             "exited (exit status: 127)"),
        (str(script), "could not start the remote vez on vzhost: vzhost: wire preamble "
                      "protocol error: build identity mismatch (remote v0.6.9, local v0.7.0)"),
    ]
    for vez_path, error in cases:
        r = drive(ssh_fixture, "vzhost", "control", env=ssh_fixture.env(VEZ_PATH=vez_path))
        assert (r.status, r.out) == (1, f"control error: {error}\n"), r.err


def test_logged_command_line_of_a_control_session(ssh_fixture):
    # A helper path with a space reaches the remote shell quoted.
    spaced = os.path.join(ssh_fixture.dir, "with space")
    os.makedirs(spaced, 0o755, exist_ok=True)
    helper = os.path.join(spaced, "vez")
    if not os.path.exists(helper):
        os.symlink(ssh_fixture.vez_path, helper)
    bin_dir, log = ssh_fixture.logging_ssh("log-control")
    env = ssh_fixture.env(VEZ_PATH=helper)
    env["PATH"] = bin_dir + ":" + env["PATH"]
    r = drive(ssh_fixture, "vzhost", "control", env=env)
    assert (r.status, r.out) == (0, "control ok\n"), r.err
    [argv] = read_ssh_log(log)
    ctl = argv[3]
    assert argv == ["-o", "ControlMaster=yes", "-S", ctl, "-o", "ControlPersist=no", "-o", CIPHERS,
                    "--", "vzhost", f"'{helper}' --server"]
    assert os.path.basename(ctl) == "socket"


def test_managed_helper_missing_or_broken(ssh_fixture):
    """Without VEZ_PATH the far side runs the launcher of the cached helper.
    None cached: exit 125, which calls for the bootstrap (not in this build);
    a cached helper that cannot run: exit 127, which does not."""
    env = ssh_fixture.env(VEZ_PATH=None)
    r = drive(ssh_fixture, "vzhost", "control", env=env)
    assert (r.status, r.out) == (
        1, "control error: this build does not include the helper bootstrap yet; pass "
           "--vez-path or set VEZ_PATH\n"), r.err

    account = ssh_fixture.account
    plant_unrunnable_cached_helper(account)
    try:
        r = drive(ssh_fixture, "vzhost", "control", env=env)
        assert (r.status, r.out) == (
            1, "control error: could not start the remote vez on vzhost: vzhost: remote vez "
               "exited (exit status: 127)\n"), r.err
    finally:
        subprocess.run(["rm", "-rf", os.path.join(account.home, ".cache")], check=True)
