"""`vez rm --on HOST` reaching the host through the user's own ssh: the
command line it runs, failed starts explained in one line, the managed
helper, persistence scopes and the session pool."""

import json
import os
import re
import shutil
import stat
import subprocess
import time

import pytest

from harness import plant_unrunnable_cached_helper, VEZ, read_ssh_log, run_vez

CIPHERS = ("Ciphers=aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes256-ctr,"
           "chacha20-poly1305@openssh.com")


def timeless(text):
    """The text with each "in M:SS" elapsed time written as "in 0:00"."""
    return re.sub(r" in \d+:\d\d", " in 0:00", text)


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
    assert (r.status, timeless(r.out), r.err) == (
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
    assert (r.status, timeless(r.out), r.err) == (0, "vez: removed 1 entries in 0:00\n", "")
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
        "vez: vzhost: automatic remote helpers need a build with a release verification key; "
        "pass --vez-path or set VEZ_PATH"])
    [argv] = read_ssh_log(log)
    assert argv[-1].startswith("sh -c 'case \"$(uname -s):$(uname -m)\" in\n")
    assert argv[-1].endswith("' vez --server")

    account = ssh_fixture.account
    plant_unrunnable_cached_helper(account)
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
        assert timeless(pooled.out) == "vez: removed 0 entries in 0:00, 1 missing selectors\n"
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


# The local removal table, on the host: the same texts, statuses and trees.

def records(path, kind):
    with open(path) as f:
        return [r for r in map(json.loads, f) if r.get("type") == kind]


@pytest.fixture
def far_tree(ssh_fixture):
    """t = {a, b, d/, d/c} in a fresh directory of the far account's home;
    yields the directory's name (relative to the home) and its path."""
    account = ssh_fixture.account
    name = f"rm-{os.getpid()}-{time.monotonic_ns()}"
    base = os.path.join(account.home, name)
    os.makedirs(os.path.join(base, "t", "d"))
    for rel in ("t/a", "t/b", "t/d/c"):
        with open(os.path.join(base, rel), "w") as f:
            f.write(rel[-1])
    subprocess.run(["chown", "-R", f"{account.uid}:{account.gid}", base], check=True)
    yield name, base
    subprocess.run(["chmod", "-R", "u+w", base], check=False)
    shutil.rmtree(base, ignore_errors=True)


def far_listing(base):
    out = []
    for root, dirs, files in os.walk(base):
        rel = os.path.relpath(root, base)
        out.extend(os.path.normpath(os.path.join(rel, n)) for n in dirs + files)
    return sorted(out)


def test_rm_on_the_host_dry_run_then_removal(ssh_fixture, far_tree, tmp_path):
    name, base = far_tree
    host = f"{ssh_fixture.account.name}@vzhost"
    env = ssh_fixture.env()
    before = far_listing(base)
    r = run_vez("rm", "--on", host, "--dry-run", "--results", "dry.ndjson", "--src-dir",
                f"{name}/t", cwd=tmp_path, env=env)
    assert (r.status, timeless(r.out), r.err) == (0, "vez: would remove 5 entries in 0:00\n", "")
    assert far_listing(base) == before
    traces = records(tmp_path / "dry.ndjson", "removal_trace")
    assert len(traces) == 5 and {t["disposition"] for t in traces} == {"would_remove"}

    r = run_vez("rm", "--on", host, "--results", "r.ndjson", "--src-dir", f"{name}/t",
                cwd=tmp_path, env=env)
    assert (r.status, timeless(r.out), r.err) == (0, "vez: removed 5 entries in 0:00\n", "")
    assert far_listing(base) == []
    removed = [x["path"]["value"] for x in records(tmp_path / "r.ndjson", "removal_result")]
    assert sorted(removed) == sorted(f"{name}/{p}" for p in ["t", "t/a", "t/b", "t/d", "t/d/c"])
    assert removed.index(f"{name}/t/d/c") < removed.index(f"{name}/t/d")
    assert removed[-1] == f"{name}/t"
    result = records(tmp_path / "r.ndjson", "result")[0]
    assert (result["status"], result["exit_code"]) == ("success", 0)

    r = run_vez("rm", "--on", host, f"{name}/nosuch", cwd=tmp_path, env=env)
    assert (r.status, timeless(r.out), r.err) == (
        0, "vez: removed 0 entries in 0:00, 1 missing selectors\n", "")


@pytest.mark.parametrize("args, message", [
    (["--src-dir", "."], "selector . resolves to a directory without a removable name; select "
                         "its contents explicitly instead"),
    (["{name}/t"], "selector {name}/t must resolve to a non-directory; use --src-dir to remove a "
                   "tree or --srcs-in to remove its contents"),
])
def test_rm_on_the_host_refuses_as_locally(ssh_fixture, far_tree, tmp_path, args, message):
    name, base = far_tree
    before = far_listing(base)
    r = run_vez("rm", "--on", "vzhost", *[a.format(name=name) for a in args], cwd=tmp_path,
                env=ssh_fixture.env())
    assert (r.status, r.out, r.err) == (1, "", f"vez: vzhost: remove: {message.format(name=name)}\n")
    assert far_listing(base) == before


def test_rm_on_the_host_reports_what_it_cannot_remove(ssh_fixture, far_tree, tmp_path):
    # The far account is not root: a directory without write permission
    # keeps its entries.
    name, base = far_tree
    locked = os.path.join(base, "t", "locked")
    os.mkdir(locked)
    with open(os.path.join(locked, "x"), "w") as f:
        f.write("x")
    account = ssh_fixture.account
    subprocess.run(["chown", "-R", f"{account.uid}:{account.gid}", locked], check=True)
    os.chmod(locked, 0o555)
    r = run_vez("rm", "--on", "vzhost", "--results", "r.ndjson", "--src-dir", f"{name}/t",
                cwd=tmp_path, env=ssh_fixture.env())
    lines = r.err.splitlines()
    assert r.status == 23, r.err
    assert [line.split(": remove pinned object: ")[0] for line in lines] == [
        f"vez: remove {name}/t/locked/x", f"vez: remove {name}/t/locked", f"vez: remove {name}/t"]
    assert lines[0].endswith("Permission denied (os error 13)")
    assert timeless(r.out) == "vez: removed 4 entries in 0:00, 3 errors\n"
    assert far_listing(base) == ["t", "t/locked", "t/locked/x"]
    result = records(tmp_path / "r.ndjson", "result")[0]
    assert (result["status"], result["exit_code"]) == ("partial", 23)


def test_rm_on_the_host_shows_its_resolution_with_vv(ssh_fixture, far_tree, tmp_path):
    name, base = far_tree
    home = os.stat(ssh_fixture.account.home)
    t = os.stat(os.path.join(base, "t"))
    r = run_vez("rm", "--on", "vzhost", "-vv", "--src-dir", f"{name}/t", cwd=tmp_path,
                env=ssh_fixture.env())
    assert r.status == 0, r.err
    lines = r.out.splitlines()
    assert lines[0] == f"vez: resolve: endpoint working directory pinned as {home.st_dev}:{home.st_ino}"
    assert lines[1] == f"vez: resolve: selector {name}/t resolved to directory {t.st_dev}:{t.st_ino}"
    assert far_listing(base) == []
