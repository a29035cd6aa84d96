"""`vez receiver enroll|list|revoke` between two throwaway accounts: inv runs
vez, rcv receives through the loopback sshd under the alias rcvhost. The
receiving account's management modes (--restricted-install,
--restricted-revoke) run there as uploaded by vez itself."""

import fcntl
import os
import re
import shutil
import subprocess
import time

import pytest

import harness

ID = re.compile(r"[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")


class Invoker:
    """The account inv with its own key, ssh configuration and PATH wrapper."""

    def __init__(self, fixture):
        self.fixture = fixture
        self.rcv = fixture.account
        self.account = harness.Account("inv")
        home = self.account.home
        self.dir = os.path.join(home, "sshconf")
        os.makedirs(os.path.join(self.dir, "bin"))
        self.key = os.path.join(self.dir, "key")
        shutil.copyfile(fixture.user_key, self.key)
        self.config = os.path.join(self.dir, "config")
        self.point_at(fixture.host().port)
        wrapper = os.path.join(self.dir, "bin", "ssh")
        # Every ssh run is logged (NUL-separated words, one run per line); while
        # the file direct-down exists, a login that names no proxy fails as
        # an unreachable host does, so only a route through --via gets there.
        self.log = os.path.join(self.dir, "ssh.log")
        self.direct_down = os.path.join(self.dir, "direct-down")
        with open(wrapper, "w") as f:
            f.write("\n".join([
                "#!/bin/sh",
                f"printf '%s\\0' \"$@\" >> {self.log}; echo >> {self.log}",
                f'if [ -e {self.direct_down} ]; then case " $* " in *" ProxyCommand=none "*)',
                '  echo "ssh: connect to host rcvhost port 22: Connection refused" >&2; exit 255;;',
                "esac; fi",
                f"exec {harness.REAL_SSH} -F {self.config} \"$@\"",
                "",
            ]))
        os.chmod(wrapper, 0o755)
        subprocess.run(["chown", "-R", f"{self.account.uid}:{self.account.gid}", self.dir],
                       check=True)
        os.chmod(self.key, 0o600)

    def point_at(self, port):
        """(Re)writes the aliases rcvhost and rcvjump to reach 127.0.0.1:port."""
        with open(self.config, "w") as f:
            f.write("\n".join([
                "Host rcvhost rcvjump",
                "  HostName 127.0.0.1",
                f"  Port {port}",
                f"  IdentityFile {self.key}",
                "  IdentitiesOnly yes",
                f"  UserKnownHostsFile {self.fixture.known_hosts}",
                "  StrictHostKeyChecking yes",
                "  BatchMode yes",
                "  ConnectTimeout 10",
                "",
            ]))
        os.chmod(self.config, 0o644)

    def vez(self, *args, timeout=90, program=None, env_extra=()):
        env = ["env", f"PATH={self.dir}/bin:/usr/bin:/bin", f"HOME={self.account.home}",
               "LANG=C.UTF-8", "VEZ_NO_UPDATE_CHECK=1", *env_extra]
        proc = subprocess.run(self.account.prefix() + env + [program or self.fixture.vez_path,
                                                             *args],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)
        return harness.Run(proc.returncode, proc.stdout, proc.stderr)

    def state(self, *parts):
        return os.path.join(self.account.home, ".local/state/vez/restricted", *parts)


@pytest.fixture(scope="module")
def inv(ssh_fixture):
    invoker = Invoker(ssh_fixture)
    yield invoker
    invoker.account.remove()


@pytest.fixture
def rcv_clean(ssh_fixture, inv):
    """Leaves rcv's home and inv's state as they were before the test."""
    home = ssh_fixture.account.home
    yield ssh_fixture.account
    inv.point_at(ssh_fixture.host().port)
    for path in (os.path.join(home, ".local"), os.path.join(home, ".ssh"),
                 os.path.join(home, "incoming"), os.path.join(inv.account.home, ".local")):
        shutil.rmtree(path, ignore_errors=True)


def mode(path):
    return os.lstat(path).st_mode & 0o7777


def listing(home):
    """Every path under `home` with its mode, size and content digest."""
    out = []
    for root, dirs, files in os.walk(home):
        for name in sorted(dirs + files):
            p = os.path.join(root, name)
            st = os.lstat(p)
            data = open(p, "rb").read() if os.path.isfile(p) and not os.path.islink(p) else b""
            out.append((p, st.st_mode, st.st_uid, data))
    return sorted(out)


def test_enroll_list_and_revoke(ssh_fixture, inv, rcv_clean):
    rcv = rcv_clean
    home = rcv.home
    os.makedirs(os.path.join(home, ".ssh"), exist_ok=True)
    keys = os.path.join(home, ".ssh", "authorized_keys")
    with open(keys, "wb") as f:
        f.write(b"# kept comment\r\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKeep kept@example\r\n")
    subprocess.run(["chown", "-R", f"{rcv.uid}:{rcv.gid}", os.path.join(home, ".ssh")],
                   check=True)

    first = inv.vez("receiver", "enroll", f"{rcv.name}@rcvhost:incoming")
    assert first.status == 0, first.err
    m = re.fullmatch(rf"enrolled ({ID.pattern}) for {rcv.name}@rcvhost:{home}/incoming\n",
                     first.out)
    assert m, first.out
    enrollment = m.group(1)
    assert first.err == ""

    content = open(keys, "rb").read()
    lines = content.split(b"\n")
    key_line = [line for line in lines if b"vez-enrollment:" in line]
    assert len(key_line) == 1
    key_text = open(inv.state(enrollment, "enrollment-key")).read()
    public = subprocess.run(["ssh-keygen", "-y", "-f", inv.state(enrollment, "enrollment-key")],
                            stdout=subprocess.PIPE, check=True).stdout.decode().split()
    assert key_line[0].decode() == (
        f'restrict,command="{home}/.local/libexec/vez-receiver --restricted-receiver '
        f'--enrollment={enrollment}" ssh-ed25519 {public[1]} vez-enrollment:{enrollment}')
    assert lines[:2] == [b"# kept comment", b"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKeep kept@example"]
    assert content.endswith(b"\n") and b"\r" not in content
    assert mode(keys) == 0o600

    state = os.path.join(home, ".local/share/vez/restricted", enrollment)
    for name in ("config.json", "allowed-signers", "receipt-key"):
        assert mode(os.path.join(state, name)) == 0o600, name
    for d in (os.path.join(home, ".local/share/vez/restricted"), state,
              os.path.join(state, "replay")):
        assert mode(d) == 0o700, d
    assert mode(os.path.join(home, ".local/libexec/vez-receiver")) == 0o700
    assert open(os.path.join(state, "allowed-signers")).read() == (
        f"vez-enrollment-{enrollment} ssh-ed25519 {public[1]}\n")
    assert sorted(os.listdir(inv.state(enrollment))) == ["enrollment-key", "metadata.json"]
    assert mode(inv.state(enrollment, "enrollment-key")) == 0o600
    assert mode(inv.state(enrollment, "metadata.json")) == 0o600
    assert mode(inv.state(enrollment)) == 0o700
    # No staging copy is left behind.
    assert os.listdir(os.path.join(home, ".local/libexec")) == ["vez-receiver"]
    # The enrollment covers the destination itself, not its parent.
    receipt = open(os.path.join(state, "config.json")).read()
    assert f'"root":"{home}"' in receipt and f'"destination":"{home}/incoming"' in receipt
    metadata = open(inv.state(enrollment, "metadata.json")).read()
    assert f'"canonical_destination":"{home}/incoming"' in metadata

    # The enrollment key alone reaches only the forced command.
    forced = subprocess.run(
        [harness.REAL_SSH, "-F", "/dev/null", "-o", "IdentitiesOnly=yes", "-i",
         inv.state(enrollment, "enrollment-key"), "-o", "BatchMode=yes",
         "-o", f"UserKnownHostsFile={ssh_fixture.known_hosts}", "-p",
         str(ssh_fixture.host().port), f"{rcv.name}@127.0.0.1", "true"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    assert (forced.returncode, forced.stdout, forced.stderr.decode()) == (
        1, b"", "vez restricted receiver: the enrollment key accepts only a vez server request "
        "with one signed grant\n")

    # Enrolling again keeps the id, the line and the receipt key.
    receipt_key = open(os.path.join(state, "receipt-key"), "rb").read()
    again = inv.vez("receiver", "enroll", f"{rcv.name}@rcvhost:incoming")
    assert (again.status, again.out) == (0, first.out), again.err
    assert open(keys, "rb").read() == content
    assert open(os.path.join(state, "receipt-key"), "rb").read() == receipt_key
    assert open(inv.state(enrollment, "enrollment-key")).read() == key_text

    listed = inv.vez("receiver", "list")
    assert (listed.status, listed.out, listed.err) == (
        0, f"{enrollment}\tactive\t{rcv.name}@rcvhost\t{home}\n", "")

    # A live receiver's lease keeps the revocation from finishing.
    holder = subprocess.Popen(
        rcv.prefix() + ["/usr/bin/python3", "-c",
                        "import fcntl,os,sys,time\n"
                        f"fd=os.open({os.path.join(state, 'active-receivers')!r},"
                        "os.O_RDWR|os.O_CREAT,0o600)\n"
                        "fcntl.flock(fd,fcntl.LOCK_SH)\nprint('held',flush=True)\n"
                        "sys.stdin.read()\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"held\n"
        blocked = inv.vez("receiver", "revoke", enrollment)
        assert blocked.status == 1
        assert "vez: waiting for revoked receivers to stop" in blocked.err
        assert blocked.err.endswith(
            "receiver enrollment is revoked but active receivers have not stopped; retry "
            "receiver revoke (last state: active receiver leases are still held)\n"), blocked.err
        assert key_line[0] not in open(keys, "rb").read()
        refused = inv.vez("receiver", "enroll", f"{rcv.name}@rcvhost:incoming")
        assert refused.status == 1
        assert refused.err.endswith(
            "receiver enrollment is revoked; finish receiver revoke before enrolling again\n"), \
            refused.err
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)

    revoked = inv.vez("receiver", "revoke", enrollment)
    assert (revoked.status, revoked.out, revoked.err) == (
        0, f"revoked {enrollment} from {rcv.name}@rcvhost\n", "")
    assert open(keys, "rb").read() == (
        b"# kept comment\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKeep kept@example\n")
    assert not os.path.exists(os.path.join(home, ".local/share/vez")), listing(os.path.join(home, ".local/share"))
    assert not os.path.exists(os.path.join(home, ".local/libexec/vez-receiver"))
    assert os.path.isdir(os.path.join(home, ".local/share"))
    assert not os.path.exists(inv.state(enrollment))
    empty = inv.vez("receiver", "list")
    assert (empty.status, empty.out, empty.err) == (0, "", "")


def test_a_destination_inside_an_enrollment_keeps_that_enrollment_whole(ssh_fixture, inv,
                                                                        rcv_clean):
    rcv = rcv_clean
    os.mkdir(os.path.join(rcv.home, "incoming"))
    os.chown(os.path.join(rcv.home, "incoming"), rcv.uid, rcv.gid)
    first = inv.vez("receiver", "enroll", f"{rcv.name}@rcvhost:incoming")
    assert first.status == 0, first.err
    enrollment = re.match(rf"enrolled ({ID.pattern}) ", first.out).group(1)
    config = os.path.join(rcv.home, ".local/share/vez/restricted", enrollment, "config.json")
    before = open(config).read()
    inside = inv.vez("receiver", "enroll", f"{rcv.name}@rcvhost:incoming/sub")
    assert (inside.status, inside.out, inside.err) == (
        1, "", f"vez: {rcv.home}/incoming/sub lies inside enrollment {enrollment} of "
               f"{rcv.home}/incoming, which keeps that scope: refresh that enrollment with its own "
               "destination, or revoke it before enrolling incoming/sub apart\n")
    # Neither machine's record of the enrollment changed, and no other came.
    assert open(config).read() == before and f'"destination":"{rcv.home}/incoming"' in before
    listed = inv.vez("receiver", "list")
    assert listed.out == f"{enrollment}\tactive\t{rcv.name}@rcvhost\t{rcv.home}\n"
    again = inv.vez("receiver", "enroll", f"{rcv.name}@rcvhost:incoming")
    assert (again.status, again.out) == (0, first.out), again.err
    assert inv.vez("receiver", "revoke", enrollment).status == 0


def test_enroll_and_list_show_control_characters_escaped(ssh_fixture, inv, rcv_clean):
    # A parent directory and a destination whose names hold ESC and BEL.
    rcv = rcv_clean
    parent = "esc\x1b[31m\x07"
    os.mkdir(os.path.join(rcv.home, parent))
    os.chown(os.path.join(rcv.home, parent), rcv.uid, rcv.gid)
    shown = "esc\\u{1b}[31m\\u{7}"
    done = inv.vez("receiver", "enroll", f"{rcv.name}@rcvhost:{parent}/in\x1b")
    assert done.status == 0, done.err
    enrollment = re.match(rf"enrolled ({ID.pattern}) ", done.out).group(1)
    assert done.out == (f"enrolled {enrollment} for {rcv.name}@rcvhost:{rcv.home}/{shown}/"
                        "in\\u{1b}\n")
    inv.point_at(harness.free_port())
    pending = inv.vez("receiver", "enroll", f"{rcv.name}@rcvhost:{parent}/later\x07")
    assert pending.status == 1
    waiting = re.match(rf"vez: enrollment ({ID.pattern}) ", pending.err).group(1)
    listed = inv.vez("receiver", "list")
    assert (listed.status, listed.err) == (0, "")
    assert listed.out == (f"{enrollment}\tactive\t{rcv.name}@rcvhost\t{rcv.home}/{shown}\n"
                          f"{waiting}\tpending\t{rcv.name}@rcvhost\t{shown}/later\\u{{7}}\n")
    assert "\x1b" not in listed.out + done.out and "\x07" not in listed.out + done.out
    inv.point_at(ssh_fixture.host().port)
    assert inv.vez("receiver", "revoke", enrollment).status == 0
    assert inv.vez("receiver", "revoke", waiting).status == 0
    shutil.rmtree(os.path.join(rcv.home, parent))


def test_unreachable_host_leaves_a_pending_enrollment_to_resume(ssh_fixture, inv, rcv_clean):
    rcv = rcv_clean
    inv.point_at(harness.free_port())
    failed = inv.vez("receiver", "enroll", f"{rcv.name}@rcvhost:incoming")
    assert failed.status == 1
    m = re.match(rf"vez: enrollment ({ID.pattern}) remains pending for a safe retry: "
                 rf"restricted enrollment SSH to {rcv.name}@rcvhost failed: exit status: 255: ",
                 failed.err)
    assert m, failed.err
    enrollment = m.group(1)
    assert sorted(os.listdir(inv.state(enrollment))) == ["enrollment-key", "pending.json"]
    key = open(inv.state(enrollment, "enrollment-key"), "rb").read()
    listed = inv.vez("receiver", "list")
    assert listed.out == f"{enrollment}\tpending\t{rcv.name}@rcvhost\tincoming\n"

    inv.point_at(ssh_fixture.host().port)
    done = inv.vez("receiver", "enroll", f"{rcv.name}@rcvhost:incoming")
    assert (done.status, done.out) == (
        0, f"enrolled {enrollment} for {rcv.name}@rcvhost:{rcv.home}/incoming\n"), done.err
    assert open(inv.state(enrollment, "enrollment-key"), "rb").read() == key
    assert sorted(os.listdir(inv.state(enrollment))) == ["enrollment-key", "metadata.json"]
    revoked = inv.vez("receiver", "revoke", enrollment)
    assert revoked.status == 0, revoked.err


@pytest.mark.parametrize("target,message", [
    ("./incoming", "vez: enrollment target must be remote\n"),
    ("incoming", "vez: enrollment target must be remote\n"),
    ("rcv@rcv$(touch x):incoming", "vez: invalid native enrollment endpoint\n"),
    ("rcv@rcv';x:incoming", "vez: invalid native enrollment endpoint\n"),
    ("r;cv@rcvhost:incoming", "vez: invalid native enrollment endpoint\n"),
    (b"rcv@rcvhost:in\xffcoming", "vez: enrollment destination is not UTF-8\n"),
])
def test_enroll_refusals_start_no_ssh(inv, target, message, tmp_path):
    run = inv.vez("receiver", "enroll", target)
    assert (run.status, run.out, run.err) == (1, "", message)
    assert not os.path.exists(inv.state())


@pytest.mark.parametrize("args,message", [
    (["revoke", "0123"], "vez: enrollment ID must be 32 lowercase hexadecimal characters\n"),
    (["revoke", "0" * 32], "vez: enrollment ID must be an RFC 4122 UUID\n"),
    (["revoke", "0123456789ab4def8123456789abcdef"], "vez: no local enrollment has that ID\n"),
    (["revoke", "0123456789ab4def8123456789abcdef", "--via", "a@b@c"],
     "vez: enrollment endpoint contains more than one @\n"),
])
def test_revoke_refusals(inv, rcv_clean, args, message):
    run = inv.vez("receiver", *args)
    assert (run.status, run.out, run.err) == (1, "", message)


def test_receiver_command_line_refusals(inv):
    cases = [
        (["receiver"], "error: 'vez receiver' requires a subcommand but one was not provided\n"),
        (["receiver", "revoke"],
         "error: the following required arguments were not provided:\n  <ENROLLMENT-ID>\n"),
        (["receiver", "enroll"], "error: the following required arguments were not provided:\n"
                                 "  <[USER@]HOST:DESTINATION>\n"),
        (["receiver", "list", "x"], "error: unexpected argument 'x' found\n"),
    ]
    for args, first_lines in cases:
        run = inv.vez(*args)
        assert (run.status, run.out) == (2, ""), args
        assert run.err.startswith(first_lines), (args, run.err)
    assert not os.path.exists(inv.state())


def install_request(rcv, **changes):
    fields = {"version": 4, "id": [0x01] * 6 + [0x41, 0x02, 0x81] + [0x03] * 7,
              "target_login": rcv.name, "requested_destination": "incoming",
              "public_key": "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOVx5ZV2X+1jvRb9TRYk2xD5zyyb/oSB"
                            "Q2xL8YZb3gTn c"}
    fields.update(changes)
    import json
    return json.dumps(fields).encode()


def test_install_mode_refusals_leave_the_account_unchanged(ssh_fixture, rcv_clean):
    rcv = rcv_clean
    cases = [
        (b"{" + b" " * 262_143 + b"}", "restricted enrollment request is too large"),
        (install_request(rcv, version=3), "unsupported restricted enrollment request version"),
        (install_request(rcv, target_login="someone"),
         "enrollment target login does not match the remote account"),
        (install_request(rcv, requested_destination="~"),
         f"command-restricted destination {rcv.home} overlaps the receiver's protected SSH "
         f"configuration directory {rcv.home}/.ssh; choose a destination outside the receiver "
         "control plane"),
        (install_request(rcv, requested_destination="a/../b"),
         "restricted destination must not contain .. components"),
        (install_request(rcv, id=[0] * 16), "enrollment ID must be an RFC 4122 UUID"),
    ]
    before = listing(rcv.home)
    for request, message in cases:
        proc = subprocess.run(rcv.prefix() + [ssh_fixture.vez_path, "--restricted-install"],
                              input=request, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              cwd="/", timeout=60)
        assert (proc.returncode, proc.stdout, proc.stderr.decode()) == (
            1, b"", f"vez restricted installer: {message}\n"), message
        assert listing(rcv.home) == before
    proc = subprocess.run(rcv.prefix() + [ssh_fixture.vez_path, "--restricted-install", "x"],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)
    assert (proc.returncode, proc.stderr) == (
        2, b"vez: restricted installer takes no command-line arguments\n")


def ssh_runs(inv):
    """The argument lists of the ssh runs logged since the last call."""
    runs = []
    if os.path.exists(inv.log):
        with open(inv.log, "rb") as f:
            for line in f.read().split(b"\0\n"):
                if line:
                    runs.append([w.decode() for w in line.split(b"\0")])
        os.remove(inv.log)
    return runs


def via_proxy(rcv):
    return ("ProxyCommand=ssh -a -x -k -T -o ClearAllForwardings=yes -o ControlMaster=no "
            f"-o ControlPath=none -o ForwardX11=no -o PermitLocalCommand=no -W '[%h]:%p' "
            f"-- {rcv.name}@rcvjump")


def test_via_retries_a_transport_failure_only(ssh_fixture, inv, rcv_clean):
    rcv = rcv_clean
    ssh_runs(inv)
    open(inv.direct_down, "w").close()
    try:
        done = inv.vez("receiver", "enroll", f"{rcv.name}@rcvhost:incoming",
                       "--via", f"{rcv.name}@rcvjump")
    finally:
        os.remove(inv.direct_down)
    assert done.status == 0, done.err
    m = re.fullmatch(rf"enrolled ({ID.pattern}) for {rcv.name}@rcvhost:{rcv.home}/incoming\n",
                     done.out)
    assert m, done.out
    enrollment = m.group(1)
    runs = ssh_runs(inv)
    direct = [r for r in runs if "ProxyCommand=none" in r]
    through_via = [r for r in runs if via_proxy(rcv) in r]
    proxies = [r for r in runs if "-W" in r]
    # One refused direct probe, then probe and script through the jump host.
    assert len(direct) == 1 and direct[0][-2:] == [f"{rcv.name}@rcvhost",
                                                 "set -eu; uname -s; uname -m"], runs
    assert [r[-1] for r in through_via][:1] == ["set -eu; uname -s; uname -m"], runs
    assert len(through_via) == 2 and through_via[1][-1].startswith("set -eu; d="), runs
    assert [r[-2:] for r in proxies] == [["--", f"{rcv.name}@rcvjump"]] * 2, runs
    # ssh -G for the login, then those five.
    assert runs[0] == ["-G", "-l", rcv.name, "--", "rcvhost"] and len(runs) == 6, runs

    # The receiving account refusing the request is no transport failure: no
    # second attempt through the jump host.
    refused = inv.vez("receiver", "enroll", f"{rcv.name}@rcvhost:~", "--via",
                      f"{rcv.name}@rcvjump")
    assert refused.status == 1
    assert re.fullmatch(
        rf"vez: enrollment {ID.pattern} remains pending for a safe retry: restricted enrollment "
        rf"SSH to {rcv.name}@rcvhost failed: exit status: 1: vez restricted installer: "
        rf"command-restricted destination {rcv.home} overlaps the receiver's protected SSH "
        rf"configuration directory {rcv.home}/\.ssh; choose a destination outside the receiver "
        r"control plane\n", refused.err), refused.err
    runs = ssh_runs(inv)
    assert len(runs) == 3 and all("ProxyCommand=none" in r for r in runs[1:]), runs

    revoked = inv.vez("receiver", "revoke", enrollment)
    assert (revoked.status, revoked.out) == (
        0, f"revoked {enrollment} from {rcv.name}@rcvhost\n"), revoked.err


def test_authorized_keys2_line_refuses_install_and_revoke(ssh_fixture, inv, rcv_clean):
    rcv = rcv_clean
    home = rcv.home
    inv.point_at(harness.free_port())
    pending = inv.vez("receiver", "enroll", f"{rcv.name}@rcvhost:incoming")
    assert pending.status == 1
    enrollment = re.match(rf"vez: enrollment ({ID.pattern}) ", pending.err).group(1)
    public = subprocess.run(["ssh-keygen", "-y", "-f", inv.state(enrollment, "enrollment-key")],
                            stdout=subprocess.PIPE, check=True).stdout.decode().split()
    inv.point_at(ssh_fixture.host().port)

    for d in (".ssh", ".local", ".local/libexec"):
        os.makedirs(os.path.join(home, d), mode=0o700, exist_ok=True)
    keys2 = os.path.join(home, ".ssh", "authorized_keys2")
    copy = f"from=\"127.0.0.1\" ssh-ed25519 {public[1]} copied\r\n".encode()
    with open(keys2, "wb") as f:
        f.write(copy)
    for d in (".ssh", ".local"):
        subprocess.run(["chown", "-R", f"{rcv.uid}:{rcv.gid}", os.path.join(home, d)],
                       check=True)
    before = listing(home)
    refused = inv.vez("receiver", "enroll", f"{rcv.name}@rcvhost:incoming")
    assert refused.status == 1
    assert refused.err.endswith(
        "vez restricted installer: enrollment key is already authorized by a line in "
        "authorized_keys2; remove it first\n"), refused.err
    assert listing(home) == before

    os.remove(keys2)
    done = inv.vez("receiver", "enroll", f"{rcv.name}@rcvhost:incoming")
    assert done.status == 0, done.err
    keys = os.path.join(home, ".ssh", "authorized_keys")
    installed = open(keys, "rb").read()
    assert installed.endswith(f" vez-enrollment:{enrollment}\n".encode())

    with open(keys2, "wb") as f:
        f.write(b"# other\n" + copy)
    before = listing(home)
    ssh_runs(inv)
    # A refusal of the receiving account is not retried through --via.
    blocked = inv.vez("receiver", "revoke", enrollment, "--via", f"{rcv.name}@rcvjump")
    assert [r for r in ssh_runs(inv) if via_proxy(rcv) in r] == []
    assert blocked.status == 1
    assert blocked.err.endswith(
        "vez restricted revoker: enrollment key is also authorized by a line in "
        "authorized_keys2; refusing revocation\n"), blocked.err
    assert listing(home) == before
    assert os.path.exists(inv.state(enrollment, "metadata.json"))

    os.remove(keys2)
    revoked = inv.vez("receiver", "revoke", enrollment)
    assert (revoked.status, revoked.out) == (
        0, f"revoked {enrollment} from {rcv.name}@rcvhost\n"), revoked.err
    assert open(keys, "rb").read() == b""


def test_revoke_of_a_pending_enrollment(ssh_fixture, inv, rcv_clean):
    rcv = rcv_clean
    inv.point_at(harness.free_port())
    pending = inv.vez("receiver", "enroll", f"{rcv.name}@rcvhost:incoming")
    assert pending.status == 1
    enrollment = re.match(rf"vez: enrollment ({ID.pattern}) ", pending.err).group(1)
    unreachable = inv.vez("receiver", "revoke", enrollment)
    assert unreachable.status == 1
    assert unreachable.err.startswith(
        f"vez: restricted enrollment SSH to {rcv.name}@rcvhost failed: exit status: 255: "), \
        unreachable.err
    assert sorted(os.listdir(inv.state(enrollment))) == ["enrollment-key", "pending.json"]

    inv.point_at(ssh_fixture.host().port)
    revoked = inv.vez("receiver", "revoke", enrollment)
    assert (revoked.status, revoked.out, revoked.err) == (
        0, f"revoked {enrollment} from {rcv.name}@rcvhost\n", "")
    assert not os.path.exists(inv.state(enrollment))
    assert not os.path.exists(os.path.join(rcv.home, ".local/share/vez"))
    listed = inv.vez("receiver", "list")
    assert (listed.status, listed.out) == (0, "")


def test_revoke_mode_refusals_leave_the_account_unchanged(ssh_fixture, rcv_clean):
    import json
    rcv = rcv_clean

    def revoke_request(**changes):
        fields = {"version": 4, "id": [0x01] * 6 + [0x41, 0x02, 0x81] + [0x03] * 7,
                  "target_login": rcv.name,
                  "public_key": "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOVx5ZV2X+1jvRb9TRYk2xD5zyy"
                                "b/oSBQ2xL8YZb3gTn c"}
        fields.update(changes)
        return json.dumps(fields).encode()

    cases = [
        (b"{" + b" " * 262_143 + b"}", "restricted revocation request is too large"),
        (revoke_request(version=3), "unsupported restricted revocation request version"),
        (revoke_request(id=[0] * 16), "enrollment ID must be an RFC 4122 UUID"),
        (revoke_request(target_login="someone"),
         "revocation target login does not match the remote account"),
    ]
    before = listing(rcv.home)
    for request, message in cases:
        proc = subprocess.run(rcv.prefix() + [ssh_fixture.vez_path, "--restricted-revoke"],
                              input=request, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              cwd="/", timeout=60)
        assert (proc.returncode, proc.stdout, proc.stderr.decode()) == (
            1, b"", f"vez restricted revoker: {message}\n"), message
        assert listing(rcv.home) == before
    proc = subprocess.run(rcv.prefix() + [ssh_fixture.vez_path, "--restricted-revoke", "x"],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (
        2, b"", b"vez: restricted revoker takes no command-line arguments\n")


@pytest.mark.parametrize("args,command,status,err", [
    (["--enrollment=0123456789ab4def8123456789abcdef"], None, 1,
     "vez restricted receiver: restricted receiver requires SSH_ORIGINAL_COMMAND from sshd\n"),
    (["--enrollment=0123456789ab4def8123456789abcdef"], "/usr/bin/vez --server", 1,
     "vez restricted receiver: the enrollment key accepts only a vez server request with one "
     "signed grant\n"),
    ([], "vez --server", 2, "vez: restricted receiver requires exactly --enrollment=ID\n"),
])
def test_forced_command_refusals(tmp_path, args, command, status, err):
    # (A command over the 131,072-byte limit cannot reach a process on Linux,
    # whose limit for one environment string is the same: the unit tests
    # hold that refusal.)
    env = harness.base_env()
    if command is not None:
        env["SSH_ORIGINAL_COMMAND"] = command
    r = harness.run_vez("--restricted-receiver", *args, env=env, cwd=tmp_path)
    assert (r.status, r.out, r.err) == (status, "", err)


def test_another_platform_receives_the_verified_release_executable(ssh_fixture, inv):
    """An account whose uname says Linux aarch64 gets the release's
    linux-aarch64 executable, checked against the signed manifest of this
    build's release, where its own platform would get this program's bytes.
    The test release's aarch64 executable is vez-release-test with bytes of
    its own appended (an ELF file ignores them), so that what lands can
    only have come from the release."""
    import gzip
    from release_server import Release, ReleaseServer, file_entry
    from test_helper_bootstrap import DOWNLOAD_TOOLS, RELEASE_TEST, Host

    with open(RELEASE_TEST, "rb") as f:
        own = f.read()
    arm = own + b"\0the release's linux-aarch64 executable\n"
    arm_archive = gzip.compress(arm, 1, mtime=0)

    def with_aarch64(manifest):
        manifest["artifacts"]["linux-aarch64"] = {
            "binary": file_entry("vez-linux-aarch64", arm),
            "archive": file_entry("vez-linux-aarch64.gz", arm_archive)}

    release = Release(RELEASE_TEST, "0.7.0", binary=own, archive=gzip.compress(own, 1, mtime=0),
                      edit=with_aarch64)
    release.files["vez-linux-aarch64.gz"] = arm_archive
    server = ReleaseServer()
    server.publish(release)
    host = Host(ssh_fixture, DOWNLOAD_TOOLS, fake_uname=("Linux", "aarch64"))
    try:
        run = lambda *args: inv.vez(  # noqa: E731
            "receiver", *args, program=RELEASE_TEST,
            env_extra=[f"VEZ_RELEASE_TEST_PORT={server.port}"], timeout=180)
        name = host.account.name
        enrolled = run("enroll", f"{name}@rcvhost:incoming")
        assert (enrolled.status, enrolled.err) == (0, ""), enrolled.err
        m = re.fullmatch(rf"enrolled ({ID.pattern}) for {name}@rcvhost:{host.home}/incoming\n",
                         enrolled.out)
        assert m, enrolled.out
        with open(host.path(".local/libexec/vez-receiver"), "rb") as f:
            assert f.read() == arm
        assert server.paths() == ["/v0.7.0/vez-release-manifest.json",
                                  "/v0.7.0/vez-linux-aarch64.gz"]
        # Revocation stages the same executable, now from this machine's
        # helper cache: only the manifest is asked for again.
        revoked = run("revoke", m.group(1))
        assert (revoked.status, revoked.out) == (
            0, f"revoked {m.group(1)} from {name}@rcvhost\n"), revoked.err
        assert not os.path.exists(host.path(".local/libexec/vez-receiver"))
        assert server.paths()[2:] == ["/v0.7.0/vez-release-manifest.json"]
    finally:
        host.remove()
        server.stop()
        shutil.rmtree(os.path.join(inv.account.home, ".local"), ignore_errors=True)
        shutil.rmtree(os.path.join(inv.account.home, ".cache"), ignore_errors=True)


def test_enroll_help_says_what_an_enrollment_covers(inv):
    run = inv.vez("receiver", "enroll", "--help-all")
    assert run.status == 0, run.err
    assert run.out.splitlines()[0] == (
        "Enroll a destination, or refresh its receiver. The enrollment covers the destination and "
        "everything below it; the destination need not exist yet, its parent directory must. A "
        "destination inside an existing enrollment is refused: that enrollment keeps its scope. "
        "Copies normally enroll receivers automatically. Use this command for manual setup or to "
        "refresh a receiver after rebuilding vez.")
