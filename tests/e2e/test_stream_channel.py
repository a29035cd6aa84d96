"""The stream-mapping control channel as the invoking program sees it: a
Python peer on one end of a socket pair, vez's channel (driven by
tests/drivers/stream_channel_driver) on the other. Framing, greeting,
refusals, the descriptors of "start" and the escaping of error texts."""

import array
import fcntl
import json
import os
import select
import socket
import stat
import struct
import subprocess

import pytest

from harness import VEZ, base_env

DRIVER = os.path.join(os.path.dirname(VEZ), "tests", "drivers", "stream_channel_driver")
CHANNEL_FD = 5


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        assert chunk, f"peer closed after {len(data)} of {n} bytes"
        data += chunk
    return data


def recv_message(sock):
    """One message: (marker byte, body text, received descriptors)."""
    fds = array.array("i")
    marker, ancillary, _, _ = sock.recvmsg(1, socket.CMSG_SPACE(3 * fds.itemsize))
    for level, kind, data in ancillary:
        assert (level, kind) == (socket.SOL_SOCKET, socket.SCM_RIGHTS)
        fds.frombytes(data[:len(data) - (len(data) % fds.itemsize)])
    assert marker == b"S", marker
    (length,) = struct.unpack(">I", recv_exact(sock, 4))
    return recv_exact(sock, length).decode(), list(fds)


def send_message(sock, body, fds=()):
    if fds:
        sock.sendmsg([b"S"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))])
    else:
        sock.sendall(b"S")
    sock.sendall(struct.pack(">I", len(body)) + body)


class Driver:
    """The driver with the channel's socket at CHANNEL_FD; `peer` is ours."""

    def __init__(self, *steps, channel=None):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        self.peer = ours
        channel = channel if channel is not None else theirs
        target = channel.fileno()

        def place():
            os.dup2(target, CHANNEL_FD)

        self.proc = subprocess.Popen([DRIVER, *steps], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=base_env(), preexec_fn=place, close_fds=False)
        theirs.close()
        if channel is not theirs:
            channel.close()

    def greet(self, hello=b'{"type":"hello","version":1}'):
        body, fds = recv_message(self.peer)
        assert (body, fds) == ('{"type":"hello","version":1}', [])
        send_message(self.peer, hello)

    def finish(self):
        out, err = self.proc.communicate(timeout=60)
        self.peer.close()
        return self.proc.returncode, out.decode().splitlines(), err.decode()

    def finish_with_rest(self):
        """finish(), with whatever the peer could still read after the
        driver ended."""
        out, err = self.proc.communicate(timeout=60)
        rest = b""
        while chunk := self.peer.recv(1 << 20):
            rest += chunk
        self.peer.close()
        return self.proc.returncode, out.decode().splitlines(), err.decode(), rest


def test_a_body_of_the_limit_is_sent_and_one_byte_more_is_refused_unsent():
    d = Driver("open", str(CHANNEL_FD), "send-size", "65536", "send-size", "65537")
    d.greet()
    body, fds = recv_message(d.peer)
    assert (len(body), fds) == (65536, [])
    assert json.loads(body)["type"] == "padding"
    out, err = d.proc.communicate(timeout=60)
    # Nothing of the refused message reached the socket, not even its "S".
    rest = b""
    while chunk := d.peer.recv(1 << 20):
        rest += chunk
    d.peer.close()
    assert (d.proc.returncode, err, rest) == (1, b"", b"")
    assert out.decode().splitlines() == [
        "ok open", "ok sent 65536", "error: stream mapping control message is too large"]


GREETINGS = [
    (b'{"type":"hello","version":1}', "ok open"),
    (b'{"version":1}', "ok open"),
    (b'{"version":2}', "error: unsupported stream mapping protocol version"),
    (b'{}', "error: missing field `version` at line 1 column 2"),
    (b'{"version":1} {"version":1}', None),
]


@pytest.mark.parametrize("hello,expected", GREETINGS)
def test_the_peer_greeting(hello, expected):
    d = Driver("open", str(CHANNEL_FD))
    d.greet(hello)
    status, lines, err = d.finish()
    assert err == ""
    if expected is None:
        assert status == 1 and lines[0].startswith("error: "), lines
    else:
        assert (status, lines) == (0 if expected.startswith("ok") else 1, [expected])


@pytest.mark.parametrize("sent,expected", [
    (b"", "error: invalid stream mapping handshake"),
    (b"S", "error: failed to fill whole buffer"),
    (b"S\0\0", "error: failed to fill whole buffer"),
    (b"S\0\0\0\x0d{\"version\"", "error: failed to fill whole buffer"),
], ids=["before-marker", "after-marker", "inside-length", "inside-body"])
def test_a_peer_closing_before_its_greeting_ends(sent, expected):
    d = Driver("open", str(CHANNEL_FD))
    body, fds = recv_message(d.peer)
    assert (body, fds) == ('{"type":"hello","version":1}', [])
    if sent:
        d.peer.sendall(sent)
    d.peer.shutdown(socket.SHUT_WR)
    status, lines, err = d.finish()
    assert (status, lines, err) == (1, [expected], "")


def test_a_greeting_that_carries_a_descriptor_is_refused_and_the_descriptor_closed():
    r, w = os.pipe()
    d = Driver("open", str(CHANNEL_FD), "wait")
    body, _ = recv_message(d.peer)
    try:
        send_message(d.peer, b'{"type":"hello","version":1}', fds=[w])
    except (BrokenPipeError, ConnectionResetError):
        # The descriptor alone is refusal enough: the driver may close the
        # channel before the rest of the greeting is written.
        pass
    os.close(w)
    line = d.proc.stdout.readline().decode()
    assert line == "error: invalid stream mapping handshake\n"
    # The driver still runs (or has just ended); the pipe's last writer is
    # gone, so its read end reports end of stream.
    ready, _, _ = select.select([r], [], [], 30)
    assert ready and os.read(r, 1) == b""
    os.close(r)
    d.proc.stdin.close()
    assert d.proc.wait(timeout=30) == 1
    d.peer.close()


def test_descriptor_checks():
    # Descriptor 2 is refused before anything is looked at.
    proc = subprocess.run([DRIVER, "open", "2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=base_env(), timeout=60)
    assert (proc.returncode, proc.stdout.decode()) == (
        1, "error: stream mapping control descriptor must be greater than 2\n")
    # A connected TCP socket is not a Unix socket.
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    client = socket.create_connection(listener.getsockname())
    accepted, _ = listener.accept()
    d = Driver("open", str(CHANNEL_FD), channel=client)
    status, lines, _ = d.finish()
    accepted.close()
    listener.close()
    assert (status, lines) == (1, [
        "error: stream mapping control descriptor must be a connected Unix socket: file "
        "descriptor did not correspond to a Unix socket"])


@pytest.mark.parametrize("direction", ["produce", "consume"])
def test_start_hands_over_the_pipe_end_then_the_completion_end(direction):
    d = Driver("open", str(CHANNEL_FD), "start", "4", direction, "ok", "end")
    d.greet()
    body, fds = recv_message(d.peer)
    assert body == '{"type":"start","entry":4,"direction":"%s"}' % direction
    assert len(fds) == 2
    data_fd, done_fd = fds
    assert stat.S_ISFIFO(os.fstat(data_fd).st_mode)
    assert stat.S_ISSOCK(os.fstat(done_fd).st_mode)
    mode = fcntl.fcntl(data_fd, fcntl.F_GETFL) & os.O_ACCMODE
    completion = socket.socket(fileno=done_fd)
    if direction == "produce":
        assert mode == os.O_WRONLY
        os.write(data_fd, b"x" * 100000)
        os.close(data_fd)
        completion.sendall(b"C")
        body, _ = recv_message(d.peer)
        assert body == '{"type":"transferred","entry":4,"error":null}'
        expected = "ok produced 100000 committed"
    else:
        assert mode == os.O_RDONLY
        with os.fdopen(data_fd, "rb") as data:
            assert data.read() == b"consumed bytes\n"  # to end of stream: vez closed its end
        body, _ = recv_message(d.peer)
        assert body == '{"type":"transferred","entry":4,"error":null}'
        completion.sendall(b"C")
        expected = "ok consumed committed"
    completion.close()
    body, _ = recv_message(d.peer)
    assert body == '{"type":"end"}'
    status, lines, err = d.finish()
    assert (status, lines, err) == (0, ["ok open", expected, "ok end"], "")


def test_a_producer_without_commit_fails_its_entry_once():
    d = Driver("open", str(CHANNEL_FD), "start", "0", "produce", "ok")
    d.greet()
    _, (data_fd, done_fd) = recv_message(d.peer)
    os.write(data_fd, b"bytes")
    os.close(data_fd)
    os.close(done_fd)  # no "C"
    body, fds = recv_message(d.peer)
    assert (body, fds) == (
        '{"type":"transferred","entry":0,"error":"stream producer did not commit the upload"}', [])
    status, lines, _, rest = d.finish_with_rest()
    assert (status, lines, rest) == (
        1, ["ok open", "error: stream producer did not commit the upload"], b"")


@pytest.mark.parametrize("direction", ["produce", "consume"])
def test_a_failed_publication_is_reported_once_and_never_as_success(direction):
    d = Driver("open", str(CHANNEL_FD), "start", "7", direction, "refuse")
    d.greet()
    _, (data_fd, done_fd) = recv_message(d.peer)
    completion = socket.socket(fileno=done_fd)
    if direction == "produce":
        os.write(data_fd, b"bytes")
        os.close(data_fd)
        completion.sendall(b"C")  # committed, and still not published
    else:
        with os.fdopen(data_fd, "rb") as data:
            assert data.read() == b"consumed bytes\n"
    body, fds = recv_message(d.peer)
    assert (body, fds) == (
        '{"type":"transferred","entry":7,"error":"publication refused"}', [])
    status, lines, _, rest = d.finish_with_rest()
    completion.close()
    assert (status, lines, rest) == (1, ["ok open", "error: publication refused"], b"")


def test_an_error_text_arrives_escaped_and_only_once():
    text = 'no "such" file\\here\nsecond line\ttab\x01'
    d = Driver("open", str(CHANNEL_FD), "transferred", "3", text, "end")
    d.greet()
    body, _ = recv_message(d.peer)
    assert body == ('{"type":"transferred","entry":3,"error":'
                    '"no \\"such\\" file\\\\here\\nsecond line\\ttab\\u0001"}')
    assert json.loads(body)["error"] == text
    body, _ = recv_message(d.peer)
    assert body == '{"type":"end"}'  # the second report of entry 3 sent nothing
    status, lines, _ = d.finish()
    assert (status, lines) == (0, ["ok open", "ok transferred", "ok again", "ok end"])
