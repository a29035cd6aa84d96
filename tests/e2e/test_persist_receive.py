"""`vez persist receive on|off|remove|status` against a fresh configuration
directory: the receiving profiles written to receive.json, the lines each
command prints, its refusals, and the lock that keeps two changes apart."""

import fcntl
import json
import os
import socket
import stat

import pytest

from harness import base_env, run_vez

ON_TAIL = "Applies to persistent vez SSH connections; use vez persist on to enable persistence.\n"
NO_AUTO = "auto-approve-root: none (ask for every download)\n"


class Receiving:
    def __init__(self, root):
        self.home = root / "home"
        self.home.mkdir()
        self.config = root / "config"
        self.file = self.config / "vez" / "receive.json"
        self.lock = self.config / "vez" / "receive.lock"
        # A runtime directory of its own: no other test's persistence scope.
        self.run_dir = root / "run"
        self.run_dir.mkdir(mode=0o700)

    def env(self):
        return base_env(HOME=str(self.home), XDG_CONFIG_HOME=str(self.config),
                        XDG_RUNTIME_DIR=str(self.run_dir))

    def vez(self, *args):
        return run_vez("persist", "receive", *args, env=self.env())

    def profiles(self):
        document = json.loads(self.file.read_bytes())
        assert document["version"] == 5
        return document["profiles"]


@pytest.fixture
def rx(tmp_path):
    return Receiving(tmp_path)


def default_name():
    host = socket.gethostname().split(".")[0][:64]
    return "".join(c if c.isascii() and (c.isalnum() or c in "-_") else "-" for c in host)


def test_on_writes_only_the_named_profile_and_counts_its_revisions(rx, tmp_path):
    target = tmp_path / "srv" / "in"
    target.mkdir(parents=True)
    os.symlink(target, tmp_path / "link")
    r = rx.vez("on", "--name", "lab", "-C", str(tmp_path / "link"), "--server", "vezhost")
    assert (r.status, r.err) == (0, "")
    assert r.out == ("Receiving is on: lab\n"
                     f"cwd: {target} (explicit)\n" + NO_AUTO + "servers: vezhost\n" + ON_TAIL)
    assert stat.S_IMODE(os.lstat(rx.file).st_mode) == 0o600
    expected = (
        '{"version":5,"profiles":[{"version":5,"revision":1,"enabled":true,"name":"lab",'
        f'"cwd":"{target}","cwd_explicit":true,"root":null,"auto_approve_root":null,'
        '"servers":["vezhost"],"max_bytes":107374182400,"max_entries":1000000,"max_delete":0,'
        '"notifications":"desktop"}]}\n')
    assert rx.file.read_text() == expected

    r = rx.vez("on", "--name", "lab", "--notify", "off", "--max-bytes", "1G",
               "--max-delete", "5")
    assert r.status == 0, r.err
    [lab] = rx.profiles()
    assert (lab["revision"], lab["notifications"], lab["max_bytes"], lab["max_delete"],
            lab["servers"], lab["cwd"]) == (2, "off", 1 << 30, 5, ["vezhost"], str(target))

    r = rx.vez("remove", "lab")
    assert (r.status, r.out, r.err) == (
        1, "", "vez persist: cannot remove the last receiving profile; "
        "use vez persist receive off instead\n")
    assert rx.profiles() == [lab]


def test_on_without_a_name_enables_the_default_profile(rx):
    r = rx.vez("on")
    name = default_name()
    home = os.path.realpath(rx.home)
    assert (r.status, r.err) == (0, "")
    assert r.out == (f"Receiving is on: {name}\ncwd: {home} (automatic)\n" + NO_AUTO +
                     "servers: all\n" + ON_TAIL)
    [profile] = rx.profiles()
    assert (profile["name"], profile["revision"], profile["cwd_explicit"]) == (name, 1, False)


def test_profiles_are_added_switched_off_shown_and_removed(rx, tmp_path):
    root = tmp_path / "root"
    (root / "sub").mkdir(parents=True)
    auto = tmp_path / "auto"
    auto.mkdir()
    assert rx.vez("on", "--name", "lab", "-C", str(root / "sub"), "--root", str(root)).status == 0
    r = rx.vez("on", "--name", "b2", "--auto-approve-root", str(auto), "--server", "a",
               "--server", "u@b:22")
    assert r.out == ("Receiving is on: b2\n"
                     f"cwd: {auto} (automatic)\nauto-approve-root: {auto}\n"
                     "servers: a, u@b:22\n" + ON_TAIL)
    assert [p["name"] for p in rx.profiles()] == ["lab", "b2"]

    r = rx.vez("off", "--name", "lab")
    assert (r.status, r.out, r.err) == (
        0, "Selected receiving profiles are off; ordinary SSH persistence is unchanged\n", "")
    r = rx.vez("status")
    assert (r.status, r.err) == (0, "")
    assert r.out == (f"Receiving is off: lab\ncwd: {root / 'sub'} (explicit)\nroot: {root}\n" +
                     NO_AUTO + "servers: all\n"
                     f"Receiving is on: b2\ncwd: {auto} (automatic)\n"
                     f"auto-approve-root: {auto}\nservers: a, u@b:22\n")
    assert [p["revision"] for p in rx.profiles()] == [1, 1]

    r = rx.vez("status", "--name", "b2", "--json")
    assert r.status == 0, r.err
    b2 = ('{"auto_approve_root":"%s","cwd":"%s","cwd_explicit":false,"enabled":true,'
          '"max_bytes":107374182400,"max_delete":0,"max_entries":1000000,"name":"b2",'
          '"notifications":"desktop","revision":1,"root":null,"servers":["a","u@b:22"],'
          '"version":5}' % (auto, auto))
    assert r.out == '{"connections":[],"profiles":[%s],"settings":%s}\n' % (b2, b2)

    r = rx.vez("remove", "lab")
    assert (r.status, r.out, r.err) == (0, "Removed receiving profile lab\n", "")
    for args in (["remove", "lab"], ["status", "--name", "lab"], ["off", "--name", "lab"]):
        r = rx.vez(*args)
        assert (r.status, r.out, r.err) == (
            1, "", "vez persist: no receiving profile named lab; use vez persist receive status\n")
    r = rx.vez("off")
    assert r.status == 0
    assert [(p["name"], p["enabled"]) for p in rx.profiles()] == [("b2", False)]


@pytest.mark.parametrize("args, status, err", [
    (["-C", "{tmp}/missing"], 1,
     "vez persist: resolve {tmp}/missing: No such file or directory (os error 2)\n"),
    (["-C", "{tmp}/file"], 1, "vez persist: --cwd must name a directory\n"),
    (["--root", "{tmp}/file"], 1, "vez persist: --root must name a directory\n"),
    (["--root", "/"], 1, "vez persist: --root must be below filesystem root\n"),
    (["--auto-approve-root", "{tmp}/file"], 1,
     "vez persist: --auto-approve-root must name a directory\n"),
    (["--root", "{tmp}/d/e", "-C", "{tmp}/d"], 1,
     "vez persist: receiving working directory must be inside --root; use --auto-cwd or "
     "choose --cwd inside it\n"),
    (["--server=-oProxyCommand=x"], 1,
     "vez persist: --server must name an SSH connection destination\n"),
    (["--server", "a b"], 1, "vez persist: --server must name an SSH connection destination\n"),
    (["--name", "bad.name"], 1,
     "vez persist: destination name must contain 1–64 letters, digits, hyphens, or "
     "underscores\n"),
    (["--max-bytes", "0"], 1, "vez persist: invalid receiving limits\n"),
    (["--max-entries", "1000000000001"], 1, "vez persist: invalid receiving limits\n"),
    (["--max-bytes", "1Q"], 1, "vez persist: bad size suffix in 1Q\n"),
    (["--notify", "loud"], 2, "error: invalid value 'loud' for '--notify <NOTIFICATIONS>'\n"
     "  [possible values: desktop, off]\n\nFor more information, try '--help'.\n"),
])
def test_refused_changes_leave_no_file(rx, tmp_path, args, status, err):
    (tmp_path / "file").write_text("x")
    (tmp_path / "d" / "e").mkdir(parents=True)
    r = rx.vez("on", *[a.format(tmp=tmp_path) for a in args])
    assert (r.status, r.out, r.err) == (status, "", err.format(tmp=tmp_path))
    assert not rx.file.exists()


def test_a_change_in_progress_refuses_another(rx, tmp_path):
    assert rx.vez("on", "--name", "lab").status == 0
    before = rx.file.read_bytes()
    busy = "vez persist: receive preferences are being changed; retry shortly\n"
    with open(rx.lock, "r+") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        for args in (["on", "--name", "lab"], ["off"], ["remove", "lab"]):
            r = rx.vez(*args)
            assert (r.status, r.out, r.err) == (1, "", busy), args
        r = rx.vez("status")
        assert r.status == 0 and r.out.startswith("Receiving is on: lab\n")
    assert rx.file.read_bytes() == before
    r = rx.vez("on", "--name", "lab")
    assert r.status == 0, r.err
    assert rx.profiles()[0]["revision"] == 2


@pytest.mark.parametrize("content, mode, err", [
    ("", 0o600, "size is outside the supported range"),
    ('{"version":5,"profiles":[]}\n', 0o644, "must be a target-owned mode-0600 regular file"),
    ('{"version":7,"profiles":[]}\n', 0o600,
     "unsupported receive preferences version; use a matching vez build"),
])
def test_a_bad_file_is_reported_and_kept(rx, content, mode, err):
    rx.file.parent.mkdir(parents=True)
    rx.file.write_text(content)
    os.chmod(rx.file, mode)
    for args in (["on"], ["status"]):
        r = rx.vez(*args)
        assert (r.status, r.out) == (1, ""), args
        assert r.err.startswith("vez persist: ") and err in r.err, r.err
    assert rx.file.read_text() == content


def test_an_older_file_is_upgraded_when_saved(rx, tmp_path):
    rx.file.parent.mkdir(parents=True)
    rx.file.write_text(
        '{"version":3,"enabled":false,"name":"old","cwd":"%s","servers":["a"],'
        '"auto_approve_root":"%s","max_bytes":10,"max_entries":20,"max_delete":0,'
        '"approval":"always","notifications":"off"}' % (tmp_path, tmp_path))
    os.chmod(rx.file, 0o600)
    r = rx.vez("on")
    assert r.out == (f"Receiving is on: old\ncwd: {tmp_path} (explicit)\n" + NO_AUTO +
                     "servers: all\n" + ON_TAIL)
    assert rx.file.read_text() == (
        '{"version":5,"profiles":[{"version":5,"revision":1,"enabled":true,"name":"old",'
        f'"cwd":"{tmp_path}","cwd_explicit":true,"root":null,"auto_approve_root":null,'
        '"servers":[],"max_bytes":10,"max_entries":20,"max_delete":0,'
        '"notifications":"off"}]}\n')


HEX_ID = "0123456789abcdef0123456789abcdef"


@pytest.mark.parametrize("args, status, out, err", [
    (["pending"], 0, "No requests awaiting approval\n", ""),
    (["pending", "--json"], 0, "[]\n", ""),
    (["pending", "--timeout", "0"], 1, "",
     "vez persist: timeout must be between 1 and 3600 seconds\n"),
    (["pending", "--timeout", "3601", "--wait"], 1, "",
     "vez persist: timeout must be between 1 and 3600 seconds\n"),
    (["pending", "--wait", "--timeout", "1"], 1, "",
     "vez persist: timed out waiting for approval requests: none pending\n"),
    (["approve", HEX_ID], 1, "",
     "vez persist: approval is unknown, expired, or already answered\n"),
    (["deny", HEX_ID.upper()], 1, "",
     "vez persist: approval is unknown, expired, or already answered\n"),
    (["approve", HEX_ID[:31]], 1, "",
     "vez persist: use the complete request ID from vez persist receive pending\n"),
    (["deny", HEX_ID + "0"], 1, "",
     "vez persist: use the complete request ID from vez persist receive pending\n"),
    (["approve", HEX_ID[:31] + "g"], 1, "",
     "vez persist: use the complete request ID from vez persist receive pending\n"),
    (["wait", "vezhost", "--timeout", "1"], 1, "",
     "vez persist: timed out waiting for return connection through vezhost: no connection; "
     "connect with vez while persistence is on\n"),
    (["wait", "other", "--timeout", "1"], 1, "",
     "vez persist: no selected receiving profiles are enabled for other\n"),
    (["wait", "vezhost", "--name", "nope"], 1, "",
     "vez persist: no receiving profile named nope; use vez persist receive status\n"),
    (["wait", "vezhost", "--timeout", "0"], 1, "",
     "vez persist: timeout must be between 1 and 3600 seconds\n"),
])
def test_requests_and_waits_without_a_running_receiver(rx, tmp_path, args, status, out, err):
    assert rx.vez("on", "--name", "lab", "--server", "vezhost").status == 0
    r = rx.vez(*args)
    assert (r.status, r.out, r.err) == (status, out, err)
