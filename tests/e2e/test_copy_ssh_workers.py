"""Worker connections of copies to the loopback sshd's throwaway account:
a worker whose connection cannot be set up at first tries again, a copy
with an automatic worker count tunes itself and keeps its tuning history,
and copies between two hosts are relayed through this machine only when
asked."""

import json
import os
import re
import sqlite3
import subprocess

import pytest

from harness import run_vez
from test_copy_sources import tree_of, write


def host_of(ssh_fixture, alias="vzhost"):
    return f"{ssh_fixture.account.name}@{alias}"


def flaky_ssh(ssh_fixture, tmp_path, failures):
    """An ssh program whose first start (the control session) goes through
    and whose next `failures` starts (worker sessions) fail the way an
    unreachable host does; version queries ("-V") always go through.
    Returns its path and its log of starts."""
    script = tmp_path / "flaky-ssh"
    count = tmp_path / "starts"
    log = tmp_path / "ssh-starts"
    script.write_text(f"""#!/bin/sh
case " $* " in *" -V "*) exec {ssh_fixture.bin_dir}/ssh "$@" ;; esac
n=$(flock {count}.lock sh -c 'n=$(($(cat {count} 2>/dev/null || echo 0) + 1)); echo $n > {count}; echo $n')
if [ "$n" -gt 1 ] && [ "$n" -le $((1 + {failures})) ]; then
  echo refused >> {log}
  echo "ssh: connect to host 127.0.0.1: Connection refused" >&2
  exit 255
fi
echo started >> {log}
exec {ssh_fixture.bin_dir}/ssh "$@"
""")
    os.chmod(script, 0o755)
    return script, log


# connect_with_retry makes six quick attempts of its own before the worker
# sees a failure; six refusals in a row are one failed worker attempt.
@pytest.mark.parametrize("quiet", [False, True], ids=["lines", "quiet"])
def test_a_worker_that_cannot_connect_at_first_retries_and_the_copy_completes(
        ssh_fixture, far, tmp_path, quiet):
    src = tmp_path / "src"
    payload = os.urandom(3 << 20)  # past the one-request small copy
    write(src / "big", payload)
    write(src / "small", b"small\n")
    ssh, log = flaky_ssh(ssh_fixture, tmp_path, failures=6)
    name, path = far("retry")
    r = run_vez("rsync", "-r", *(["-q"] if quiet else []), "-e", str(ssh),
                "--vez-no-tcp", "--performance-tuning", "workers=1", "src/", f"{host_of(ssh_fixture)}:{name}/",
                cwd=tmp_path, env=ssh_fixture.env())
    assert r.status == 0, r.err
    account = host_of(ssh_fixture)
    # The refused ssh starts speak on the inherited standard error.
    expected = "ssh: connect to host 127.0.0.1: Connection refused\n" * 6
    if not quiet:
        expected += (f"vez: worker 0: connection setup failed; retrying in 1s (could not start "
                     f"the remote vez on {account}: {account}: remote vez exited (exit status: "
                     f"255))\n")
    assert r.err == expected
    assert tree_of(path) == {"big": ("file", payload), "small": ("file", b"small\n")}
    assert open(log).read().split() == ["started"] + ["refused"] * 6 + ["started"]


def test_a_worker_that_never_connects_fails_the_copy_after_three_attempts(ssh_fixture, far,
                                                                          tmp_path):
    src = tmp_path / "src"
    write(src / "big", os.urandom(2 << 20))
    ssh, log = flaky_ssh(ssh_fixture, tmp_path, failures=1000)
    name, path = far("noretry")
    r = run_vez("rsync", "-r", "-e", str(ssh), "--vez-no-tcp", "--performance-tuning", "workers=1",
                "src/",
                f"{host_of(ssh_fixture)}:{name}/", cwd=tmp_path, env=ssh_fixture.env())
    assert r.status == 1, (r.out, r.err)
    account = host_of(ssh_fixture)
    cause = f"could not start the remote vez on {account}: {account}: remote vez exited " \
            f"(exit status: 255)"
    refused = "ssh: connect to host 127.0.0.1: Connection refused\n" * 6
    assert r.err == (
        refused + f"vez: worker 0: connection setup failed; retrying in 1s ({cause})\n" +
        refused + f"vez: worker 0: connection setup failed; retrying in 2s ({cause})\n" +
        refused + f"vez: worker: {cause}\n")
    assert open(log).read().split() == ["started"] + ["refused"] * 18
    assert not os.path.exists(os.path.join(path, "big"))


# --- tuned copies ---------------------------------------------------------


def history_rows(path):
    with sqlite3.connect(path) as db:
        runs = db.execute("select id, status, lost, eligible, workers from runs order by id")
        runs = runs.fetchall()
        events = {}
        for run, sequence, data in db.execute(
                "select run, sequence, data from events order by run, sequence"):
            events.setdefault(run, []).append((sequence, json.loads(data)))
    return runs, events


def test_a_tuned_copy_over_ssh_keeps_its_history_and_the_next_copy_starts_from_it(
        ssh_fixture, far, tmp_path):
    src = tmp_path / "src"
    for i in range(40):
        write(src / f"f{i:02}", os.urandom(256 << 10))
    history = tmp_path / "h.sqlite"
    env = ssh_fixture.env(VEZ_TUNING_HISTORY=str(history),
                          VEZ_TUNING_CACHE=str(tmp_path / "tuning.json"))
    host = host_of(ssh_fixture)
    name, path = far("tuned")
    # 10 MiB at 512 KiB/s: about twenty seconds of samples for the tuner.
    r = run_vez("rsync", "-r", "--bwlimit=512", "src/", f"{host}:{name}/", cwd=tmp_path, env=env)
    assert (r.status, r.err) == (0, "")
    assert tree_of(path) == tree_of(src)

    pragmas = subprocess.run(["sqlite3", history, "pragma user_version; pragma journal_mode"],
                             stdout=subprocess.PIPE, check=True, text=True)
    assert pragmas.stdout == "1\nwal\n"
    runs, events = history_rows(history)
    assert [(run, status, lost) for run, status, lost, _, _ in runs] == [(1, "success", 0)]
    sequence = [s for s, _ in events[1]]
    assert sequence == list(range(len(sequence)))
    kinds = [e["kind"] for _, e in events[1]]
    assert kinds[0] == "start" and kinds[-1] == "finish", kinds
    for kind in ("context", "starting_count", "workers_start", "worker", "policy_start",
                 "sample", "policy_end"):
        assert kind in kinds, (kind, kinds)
    for stored in (history, history.with_name("h.sqlite-wal")):
        if stored.exists():
            data = stored.read_bytes()
            assert ssh_fixture.account.name.encode() not in data
            assert b"127.0.0.1" not in data
    # A history row that may seed the next copy of the route.
    with sqlite3.connect(history) as db:
        db.execute("update runs set eligible = 1, workers = 5 where id = 1")
    again, _ = far("tuned-again")
    # The same copy again (the bandwidth limit is part of what the route
    # remembers), into a fresh directory.
    r = run_vez("rsync", "-r", "-vv", "--bwlimit=512", "src/", f"{host}:{again}/", cwd=tmp_path,
                env=env)
    assert r.status == 0, r.err
    assert re.search(r"^vez: auto-tuning: starting with 5 connections from transfer 1 "
                     r"\(\w[\w -]* match\)$", r.err, re.M), r.err
    _, events = history_rows(history)
    counts = [e["data"] for _, e in events[2] if e["kind"] == "starting_count"]
    assert counts[0]["reason"] == "history"
    assert {k: counts[0]["hint"][k] for k in ("refine", "run", "workers")} == \
        {"refine": False, "run": 1, "workers": 5}


# --- two hosts ------------------------------------------------------------


@pytest.fixture
def second_host(ssh_fixture):
    if "vzrelay" not in ssh_fixture.hosts:
        ssh_fixture.add_host("vzrelay")
    return host_of(ssh_fixture, "vzrelay")


def test_a_copy_between_two_hosts_is_relayed_here_only_when_asked(ssh_fixture, far, tmp_path,
                                                                  second_host):
    name, path = far("relaysrc")
    os.mkdir(path)
    payload = os.urandom(2 << 20)
    write(tmp_path / "stage" / "d" / "big", payload)
    write(tmp_path / "stage" / "d" / "small", b"small\n")
    subprocess.run(["cp", "-a", f"{tmp_path}/stage/.", path], check=True)
    subprocess.run(["chown", "-R", f"{ssh_fixture.account.uid}:{ssh_fixture.account.gid}", path],
                   check=True)
    first = host_of(ssh_fixture)
    out_name, out_path = far("relaydst")
    # The enrollment the default route makes is kept in a home of this test's
    # own and revoked at the end, so the far account (shared by the session's
    # other tests) keeps no receiver of it.
    home = tmp_path / "home"
    home.mkdir()
    env = ssh_fixture.env(HOME=str(home))

    refused = run_vez("cp", "--from", first, f"{name}/d", "--to", second_host, "--into",
                      out_name, env=env)
    enrolled = re.match("vez: using command-restricted destination enrollment ([0-9a-f]{32})\n",
                        refused.err)
    try:
        # By default the copy runs on the source host into the enrolled
        # receiver, which needs this machine's agent to log in to the source
        # host.
        assert (refused.status, refused.out) == (1, "")
        assert enrolled and refused.err[enrolled.end():] == (
            "vez: SSH_AUTH_SOCK is not set; authenticating to the source host still needs the "
            "local SSH agent\n"), refused.err
        assert not os.path.exists(out_path)

        r = run_vez("cp", "--coordinate-at", "local", "--from", first, f"{name}/d", "--to",
                    second_host, "--into", out_name, env=env)
        assert r.status == 0, r.err
        assert r.err == "vez: remote-to-remote transfer: relaying data through this machine\n"
        assert r.out.startswith("vez: transferred 2 files (2.00 MiB), ")
        assert tree_of(out_path) == {"d": ("dir", None), "d/big": ("file", payload),
                                     "d/small": ("file", b"small\n")}

        quiet = run_vez("cp", "-q", "--coordinate-at", "local", "--from", first, f"{name}/d",
                        "--to", second_host, "--into", out_name, env=env)
        assert (quiet.status, quiet.out, quiet.err) == (0, "", "")
    finally:
        if enrolled:
            revoked = run_vez("receiver", "revoke", enrolled.group(1), env=env)
            assert revoked.status == 0, revoked.err
            assert not os.path.exists(os.path.join(ssh_fixture.account.home, ".local/share/vez"))


@pytest.mark.parametrize("args, message", [
    (["cp", "--coordinate-at", "src", "{src}", "--into", "out"],
     "--coordinate-at currently applies only to copies between two remote endpoints"),
    (["cp", "--coordinate-at", "dst", "{src}", "--to", "{first}", "--into", "out"],
     "--coordinate-at currently applies only to copies between two remote endpoints"),
])
def test_refusals_of_copies_between_hosts(ssh_fixture, tmp_path, second_host, args, message):
    (tmp_path / "src").mkdir()
    words = [a.format(first=host_of(ssh_fixture), second=second_host, name="x",
                      src=tmp_path / "src") for a in args]
    r = run_vez(*words, cwd=tmp_path, env=ssh_fixture.env())
    assert (r.status, r.out, r.err) == (1, "", f"vez: {message}\n")
    assert sorted(os.listdir(tmp_path)) == ["src"]
