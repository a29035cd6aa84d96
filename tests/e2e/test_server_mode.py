"""The hidden server mode as a client meets it on a byte stream."""

import subprocess

from harness import VEZ, base_env, run_vez

PREAMBLE = b"VEZWIRE\x00\x00\x06v0.7.0"


def test_server_writes_its_preamble_and_refuses_a_silent_client():
    with open("/dev/null", "rb") as devnull:
        proc = subprocess.run([VEZ, "--server"], stdin=devnull, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=base_env(), timeout=60)
    assert proc.returncode == 1
    assert proc.stdout == PREAMBLE
    lines = proc.stderr.decode().splitlines()
    assert len(lines) == 1
    assert lines[0].startswith("vez server: ")


def test_rsync_server_is_the_same_mode():
    r = run_vez("rsync", "--server", input=b"")
    assert r.status == 1
    assert r.stdout == PREAMBLE
    assert r.err.startswith("vez server: wire preamble protocol error")


def test_a_client_of_another_protocol_is_refused():
    r = run_vez("--server", input=b"GET / HTTP/1.1\r\n\r\n")
    assert r.status == 1
    assert r.stdout == PREAMBLE
    assert r.err == ("vez server: wire preamble protocol error: magic mismatch; remote vez may "
                     "predate the build-identified preamble (local v0.7.0)\n")
