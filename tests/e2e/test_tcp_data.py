"""Direct TCP data sessions with a helper reached over the loopback sshd:
the helper's listener, the selected address, workers reading a file of the
far side over encrypted or plaintext TCP, and the one notice when the data
connection fails and the workers carry on over SSH.

tcp_driver probes only 127.0.0.0/8 addresses, so nothing leaves this
machine although the helper also advertises the machine's interfaces."""

import os
import re
import subprocess

import pytest

from harness import VEZ

DRIVER = os.path.join(os.path.dirname(os.path.realpath(VEZ)), "tests", "drivers", "tcp_driver")


def put_remote_file(ssh_fixture, name, data):
    proc = subprocess.run([os.path.join(ssh_fixture.bin_dir, "ssh"), "vzhost", f"cat > {name}"],
                          input=data, capture_output=True, env=ssh_fixture.env(), timeout=30)
    assert proc.returncode == 0, proc.stderr


def drive(ssh_fixture, tmp_path, length, *options):
    out = tmp_path / "read.bin"
    command = [os.path.join(ssh_fixture.bin_dir, "ssh"), "vzhost", ssh_fixture.vez_path,
               "--server"]
    proc = subprocess.run([DRIVER, *options, "--dir", ssh_fixture.account.home, "--file",
                           "data.bin", "--length", str(length), "--out", str(out), "--", *command],
                          capture_output=True, env=ssh_fixture.env(), timeout=120)
    return proc, out


@pytest.mark.parametrize("plain", [False, True])
def test_workers_read_over_tcp_from_a_helper_reached_over_ssh(ssh_fixture, tmp_path, plain):
    data = os.urandom(300_000)
    put_remote_file(ssh_fixture, "data.bin", data)
    proc, out = drive(ssh_fixture, tmp_path, len(data), *(["--plain"] if plain else []))
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == b""
    lines = proc.stdout.decode().splitlines()
    port = int(re.fullmatch(r"port (\d+)", lines[0]).group(1))
    assert 47600 <= port <= 47699
    # sshd's SSH_CONNECTION names 127.0.0.1, which leads though lo is filtered.
    assert lines[1] == "candidate 127.0.0.1 0 true true"
    kind = "PlaintextTcp" if plain else "EncryptedTcp"
    assert lines[2:] == [f"transport {kind}", "worker 0 300000", "worker 1 300000",
                         f"transport {kind}"]
    assert out.read_bytes() == data


def test_a_failed_data_connection_says_so_once_and_carries_on_over_ssh(ssh_fixture, tmp_path):
    data = os.urandom(50_000)
    put_remote_file(ssh_fixture, "data.bin", data)
    proc, out = drive(ssh_fixture, tmp_path, len(data), "--ports", "0", "--break-port", "--workers", "3")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.decode().splitlines()
    assert lines[-1] == "transport Ssh"
    assert lines[-4:-1] == ["worker 0 50000", "worker 1 50000", "worker 2 50000"]
    notice = proc.stderr.decode()
    m = re.fullmatch(r"vez: 127\.0\.0\.1: data over ssh \(TCP port (\d+) stopped answering: "
                     r"127\.0\.0\.1:(\d+): Connection refused \(os error 111\)\)\n", notice)
    assert m, notice
    assert m.group(1) == m.group(2)
    assert out.read_bytes() == data
