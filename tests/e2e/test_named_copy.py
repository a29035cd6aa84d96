"""Copies to a named destination (`vez cp ... --to @NAME`): the copy end to
end, the sender's refusals, and the receiving machine's side of an
approval and of its transfer channels.

The sender is the server account of the loopback sshd; the receiving
machine is a HOME of its own running the real return connection through
tests/drivers/return_driver, approving through its VEZ_APPROVAL_PROMPT
script (see test_named_exec.py). Every channel of a copy travels through
the receiving machine's return route, and the copy ends with the receipt
that machine signs. The receiving side's own checks are driven by a
scripted client on the forwarded socket, as a sender on the server account
reaches it."""

import json
import os
import re
import shutil
import socket
import stat
import struct
import subprocess

import pytest

from harness import VEZ, base_env
from test_named_exec import exchange, named, online_receiver, wait_for  # noqa: F401 (fixture)
from test_named_exec import module_receiver, plant_registration_of_another_build


ASK = ("vez: requesting permission from @{} (up to 300 seconds; approve on the receiving machine "
       "with its desktop prompt or vez persist receive pending)\n")


def make_tree(server, stem):
    """A small tree owned by the server account, in its home: a text file,
    an empty one, and files larger than one chunk in a nested directory."""
    root = os.path.join(server.account.home, stem)
    os.makedirs(os.path.join(root, "sub", "deeper"))
    files = {"a.txt": b"alpha\n", "sub/b.bin": bytes(range(256)) * 64, "sub/deeper/c": b"",
             "sub/big": os.urandom(3 * 1024 * 1024 + 17)}
    for rel, data in files.items():
        with open(os.path.join(root, rel), "wb") as f:
            f.write(data)
    subprocess.run(["chown", "-R", f"{server.account.uid}:{server.account.gid}", root], check=True)
    return root


def server_file(server, stem, data=b"granted\n"):
    path = os.path.join(server.account.home, stem)
    with open(path, "wb") as f:
        f.write(data)
    os.chown(path, server.account.uid, server.account.gid)
    return path


def same_tree(left, right):
    """What rsync would still send by content, names and symlinks (the
    receiving machine keeps modes and owners of its own): nothing when the
    trees are equal."""
    proc = subprocess.run(["rsync", "-rlnc", "--delete", "--itemize-changes", left + "/",
                           right + "/"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.decode()


def test_an_approved_copy_lands_in_the_receiving_directory(named):
    server, start = named
    lap = online_receiver(server, start)
    data = make_tree(server, "data-" + lap.name)
    try:
        status, out, err = server.run("cp", data, "--to", "@" + lap.name, "--into", "inbox")
        assert (status, err) == (0, ASK.format(lap.name)), err + lap.errors()
        assert "vez-receipt:" not in out
        assert lap.prompt_args() is not None
        landed = os.path.join(lap.cwd, "inbox", os.path.basename(data))
        assert same_tree(data, landed) == ""
        # The files belong to the receiving machine's user.
        assert os.stat(os.path.join(landed, "sub", "big")).st_uid == os.getuid()

        # Another copy is another approval; a changed file is sent again.
        lap.forget_prompt()
        with open(os.path.join(data, "a.txt"), "wb") as f:
            f.write(b"beta, longer\n")
        status, out, err = server.run("cp", data, "--to", "@" + lap.name, "--into", "inbox")
        assert (status, err) == (0, ASK.format(lap.name)), err + lap.errors()
        assert lap.prompt_args() is not None
        assert same_tree(data, landed) == ""
    finally:
        shutil.rmtree(data)


def test_a_denied_copy_writes_nothing(named):
    server, start = named
    lap = online_receiver(server, start, mode="deny")
    data = make_tree(server, "data-" + lap.name)
    try:
        status, out, err = server.run("cp", data, "--to", "@" + lap.name, "--into", "inbox")
    finally:
        shutil.rmtree(data)
    assert (status, out) == (2, "")
    assert err == ASK.format(lap.name) + (
        "vez: receiving machine: request denied on the receiving machine\n")
    assert lap.prompt_args() is not None
    assert os.listdir(lap.cwd) == []


def modes_below(top):
    """The permission bits of top and of every entry below it, by path."""
    out = {".": stat.S_IMODE(os.lstat(top).st_mode)}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            out[os.path.relpath(path, top)] = stat.S_IMODE(os.lstat(path).st_mode)
    return out


@pytest.fixture(scope="module")
def home_lap(ssh_fixture, tmp_path_factory):
    """One receiving machine for the module whose receiving directory is its
    HOME, as a profile made with -C ~ has it (with a ~/.ssh in it), and the
    server account's tree that the tests copy there."""
    base = str(tmp_path_factory.mktemp("home-lap") / "r")
    with module_receiver(ssh_fixture, base, "home", in_home=True) as (server, lap):
        os.mkdir(os.path.join(lap.home, ".ssh"), 0o700)
        data = make_tree(server, "placed-" + lap.name)
        # A directory whose mode a copy keeps.
        os.chmod(os.path.join(data, "sub", "deeper"), 0o700)
        try:
            yield server, lap, data
        finally:
            shutil.rmtree(data)


def prepare_row(top, before, owner=None):
    """The row's own directory `top`, holding with `before` "dir" the
    directory d with a file in it; owned by `owner` (an Account) if given."""
    os.mkdir(top)
    if before == "dir":
        os.mkdir(os.path.join(top, "d"))
        with open(os.path.join(top, "d", "old"), "wb") as f:
            f.write(b"old\n")
    if owner:
        subprocess.run(["chown", "-R", f"{owner.uid}:{owner.gid}", top], check=True)


def local_copy(vez_path, source, placement, extra, before, top, local_top):
    """The same copy to this machine's `local_top`, prepared as `top` was:
    its exit status and standard error, with `local_top` shown as `top`."""
    prepare_row(local_top, before)
    proc = subprocess.run([vez_path, "cp", source, placement[0],
                           os.path.join(local_top, placement[1]), *extra],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return proc.returncode, proc.stderr.decode().replace(local_top, top)


def same_outcome(top, local_top):
    """Both rows hold the same names, bytes and modes."""
    assert same_tree(local_top, top) == ""
    assert modes_below(top) == modes_below(local_top)


# Each row: its name, what is copied (the file a.txt of the tree, or the
# tree itself), the placement option and its destination below the row's
# own directory, what is there before ("dir": a directory d holding a file),
# further options, and the receiving machine's refusal when it refuses the
# copy before anybody is asked ({top} is the row's directory; the same local
# copy fails too, and neither writes anything). Without one, the copy ends
# as the same local copy ends, failures included.
PLACEMENTS = [
    ("as-file", "a.txt", ["--as", "one.txt"], None, [], None),
    ("as-new-file", "a.txt", ["--as-new", "new.txt"], None, [], None),
    ("as-tree", "", ["--as", "exact"], None, [], None),
    ("as-new-tree", "", ["--as-new", "fresh"], None, [], None),
    ("as-file-onto-directory", "a.txt", ["--as", "d"], "dir", [], None),
    ("as-tree-onto-directory", "", ["--as", "d"], "dir", [], None),
    ("as-new-onto-directory", "", ["--as-new", "d"], "dir", [],
     "signed destination {top}/d already exists, but the grant requires a new path"),
    ("as-missing-parent", "", ["--as", "no/such"], None, [],
     "destination directory {top}/no does not exist"),
    ("as-missing-parent-dry-run", "", ["--as", "no/such"], None, ["-n"],
     "destination directory {top}/no does not exist"),
    ("into-missing-levels", "", ["--into", "deep/a/b"], None, [], None),
    ("into-new", "", ["--into-new", "fresh"], None, [], None),
    ("into-new-missing-levels", "", ["--into-new", "a/b"], None, [], None),
    ("into-new-onto-directory", "", ["--into-new", "d"], "dir", [],
     "signed destination {top}/d already exists, but the grant requires a new path"),
    ("into-existing-missing", "", ["--into-existing", "a/b"], None, [],
     "signed destination {top}/a/b does not exist, but the grant requires an existing path"),
    ("dry-run-missing-levels", "", ["--into", "dry/a"], None, ["-n"], None),
]


@pytest.mark.parametrize("row, what, placement, before, extra, refusal", PLACEMENTS,
                         ids=[r[0] for r in PLACEMENTS])
def test_every_placement_gets_what_a_local_copy_gets(home_lap, tmp_path, row, what, placement,
                                                     before, extra, refusal):
    server, lap, data = home_lap
    source = os.path.join(data, what) if what else data
    top = os.path.join(lap.cwd, row)
    prepare_row(top, before)
    lap.forget_prompt()
    status, out, err = server.run("cp", source, "--to", "@" + lap.name, placement[0],
                                  os.path.join(row, placement[1]), *extra)
    local_status, local_err = local_copy(server.fixture.vez_path, source, placement, extra,
                                         before, top, str(tmp_path / row))
    if refusal is None:
        assert (status, err) == (local_status, ASK.format(lap.name) + local_err), \
            err + lap.errors()
        assert lap.prompt_args() is not None
    else:
        assert (status, out, err) == (2, "", ASK.format(lap.name) + "vez: receiving machine: " +
                                      refusal.format(top=top) + "\n")
        assert local_status == 1, local_err
        assert lap.prompt_args() is None
    same_outcome(top, str(tmp_path / row))


@pytest.mark.parametrize("placement", [["--into", "."], ["--as", "."]], ids=["into", "as"])
def test_the_receiving_home_itself_is_refused_before_anybody_is_asked(home_lap, placement):
    """The home holds the account's own ~/.ssh and the receiver's state: the
    grant refuses a copy onto it, whoever would approve it. The refusal
    names the first protected place the destination overlaps (here the
    receiver's identity, the test's HOME not being the account's own)."""
    server, lap, data = home_lap

    def listing():
        return sorted((root, sorted(dirs), sorted(files))
                      for root, dirs, files in os.walk(lap.home))

    before = listing()
    lap.forget_prompt()
    status, out, err = server.run("cp", data, "--to", "@" + lap.name, *placement)
    assert (status, out, err) == (2, "", ASK.format(lap.name) + (
        "vez: receiving machine: command-restricted destination {home} overlaps the receiver's "
        "protected background receiving control state {home}/.vez-receiver-identity; choose a "
        "destination outside the receiver control plane\n").format(home=lap.home))
    assert lap.prompt_args() is None
    assert listing() == before


@pytest.mark.parametrize("requested, planted", [
    # The receiving directory the grant confines the copy to becomes a link.
    ("toc/sub", "toc"),
    # A level the copy goes into, missing when it asked, appears as a link.
    ("toc/sub/deeper", "toc/sub"),
])
def test_the_directory_approved_is_the_directory_written(named, requested, planted):
    server, start = named
    lap = online_receiver(server, start)
    lap.hold_at_gate()
    os.mkdir(os.path.join(lap.cwd, "toc"))
    secret = os.path.join(lap.dir, "secret")
    os.mkdir(secret)
    source = server_file(server, "f-" + lap.name)
    try:
        copy = server.start("cp", source, "--to", "@" + lap.name, "--into", requested)
        wait_for(lap.prompt_args, "the copy to await approval")
        link = os.path.join(lap.cwd, planted)
        if os.path.exists(link):
            os.rename(link, link + ".approved")
        os.symlink(secret, link)
        lap.open_gate()
        out, err = copy.communicate(timeout=120)
    finally:
        os.unlink(source)
    assert (copy.returncode, out.decode()) == (2, "")
    assert err.decode() == ASK.format(lap.name) + (
        "vez: receiving machine: receiving directory changed while awaiting approval\n")
    assert os.listdir(secret) == []


@pytest.mark.parametrize("requested, scope, label, protected", [
    ("{home}/.ssh/x", "{home}/.ssh/x", "SSH configuration directory", "{home}/.ssh"),
    # A link in the receiving directory that leads there.
    ("home-link/.ssh", "{home}/.ssh", "SSH configuration directory", "{home}/.ssh"),
    ("{home}/.vez-receiver-identity", "{home}/.vez-receiver-identity",
     "background receiving control state", "{home}/.vez-receiver-identity"),
])
def test_the_receivers_own_files_are_never_granted(named, requested, scope, label, protected):
    """Whoever would approve it, a copy into the receiving account's control
    files is refused by the grant before anybody is asked."""
    server, start = named
    lap = online_receiver(server, start)
    os.symlink(lap.home, os.path.join(lap.cwd, "home-link"))
    before = {d: sorted(os.listdir(os.path.join(lap.home, d)))
              for d in os.listdir(lap.home)}
    source = server_file(server, "authorized_keys")
    try:
        status, out, err = server.run("cp", source, "--to", "@" + lap.name, "--into",
                                      requested.format(home=lap.home))
    finally:
        os.unlink(source)
    shown = {key: text.format(home=lap.home) for key, text in
             (("scope", scope), ("protected", protected))}
    assert (status, out) == (2, "")
    assert err == ASK.format(lap.name) + (
        "vez: receiving machine: command-restricted destination {scope} overlaps the receiver's "
        "protected {label} {protected}; choose a destination outside the receiver control "
        "plane\n").format(label=label, **shown)
    assert lap.prompt_args() is None
    assert {d: sorted(os.listdir(os.path.join(lap.home, d)))
            for d in os.listdir(lap.home)} == before


@pytest.mark.parametrize("command, message", [
    (["cp", "{data}", "--to", "@{name}", "--into", "inbox", "--rsh", "x"],
     "named destinations own their connection; --vez-path, --rsh, --pscope, --detach, "
     "--peer-auth, and --tcp-plain cannot be combined with them"),
    (["cp", "{data}", "--to", "@{name}", "--into", "inbox", "--performance-tuning",
      "workers=129"],
     "named destinations support at most 128 workers per transfer"),
    (["rsync", "-r", "{data}", "@{name}:inbox"],
     "named destinations require vez cp with local sources"),
])
def test_copies_a_named_destination_cannot_take(named, command, message):
    server, start = named
    lap = online_receiver(server, start)
    data = make_tree(server, "data-" + lap.name)
    argv = [word.format(data=data, name=lap.name) for word in command]
    try:
        status, out, err = server.run(*argv)
    finally:
        shutil.rmtree(data)
    assert (status, out, err) == (2, "", "vez: " + message + "\n")
    # Nobody was asked.
    assert lap.prompt_args() is None


@pytest.mark.parametrize("command, message", [
    (["cp", "--from", "@lap", "x", "--into", "{tmp}/d"],
     "@lap is a named destination, which only receives copies; it cannot be a source"),
    (["rsync", "-r", "@lap:x", "{tmp}/d"],
     "@lap is a named destination, which only receives copies; it cannot be a source"),
    (["cp", "{tmp}/f", "--to", "@lap", "--auth-from", "@lap", "--into", "d"],
     "--auth-from requires an ordinary SSH destination with a plain host and login name"),
])
def test_named_destinations_refused_before_anything_starts(tmp_path, command, message):
    """Nothing is looked up or started: no ssh is run for the name, no
    registry is made."""
    argv = [word.format(tmp=tmp_path) for word in command]
    proc = subprocess.run([VEZ, *argv], env=base_env(HOME=str(tmp_path), PATH="/nonexistent"),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert (proc.returncode, proc.stdout, proc.stderr.decode()) == (2, b"", f"vez: {message}\n")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("placement, kind", [
    (["--to", "@x", "--into", "d"], "Copy"),
    (["--to", "dst@127.0.0.1", "--into", "d", "--auth-from", "@x"], "Forward"),
])
def test_copies_hand_off_to_the_registered_build(tmp_path, placement, kind):
    """A name registered by another build: the copy replaces itself with that
    build, which serves the name's return connection."""
    recorded = plant_registration_of_another_build(str(tmp_path), "x")
    source = os.path.join(tmp_path, "f")
    env = base_env(HOME=str(tmp_path))
    proc = subprocess.run([VEZ, "cp", source, *placement], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert (proc.returncode, proc.stdout, proc.stderr) == (7, b"", b"")
    argv = recorded()
    assert argv[0] == "--return-handoff-v1"
    assert argv[2:] == ["cp", source, *placement]
    guard = json.loads(argv[1])
    assert list(guard) == ["name", "identity", "kind", "registration"]
    assert (guard["name"], guard["identity"], guard["kind"]) == ("x", "v0.6.9", kind)
    assert re.fullmatch("[0-9a-f]{64}", guard["registration"])

    # The handed-off build checks the guard against what is registered now.
    proc = subprocess.run([VEZ, *argv], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert (proc.returncode, proc.stdout, proc.stderr.decode()) == (
        2, b"", "vez: registered return helper has a different build; reconnect from the "
        "receiving machine to refresh it\n")


def open_channel(socket_path, envelope):
    """Sends one request and leaves the connection open for its channel."""
    body = json.dumps(envelope, separators=(",", ":")).encode()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect(socket_path)
    s.sendall(struct.pack(">I", len(body)) + body)
    return s


def recv_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        assert chunk, data
        data += chunk
    return data


def placeholder_bytes(text):
    return list(text.encode())


def copy_request(destination, max_deletions=0):
    """A copy request as a sender builds it: a recursive copy of a
    directory's contents, every path below the placeholder."""
    placeholder = placeholder_bytes("/VEZ-RECEIVE")
    options = [True, True, False, True, True, False, False, False, False, False, False, True, 0, 0]
    limits = [1000, 1 << 30, 1 << 30, 1 << 20, 4, max_deletions]
    receipt = [True, False, 1000, 1 << 20,
               {"AttachedEncrypted": {"suite": "X25519HkdfSha256HkdfSha256ChaCha20Poly1305",
                                      "recipient_public_key": [9] * 32}}]
    return {"destination": placeholder_bytes(destination),
            "copy": {"destination": placeholder, "mutation_scopes": [[placeholder, True]],
                     "policy": ["DirectoryContents", "Replace", "Forbid", "AtomicStaged"],
                     "options": options, "limits": limits},
            "constraints": [0, [[], [], False], "Any", receipt, None]}


def test_channels_of_unknown_transfers_are_refused(named):
    server, start = named
    lap = online_receiver(server, start)
    registration = server.registration(lap.name)

    def envelope(message):
        return {"version": 2, "identity": "v0.7.0", "secret": registration["secret"],
                "message": message}

    token = "t" * 43
    for control in (True, False):
        assert exchange(registration["socket"],
                        envelope({"Open": {"token": token, "control": control}})) == {
            "Error": "transfer authorization expired or is unknown"}
    assert exchange(registration["socket"],
                    envelope({"TcpOpen": {"token": token, "key": [7] * 31}})) == {
        "Error": "invalid reverse TCP key"}
    assert exchange(registration["socket"],
                    envelope({"TcpOpen": {"token": token, "key": [7] * 32}})) == {
        "Error": "unknown transfer authorization"}


def scripted_sender(named):
    """An online receiving machine, its forwarded socket, and how a message
    is wrapped in an envelope it accepts."""
    server, start = named
    lap = online_receiver(server, start)
    registration = server.registration(lap.name)

    def envelope(message):
        return {"version": 2, "identity": "v0.7.0", "secret": registration["secret"],
                "message": message}

    return lap, registration["socket"], envelope


def test_an_approved_copy_opens_its_control_channel_once(named):
    lap, socket_path, envelope = scripted_sender(named)
    reply = exchange(socket_path, envelope({"Request": copy_request("inbox")}))
    assert set(reply) == {"Approved"}, reply
    approved = reply["Approved"]
    assert len(approved["token"]) == 43
    assert bytes(approved["destination"]).decode() == os.path.join(lap.cwd, "inbox")
    assert approved["receipt_key"].startswith("ssh-ed25519 ")
    assert lap.prompt_args() is not None
    token = approved["token"]
    assert exchange(socket_path, envelope({"Open": {"token": token, "control": False}})) == {
        "Error": "transfer control channel has not opened"}
    assert exchange(socket_path, envelope({"TcpOpen": {"token": token, "key": [7] * 32}})) == {
        "Error": "transfer control channel has not opened"}
    # The control channel opens once; its session starts with the wire
    # preamble, and the copy is over when the channel closes.
    control = open_channel(socket_path, envelope({"Open": {"token": token, "control": True}}))
    assert recv_exact(control, 11) == b"\x00\x00\x00\x07\"Ready\""
    assert recv_exact(control, 7) == b"VEZWIRE"
    assert exchange(socket_path, envelope({"Open": {"token": token, "control": True}})) == {
        "Error": "transfer authorization has already been used or expired"}
    # Data channels open while the control channel is open.
    data = open_channel(socket_path, envelope({"Open": {"token": token, "control": False}}))
    assert recv_exact(data, 18) == b"\x00\x00\x00\x07\"Ready\"VEZWIRE"
    assert exchange(socket_path, envelope({"TcpOpen": {"token": token, "key": [7] * 32}})) == {
        "Error": "reverse TCP was not set up"}
    # The end of the control channel ends the transfer and every channel of it.
    control.close()
    wait_for(lambda: exchange(socket_path, envelope({"TcpOpen": {"token": token, "key": [7] * 32}}))
             == {"Error": "unknown transfer authorization"},
             "the transfer to end with its control channel")
    assert exchange(socket_path, envelope({"Open": {"token": token, "control": False}})) == {
        "Error": "transfer authorization expired or is unknown"}
    rest = b""
    while chunk := data.recv(65536):
        rest += chunk
    assert rest.startswith(b"\x00\x00\x06v0.7.0")
    data.close()

    # What the profile cannot grant is refused before anybody is asked.
    lap.forget_prompt()
    assert exchange(socket_path, envelope({"Request": copy_request("../x", max_deletions=1)})) == {
        "Error": "requested deletion limit exceeds laptop --max-delete=0"}
    assert lap.prompt_args() is None
    lap.set_mode("deny")
    assert exchange(socket_path, envelope({"Request": copy_request("inbox")})) == {
        "Error": "request denied on the receiving machine"}


def test_forwarded_copies_are_checked_before_anybody_is_asked(named):
    """A copy to an SSH destination the receiving machine would authorize:
    malformed requests and targets that are not a plain SSH endpoint get
    their own refusals before anybody is asked (test_named_forward.py has
    the approved ones)."""
    lap, socket_path, envelope = scripted_sender(named)

    def forward(request, target="dst@127.0.0.1"):
        return exchange(socket_path, envelope({"Forward": {"target": target, "request": request}}))

    elsewhere = copy_request("inbox")
    elsewhere["copy"]["destination"] = placeholder_bytes("/elsewhere")
    nul = copy_request("in\0box")
    long_destination = copy_request("d" * 4097)
    unreceipted = copy_request("inbox")
    unreceipted["constraints"][3][0] = False
    detached = copy_request("inbox")
    detached["constraints"][3][4] = "DetachedSignedPlaintext"
    for request, message in [
        (elsewhere, "invalid remote copy destination"),
        (nul, "invalid remote copy destination"),
        (long_destination, "invalid remote copy destination"),
        (copy_request("inbox", max_deletions=1),
         "requested deletion limit exceeds laptop --max-delete=0"),
        (unreceipted, "remote copies require an attached encrypted receipt"),
        (detached, "remote copies require an attached encrypted receipt"),
    ]:
        assert forward(request) == {"Error": message}
    plain = ("--auth-from requires an ordinary SSH destination with a plain host and login name")
    for target, message in [
        ("-oProxyCommand=x@127.0.0.1", plain),
        ("dst@-oProxyCommand=x", plain),
        ("dst@host/x", plain),
        ("d st@127.0.0.1", plain),
        ("dst@@lap", plain),
        ("dst@127.0.0.1:0", "SSH port in endpoint dst@127.0.0.1:0 must be between 1 and 65535"),
        ("dst@" + "h" * 509, "destination SSH endpoint is too long"),
    ]:
        assert forward(copy_request("d" * 4096), target) == {"Error": message}, target
    assert lap.prompt_args() is None
