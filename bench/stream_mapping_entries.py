"""A program that drives a stream mapping: runs `vez cp --mapping M
--stream-mapping-fd N --into DIR` with N callback entries whose source is
this program (a few bytes each, committed with "C"), answers the greeting
and serves every "start" until "end". Exits with vez's status.
    /usr/bin/python3 bench/stream_mapping_entries.py ENTRIES path/to/vez DIR [vez options...]
DIR is made fresh, as are the manifest and the --results file beside it.
The channel's framing comes from the tests (tests/e2e/test_stream_mapping.py),
which import pytest: run it with the system Python, which has it."""
import json
import os
import shutil
import socket
import subprocess
import sys

# The control channel as the tests speak it.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from test_stream_mapping import recv_message, send_hello  # noqa: E402


def main():
    entries, vez, target = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    shutil.rmtree(target, ignore_errors=True)
    manifest, results = target + ".ndjson", target + ".results"
    for path in (manifest, results):
        if os.path.exists(path):
            os.unlink(path)
    with open(manifest, "w") as f:
        for i in range(entries):
            f.write(json.dumps({"src": {"stream": i},
                                "dst": {"encoding": "utf-8", "value": f"d{i // 100}/f{i}"}}) + "\n")
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    proc = subprocess.Popen([vez, "cp", "-q", "--mapping", manifest, "--stream-mapping-fd",
                             str(theirs.fileno()), "--results", results, "--into", target,
                             *sys.argv[4:]], pass_fds=(theirs.fileno(),))
    theirs.close()
    greeted = False
    while (message := recv_message(ours)) is not None:
        body, fds = message
        if not greeted:
            send_hello(ours)
            greeted = True
        elif body["type"] == "start":
            data_fd, done_fd = fds
            os.write(data_fd, b"entry %d\n" % body["entry"])
            os.close(data_fd)
            done = socket.socket(fileno=done_fd)
            done.sendall(b"C")
            done.close()
        else:
            for fd in fds:
                os.close(fd)
    sys.exit(proc.wait())


main()
