"""A data connection whose path goes dead mid-copy: every packet on the
data port is dropped (an nftables rule on the loopback, as root), so
nothing ever tells the connection it is gone. vez declares it dead once it
has waited the stall limit (VEZ_TCP_STALL_SECONDS shortens the 30 s for
the test) and the copy carries on over ssh with its one notice."""

import filecmp
import os
import re
import shutil
import subprocess
import time

import pytest

from harness import VEZ, free_port, start_vez
from test_copy_over_ssh import chown_tree

NFT = shutil.which("nft")
pytestmark = pytest.mark.skipif(NFT is None or os.geteuid() != 0,
                                reason="needs nftables and root")


class DroppedPort:
    """Drops every TCP packet to or from `port` on this machine while it is
    in force; its own table, so removing it touches nothing else."""

    def __init__(self, port):
        self.port = port
        self.table = f"vez_stall_{os.getpid()}_{port}"
        self.active = False

    def drop(self):
        rules = (f"table inet {self.table} {{\n"
                 f"  chain out {{ type filter hook output priority -10; policy accept;\n"
                 f"    tcp dport {self.port} drop\n"
                 f"    tcp sport {self.port} drop\n"
                 f"  }}\n"
                 f"}}\n")
        subprocess.run([NFT, "-f", "-"], input=rules.encode(), check=True)
        self.active = True

    def remove(self):
        if self.active:
            subprocess.run([NFT, "delete", "table", "inet", self.table], check=True)
            self.active = False


def established_on(port):
    out = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{port} )"],
                         stdout=subprocess.PIPE, check=True).stdout.decode()
    return [line for line in out.splitlines() if line.strip()]


@pytest.mark.parametrize("direction", ["push", "pull"])
def test_dropped_data_path_falls_back_to_ssh(ssh_fixture, far, tmp_path, direction):
    account = ssh_fixture.account
    host = f"{account.name}@vzhost"
    name, path = far("stall")
    port = free_port()
    if direction == "push":
        src = tmp_path / "src"
        src.mkdir()
        dst = path
    else:
        src = path
        os.mkdir(src)
        dst = tmp_path / "dst"
    with open(os.path.join(src, "big.bin"), "wb") as f:
        f.write(os.urandom(12 * 1024 * 1024))
    for i in range(8):
        with open(os.path.join(src, f"small{i}"), "wb") as f:
            f.write(os.urandom(10_000 + i))
    chown_tree(src, account)
    os.chmod(src, 0o755)
    remote = f"{host}:{name}/"
    endpoints = [f"{src}/", remote] if direction == "push" else [remote, f"{dst}/"]

    # 1 MiB/s keeps the copy going for seconds after the rule is in force.
    argv = [VEZ, "rsync", "-a", "--bwlimit=1024", "--vez-tcp-ports", f"{port}-{port}", *endpoints]
    env = ssh_fixture.env(VEZ_TCP_STALL_SECONDS="3")
    rule = DroppedPort(port)
    proc = start_vez(argv, cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while not established_on(port):
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "no data connection on the chosen port"
            time.sleep(0.05)
        time.sleep(1)
        assert proc.poll() is None, "the copy ended before the path was cut"
        rule.drop()
        out, err = proc.communicate(timeout=90)
    finally:
        rule.remove()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    err = err.decode()
    assert proc.returncode == 0, err
    notices = [line for line in err.splitlines() if "data over ssh" in line]
    assert len(notices) == 1, err
    m = re.fullmatch(rf"vez: {re.escape(host)}: data over ssh \(TCP port {port} stopped answering: "
                     r"(.*)\)", notices[0])
    assert m, notices[0]
    assert m[1] in ("no byte for 3 s with a request outstanding",
                    "Connection timed out (os error 110)") or m[1].endswith(
                        "Connection timed out (os error 110)"), m[1]
    for entry in sorted(os.listdir(src)):
        assert filecmp.cmp(os.path.join(src, entry), os.path.join(dst, entry), shallow=False), entry
    assert sorted(os.listdir(dst)) == sorted(os.listdir(src))
