"""Option combinations the copy driver refuses before it reaches any
endpoint: --detach and --peer-auth outside a direct copy between two hosts,
and a TCP congestion-control algorithm for a copy with no host at either
end. The ssh first in PATH records every call and fails like an unreachable
host, so a refusal that came too late would show in its log."""

import os

import pytest

from harness import base_env, run_vez

DETACH = ("--detach and --peer-auth apply only to a direct copy between two different remote "
          "endpoints")
DETACHED_BROKER = ("a constrained agent exists only while vez is attached; --detach requires "
                   "--peer-auth own-credentials and credentials on h1, or an explicit --rsh policy")
AT_DESTINATION = ("--coordinate-at dst requires a read-restricted source enrollment, which is not "
                  "implemented yet; use --peer-auth broker, --peer-auth own-credentials with the "
                  "coordinator's own credentials for the peer, or an explicit --rsh policy")


@pytest.fixture
def recorded_ssh(tmp_path_factory):
    """An environment whose ssh logs its arguments and exits 255."""
    bin_dir = tmp_path_factory.mktemp("bin")
    log = bin_dir / "ssh.log"
    (bin_dir / "ssh").write_text(f"#!/bin/sh\necho \"$@\" >> {log}\nexit 255\n")
    (bin_dir / "ssh").chmod(0o755)
    env = base_env()
    env["PATH"] = f"{bin_dir}:{env['PATH']}"
    return env, log


@pytest.mark.parametrize("args, message", [
    # --detach and --peer-auth belong to a copy one host runs with the other.
    (["cp", "src", "--into", "o1", "--detach"], DETACH),
    (["cp", "src", "--to", "h1", "--into", "o1", "--detach"], DETACH),
    (["cp", "--from", "h1", "src", "--into", "o1", "--detach"], DETACH),
    (["cp", "src", "--to", "h1", "--into", "o1", "--peer-auth", "broker"], DETACH),
    # Given with its default value, it is still given.
    (["cp", "src", "--into", "o1", "--peer-auth", "restricted"], DETACH),
    (["cp", "--coordinate-at", "local", "--from", "h1", "src", "--to", "h2", "--into", "o1",
      "--detach"], DETACH),
    (["cp", "--from", "h1", "src", "--to", "h1", "--into", "o1", "--peer-auth", "own-credentials"],
     DETACH),
    # Between two different hosts the options pass; what such a copy cannot
    # do is refused before any ssh runs.
    (["cp", "--from", "h1", "src", "--to", "h2", "--into", "o1", "--detach"], DETACHED_BROKER),
    (["cp", "--from", "h1", "src", "--to", "h1:2222", "--into", "o1", "--coordinate-at", "dst"],
     AT_DESTINATION),
    # A congestion-control algorithm needs a TCP data socket, so a host.
    (["cp", "src", "--into", "o1", "--tcp-congestion", "reno"],
     "--tcp-congestion applies only to copies with a remote endpoint"),
    (["rsync", "-a", "--vez-tcp-congestion", "reno", "src/", "o1/"],
     "--vez-tcp-congestion applies only to copies with a remote endpoint"),
])
def test_refused_before_any_endpoint_is_reached(tmp_path, recorded_ssh, args, message):
    env, log = recorded_ssh
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "f").write_bytes(b"f")
    r = run_vez(*args, cwd=tmp_path, env=env)
    assert (r.status, r.out, r.err) == (1, "", f"vez: {message}\n")
    assert not log.exists()
    assert sorted(os.listdir(tmp_path)) == ["src"]


def test_results_of_a_refused_option_record_the_failure(tmp_path, recorded_ssh):
    env, log = recorded_ssh
    (tmp_path / "src").mkdir()
    r = run_vez("cp", "--results", "r.ndjson", "src", "--into", "o1", "--tcp-congestion", "cubic",
                cwd=tmp_path, env=env)
    assert (r.status, r.err) == (1, "vez: --tcp-congestion applies only to copies with a remote "
                                    "endpoint\n")
    records = (tmp_path / "r.ndjson").read_text().splitlines()
    assert '"type":"run"' in records[0]
    assert '"status":"failed"' in records[-1] and '"exit_code":1' in records[-1]
    assert not (tmp_path / "o1").exists()
