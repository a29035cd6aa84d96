"""The shared SSH fixture itself: the alias answers through the wrapper in
PATH, as the throwaway account, which can run the vez under test."""

import os
import subprocess

from harness import Run


def test_plain_ssh_alias_reaches_the_account(ssh_fixture):
    r = ssh_fixture.ssh("true")
    assert (r.status, r.err) == (0, "")
    r = ssh_fixture.ssh("id -un; echo $HOME")
    assert r.out.split() == [ssh_fixture.account.name, ssh_fixture.account.home]


def test_account_runs_the_vez_under_test(ssh_fixture):
    r = ssh_fixture.ssh(ssh_fixture.vez_path, "--build-identity")
    assert (r.status, r.out) == (0, "v0.7.0\n")


def test_ssh_from_path_uses_the_client_configuration(ssh_fixture):
    proc = subprocess.run(["ssh", "vzhost", "echo", "hi"], env=ssh_fixture.env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert (proc.returncode, proc.stdout) == (0, b"hi\n")


def test_a_control_master_serves_multiplexed_sessions(ssh_fixture):
    ctl = os.path.join(ssh_fixture.dir, "m1")
    ssh_fixture.start_master(ctl)
    proc = subprocess.run(["ssh", "-S", ctl, "-o", "ControlMaster=no", "vzhost", "echo", "mux"],
                          env=ssh_fixture.env(), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=30)
    assert (proc.returncode, proc.stdout) == (0, b"mux\n")
    subprocess.run(["ssh", "-S", ctl, "-O", "exit", "vzhost"], env=ssh_fixture.env(),
                   capture_output=True, timeout=30)
