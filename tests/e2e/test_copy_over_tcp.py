"""Copies to and from an SSH host whose bulk data travels over direct TCP
data connections to the far `vez --server` (or over ssh with --no-tcp):
the trees rsync judges, the data path --stats and -vv show, the fallback
to ssh when no data connection can be had, and --tcp-congestion.

The far helper advertises 127.0.0.1 (sshd's SSH_CONNECTION) and this
machine's own interface addresses, so every probe and data connection
stays on this machine."""

import json
import os
import pathlib
import re
import socket
import subprocess

import pytest

from harness import exported_history, run_vez
from test_copy_local import SUMMARY, format_byte_size, make_tree, partial_names
from test_copy_over_ssh import chown_tree, rsync_differences


def host_congestion_control():
    with open("/proc/sys/net/ipv4/tcp_congestion_control") as f:
        return f.read().strip()


def split_stats(out):
    """The summary line and the --stats lines after it."""
    lines = out.splitlines()
    assert SUMMARY.fullmatch(lines[0] + "\n"), out
    return SUMMARY.fullmatch(lines[0] + "\n"), lines[1:]


def assert_tcp_statistics(stats, congestion):
    """The lifetime block of a copy whose data went over TCP: one record
    per worker session with a data connection, both ends of each."""
    sampled = [line for line in stats if line.startswith("  tcp connection lifetimes sampled:")]
    assert len(sampled) == 1, stats
    m = re.fullmatch(r"  tcp connection lifetimes sampled: (\d+) across 1 path\(s\) "
                     r"\((\d+) socket ends\)", sampled[0])
    assert m, sampled
    records, ends = int(m[1]), int(m[2])
    assert records >= 1 and ends == 2 * records
    at = stats.index(sampled[0])
    assert stats[at + 1] == f"  tcp congestion control: {congestion} ({ends} socket ends)"
    assert stats[at + 2].startswith("  tcp retransmissions (loss signal): ")
    assert stats[at + 3].startswith("  tcp RTT: current average ")
    assert stats[at + 6].startswith("  tcp ECN CE deliveries: ")
    assert "  tcp statistics: unavailable (data used SSH)" not in stats


def assert_only_observations(err):
    """With --stats stderr holds the observed-time report and nothing else:
    no notice of data moving over ssh, no error."""
    lines = err.splitlines()
    assert lines and lines[0].startswith("Observed worker time: "), err
    assert all(line.startswith("  ") for line in lines[1:]), err


# (syntax, direction, options, data over TCP)
ROUND_TRIPS = [
    ("cp", "to", [], True),
    ("cp", "to", ["--no-tcp"], False),
    ("cp", "from", ["--tcp-plain"], True),
    ("cp", "from", ["--no-tcp"], False),
    ("rsync", "to", [], True),
    ("rsync", "to", ["--vez-no-tcp"], False),
    ("rsync", "from", [], True),
    ("rsync", "from", ["--vez-no-tcp"], False),
]


@pytest.mark.parametrize("form, direction, options, over_tcp", ROUND_TRIPS)
def test_round_trip_over_tcp_and_over_ssh(ssh_fixture, far, tmp_path, form, direction, options,
                                          over_tcp):
    account = ssh_fixture.account
    host = f"{account.name}@vzhost"
    name, path = far(direction)
    if direction == "to":
        src = tmp_path / "src"
        src.mkdir()
        files, size = make_tree(src)
        chown_tree(src, account)  # -a keeps owners; the far account must own them
        if form == "cp":
            args = ["cp", *options, "src", "--to", host, "--into", name]
            copied = os.path.join(path, "src")
        else:
            args = ["rsync", "-a", *options, "src/", f"{host}:{name}/"]
            copied = path
        judged_src, judged_dst, skip_owner = src, copied, False
    else:
        os.mkdir(path)
        files, size = make_tree(pathlib.Path(path))
        chown_tree(path, account)
        os.chmod(path, 0o755)
        if form == "cp":
            args = ["cp", *options, "--from", host, name, "--into", "dst"]
            copied = tmp_path / "dst" / name
        else:
            args = ["rsync", "-a", *options, f"{host}:{name}/", "dst/"]
            copied = tmp_path / "dst"
        # cp keeps permissions and times; the copy belongs to whoever ran it.
        judged_src, judged_dst, skip_owner = path, copied, form == "cp"

    r = run_vez(*args, "--stats", cwd=tmp_path, env=ssh_fixture.env(), timeout=120)
    assert r.status == 0, r.err
    m, stats = split_stats(r.out)
    assert (m["files"], m["size"], m["unchanged"], m["dirs"]) == (
        str(files), format_byte_size(size), "0 B", "5")
    assert_only_observations(r.err)
    if over_tcp:
        assert_tcp_statistics(stats, host_congestion_control())
    else:
        assert stats[-1] == "  tcp statistics: unavailable (data used SSH)"
        assert not any(line.startswith("  tcp connection lifetimes") for line in stats)

    if skip_owner:
        proc = subprocess.run(["rsync", "-anc", "--no-o", "--no-g", "--itemize-changes",
                               f"{judged_src}/", f"{judged_dst}/"], stdout=subprocess.PIPE,
                              check=True)
        assert proc.stdout == b""
    else:
        assert rsync_differences(judged_src, judged_dst) == ""
    assert partial_names(path) == [] and partial_names(tmp_path) == []

    again = run_vez(*args, cwd=tmp_path, env=ssh_fixture.env(), timeout=120)
    assert (again.status, again.err) == (0, "")
    m = SUMMARY.fullmatch(again.out)
    assert m, again.out
    assert (m["files"], m["unchanged"], m["unchanged_files"], m["dirs"]) == (
        "0", format_byte_size(size), str(files), "0")


def side_block(err, endpoint="vzhost"):
    """The -vv block of one side: its header and the indented lines under it."""
    lines = err.splitlines()
    start = lines.index(f"vez: {endpoint}:")
    end = start + 1
    while end < len(lines) and lines[end].startswith("  "):
        end += 1
    return lines[start:end], lines[end:]


def small_source(tmp_path, account):
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_bytes(b"x" * 70_000)
    chown_tree(src, account)
    return src


# -vv over TCP: the helper, the probed addresses (127.0.0.1 from sshd's
# SSH_CONNECTION leads), the congestion control and the planned transport.
@pytest.mark.parametrize("options, congestion, transport", [
    # The listener reports the algorithm its connections get: the host's.
    ([], "  congestion control: remote listener {host} (host default)",
     "  transport: encrypted TCP planned (reachability preflight passed)"),
    (["--tcp-plain", "--tcp-congestion", "reno"],
     "  congestion control: remote listener reno; local data sockets request reno",
     "  transport: plaintext TCP planned (reachability preflight passed)"),
])
def test_vv_shows_the_tcp_data_path(ssh_fixture, far, tmp_path, options, congestion, transport):
    small_source(tmp_path, ssh_fixture.account)
    name, path = far("vv")
    r = run_vez("cp", "-vv", *options, "src", "--to", "vzhost", "--into", name, cwd=tmp_path,
                env=ssh_fixture.env(), timeout=120)
    assert r.status == 0, r.err
    block, rest = side_block(r.err)
    assert block[:4] == [
        "vez: vzhost:",
        "  control: connected via ssh; remote linux-x86_64",
        "  ssh client: OpenSSH 9.2",
        "  helper: v0.7.0 (--vez-path)",
    ]
    assert re.fullmatch(r"  TCP 127\.0\.0\.1:(\d+): reachable, link speed unknown, "
                        r"selected by preflight", block[4]), block
    port = int(re.fullmatch(r"  TCP 127\.0\.0\.1:(\d+): .*", block[4])[1])
    assert 47600 <= port <= 47699
    assert all(line.startswith("  TCP ") for line in block[5:-2]), block
    assert block[-2:] == [congestion.format(host=host_congestion_control()), transport]
    # An automatic count over TCP starts with 16 connections.
    assert rest[0] == "vez: concurrency: starting with 16 connections (auto-tuned)"
    with open(os.path.join(path, "src", "f"), "rb") as f:
        assert f.read() == b"x" * 70_000


@pytest.mark.parametrize("form, transport", [
    ("cp", "  transport: SSH planned (--no-tcp)"),
    ("rsync", "  transport: SSH planned (--vez-no-tcp)"),
])
def test_vv_and_stats_without_tcp(ssh_fixture, far, tmp_path, form, transport):
    small_source(tmp_path, ssh_fixture.account)
    name, path = far("vvssh")
    if form == "cp":
        args = ["cp", "-vv", "--stats", "--no-tcp", "src", "--to", "vzhost", "--into", name]
    else:
        args = ["rsync", "-a", "-vv", "--stats", "--vez-no-tcp", "src/", f"vzhost:{name}/"]
    r = run_vez(*args, cwd=tmp_path, env=ssh_fixture.env(), timeout=120)
    assert r.status == 0, r.err
    block, rest = side_block(r.err)
    assert block[-2:] == ["  congestion control: remote listener unavailable (host default)",
                          transport]
    assert not any(line.startswith("  TCP ") for line in block)
    # Data over ssh with an automatic count: the tuner aims at its target,
    # which starts at 8 connections.
    assert rest[0] == "vez: concurrency: target 8 connections (auto-tuned)", rest
    assert r.out.splitlines()[-1] == "  tcp statistics: unavailable (data used SSH)"


OBSERVED_BLOCK = re.compile(
    r"  (?P<side>source|destination) worker (?P<worker>\d+)(?::vzhost)?(?: \(tcp [^)]+\))? "
    r"\(process (?P<process>[0-9a-f]{32}); sample age \d+ms\):")


def observed_blocks(err):
    """The per-endpoint blocks of the observed-time report on stderr:
    (side, worker, process, {role: line}) per heading, in order."""
    lines = err.splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("Observed worker time: "))
    blocks = []
    for line in lines[at + 1:]:
        m = OBSERVED_BLOCK.fullmatch(line)
        if m:
            blocks.append((m["side"], int(m["worker"]), m["process"], {}))
        elif line.startswith("    "):
            role, _, text = line[4:].partition(": ")
            assert role not in blocks[-1][3], (role, line, err)
            blocks[-1][3][role] = text
        else:
            assert line.startswith("  Process "), line
    return blocks


def written_bytes(text):
    m = re.search(r"destination write (\d+) bytes", text)
    return int(m[1]) if m else 0


# One far `vez` serves every TCP data connection, yet each destination
# worker's block in -vv --stats, and its endpoint's "activity" in
# --results, holds only that worker's own two actors, as over ssh; so the
# bytes the blocks show add up to what was copied.
@pytest.mark.parametrize("options", [[], ["--no-tcp"]])
def test_each_destination_worker_observes_only_its_own_actors(ssh_fixture, far, tmp_path,
                                                              options):
    src = tmp_path / "src"
    src.mkdir()
    size = 5 * 1024 * 1024  # above the small-file size: one worker per file
    for i in range(4):
        (src / f"f{i}").write_bytes(bytes([65 + i]) * (size + i))
    total = 4 * size + 6
    chown_tree(src, ssh_fixture.account)
    name, path = far("observed")
    r = run_vez("cp", "-vv", "--stats", *options, "--performance-tuning", "workers=4",
                "--results", "r.ndjson", "src", "--to", "vzhost", "--into", name, cwd=tmp_path,
                env=ssh_fixture.env(), timeout=120)
    assert r.status == 0, r.err
    assert rsync_differences(src, os.path.join(path, "src")) == ""

    heading = next(line for line in r.err.splitlines() if line.startswith("Observed worker time: "))
    assert re.search(r"s observed; 4 workers; parking excluded: ", heading), heading
    blocks = observed_blocks(r.err)
    destination = [b for b in blocks if b[0] == "destination"]
    assert sorted(b[1] for b in destination) == [0, 1, 2, 3], r.err
    for _, worker, _, actors in destination:
        assert set(actors) <= {"filesystem", "server"}, r.err
        assert written_bytes(actors.get("server", "")) == 0, r.err
    assert sum(written_bytes(b[3].get("filesystem", "")) for b in destination) == total, r.err
    # Over TCP one helper process serves every data connection; over ssh
    # each worker has a helper of its own.
    assert len({b[2] for b in destination}) == (4 if options else 1), r.err

    with open(tmp_path / "r.ndjson", encoding="utf-8") as f:
        records = [json.loads(line) for line in f]
    activity = [rec["activity"] for rec in records if rec.get("activity")][-1]
    endpoints = [e for e in activity["endpoints"] if e["label"].startswith("destination worker ")]
    assert sorted(int(re.match(r"destination worker (\d+)", e["label"])[1])
                  for e in endpoints) == [0, 1, 2, 3]
    for e in endpoints:
        assert [a["role"] for a in e["cumulative_actors"]] == ["filesystem", "server"], e
        assert e["cumulative_actors"][1]["bytes"] == {}, e
    assert sum(e["cumulative_actors"][0]["bytes"].get("destination_write", 0)
               for e in endpoints) == total


@pytest.fixture
def taken_port():
    """A port held on both families, so that a helper cannot listen on it."""
    v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    v4.bind(("0.0.0.0", 0))
    v4.listen(1)
    port = v4.getsockname()[1]
    v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    try:
        v6.bind(("::", port))
        v6.listen(1)
    except OSError:
        pass  # no IPv6 here, or the number is taken there already: either way not free
    yield port
    v4.close()
    v6.close()


# A side whose helper cannot listen moves its data over ssh after one
# notice; -vv names the port range and the cause; -q says nothing.
@pytest.mark.parametrize("options, notice", [
    ([], "vez: vzhost: data over ssh\n"),
    (["--tcp-congestion", "reno"],
     "vez: vzhost: data over ssh; requested congestion control reno is not used by the SSH "
     "fallback\n"),
    (["-q"], ""),
])
def test_no_data_listener_falls_back_to_ssh(ssh_fixture, far, tmp_path, taken_port, options,
                                            notice):
    src = small_source(tmp_path, ssh_fixture.account)
    name, path = far("fallback")
    r = run_vez("cp", *options, "--tcp-ports", str(taken_port), "src", "--to", "vzhost", "--into",
                name, cwd=tmp_path, env=ssh_fixture.env(), timeout=120)
    assert (r.status, r.err) == (0, notice)
    if "-q" not in options:
        assert SUMMARY.fullmatch(r.out), r.out
    assert rsync_differences(src, os.path.join(path, "src")) == ""


def test_no_data_listener_long_notice_with_vv(ssh_fixture, far, tmp_path, taken_port):
    src = small_source(tmp_path, ssh_fixture.account)
    name, path = far("fallbackvv")
    r = run_vez("cp", "-vv", "--tcp-ports", str(taken_port), "src", "--to", "vzhost", "--into",
                name, cwd=tmp_path, env=ssh_fixture.env(), timeout=120)
    assert r.status == 0, r.err
    lines = r.err.splitlines()
    assert lines[0] == (f"vez: vzhost: data over ssh (TCP ports {taken_port}-{taken_port} not "
                        f"reachable: tcp listen: no free port in {taken_port}-{taken_port})")
    block, _ = side_block(r.err)
    assert block[-1] == (f"  transport: SSH planned (TCP unavailable: tcp listen: no free port "
                         f"in {taken_port}-{taken_port})")
    assert rsync_differences(src, os.path.join(path, "src")) == ""


def test_bad_tcp_port_range_refuses_the_copy(ssh_fixture, far, tmp_path):
    small_source(tmp_path, ssh_fixture.account)
    name, path = far("badports")
    r = run_vez("cp", "--tcp-ports", "10-5", "src", "--to", "vzhost", "--into", name,
                cwd=tmp_path, env=ssh_fixture.env(), timeout=120)
    assert (r.status, r.out, r.err) == (2, "", "vez: bad port range 10-5\n")
    assert not os.path.exists(path)


# reno is applied on both ends of every data connection; an algorithm the
# kernel refuses ends the copy before anything is written, never over ssh.
def test_congestion_control_reno_on_both_ends(ssh_fixture, far, tmp_path):
    src = small_source(tmp_path, ssh_fixture.account)
    name, path = far("reno")
    r = run_vez("rsync", "-a", "--stats", "--vez-tcp-congestion", "reno", "src/",
                f"vzhost:{name}/", cwd=tmp_path, env=ssh_fixture.env(), timeout=120)
    assert r.status == 0, r.err
    _, stats = split_stats(r.out)
    assert_tcp_statistics(stats, "reno")
    assert rsync_differences(src, path) == ""


@pytest.mark.parametrize("form, direction", [("cp", "to"), ("cp", "from"), ("rsync", "to")])
def test_refused_congestion_control_never_falls_back(ssh_fixture, far, tmp_path, form, direction):
    small_source(tmp_path, ssh_fixture.account)
    name, path = far("nosuch")
    if direction == "from":
        os.mkdir(path)
        chown_tree(path, ssh_fixture.account)
        args = ["cp", "--tcp-congestion", "nosuch", "--from", "vzhost", name, "--into", "dst"]
    elif form == "cp":
        args = ["cp", "--tcp-congestion", "nosuch", "src", "--to", "vzhost", "--into", name]
    else:
        args = ["rsync", "-a", "--vez-tcp-congestion", "nosuch", "src/", f"vzhost:{name}/"]
    option = "--vez-tcp-congestion" if form == "rsync" else "--tcp-congestion"
    r = run_vez(*args, cwd=tmp_path, env=ssh_fixture.env(), timeout=120)
    assert (r.status, r.out) == (1, "")
    assert r.err == (f"vez: vzhost could not apply {option} nosuch: TCP congestion control nosuch "
                     "was refused: No such file or directory (os error 2)\n")
    if direction == "to":
        assert not os.path.exists(path)
    else:
        assert not (tmp_path / "dst").exists()


# The tuning history keys the route by how the remote side's data travels,
# starts an automatic copy over TCP with 16 workers and keeps the
# reachability preflight of the side.
def test_tuning_history_knows_the_tcp_route(ssh_fixture, far, tmp_path):
    small_source(tmp_path, ssh_fixture.account)
    env = ssh_fixture.env(VEZ_TUNING_HISTORY=str(tmp_path / "h.sqlite"),
                          VEZ_TUNING_CACHE=str(tmp_path / "tuning.json"))
    for options in ([], ["--no-tcp"]):
        name, _ = far("history")
        r = run_vez("cp", *options, "src", "--to", "vzhost", "--into", name, cwd=tmp_path, env=env,
                    timeout=120)
        assert (r.status, r.err) == (0, ""), r.err
    runs, events = exported_history(env, tmp_path)
    assert [runs[i]["context"]["destination_transport"] for i in (1, 2)] == ["EncryptedTcp", "Ssh"]
    assert runs[1]["context"]["source_transport"] == "Local"
    assert runs[1]["context"]["route"] != runs[2]["context"]["route"]
    counts = [e["data"] for e in events[1] if e["kind"] == "starting_count"]
    assert [(c["reason"], c["workers"]) for c in counts] == [("default", 16)]
    preflights = [e["data"] for e in events[1] if e["kind"] == "tcp_preflight"]
    assert len(preflights) == 1
    assert (preflights[0]["role"], preflights[0]["encrypted"]) == ("destination", True)
    first = preflights[0]["candidates"][0]
    assert (first["source"], first["reachable"], first["selected"]) == (
        "remote_interface", True, True)
    assert "tcp_preflight" not in [e["kind"] for e in events[2]]


# VEZ_DEBUG follows the set-up: probes started, each side's data path, the
# set-up's end; with --no-tcp no listener is asked for.
@pytest.mark.parametrize("options, path", [([], r"Some\(TcpDataPath \{ addresses: \[\"127\.0\.0\.1\""),
                                           (["--no-tcp"], None)])
def test_debug_lines_follow_the_set_up(ssh_fixture, far, tmp_path, options, path):
    small_source(tmp_path, ssh_fixture.account)
    name, _ = far("debug")
    r = run_vez("cp", *options, "src", "--to", "vzhost", "--into", name, cwd=tmp_path,
                env=ssh_fixture.env(VEZ_DEBUG="1"), timeout=120)
    assert r.status == 0, r.err
    lines = r.err.splitlines()
    started = [line for line in lines if line.startswith("vez: TCP route probes started at ")]
    ports = [line for line in lines if line.startswith("vez: vzhost: tcp data port ")]
    done = [line for line in lines if re.fullmatch(r"vez: data transport setup complete at "
                                                   r"\d+\.\d\ds", line)]
    assert len(done) == 1, lines
    if path is None:
        assert (started, ports) == ([], [])
    else:
        assert len(started) == 1 and re.fullmatch(r"vez: TCP route probes started at \d+\.\d\ds",
                                                   started[0])
        assert len(ports) == 1 and re.match("vez: vzhost: tcp data port " + path, ports[0]), ports
        assert lines.index(started[0]) < lines.index(ports[0]) < lines.index(done[0])
