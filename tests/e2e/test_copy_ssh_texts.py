"""What an SSH copy says when something goes away under it: a source file
that vanished is reported as the source's change (not as the step of the
other side that met it), a worker whose far side cannot take its role
names the cause, and a helper the far shell cannot find (exit status 127)
is not started again."""

import os
import re
import subprocess
import time

from harness import VEZ, run_vez
from test_copy_sources import write


def host_of(ssh_fixture):
    return f"{ssh_fixture.account.name}@vzhost"


def start_vez(args, cwd, env):
    """A vez in the background, its output collected by communicate()."""
    return subprocess.Popen([VEZ, *args], cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)


def wait_for(predicate, what, limit=60):
    """Polls until predicate() holds (not a timing assertion: the limit only
    ends a hung test)."""
    deadline = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < deadline, f"waited too long for {what}"
        time.sleep(0.05)


def partials_below(path):
    found = []
    for _, _, files in os.walk(path):
        found += [n for n in files if ".vez-tmp." in n or n.startswith(".vez")]
    return found


def test_a_source_that_vanishes_during_a_push_is_reported_as_the_source_change(
        ssh_fixture, far, tmp_path):
    # One worker takes the largest file first; the smallest is removed once
    # the first bytes have arrived, long before its turn.
    src = tmp_path / "src"
    for i in range(3):
        write(src / f"big{i}", os.urandom(6 << 20))  # past the one-request small copy
    write(src / "victim", os.urandom(1 << 20))
    subprocess.run(["chown", "-R", f"{ssh_fixture.account.uid}", str(src)], check=True)
    name, path = far("vanish")
    proc = start_vez(["rsync", "-r", "--bwlimit=4096", "--performance-tuning", "workers=1",
                      "src/", f"{host_of(ssh_fixture)}:{name}/"], tmp_path, ssh_fixture.env())
    wait_for(lambda: os.path.isdir(path) and partials_below(path), "the first partial file")
    os.unlink(src / "victim")
    out, err = proc.communicate(timeout=120)
    out, err = out.decode(), err.decode()
    assert proc.returncode == 23, (out, err)
    assert err == "vez: victim: source changed during transfer (or vanished)\n"
    assert out.endswith(", 1 errors\n"), out
    # (A partial file the victim may have left is the next run's to reuse.)
    assert sorted(n for n in os.listdir(path) if not n.startswith(".")) == [
        "big0", "big1", "big2"]


def far_servers(account):
    """The far account's `vez --server` processes, oldest first."""
    ps = subprocess.run(["pgrep", "-u", str(account.uid), "-f", "vez --server"],
                        stdout=subprocess.PIPE, check=False)
    started = {}
    for pid in map(int, ps.stdout.split()):
        try:
            with open(f"/proc/{pid}/stat") as f:
                started[pid] = int(f.read().rsplit(")", 1)[1].split()[19])
        except (OSError, IndexError, ValueError):
            pass  # ended meanwhile
    return sorted(started, key=started.get)


def test_a_worker_refused_by_the_far_side_names_the_cause(ssh_fixture, far, tmp_path):
    # The far control helper holds the destination's descriptor broker; when
    # it is killed, new worker helpers cannot take the destination role.
    src = tmp_path / "src"
    for i in range(6):
        write(src / f"f{i}", os.urandom(6 << 20))
    account = ssh_fixture.account
    subprocess.run(["chown", "-R", f"{account.uid}", str(src)], check=True)
    name, path = far("killed")
    earlier = set(far_servers(account))
    proc = start_vez(["rsync", "-r", "--bwlimit=2048", "--vez-no-tcp", "src/",
                      f"{host_of(ssh_fixture)}:{name}/"], tmp_path, ssh_fixture.env())
    wait_for(lambda: os.path.isdir(path) and partials_below(path), "the first partial file")
    ours = [pid for pid in far_servers(account) if pid not in earlier]
    os.kill(ours[0], 9)  # the oldest: the control session's helper
    _, err = proc.communicate(timeout=120)
    err = err.decode()
    assert proc.returncode != 0
    # Depending on when the worker helpers fail, the refusal reaches the
    # user as this side's worker line, as the far helper's own line, or
    # both; wherever it shows, it names its cause. A worker whose connection
    # the broker's listener queued just before the kill sees it closed
    # instead of refused.
    refused = [line for line in err.splitlines() if "initialize destination worker" in line]
    assert refused, err
    cause = re.compile(
        rf"(vez: worker: {re.escape(host_of(ssh_fixture))}: |vez server: )"
        r"initialize destination worker: "
        r"(connect to descriptor broker /\S+/broker\.sock: (Connection refused|No such file or "
        r"directory) \(os error \d+\)|descriptor broker closed without a response)")
    for line in refused:
        assert cause.fullmatch(line), line
    wait_for(lambda: not set(far_servers(account)) & set(ours), "the far helpers to end")


def test_a_helper_the_far_shell_cannot_find_is_not_started_again(ssh_fixture, far, tmp_path):
    src = tmp_path / "src"
    write(src / "big", os.urandom(3 << 20))  # past the one-request small copy
    log = tmp_path / "ssh-starts"
    first = tmp_path / "first-start"
    script = tmp_path / "ssh-127"
    # The control session starts; every later start finds no vez on the
    # far side, as a shell answers a missing command.
    script.write_text(f"""#!/bin/sh
case " $* " in *" -V "*) exec {ssh_fixture.bin_dir}/ssh "$@" ;; esac
if mkdir {first} 2>/dev/null; then echo started >> {log}; exec {ssh_fixture.bin_dir}/ssh "$@"; fi
echo missing >> {log}
echo "sh: 1: vez: not found" >&2
exit 127
""")
    os.chmod(script, 0o755)
    name, path = far("missing")
    host = host_of(ssh_fixture)
    r = run_vez("rsync", "-r", "-e", str(script), "--vez-no-tcp", "--performance-tuning",
                "workers=1", "src/", f"{host}:{name}/", cwd=tmp_path, env=ssh_fixture.env())
    assert r.status == 1, (r.out, r.err)
    assert r.err == ("sh: 1: vez: not found\n"
                     f"vez: worker: could not start the remote vez on {host}: {host}: remote vez "
                     "exited (exit status: 127)\n")
    assert open(log).read().split() == ["started", "missing"]
    assert not os.path.exists(os.path.join(path, "big"))
