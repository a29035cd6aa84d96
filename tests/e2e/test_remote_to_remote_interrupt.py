"""An interrupted copy between two hosts stops on both hosts, as an
interrupted copy to one host does: the coordinator on a (or, relayed,
this machine's own sessions) ends its copy, the receiver or server on b
goes with it, and no ssh is left behind. The copies are slowed down by a
bandwidth ceiling, so that most files are still to come when the signal
arrives. Two sshd and the accounts srcu (a), dstu and rcv (b) as in
test_remote_to_remote, in a module of their own: every process those
accounts run belongs to the copy under test."""

import os
import signal
import subprocess
import time

import pytest

import harness
from test_remote_to_remote import _peer_hosts_dirs, _rcv, _rcv_env, hosts, receiving  # noqa: F401

FILES = 10
SIZE = 256 * 1024
# One file at a time, two seconds each: twenty seconds for the tree. The
# ceiling paces ranges only, so every file goes by ranges.
SLOW = ["--resource-limits", "bandwidth=128,workers=1", "--performance-tuning", "copy-path=ranges"]


def _slow_tree(hosts, name):
    top = os.path.join(hosts.srcu.home, name)
    os.makedirs(top)
    for i in range(FILES):
        with open(os.path.join(top, f"f{i}"), "wb") as f:
            f.write(os.urandom(SIZE))
    subprocess.run(["chown", "-R", f"{hosts.srcu.uid}:{hosts.srcu.gid}", top], check=True)
    return top


def _account_processes(account):
    listing = subprocess.run(["ps", "-o", "pid=,args=", "-u", str(account.uid)],
                             stdout=subprocess.PIPE, check=False).stdout.decode()
    return [line.strip() for line in listing.splitlines() if line.strip()]


def _descendants(pid):
    """The processes below `pid` (children, their children...)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parents[int(entry)] = int(f.read().rsplit(") ", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        for child, its_parent in parents.items():
            if its_parent == parent:
                found.append(child)
                todo.append(child)
    return found


def _published(directory):
    """The files published under their own names (partials start with '.')."""
    try:
        return sorted(name for name in os.listdir(directory) if not name.startswith("."))
    except FileNotFoundError:
        return []


def _wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


@pytest.mark.parametrize("route, how", [
    ("restricted", "ctrl-c"),
    ("restricted", "kill"),
    ("broker", "term"),
    ("relayed", "int"),
])
def test_an_interrupted_copy_stops_on_both_hosts(receiving, tmp_path, route, how):
    hosts = receiving
    name = f"slow-{route}-{how}"
    top = _slow_tree(hosts, name)
    args = [harness.VEZ, "cp", "--from", hosts.a(), top, *SLOW, "--vez-path", hosts.vez_path]
    if route == "restricted":
        args += ["--to", _rcv(hosts), "--into", "inbox"]
        env, receiver = _rcv_env(hosts), hosts.rcv
        landing = os.path.join(hosts.rcv.home, "inbox", name)
    else:
        args += ["--to", hosts.b(), "--into", "slow"]
        args += ["--peer-auth", "broker"] if route == "broker" else ["--coordinate-at", "local"]
        env, receiver = hosts.env(), hosts.dstu
        landing = os.path.join(hosts.dstu.home, "slow", name)
    with open(tmp_path / "out", "wb") as out, open(tmp_path / "err", "wb") as err:
        # A session of its own: Ctrl-C reaches the whole foreground group.
        proc = harness.start_vez(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                                 start_new_session=True)
    try:
        assert _wait_for(lambda: _published(landing) or proc.poll() is not None, 120), \
            open(tmp_path / "err").read()
        assert proc.poll() is None, open(tmp_path / "err").read()
        before = _published(landing)
        local = _descendants(proc.pid)
        assert local, "no ssh under vez"
        if how == "ctrl-c":
            os.killpg(proc.pid, signal.SIGINT)
        else:
            proc.send_signal({"kill": signal.SIGKILL, "term": signal.SIGTERM,
                              "int": signal.SIGINT}[how])
        status = proc.wait(timeout=10)
        signo = {"ctrl-c": signal.SIGINT, "kill": signal.SIGKILL, "term": signal.SIGTERM,
                 "int": signal.SIGINT}[how]
        assert status == -signo, open(tmp_path / "err").read()

        def all_ended():
            return (not any(harness.process_alive(pid) for pid in local)
                    and not _account_processes(hosts.srcu) and not _account_processes(receiver))

        assert _wait_for(all_ended, 10), (
            [pid for pid in local if harness.process_alive(pid)],
            _account_processes(hosts.srcu), _account_processes(receiver))
        # At most the file on its way when the signal came was published
        # since; nothing runs any more that could publish another.
        published = _published(landing)
        assert set(before) <= set(published) and len(published) <= len(before) + 1, \
            (before, published)
        if route != "relayed":
            # The coordinator's clean-up ran: its peer known_hosts went too.
            assert _peer_hosts_dirs(hosts.srcu) == []
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
