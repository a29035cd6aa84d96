"""The remote helper bootstrap as a user meets it: the first `vez rm --on`
to a fresh account that has no helper of this build. The account's login
shell is a wrapper that sets PATH to a folder of chosen tools (curl only,
no downloader, no hasher, a uname that says FreeBSD) and umask 002; its
curl trusts the test CA of scripts/setup. vez-release-test is its own
v0.7.0 release, served by the tests' release server on 127.0.0.1."""

import gzip
import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import pytest

import harness
from harness import VEZ, Account, base_env
from release_server import ASSET, Release, ReleaseServer, other_signing_key

RELEASE_TEST = os.path.join(os.path.dirname(VEZ), "vez-release-test")
REMOTE_DIR = ".cache/vez/helpers/v0.7.0-release/linux-x86_64"
BASE_TOOLS = ("sh", "uname", "mkdir", "rm", "cat", "chmod", "mv", "printf", "ls")
DOWNLOAD_TOOLS = BASE_TOOLS + ("curl", "sha256sum", "gzip")
MANIFEST = "/v0.7.0/vez-release-manifest.json"
ARCHIVE = "/v0.7.0/%s.gz" % ASSET


def sha256(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture(scope="module")
def release():
    assert os.path.exists(RELEASE_TEST), "vez-release-test is not built (run scripts/setup)"
    with open(RELEASE_TEST, "rb") as f:
        binary = f.read()
    return Release(RELEASE_TEST, "0.7.0", binary=binary, archive=gzip.compress(binary, 1, mtime=0))


@pytest.fixture
def server(release):
    s = ReleaseServer()
    s.publish(release)
    yield s
    s.stop()


class Host:
    """A fresh account on the fixture's sshd whose login shell sees only
    `tools` and works under umask 002."""

    def __init__(self, ssh_fixture, tools, fake_uname=None, banner=None, noise=None):
        self.fixture = ssh_fixture
        self.account = Account("vb")
        self.dir = tempfile.mkdtemp(prefix="tools.", dir=ssh_fixture.dir)
        os.chmod(self.dir, 0o755)
        tool_dir = os.path.join(self.dir, "bin")
        os.mkdir(tool_dir, 0o755)
        for tool in tools:
            if not (fake_uname and tool == "uname"):
                os.symlink(shutil.which(tool), os.path.join(tool_dir, tool))
        if fake_uname:
            # A file of its own: writing through the link would change the system's uname.
            path = os.path.join(tool_dir, "uname")
            with open(path, "x") as f:
                f.write('#!/bin/sh\ncase "$1" in -s) echo %s ;; -m) echo %s ;; esac\n' % fake_uname)
            os.chmod(path, 0o755)
        shell = os.path.join(self.dir, "login")
        # `noise` (text, count): a command holding the text has `count` bytes
        # written to its standard error first.
        flood = ('case "$2" in *%s*) /usr/bin/head -c %d /dev/zero | /usr/bin/tr "\\0" x >&2 ;; esac\n'
                 % noise if noise else "")
        with open(shell, "w") as f:
            f.write('#!/bin/sh\nPATH=%s; export PATH; umask 002\n%s%sexec /bin/sh "$@"\n'
                    % (tool_dir, "echo '%s'\n" % banner if banner else "", flood))
        os.chmod(shell, 0o755)
        harness._run_account_tool("usermod", "-s", shell, self.account.name)
        self.home = self.account.home
        self.endpoint = "%s@vzhost" % self.account.name
        self.put("x", b"remove me\n")

    def put(self, name, data):
        path = os.path.join(self.home, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, self.account.uid, self.account.gid)

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def remove(self):
        self.account.remove()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def hosts(ssh_fixture):
    made = []

    def make(tools=DOWNLOAD_TOOLS, fake_uname=None, banner=None, noise=None):
        host = Host(ssh_fixture, tools, fake_uname, banner, noise)
        made.append(host)
        return host

    yield make
    for host in made:
        host.remove()


@pytest.fixture
def local(tmp_path):
    """This machine's private cache and configuration directories."""
    cache = tmp_path / "cache"
    config = tmp_path / "config"
    cache.mkdir()
    config.mkdir()
    return {"XDG_CACHE_HOME": str(cache), "XDG_CONFIG_HOME": str(config)}


def rm_on(ssh_fixture, host, port, local, *extra):
    env = ssh_fixture.env(VEZ_PATH=None, VEZ_RELEASE_TEST_PORT=str(port), **local)
    p = subprocess.run([RELEASE_TEST, "rm", "--on", host.endpoint, *extra, "x"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=env, timeout=180)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def tree_modes(root):
    """Mode bits of every directory and file below `root`."""
    found = {}
    for d, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(d, name)
            found[os.path.relpath(path, root)] = stat.S_IMODE(os.lstat(path).st_mode)
    return found


def helper_lines(endpoint):
    return [
        "vez: %s: installing v0.7.0 helper for linux-x86_64" % endpoint,
        "vez: %s: installed vez 0.7.0 at ~/.local/bin/vez for use on this server" % endpoint,
        "vez: %s: to use it on this server, ensure ~/.local/bin is on your shell PATH" % endpoint,
    ]


def test_fresh_host_downloads_verified_helper_itself(ssh_fixture, server, hosts, local, release):
    host = hosts()
    status, out, err = rm_on(ssh_fixture, host, server.port, local)
    assert status == 0, err
    assert err.splitlines() == helper_lines(host.endpoint)
    assert not os.path.exists(host.path("x"))
    helper = host.path(REMOTE_DIR, "vez")
    with open(helper, "rb") as f:
        assert sha256(f.read()) == sha256(release.binary)
    # Everything the scripts made is private although the account's umask is 002.
    assert tree_modes(host.path(".cache")) == {
        "vez": 0o700, "vez/helpers": 0o700, "vez/helpers/v0.7.0-release": 0o700,
        "vez/helpers/v0.7.0-release/linux-x86_64": 0o700,
        "vez/helpers/v0.7.0-release/linux-x86_64/vez": 0o700}
    assert os.path.isfile(host.path(".local/bin/vez"))
    with open(host.path(".local/bin/.vez-install.json")) as f:
        assert json.load(f)["binary"] == host.path(".local/bin/vez")
    # The remote's curl fetched the manifest and the archive; vez itself nothing.
    requests = server.requests()
    assert [r["path"] for r in requests] == [MANIFEST, ARCHIVE]
    assert all(r["headers"]["User-Agent"].startswith("curl/") for r in requests)
    assert not os.path.exists(os.path.join(local["XDG_CACHE_HOME"], "vez", "helpers"))

    # The next command finds the helper: no probe, no request, no line.
    host.put("x", b"again\n")
    assert rm_on(ssh_fixture, host, server.port, local)[::2] == (0, "")
    assert len(server.requests()) == 2 and not os.path.exists(host.path("x"))


def test_changed_archive_is_discarded_and_verified_helper_uploaded(ssh_fixture, server, hosts,
                                                                     local, release):
    host = hosts()
    server.plan(ARCHIVE, release.archive[:-1] + bytes([release.archive[-1] ^ 1]))
    status, out, err = rm_on(ssh_fixture, host, server.port, local)
    assert status == 0, err
    changed = sha256(release.archive[:-1] + bytes([release.archive[-1] ^ 1]))
    lines = helper_lines(host.endpoint)
    assert err.splitlines() == [
        lines[0],
        "vez: warning: %s: remote helper download failed integrity verification (expected SHA-256 "
        "%s, got %s); the remote download was discarded; uploading the verified helper over SSH"
        % (host.endpoint, sha256(release.archive), changed),
        *lines[1:]]
    # The script left only the uploaded helper; the manifest came from the
    # remote's report, so only the archive was fetched again, by vez.
    assert sorted(os.listdir(host.path(REMOTE_DIR))) == ["vez"]
    with open(host.path(REMOTE_DIR, "vez"), "rb") as f:
        assert sha256(f.read()) == sha256(release.binary)
    assert server.paths() == [MANIFEST, ARCHIVE, ARCHIVE]
    assert server.requests()[-1]["headers"]["User-Agent"] == "vez/0.7.0"


def test_manifest_of_another_key_is_refused_then_uploaded(ssh_fixture, server, hosts, local,
                                                         release, tmp_path):
    host = hosts()
    forged = Release(RELEASE_TEST, "0.7.0", binary=release.binary, archive=release.archive,
                     key=other_signing_key(str(tmp_path)))
    server.plan(MANIFEST, forged.manifest_bytes)
    status, out, err = rm_on(ssh_fixture, host, server.port, local)
    assert status == 0, err
    lines = helper_lines(host.endpoint)
    assert err.splitlines() == [
        lines[0],
        "vez: warning: %s: remote release manifest failed integrity verification or validation "
        "(release manifest signature verification failed); the remote download was discarded; "
        "uploading the verified helper over SSH" % host.endpoint,
        *lines[1:]]
    assert sorted(os.listdir(host.path(REMOTE_DIR))) == ["vez"]


@pytest.mark.parametrize("tools", [BASE_TOOLS + ("sha256sum", "gzip"),
                                   BASE_TOOLS + ("curl", "gzip")], ids=["no-downloader", "no-hasher"])
def test_host_without_download_tools_gets_upload_from_local_cache(ssh_fixture, hosts, local,
                                                                    release, tools):
    server = ReleaseServer()
    server.publish(release)
    try:
        host = hosts(tools)
        status, out, err = rm_on(ssh_fixture, host, server.port, local)
        assert status == 0, err
        lines = helper_lines(host.endpoint)
        assert err.splitlines() == [
            lines[0], "vez: %s: remote download prerequisites unavailable; uploading the verified "
            "helper over SSH" % host.endpoint, *lines[1:]]
        assert tree_modes(host.path(".cache"))["vez/helpers/v0.7.0-release/linux-x86_64/vez"] \
            == 0o700
        cached = os.path.join(local["XDG_CACHE_HOME"], "vez/helpers/v0.7.0/linux-x86_64")
        assert stat.S_IMODE(os.stat(cached).st_mode) == 0o700
        assert os.listdir(cached) == ["vez"]
        assert stat.S_IMODE(os.stat(os.path.join(cached, "vez")).st_mode) == 0o755
        assert server.paths() == [MANIFEST, ARCHIVE]
    finally:
        server.stop()

    # That server is gone; a second host is served from the local cache,
    # asking a new server only for the signed manifest (it has no archive).
    second = ReleaseServer()
    second.files[MANIFEST] = release.manifest_bytes
    try:
        other = hosts(tools)
        status, out, err = rm_on(ssh_fixture, other, second.port, local)
        assert status == 0, err
        assert second.paths() == [MANIFEST]
        # One changed byte in the cached helper: warned about, replaced.
        second.files[ARCHIVE] = release.archive
        path = os.path.join(cached, "vez")
        with open(path, "r+b") as f:
            f.seek(1000)
            byte = f.read(1)
            f.seek(1000)
            f.write(bytes([byte[0] ^ 1]))
        third = hosts(tools)
        status, out, err = rm_on(ssh_fixture, third, second.port, local)
        assert status == 0, err
        assert ("vez: warning: cached remote helper failed integrity verification (cached remote "
                "helper failed SHA-256 verification); discarding it") in err.splitlines()
        assert second.paths() == [MANIFEST, MANIFEST, ARCHIVE]
        with open(path, "rb") as f:
            assert sha256(f.read()) == sha256(release.binary)
    finally:
        second.stop()


def test_login_banner_before_the_report_means_upload(ssh_fixture, server, hosts, local, release):
    """A login shell that prints a banner on standard output: the probe
    finds its lines among the others; the download's report does not come
    first, so the remote download is discarded unread (the rest of its
    output drained, not cut off) and the verified helper uploaded. The
    helper's own session cannot start through such a banner."""
    host = hosts(banner="Welcome to the test host")
    status, out, err = rm_on(ssh_fixture, host, server.port, local)
    lines = helper_lines(host.endpoint)
    # The far helper's own report that its client left comes through ssh only
    # when it is written before the client closes the session.
    told = [line for line in err.splitlines() if line != "vez server: Broken pipe (os error 32)"]
    assert (status, told) == (1, [
        lines[0], "vez: %s: remote download unavailable (the remote returned no download "
        "verification report); uploading the verified helper over SSH" % host.endpoint, *lines[1:],
        "vez: could not start the v0.7.0 helper installed on {0}: could not start the remote vez "
        "on {0}: {0}: wire preamble protocol error: magic mismatch; remote vez may predate the "
        "build-identified preamble (local v0.7.0)".format(host.endpoint)])
    assert sorted(os.listdir(host.path(REMOTE_DIR))) == ["vez"]
    with open(host.path(REMOTE_DIR, "vez"), "rb") as f:
        assert sha256(f.read()) == sha256(release.binary)


@pytest.mark.parametrize("script", ["vez-helper-target", "vez-helper-manifest-begin"],
                         ids=["probe", "download"])
def test_more_than_a_mebibyte_on_standard_error_is_drained(ssh_fixture, server, hosts, local,
                                                          release, script):
    """Past the 1 MiB kept, the rest of a remote's standard error is read and
    dropped: a pipe closed early would stop ssh relaying the session."""
    host = hosts(noise=(script, 4 * 1024 * 1024))
    status, out, err = rm_on(ssh_fixture, host, server.port, local)
    assert status == 0, err[-1000:]
    lines = helper_lines(host.endpoint)
    # The download's install notices come after the flood, past what is kept.
    assert err.splitlines() == (lines if script == "vez-helper-target" else lines[:1])
    with open(host.path(REMOTE_DIR, "vez"), "rb") as f:
        assert sha256(f.read()) == sha256(release.binary)
    assert sorted(os.listdir(host.path(REMOTE_DIR))) == ["vez"]


def processes_of(account):
    """The commands of the account's processes, by pid."""
    found = {}
    for line in subprocess.run(["ps", "-o", "pid=,comm=", "-u", str(account.uid)],
                               stdout=subprocess.PIPE, text=True).stdout.splitlines():
        pid, comm = line.split(None, 1)
        found[int(pid)] = comm
    return found


def wait_until(predicate, what, seconds=60):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, "gave up waiting for " + what
        time.sleep(0.05)


def test_ctrl_c_during_a_stalled_remote_download_leaves_no_temporary_file(ssh_fixture, server,
                                                                         hosts, local):
    """The remote script outlives its session: once the stalled download
    fails, its first line of output finds no reader. Its clean-up runs on
    that SIGPIPE as on the other ends."""
    host = hosts()
    server.plan(ARCHIVE, "stall")
    env = ssh_fixture.env(VEZ_PATH=None, VEZ_RELEASE_TEST_PORT=str(server.port), **local)
    proc = harness.start_vez([RELEASE_TEST, "rm", "--on", host.endpoint, "x"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=env, start_new_session=True)
    cache = host.path(REMOTE_DIR)
    try:
        wait_until(lambda: ARCHIVE in server.paths(), "the archive request")
        assert sorted(n.split(".", 3)[-1] for n in os.listdir(cache)) == ["tmp.gz", "tmp.json"]
        # Ctrl-C: the whole foreground group, ssh with vez.
        os.killpg(proc.pid, signal.SIGINT)
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    # The session is gone on the far side too; the script still waits.
    wait_until(lambda: "sshd" not in processes_of(host.account).values(), "the session's end")
    assert processes_of(host.account)
    server.end_stalls()
    wait_until(lambda: not processes_of(host.account), "the remote script's end")
    assert os.listdir(cache) == []


def test_hosts_that_cannot_take_a_helper(ssh_fixture, server, hosts, local):
    bsd = hosts(DOWNLOAD_TOOLS, fake_uname=("FreeBSD", "x86_64"))
    status, out, err = rm_on(ssh_fixture, bsd, server.port, local)
    assert status != 0
    assert err.rstrip("\n").endswith(
        "%s: automatic remote helpers do not support FreeBSD x86_64" % bsd.endpoint), err
    assert not os.path.exists(bsd.path(".cache")) and server.paths() == []

    locked = hosts()
    os.mkdir(locked.path(".cache"), 0o500)
    os.chown(locked.path(".cache"), locked.account.uid, locked.account.gid)
    status, out, err = rm_on(ssh_fixture, locked, server.port, local)
    assert status != 0
    assert err.splitlines()[1:] == [
        "vez: could not install the matching v0.7.0 helper on %s (linux-x86_64): remote download "
        "exited exit status: 77: mkdir: cannot create directory '%s': Permission denied"
        % (locked.endpoint, locked.path(".cache/vez")),
        "vez: cannot create the remote helper cache"]
    assert server.paths() == []
    assert os.listdir(locked.path(".cache")) == []


def test_no_bootstrap_and_vez_path_never_probe(ssh_fixture, server, hosts, local):
    host = hosts()
    for extra in (["--no-bootstrap"], ["--vez-path", "/nonexistent/vez"]):
        status, out, err = rm_on(ssh_fixture, host, server.port, local, *extra)
        assert status == 1 and "exit status: 127" in err and "installing" not in err, err
    assert server.paths() == [] and not os.path.exists(host.path(".cache"))


def test_wget_host_and_quiet_switch(ssh_fixture, server, hosts, local, release):
    """The wget branch downloads as curl's does; --quiet keeps every
    bootstrap line, notices included, off the terminal."""
    host = hosts(BASE_TOOLS + ("wget", "sha256sum", "gzip"))
    status, out, err = rm_on(ssh_fixture, host, server.port, local, "--quiet")
    assert (status, err) == (0, "")
    with open(host.path(REMOTE_DIR, "vez"), "rb") as f:
        assert sha256(f.read()) == sha256(release.binary)
    assert [r["headers"]["User-Agent"].split("/")[0] for r in server.requests()] == ["Wget"] * 2


# --- vez --install-remote-command, run directly -------------------------------

NOTICE = "\nvez-remote-install-notice:"


def install_mode(home, *extra_args, program=RELEASE_TEST, **env):
    e = base_env(HOME=home, XDG_CONFIG_HOME=None, VEZ_RELEASE_TEST_PORT="1", **env)
    e.pop("XDG_CONFIG_HOME", None)
    if home is None:
        e.pop("HOME")
    p = subprocess.run([program, "--install-remote-command", *extra_args], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e, timeout=60)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def prepare(home, case):
    bin_dir = os.path.join(home, ".local", "bin")
    if case == "other-writable":
        os.makedirs(bin_dir)
        os.chmod(bin_dir, 0o777)
    elif case == "not a directory":
        open(os.path.join(home, ".local"), "w").close()
    elif case == "dangling link":
        os.makedirs(bin_dir)
        os.symlink(os.path.join(home, "gone"), os.path.join(bin_dir, "vez"))
    elif case in ("removed before", "receipt of another"):
        os.makedirs(bin_dir)
        named = bin_dir if case == "removed before" else home
        with open(os.path.join(bin_dir, ".vez-install.json"), "w") as f:
            f.write('{\n  "schema": 1,\n  "provider": "standalone",\n  "version": "0.7.0",\n'
                    '  "target": "linux-x86_64",\n  "binary": "%s/vez"\n}\n' % named)


INSTALLED = ["installed vez 0.7.0 at ~/.local/bin/vez for use on this server",
             "to use it on this server, ensure ~/.local/bin is on your shell PATH"]


@pytest.mark.parametrize("case,notice", [
    ("fresh", INSTALLED),
    ("receipt of another", INSTALLED),
    ("no home", ["could not install ~/.local/bin/vez (HOME is not set); the transfer can still "
                 "use its cached helper"]),
    ("other-writable", ["could not install ~/.local/bin/vez ({bin} is other-writable; leaving its "
                        "permissions unchanged); the transfer can still use its cached helper"]),
    ("not a directory", ["could not install ~/.local/bin/vez ({home}/.local is not a directory); "
                         "the transfer can still use its cached helper"]),
    ("dangling link", []),
    ("removed before", []),
])
def test_install_remote_command(tmp_path, case, notice):
    home = str(tmp_path / "home")
    os.mkdir(home)
    bin_dir = os.path.join(home, ".local", "bin")
    prepare(home, case)
    before = sorted(os.listdir(bin_dir)) if os.path.isdir(bin_dir) else None
    status, out, err = install_mode(None if case == "no home" else home)
    expected = "".join(NOTICE + line.format(home=home, bin=bin_dir) + "\n" for line in notice)
    assert (status, out, err) == (0, "", expected)
    installed = os.path.join(bin_dir, "vez")
    if notice == INSTALLED:
        with open(installed, "rb") as a, open(RELEASE_TEST, "rb") as b:
            assert a.read() == b.read()
        assert stat.S_IMODE(os.stat(installed).st_mode) == 0o755
        assert sorted(os.listdir(bin_dir)) == [".vez-install.json", "vez"]
        with open(os.path.join(bin_dir, ".vez-install.json")) as f:
            assert json.load(f)["binary"] == installed
    elif os.path.isdir(bin_dir):
        assert sorted(os.listdir(bin_dir)) == before


def test_install_remote_command_without_release_key_and_with_arguments(tmp_path):
    home = str(tmp_path)
    status, out, err = install_mode(home, program=VEZ)
    assert (status, out, err) == (0, "", NOTICE + (
        "installed ~/.local/bin/vez, but could not enable self-update (this vez build has no "
        "official release verification key; update it with its package manager); rerun the "
        "standalone installer to enable updates\n"))
    os.remove(os.path.join(home, ".local", "bin", "vez"))
    status, out, err = install_mode(home, "now", program=VEZ)
    assert status == 2 and "--install-remote-command" in err
    assert os.listdir(os.path.join(home, ".local", "bin")) == []


def test_launcher_exit_statuses_on_the_host(ssh_fixture, server, hosts, local):
    """The remote command every managed session starts with, run as the
    bootstrap found it: 125 without a runnable cached helper (none, or one
    without its x bit), 126 for bytes that cannot be executed."""
    from harness import read_ssh_log
    host = hosts()
    bin_dir, log = ssh_fixture.logging_ssh("launcher-log")
    env = ssh_fixture.env(VEZ_PATH=None, VEZ_RELEASE_TEST_PORT=str(server.port), **local)
    env["PATH"] = bin_dir + ":" + env["PATH"]
    p = subprocess.run([RELEASE_TEST, "rm", "--on", host.endpoint, "x"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=180)
    assert p.returncode == 0, p.stderr
    starts = read_ssh_log(log)
    launcher = starts[0][-1]
    assert launcher.startswith("sh -c ") and launcher.endswith(" vez --server")
    # The probe, then the download, ran without connection sharing.
    assert starts[1][:5] == ["-o", "ClearAllForwardings=yes", "-o", "ControlMaster=no", "-o"]
    assert starts[1][-1] == (
        "sh -c 'downloader=\nif command -v curl >/dev/null 2>&1; then downloader=curl\n"
        "elif command -v wget >/dev/null 2>&1; then downloader=wget\nfi\nhasher=\n"
        "if command -v sha256sum >/dev/null 2>&1; then hasher=sha256sum\n"
        "elif command -v shasum >/dev/null 2>&1; then hasher=shasum\n"
        "elif command -v openssl >/dev/null 2>&1; then hasher=openssl\nfi\ndecompressor=\n"
        "if command -v gzip >/dev/null 2>&1; then decompressor=gzip; fi\n"
        "printf \"vez-helper-target:%s:%s\\n\" \"$(uname -s)\" \"$(uname -m)\"\n"
        "printf \"vez-helper-tools:%s:%s:%s\\n\" \"$downloader\" \"$hasher\" \"$decompressor\"'")
    # --build-identity instead of --server: the cached helper answers.
    probe = launcher[:-len("--server")] + "--build-identity"
    fresh = hosts()
    helper = fresh.path(REMOTE_DIR, "vez")

    def plant(data, mode):
        os.makedirs(os.path.dirname(helper), exist_ok=True)
        with open(helper, "wb") as f:
            f.write(data)
        os.chmod(helper, mode)
        subprocess.run(["chown", "-R", "%d:%d" % (fresh.account.uid, fresh.account.gid),
                        fresh.path(".cache")], check=True)

    cases = [("none", None, 125, ""), ("no x bit", (b"#!/bin/sh\necho v0.7.0\n", 0o600), 125, ""),
             # Starting with a NUL byte, so that the shell, which runs a file the
             # kernel cannot execute as a script, recognises it as binary.
             ("random bytes", (b"\0" + os.urandom(4095), 0o700), 126, ""),
             ("runnable", (b"#!/bin/sh\necho \"$@\"\n", 0o700), 0, "--build-identity\n")]
    for name, planted, code, out in cases:
        if planted:
            plant(*planted)
        r = ssh_fixture.ssh("-l", fresh.account.name, probe)
        assert (r.status, r.out) == (code, out), name


def test_copy_with_many_workers_to_a_fresh_host_bootstraps_once(ssh_fixture, server, hosts, local,
                                                               release, tmp_path):
    host = hosts()
    src = tmp_path / "src"
    src.mkdir()
    for i in range(40):
        (src / ("f%02d" % i)).write_bytes(os.urandom(2000 + i))
    env = ssh_fixture.env(VEZ_PATH=None, VEZ_RELEASE_TEST_PORT=str(server.port), **local)
    p = subprocess.run([RELEASE_TEST, "cp", "src", "--to", host.endpoint, "--into", "dest",
                        "--performance-tuning", "workers=4"], cwd=str(tmp_path), stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=180)
    err = p.stderr.decode()
    assert p.returncode == 0, err
    assert err.splitlines() == helper_lines(host.endpoint)
    for i in range(40):
        with open(host.path("dest", "src", "f%02d" % i), "rb") as a:
            assert a.read() == (src / ("f%02d" % i)).read_bytes()
    assert server.paths() == [MANIFEST, ARCHIVE]
