"""S3 copies keep their HTTP connections: many small objects travel over
at most as many kept-alive connections as requests run at once, and a
kept-alive connection the server dropped is replaced without a failed
object, even with no program-level retries."""

import hashlib
import os

import pytest

from harness import s3_cp as cp, s3_copy_summary as summary
from vez_s3_server import Action

COUNT = 50
OBJECTS = 8
# One request slot per object worker: 8 at once.
TUNING = "s3-objects=%d,s3-requests=%d" % (OBJECTS, OBJECTS)


def small_bodies():
    return {"k/f%02d" % i: os.urandom(4096 + i) for i in range(COUNT)}


def fill(server, bodies):
    server.create_bucket("many")
    for key, body in bodies.items():
        server.put("many", key, body)


def local_tree(top, bodies):
    top.mkdir()
    for key, body in bodies.items():
        (top / key.split("/")[1]).write_bytes(body)


def assert_downloaded(out, bodies):
    assert sorted(os.listdir(out)) == sorted(k.split("/")[1] for k in bodies)
    for key, body in bodies.items():
        assert hashlib.sha256((out / key.split("/")[1]).read_bytes()).digest() == hashlib.sha256(body).digest()


@pytest.mark.parametrize("direction", ["download", "upload"])
def test_small_objects_share_kept_alive_connections(own_s3, tmp_path, direction):
    bodies = small_bodies()
    if direction == "download":
        fill(own_s3, bodies)
        own_s3.clear_log()
        run = cp(own_s3.endpoint, "--from", "s3://many", "k", "--into", "out",
                 "--performance-tuning", TUNING, cwd=tmp_path)
        transfers = [r for r in own_s3.requests("GET") if r.key.startswith("k/")]
    else:
        own_s3.create_bucket("many")
        local_tree(tmp_path / "k", bodies)
        own_s3.clear_log()
        run = cp(own_s3.endpoint, "k", "--to", "s3://many", "--performance-tuning", TUNING, cwd=tmp_path)
        transfers = [r for r in own_s3.requests("PUT") if r.key.startswith("k/f")]
    assert run.status == 0, run.err
    assert run.err == ""
    assert summary(run) == ("Copied", COUNT, "201 KiB", 0, 0)
    assert len(transfers) == COUNT
    # Every request after the first of each connection rode a kept-alive one.
    assert own_s3.connections <= OBJECTS, own_s3.connections
    assert sum(1 for r in own_s3.requests() if r.earlier > 0) >= len(own_s3.requests()) - OBJECTS
    if direction == "download":
        assert_downloaded(tmp_path / "out" / "k", bodies)
    else:
        with own_s3.lock:
            stored = {k: o.body for k, o in own_s3.buckets["many"].items() if k.startswith("k/f")}
        assert stored == bodies


@pytest.mark.parametrize("direction", ["download", "upload"])
def test_connection_dropped_by_server_is_replaced_without_failure(own_s3, tmp_path, direction):
    # Every fifth request that begins to arrive on a kept-alive connection
    # finds it closed unread, as when the server's keep-alive time runs out
    # just as the request is sent; s3-retries=0 leaves no program-level
    # retry to hide a failure.
    bodies = small_bodies()
    seen = []

    def every_fifth(earlier):
        seen.append(earlier)
        return len(seen) % 5 == 0

    tuning = TUNING + ",s3-retries=0"
    if direction == "download":
        fill(own_s3, bodies)
        own_s3.drop_kept_alive = every_fifth
        run = cp(own_s3.endpoint, "--from", "s3://many", "k", "--into", "out",
                 "--performance-tuning", tuning, cwd=tmp_path)
        transfers = [r for r in own_s3.requests("GET") if r.key.startswith("k/")]
    else:
        own_s3.create_bucket("many")
        local_tree(tmp_path / "k", bodies)
        own_s3.drop_kept_alive = every_fifth
        run = cp(own_s3.endpoint, "k", "--to", "s3://many", "--performance-tuning", tuning, cwd=tmp_path)
        transfers = [r for r in own_s3.requests("PUT") if r.key.startswith("k/f")]
    assert run.status == 0, run.err
    assert run.err == ""
    assert summary(run) == ("Copied", COUNT, "201 KiB", 0, 0)
    assert own_s3.dropped >= 5, own_s3.dropped
    # Each object was answered once: the dropped requests were sent again
    # on fresh connections and none was lost or doubled.
    assert len(transfers) == COUNT
    if direction == "download":
        assert_downloaded(tmp_path / "out" / "k", bodies)
    else:
        with own_s3.lock:
            stored = {k: o.body for k, o in own_s3.buckets["many"].items() if k.startswith("k/f")}
        assert stored == bodies
