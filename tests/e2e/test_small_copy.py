"""`vez cp` of a few small local files to an SSH host: the whole copy goes in
one request on the control connection (no worker connects), and anything
beyond its limits takes the ordinary engine with the same result on disk."""

import json
import os
import re
import shutil
import subprocess
import sys

import pytest

from harness import run_vez
from test_copy_local import SUMMARY, format_byte_size, partial_names

SENDING = re.compile(r"vez: small copy: sending (\d+) files \((\d+) bytes\) in one turn at \d+\.\d\ds\n")
PUBLISHED = re.compile(r"vez: small copy: published at \d+\.\d\ds\n")
WORKER = re.compile(r"vez: worker \d+ connected in \d+\.\d\ds\n")


@pytest.fixture
def far(ssh_fixture):
    """A fresh directory in the far account's home (made unless told not
    to), removed afterwards."""
    home = ssh_fixture.account.home
    made = []

    def name(stem, create=True):
        path = os.path.join(home, f"{stem}-{os.getpid()}-{len(made)}")
        made.append(path)
        if create:
            os.mkdir(path)
            shutil.chown(path, ssh_fixture.account.uid, ssh_fixture.account.gid)
        return os.path.basename(path), path

    yield name
    for path in made:
        shutil.rmtree(path, ignore_errors=True)


def summary(out):
    m = SUMMARY.fullmatch(out)
    assert m, out
    return (m["files"], m["size"], m["unchanged"], m["unchanged_files"], m["dirs"])


def write_files(root, sizes):
    names = []
    for i, size in enumerate(sizes):
        name = f"f{i:02}"
        data = bytes((i * 7 + k) % 251 for k in range(size))
        (root / name).write_bytes(data)
        os.utime(root / name, ns=(1_600_000_000_123_456_789 + i, 1_600_000_000_123_456_789 + i))
        names.append(name)
    return names


def assert_same_files(src, dst, names):
    for name in names:
        a, b = src / name, os.path.join(dst, name)
        assert open(b, "rb").read() == a.read_bytes(), name
        assert os.stat(b).st_mtime_ns == a.stat().st_mtime_ns, name
    assert partial_names(dst) == []


def debug_env(ssh_fixture):
    env = ssh_fixture.env()
    env["VEZ_DEBUG"] = "1"
    return env


def test_three_small_files_go_in_one_turn_and_a_second_run_sends_nothing(
        ssh_fixture, far, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    names = write_files(src, [10, 10, 10])
    name, path = far("small")
    host = f"{ssh_fixture.account.name}@vzhost"
    results = tmp_path / "results.jsonl"
    args = ["cp", *names, "--to", host, "--into", name, "--results", str(results)]

    r = run_vez(*args, cwd=src, env=debug_env(ssh_fixture))
    assert r.status == 0, r.err
    sending = SENDING.search(r.err)
    assert sending and sending.groups() == ("3", "30"), r.err
    assert PUBLISHED.search(r.err), r.err
    assert r.err.index("small copy: sending") < r.err.index("small copy: published")
    assert not WORKER.search(r.err), r.err
    assert summary(r.out) == ("3", "30 B", "0 B", "0", "0")
    assert_same_files(src, path, names)
    assert oct(os.stat(os.path.join(path, "f00")).st_mode & 0o777) == oct(
        (src / "f00").stat().st_mode & 0o777 & ~0o022)

    records = [json.loads(line) for line in results.read_text().splitlines()]
    ops = [x for x in records if x.get("type") == "operation_result"]
    assert sorted((o["dst"]["value"], o["disposition"], o["bytes"]) for o in ops) == [
        (n, "succeeded", 10) for n in names]
    final = [x for x in records if x.get("type") == "result"]
    assert len(final) == 1, records
    assert (final[0]["status"], final[0]["exit_code"], final[0]["files_transferred"],
            final[0]["bytes_transferred"]) == ("success", 0, 3, 30)
    assert "bytes_total_known" not in final[0]

    again = run_vez(*args[:-2], cwd=src, env=debug_env(ssh_fixture))
    assert again.status == 0, again.err
    assert SENDING.search(again.err) and not WORKER.search(again.err), again.err
    assert summary(again.out) == ("0", "0 B", "30 B", "3", "0")


def test_as_writes_the_single_file_under_the_leaf_name(ssh_fixture, far, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    write_files(src, [0])  # an empty file travels without a block
    name, path = far("leaf")
    r = run_vez("cp", "f00", "--to", f"{ssh_fixture.account.name}@vzhost",
                "--as", f"{name}/renamed", cwd=src, env=debug_env(ssh_fixture))
    assert r.status == 0, r.err
    assert SENDING.search(r.err).groups() == ("1", "0"), r.err
    assert summary(r.out) == ("1", "0 B", "0 B", "0", "0")
    assert os.listdir(path) == ["renamed"]
    assert os.path.getsize(os.path.join(path, "renamed")) == 0


# (sizes of the files, whether the destination directory exists, whether
# the small copy takes it)
CASES = [
    pytest.param([1_048_576], True, True, id="one-file-at-the-limit"),
    pytest.param([1_048_577], True, False, id="one-file-over-the-limit"),
    pytest.param([1_000_000] * 5, True, False, id="total-over-the-limit"),
    pytest.param([3] * 64, True, True, id="64-operands"),
    pytest.param([3] * 65, True, False, id="65-operands"),
    pytest.param([10, 10], False, None, id="missing-directory"),
]


@pytest.mark.parametrize("sizes,exists,small", CASES)
def test_limits_choose_the_path_and_the_result_is_the_same(
        ssh_fixture, far, tmp_path, sizes, exists, small):
    src = tmp_path / "src"
    src.mkdir()
    names = write_files(src, sizes)
    name, path = far("limits", create=exists)
    r = run_vez("cp", *names, "--to", f"{ssh_fixture.account.name}@vzhost", "--into", name,
                cwd=src, env=debug_env(ssh_fixture))
    assert r.status == 0, r.err
    if small:
        assert SENDING.search(r.err).groups() == (str(len(sizes)), str(sum(sizes))), r.err
        assert PUBLISHED.search(r.err) and not WORKER.search(r.err), r.err
    elif small is None:
        # The helper refuses a missing directory; the ordinary engine makes it.
        assert re.search(r"vez: small copy declined: .*No such file or directory", r.err), r.err
        assert not PUBLISHED.search(r.err) and WORKER.search(r.err), r.err
    else:
        assert not SENDING.search(r.err) and WORKER.search(r.err), r.err
    assert summary(r.out)[:4] == (f"{len(sizes):,}", format_byte_size(sum(sizes)), "0 B", "0")
    assert_same_files(src, path, names)


def test_a_directory_in_the_way_leaves_the_error_to_the_ordinary_engine(
        ssh_fixture, far, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    names = write_files(src, [10, 10])
    name, path = far("blocked")
    os.mkdir(os.path.join(path, "f01"))
    r = run_vez("cp", *names, "--to", f"{ssh_fixture.account.name}@vzhost", "--into", name,
                cwd=src, env=debug_env(ssh_fixture))
    assert "vez: small copy: a destination is not a regular file; using the ordinary engine" in r.err
    assert WORKER.search(r.err), r.err
    # The ordinary engine copies f00 and refuses to put a file over a directory.
    assert open(os.path.join(path, "f00"), "rb").read() == (src / "f00").read_bytes()
    assert os.path.isdir(os.path.join(path, "f01"))
    assert f"vez: cannot replace directory {name}/f01 with a non-directory\n" in r.err, r.err
    assert r.status == 23
    assert re.fullmatch(r"vez: transferred 1 files \(10 B\), 0 B unchanged \(0 files\), 0 dirs "
                        r"created, \d+:\d\d at \d+ B/s, 1 errors\n", r.out), r.out


def test_a_failed_staging_hands_over_on_a_new_control_connection(ssh_fixture, far, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    names = write_files(src, [10, 20])
    name, path = far("readonly")
    os.chmod(path, 0o555)  # the far account cannot create its partial files
    try:
        r = run_vez("cp", *names, "--to", f"{ssh_fixture.account.name}@vzhost", "--into", name,
                    cwd=src, env=debug_env(ssh_fixture))
    finally:
        os.chmod(path, 0o755)
    staging = re.search(r"vez: small copy: staging failed \((.*)\); using the ordinary engine on a "
                        r"new control connection\n", r.err)
    assert staging and "Permission denied" in staging.group(1), r.err
    # The second control connection, then the ordinary engine's own report.
    assert r.err.count("vez: control connections up in") == 2, r.err
    assert WORKER.search(r.err), r.err
    assert r.status == 23, r.err
    assert re.fullmatch(r"vez: transferred 0 files \(0 B\), 0 B unchanged \(0 files\), 0 dirs "
                        r"created, \d+:\d\d at 0 B/s, 2 errors\n", r.out), r.out
    for n in names:
        assert re.search(rf"vez: {n}: put: create confined file \.{n}\.vez-tmp\.\w+: Permission "
                         r"denied \(os error 13\)\n", r.err), r.err
    assert os.listdir(path) == []


def test_a_source_touched_while_it_is_read_is_held_back_and_reported(ssh_fixture, far, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    names = write_files(src, [10, 10])
    name, path = far("moving")
    # f01's modification time moves on without pause while the copy runs.
    toucher = subprocess.Popen([sys.executable, "-c", (
        "import os, sys\n"
        "p = sys.argv[1]; t = 1_000_000_000\n"
        "try:\n"
        "    os.nice(-10)\n"
        "except PermissionError:\n"
        "    pass\n"
        "os.utime(p, (t, t)); print('moving', flush=True)\n"
        "while True:\n"
        "    t += 1; os.utime(p, (t, t))\n"), str(src / "f01")], stdout=subprocess.PIPE)
    try:
        # On a loaded machine the toucher may start late: the copy begins
        # only once f01 is already moving.
        assert toucher.stdout.readline() == b"moving\n"
        r = run_vez("cp", *names, "--to", f"{ssh_fixture.account.name}@vzhost", "--into", name,
                    "--results", str(tmp_path / "results.jsonl"), cwd=src,
                    env=debug_env(ssh_fixture))
    finally:
        toucher.kill()
        toucher.wait()
    assert PUBLISHED.search(r.err), r.err
    assert "vez: f01: source changed during transfer (or vanished)\n" in r.err, r.err
    assert r.status == 23
    assert re.fullmatch(r"vez: transferred 1 files \(10 B\), 0 B unchanged \(0 files\), 0 dirs "
                        r"created, \d+:\d\d at \d+ B/s, 1 errors\n", r.out), r.out
    records = [json.loads(line) for line in (tmp_path / "results.jsonl").read_text().splitlines()]
    failed = [x for x in records if x.get("type") == "operation_result"
              and x["disposition"] == "failed"]
    assert [(x["dst"]["value"], x["retryable"], x["message"]) for x in failed] == [
        ("f01", "yes", "source changed during transfer (or vanished)")]
    final = [x for x in records if x.get("type") == "result"][0]
    assert (final["status"], final["exit_code"], final["errors"]) == ("partial", 23, 1)
    # Only the file that held still was sent and published.
    assert SENDING.search(r.err).groups() == ("1", "10"), r.err
    assert sorted(os.listdir(path)) == ["f00"]


def test_a_home_relative_destination_and_verbose_names(ssh_fixture, far, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    names = write_files(src, [5, 6])
    name, path = far("home")
    r = run_vez("cp", "-v", *names, "--to", f"{ssh_fixture.account.name}@vzhost",
                "--into", f"~/{name}", cwd=src, env=debug_env(ssh_fixture))
    assert r.status == 0, r.err
    assert SENDING.search(r.err).groups() == ("2", "11"), r.err
    lines = r.out.splitlines(keepends=True)
    assert lines[:2] == ["f00\n", "f01\n"], r.out
    assert summary("".join(lines[2:])) == ("2", "11 B", "0 B", "0", "0")
    assert_same_files(src, path, names)


def test_a_source_named_like_a_partial_file_takes_the_ordinary_engine(ssh_fixture, far, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    odd = ".a.vez-tmp.dp6v5hlyf6sofu3z"
    (src / odd).write_bytes(b"payload")
    name, path = far("partialname")
    r = run_vez("cp", odd, "--to", f"{ssh_fixture.account.name}@vzhost", "--into", name,
                cwd=src, env=debug_env(ssh_fixture))
    assert r.status == 0, r.err
    assert not SENDING.search(r.err) and WORKER.search(r.err), r.err
    assert open(os.path.join(path, odd), "rb").read() == b"payload"
