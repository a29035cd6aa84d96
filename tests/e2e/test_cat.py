"""`vez cat`: files and standard input to standard output, in its rhythm."""

import os
import subprocess
import time

from harness import VEZ, base_env, run_vez


def test_refuses_options(tmp_path):
    r = run_vez("cat", "-n")
    assert (r.status, r.out) == (1, "")
    assert r.err == 'vez cat: unsupported option "-n"; this cat is not very capable\n'


def test_double_dash_makes_operands(tmp_path):
    (tmp_path / "-n").write_bytes(b"dash")
    r = run_vez("cat", "--", "-n", cwd=tmp_path)
    assert (r.status, r.stdout, r.err) == (0, b"dash", "")


def test_missing_file_then_copies_the_rest(tmp_path):
    (tmp_path / "b").write_bytes(b"bee")
    r = run_vez("cat", str(tmp_path / "missing"), str(tmp_path / "b"))
    assert r.status == 1
    assert r.stdout == b"bee"
    assert r.err == f"vez cat: {tmp_path}/missing: No such file or directory (os error 2)\n"


def test_escape_in_file_name_is_shown_escaped(tmp_path):
    name = str(tmp_path / "bad\x1b[31mname")
    r = run_vez("cat", name)
    assert r.status == 1
    assert r.err == f"vez cat: {tmp_path}/bad\\u{{1b}}[31mname: No such file or directory (os error 2)\n"


def test_stdin_chunks_follow_the_rhythm():
    # 1000 bytes from a pipe arrive as chunks of 128, 384, 192 and 296 bytes,
    # with pauses of 600, 250 and 900 ms between them.
    proc = subprocess.Popen([VEZ, "cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=base_env())
    proc.stdin.write(b"z" * 1000)
    proc.stdin.close()
    sizes, stamps = [], []
    while True:
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        sizes.append(len(chunk))
        stamps.append(time.monotonic())
    assert proc.wait(timeout=30) == 0
    assert sizes == [128, 384, 192, 296]
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    # Pauses are at least as long as the rhythm says (never shorter).
    for gap, pause in zip(gaps, [0.6, 0.25, 0.9]):
        assert gap >= pause - 0.05


def test_empty_argument_list_and_dash_read_stdin():
    r = run_vez("cat", input=b"in")
    assert (r.status, r.stdout) == (0, b"in")
    r = run_vez("cat", "-", "-", input=b"once")
    assert (r.status, r.stdout) == (0, b"once")
