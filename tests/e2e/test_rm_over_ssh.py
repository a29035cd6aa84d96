"""`vez rm --on HOST` reaching the host through the user's own ssh: the
command line it runs, failed starts explained in one line, the managed
helper, persistence scopes and the session pool."""

import os
import subprocess
import time

from harness import VEZ, read_ssh_log, run_vez

CIPHERS = ("Ciphers=aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes256-ctr,"
           "chacha20-poly1305@openssh.com")


def vez_lines(text):
    return [line for line in text.splitlines() if line.startswith("vez: ")]


def last_line(text):
    """vez's own line: the far side's shell may have spoken before it, on
    the standard error that ssh shares with vez."""
    return text.splitlines()[-1] if text else ""


def logged_env(ssh_fixture, name, **extra):
    bin_dir, log = ssh_fixture.logging_ssh(name)
    env = ssh_fixture.env(**extra)
    env["PATH"] = bin_dir + ":" + env["PATH"]
    return env, log


def test_rm_runs_the_helper_through_the_users_ssh(ssh_fixture):
    spaced = os.path.join(ssh_fixture.dir, "rm helper")
    os.makedirs(spaced, 0o755, exist_ok=True)
    helper = os.path.join(spaced, "vez")
    if not os.path.exists(helper):
        os.symlink(ssh_fixture.vez_path, helper)
    env, log = logged_env(ssh_fixture, "log-rm", VEZ_PATH=helper)
    r = run_vez("rm", "--on", "vzhost", "x", env=env)
    assert (r.status, r.out, r.err) == (
        0, "vez: removed 0 entries in 0:00, 1 missing selectors\n", "")
    [argv] = read_ssh_log(log)
    ctl = argv[3]
    assert argv == ["-o", "ControlMaster=yes", "-S", ctl, "-o", "ControlPersist=no", "-o", CIPHERS,
                    "--", "vzhost", f"'{helper}' --server"]
    # The private control directory of the run is gone with it.
    assert os.path.basename(ctl) == "socket" and not os.path.exists(os.path.dirname(ctl))


def test_rm_removes_on_the_host(ssh_fixture):
    home = ssh_fixture.account.home
    target = os.path.join(home, "rm-me")
    with open(target, "w") as f:
        f.write("x")
    os.chown(target, ssh_fixture.account.uid, ssh_fixture.account.gid)
    r = run_vez("rm", "--on", "vzhost", "rm-me", env=ssh_fixture.env())
    assert (r.status, r.out, r.err) == (0, "vez: removed 1 entries in 0:00\n", "")
    assert not os.path.exists(target)


def test_a_missing_remote_vez_is_one_line_and_one_attempt(ssh_fixture):
    env, log = logged_env(ssh_fixture, "log-127")
    r = run_vez("rm", "--on", "vzhost", "--vez-path", "/nonexistent/vez", "x", env=env)
    assert (r.status, r.out) == (1, "")
    assert last_line(r.err) == (
        "vez: could not start the remote vez on vzhost: vzhost: remote vez exited (exit status: "
        "127)")
    assert r.err.count("vez: could not start") == 1
    assert len(read_ssh_log(log)) == 1


def test_a_helper_of_another_build_is_refused(ssh_fixture):
    script = os.path.join(ssh_fixture.dir, "v069-vez")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf 'VEZWIRE\\000\\000\\006v0.6.9'\ncat >/dev/null\n")
    os.chmod(script, 0o755)
    env, log = logged_env(ssh_fixture, "log-069")
    r = run_vez("rm", "--on", "vzhost", "--vez-path", script, "x", env=env)
    assert (r.status, vez_lines(r.err)) == (1, [
        "vez: could not start the remote vez on vzhost: vzhost: wire preamble protocol error: "
        "build identity mismatch (remote v0.6.9, local v0.7.0)"])
    assert len(read_ssh_log(log)) == 1


def test_managed_helper_calls_for_the_bootstrap_only_on_125(ssh_fixture):
    # No VEZ_PATH: the far side runs the launcher of the cached helper.
    env, log = logged_env(ssh_fixture, "log-managed", VEZ_PATH=None)
    r = run_vez("rm", "--on", "vzhost", "x", env=env)
    assert (r.status, vez_lines(r.err)) == (1, [
        "vez: this build does not include the helper bootstrap yet; pass --vez-path or set "
        "VEZ_PATH"])
    [argv] = read_ssh_log(log)
    assert argv[-1].startswith("sh -c 'case \"$(uname -s):$(uname -m)\" in\n")
    assert argv[-1].endswith("' vez --server")

    account = ssh_fixture.account
    cache = os.path.join(account.home, ".cache/vez/helpers/v0.7.0-release/linux-x86_64")
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, "vez"), "w") as f:
        f.write("#!/nonexistent/interpreter\n")
    os.chmod(os.path.join(cache, "vez"), 0o755)
    subprocess.run(["chown", "-R", f"{account.uid}:{account.gid}",
                    os.path.join(account.home, ".cache")], check=True)
    try:
        r = run_vez("rm", "--on", "vzhost", "x", env=env)
        assert (r.status, last_line(r.err)) == (
            1, "vez: could not start the remote vez on vzhost: vzhost: remote vez exited (exit "
               "status: 127)")
        assert "bootstrap" not in r.err
        assert len(read_ssh_log(log)) == 2
    finally:
        subprocess.run(["rm", "-rf", os.path.join(account.home, ".cache")], check=True)


def test_a_persistent_scope_keeps_its_master_and_pools_sessions(ssh_fixture):
    scope = os.path.join(ssh_fixture.dir, "rm-scope")
    os.mkdir(scope, 0o700)
    with open(os.path.join(scope, ".vez-persistence"), "w") as f:
        f.write("vez persistence scope\n")
    env, log = logged_env(ssh_fixture, "log-scope", VEZ_DEBUG="1")
    r = run_vez("rm", "--on", "vzhost", "--pscope", scope, "x", env=env)
    assert r.status == 0, r.err
    # The first start is ours; the session pool's spares follow.
    argv = read_ssh_log(log)[0]
    ctl = argv[argv.index("-S") + 1]
    assert os.path.dirname(ctl) == scope
    assert argv[argv.index("-S") - 2:argv.index("--")] == [
        "-o", "ControlMaster=auto", "-S", ctl, "-o", "ControlPersist=300",
        "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3", "-o", CIPHERS]
    master = ssh_fixture.master_pid(ctl)
    assert master
    ssh_fixture.track_pid(master)
    try:
        pooled = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            pooled = run_vez("rm", "--on", "vzhost", "--pscope", scope, "x", env=env)
            if "vez: vzhost: control connection from the session pool" in vez_lines(pooled.err):
                break
            time.sleep(0.1)
        assert pooled.status == 0
        assert "vez: vzhost: control connection from the session pool" in vez_lines(pooled.err)
        assert pooled.out == "vez: removed 0 entries in 0:00, 1 missing selectors\n"
    finally:
        if os.path.exists(ctl + ".pool.lock"):
            # The pool's own exit request, as `vez persist` would send it.
            import socket
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(10)
                s.connect(ctl + ".pool")
                s.sendall(b'{"identity":"v0.7.0","program":null,"exit":true}\n')
                s.recv(8192)
        subprocess.run([os.path.join(ssh_fixture.bin_dir, "ssh"), "-S", ctl, "-O", "exit",
                        "vzhost"], capture_output=True, timeout=30)
