"""The data of a copy to a named destination over reverse TCP: the sender
(the server account) listens, the receiving machine probes its addresses
and connects every data worker back, opening each connection with the
worker key's 32-byte proof before the encrypted records.

What travelled is judged from the outside: tcpdump on the loopback
interface records the listener's ports (each test has ports of its own),
and the capture is read back here, connection by connection. Without TCP
(--no-tcp, or no port to listen on) the copy still lands, its data on
channels of the return route."""

import os
import shutil
import signal
import socket
import struct
import subprocess
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from test_named_copy import (ASK, copy_request, make_tree, open_channel, recv_exact, same_tree,
                             scripted_sender)
from test_named_exec import exchange, named, online_receiver, wait_for  # noqa: F401 (fixture)

TCPDUMP = "/usr/bin/tcpdump"
MARKER = b"plaintext marker that must never cross the wire in the clear\n"


def key_proof(key):
    """A reverse connection's first 32 bytes: a fixed text sealed under the
    worker's key with the proof role (3), connection id 0, counter 0."""
    return AESGCM(bytes(key)).encrypt(bytes([3]) + bytes(11), b"vez-reverse-tcp1", None)


class Capture:
    """tcpdump on lo for one port range, written to a file as it goes."""

    def __init__(self, path, first, last):
        self.path = path
        self.err = open(path + ".err", "wb+")
        self.proc = subprocess.Popen(
            [TCPDUMP, "-i", "lo", "-U", "-n", "-Z", "root", "-s", "0", "-B", "32768", "-w", path,
             f"tcp portrange {first}-{last}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err)
        wait_for(self.listening, "tcpdump to listen on lo", limit=30)

    def listening(self):
        assert self.proc.poll() is None, self.text()
        return "listening on lo" in self.text()

    def text(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def stop(self):
        """Ends the capture; its packets as (source, destination, seq,
        flags, payload), source and destination as (address, port)."""
        # Lets the last segments reach the file before the capture ends.
        time.sleep(0.5)
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=30)
        with open(self.path, "rb") as f:
            return read_pcap(f.read())


def read_pcap(data):
    magic = struct.unpack("<I", data[:4])[0]
    assert magic in (0xA1B2C3D4, 0xA1B23C4D), hex(magic)
    assert struct.unpack("<I", data[20:24])[0] == 1  # Ethernet frames
    packets = []
    at = 24
    while at + 16 <= len(data):
        included = struct.unpack("<I", data[at + 8:at + 12])[0]
        frame = data[at + 16:at + 16 + included]
        at += 16 + included
        ether_type = struct.unpack(">H", frame[12:14])[0]
        ip = frame[14:]
        if ether_type == 0x0800:
            header = (ip[0] & 0x0F) * 4
            total = struct.unpack(">H", ip[2:4])[0]
            source, destination = socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20])
            tcp = ip[header:total]
        elif ether_type == 0x86DD:
            length = struct.unpack(">H", ip[4:6])[0]
            source = socket.inet_ntop(socket.AF_INET6, ip[8:24])
            destination = socket.inet_ntop(socket.AF_INET6, ip[24:40])
            tcp = ip[40:40 + length]
        else:
            continue
        sport, dport, seq = struct.unpack(">HHI", tcp[:8])
        offset = (tcp[12] >> 4) * 4
        packets.append(((source, sport), (destination, dport), seq, tcp[13], tcp[offset:]))
    return packets


def streams(packets, first, last):
    """Each connection to a listener port in [first, last], from its SYN:
    {(receiver side, listener side): (first segment the receiving machine
    sent, the segments it sent, the segments the sender sent)}, each
    segment once however often it was retransmitted."""
    starts = {}
    for source, destination, seq, flags, _ in packets:
        if flags & 0x02:  # SYN
            starts[(source, destination)] = seq + 1
    segments = {}
    for source, destination, seq, _, payload in packets:
        if payload and (source, destination) in starts:
            segments.setdefault((source, destination), {})[seq] = payload
    result = {}
    for (source, destination), seq in starts.items():
        if not first <= destination[1] <= last:
            continue
        assert (destination, source) in starts, "connection without an answer"
        from_receiver = segments.get((source, destination), {})
        from_sender = segments.get((destination, source), {})
        result[(source, destination)] = (from_receiver.get(seq, b""),
                                         list(from_receiver.values()),
                                         list(from_sender.values()))
    return result


def marked_tree(server, stem):
    """make_tree's tree with a file that repeats a recognisable text."""
    root = make_tree(server, stem)
    path = os.path.join(root, "sub", "marked.txt")
    with open(path, "wb") as f:
        f.write(MARKER * 4096)
    os.chown(path, server.account.uid, server.account.gid)
    return root


def side_block(err, header):
    lines = err.splitlines()
    start = lines.index(header)
    end = start + 1
    while end < len(lines) and lines[end].startswith("  "):
        end += 1
    return lines[start:end]


def test_the_data_of_a_named_copy_goes_over_reverse_tcp(named, tmp_path):
    server, start = named
    lap = online_receiver(server, start)
    data = marked_tree(server, "data-" + lap.name)
    first, last = 47960, 47979
    capture = Capture(str(tmp_path / "lo.pcap"), first, last)
    try:
        status, out, err = server.run("cp", "-vv", "--no-compress", "--tcp-ports",
                                      f"{first}-{last}", data,
                                      "--to", "@" + lap.name, "--into", "inbox")
    finally:
        packets = capture.stop()
    try:
        assert status == 0, err + lap.errors()
        assert err.startswith(ASK.format(lap.name)), err
        block = side_block(err, f"vez: @{lap.name}:")
        assert block[-1] == "  transport: encrypted TCP planned (reachability preflight passed)"
        landed = os.path.join(lap.cwd, "inbox", os.path.basename(data))
        assert same_tree(data, landed) == ""
        # Contents and times; the receiving machine keeps owners and modes
        # of its own.
        proc = subprocess.run(["rsync", "-anc", "--no-o", "--no-g", "--no-p", "--itemize-changes",
                               data + "/", landed + "/"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert (proc.returncode, proc.stdout) == (0, b""), proc.stderr
        with open(os.path.join(data, "sub", "big"), "rb") as f:
            big = f.read()
    finally:
        shutil.rmtree(data)

    connections = streams(packets, first, last)
    assert connections, capture.text()
    # Pieces of the largest file, random bytes sent uncompressed: in the
    # clear, most of them would show.
    samples = [big[at:at + 32] for at in range(0, len(big) - 32, len(big) // 200)]
    proofs = []
    sent = 0
    for (receiver, listener), (proof, from_receiver, from_sender) in connections.items():
        # The receiving machine connects to the sender's listener.
        assert first <= listener[1] <= last
        # A probe connects and leaves at once.
        if not from_receiver:
            assert from_sender == []
            continue
        # A worker's connection opens with its 32-byte key proof, sent on
        # its own, and goes on with encrypted records only.
        assert len(proof) == 32, [len(p) for p in from_receiver]
        assert len(from_receiver) > 1
        proofs.append(proof)
        for payload in from_receiver + from_sender:
            assert not any(sample in payload for sample in samples)
            assert MARKER[:24] not in payload
            assert b"VEZWIRE" not in payload
            assert b"v0.7.0" not in payload
        sent += sum(len(payload) for payload in from_sender)
    # Every worker proves a key of its own.
    assert proofs
    assert len(set(proofs)) == len(proofs)
    # The largest file, random bytes, went over these connections.
    assert sent > len(big), (sent, len(big), capture.text())


def test_a_named_copy_without_tcp_sends_its_data_on_the_return_route(named, tmp_path):
    server, start = named
    lap = online_receiver(server, start)
    data = marked_tree(server, "data-" + lap.name)
    # A port another socket holds: the sender cannot listen there.
    busy = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    busy.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    busy.bind(("::", 0))
    busy.listen(1)
    busy_port = busy.getsockname()[1]
    first, last = 47980, 47989
    capture = Capture(str(tmp_path / "lo.pcap"), first, last)
    runs = []
    try:
        no_port = f"no free port in {busy_port}-{busy_port}"
        for options, notices, transport in [
            (["--no-tcp", "--tcp-ports", f"{first}-{last}"], "",
             "  transport: SSH planned (--no-tcp)"),
            (["--tcp-ports", f"{busy_port}-{busy_port}"],
             f"vez: @{lap.name}: data over ssh (TCP ports {busy_port}-{busy_port} not reachable: "
             f"{no_port})\n",
             f"  transport: SSH planned (TCP unavailable: {no_port})"),
        ]:
            lap.forget_prompt()
            landed = os.path.join(lap.cwd, "inbox" + str(len(runs)))
            status, out, err = server.run("cp", "-vv", *options, data, "--to", "@" + lap.name,
                                          "--into", os.path.basename(landed))
            runs.append((status, err, notices, transport, landed))
    finally:
        packets = capture.stop()
        busy.close()
    try:
        for status, err, notices, transport, landed in runs:
            assert status == 0, err + lap.errors()
            assert err.startswith(ASK.format(lap.name) + notices + f"vez: @{lap.name}:\n"), err
            assert side_block(err, f"vez: @{lap.name}:")[-1] == transport
            assert same_tree(data, os.path.join(landed, os.path.basename(data))) == ""
    finally:
        shutil.rmtree(data)
    # Nothing connected back.
    assert streams(packets, first, last) == {}


def read_frame(sock):
    (length,) = struct.unpack(">I", recv_exact(sock, 4))
    return recv_exact(sock, length)


def test_reverse_tcp_requests_of_an_approved_copy(named):
    """A scripted sender: approval, control channel, probe and worker opens
    on the forwarded socket, against a listener of the test's own."""
    lap, socket_path, envelope = scripted_sender(named)

    def probe(port, ports, advertised=(("127.0.0.1", 0),)):
        return exchange(socket_path, envelope({"TcpProbe": {
            "token": token, "port": port, "ports": list(ports),
            "advertised": [list(a) for a in advertised], "congestion_control": None}}))

    approved = exchange(socket_path, envelope({"Request": copy_request("inbox")}))
    token = approved["Approved"]["token"]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    listener.settimeout(30)
    port = listener.getsockname()[1]
    assert probe(port, (0, 0)) == {"Error": "transfer control channel has not opened"}
    control = open_channel(socket_path, envelope({"Open": {"token": token, "control": True}}))
    assert recv_exact(control, 18) == b"\x00\x00\x00\x07\"Ready\"VEZWIRE"

    # The port must lie in the probe's range; the range must be the one the
    # copy's grant signed (none here).
    for bad_port, ports, message in [
        (0, (0, 0), "reverse TCP port is outside the approved range"),
        (5011, (5000, 5010), "reverse TCP port is outside the approved range"),
        (5010, (5000, 5010), "TCP listener range does not match the signed grant"),
    ]:
        assert probe(bad_port, ports) == {"Error": message}
    assert exchange(socket_path, envelope({"TcpOpen": {"token": token, "key": [7] * 32}})) == {
        "Error": "reverse TCP was not set up"}

    # The probe reaches the listener; every candidate is answered.
    reply = probe(port, (0, 0), advertised=(("127.0.0.1", 0), ("unresolvable.invalid", 0)))
    assert set(reply) == {"TcpProbed"}, reply
    # The SSH target (the server, 127.0.0.1) is one of the advertised
    # addresses already.
    assert reply["TcpProbed"] == [
        {"address": "127.0.0.1", "speed_mbps": 0, "source": "RemoteInterface", "reachable": True,
         "selected": True},
        {"address": "unresolvable.invalid", "speed_mbps": 0, "source": "RemoteInterface",
         "reachable": False, "selected": False}]
    # The grant admits one listener.
    assert probe(port, (0, 0)) == {"Error": "signed grant permits only one TCP listener"}

    # A worker: the receiving machine connects back and proves the key.
    keys = [[n] * 32 for n in (11, 12)]
    workers = []
    for key in keys:
        channel = open_channel(socket_path, envelope({"TcpOpen": {"token": token, "key": key}}))
        assert read_frame(channel) == b'"Ready"'
        while True:
            connection, _ = listener.accept()
            connection.settimeout(30)
            first = connection.recv(32, socket.MSG_WAITALL)
            if first:  # probes connect and close without a byte
                break
            connection.close()
        assert first == key_proof(key)
        workers.append((channel, connection))
    # Closing a worker's return channel ends its data connection, and that
    # one only.
    channel, connection = workers[0]
    channel.close()
    wait_for(lambda: connection.recv(65536) == b"", "the data connection to end")
    other_channel, other = workers[1]
    # (The other's server session started: its records are there.)
    assert other.recv(65536) != b""
    # The end of the control channel ends the other.
    control.close()
    other.settimeout(30)
    wait_for(lambda: other.recv(65536) == b"", "the data connection to end")
    # Its return channel was shut down with it.
    other_channel.settimeout(30)
    assert other_channel.recv(4) == b""
    listener.close()
