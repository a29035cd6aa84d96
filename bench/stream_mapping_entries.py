"""A program that drives a stream mapping: runs `vez cp --mapping M
--stream-mapping-fd N --into DIR` with N callback entries whose source is
this program (a few bytes each, committed with "C"), answers the greeting
and serves every "start" until "end". Exits with vez's status.
    bench/stream_mapping_entries.py ENTRIES path/to/vez DIR [vez options...]
DIR is made fresh, as are the manifest and the --results file beside it."""
import array
import json
import os
import shutil
import socket
import struct
import subprocess
import sys


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def recv_message(sock):
    fds = array.array("i")
    marker, ancillary, _, _ = sock.recvmsg(1, socket.CMSG_SPACE(3 * fds.itemsize))
    if not marker:
        return None
    for _, _, data in ancillary:
        fds.frombytes(data[:len(data) - (len(data) % fds.itemsize)])
    (length,) = struct.unpack(">I", recv_exact(sock, 4))
    return json.loads(recv_exact(sock, length)), list(fds)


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
            hello = b'{"type":"hello","version":1}'
            ours.sendall(b"S" + struct.pack(">I", len(hello)) + hello)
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
