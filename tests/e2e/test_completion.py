"""Shell completion: `vez completion` prints the adapters, answers the
hidden request forms with NUL-terminated records, completes hosts from the
user's files and manages the endpoint cache."""

import json
import os
import stat

import pytest

from harness import base_env, run_vez

GOLDEN = os.path.join(os.path.dirname(__file__), "golden")


def golden_bytes(name):
    with open(os.path.join(GOLDEN, name), "rb") as f:
        return f.read()


def records(run):
    """The records of an answer, without their NUL terminators."""
    assert run.status == 0, run.err
    assert run.stdout == b"" or run.stdout.endswith(b"\0")
    return [r.decode() for r in run.stdout.split(b"\0")[:-1]]


def complete(*words, shell="bash", index=None, env=None, cwd=None):
    index = len(words) - 1 if index is None else index
    return run_vez("completion", "__complete", shell, str(index), "--", *words,
                   env=env, cwd=cwd)


@pytest.mark.parametrize("shell,size,lines", [("bash", 1174, 33), ("zsh", 1030, 26),
                                              ("fish", 329, 8)])
def test_adapters_are_printed_byte_for_byte(shell, size, lines):
    r = run_vez("completion", shell)
    assert (r.status, r.stderr) == (0, b"")
    assert r.stdout == golden_bytes(f"completion-{shell}.txt")
    assert (len(r.stdout), r.stdout.count(b"\n")) == (size, lines)
    assert r.stdout.endswith(b"\n") and not r.stdout.endswith(b"\n\n")


@pytest.mark.parametrize("args,usage", [
    ([], "Usage: vez completion <COMMAND>"),
    (["cache"], "Usage: vez completion cache <COMMAND>"),
    (["__complete", "ksh", "0", "--"], "invalid value 'ksh' for '<SHELL>'"),
    (["__complete", "bash", "-1", "--"], "<INDEX>"),
    (["__complete-bash", "x"], "<LINE>"),
])
def test_refused_command_lines_exit_2(args, usage):
    r = run_vez("completion", *args)
    assert (r.status, r.stdout) == (2, b"")
    assert usage in r.err


def test_top_level_records_in_table_order():
    r = complete("vez", "")
    assert r.stdout == (b"fcp\0fexec\0frm\0fclean-partials\0fmap\0frsync\0fpersist\0"
                        b"fcompletion\0freceiver\0fhelp\0f--help\0f--help-all\0f--version\0"
                        b"f--self-update\0")
    assert r.stderr == b""


@pytest.fixture
def listing(tmp_path):
    """A folder with a file of 1536 bytes, a directory and a hidden file."""
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "main.c").write_bytes(b"x" * 1536)
    (tmp_path / "src" / "man").mkdir()
    (tmp_path / "src" / ".hidden").write_bytes(b"")
    os.utime(tmp_path / "src" / "main.c", (1714558920, 1714558920))  # 2024-05-01 10:22 UTC
    os.utime(tmp_path / "src" / "man", (1714558920, 1714558920))
    return tmp_path


def test_detail_records_by_shell(listing):
    words = ("vez", "rsync", "-a", "src/")
    plain = records(complete(*words, cwd=listing))
    assert plain == ["fsrc/main.c", "psrc/man/"]
    for value in ("true", "0", ""):
        r = complete(*words, env=base_env(VEZ_COMPLETION_DETAILS=value), cwd=listing)
        assert records(r) == plain
    details = base_env(VEZ_COMPLETION_DETAILS="1")
    file_row = "-rw-r--r-- root root 1.5 KiB 2024-05-01 10:22 UTC"
    dir_row = "drwxr-xr-x root root       \u2014 2024-05-01 10:22 UTC"
    assert records(complete(*words, env=details, cwd=listing)) == [
        "d" + file_row + "  src/main.c", "d" + dir_row + "  src/man/"]
    assert records(complete(*words, shell="zsh", env=details, cwd=listing)) == [
        "fsrc/main.c", file_row + "  src/main.c", "psrc/man/", dir_row + "  src/man/"]
    assert records(complete(*words, shell="fish", env=details, cwd=listing)) == [
        "src/main.c\t" + file_row, "src/man/\t" + dir_row]
    assert records(complete(*words, shell="fish", cwd=listing)) == ["src/main.c", "src/man/"]


def test_a_value_holding_a_tab_goes_to_fish_without_description(tmp_path):
    (tmp_path / "a\tb").write_bytes(b"")
    (tmp_path / "a\nb").write_bytes(b"")
    r = complete("vez", "rm", "a", shell="fish", env=base_env(VEZ_COMPLETION_DETAILS="1"),
                 cwd=tmp_path)
    assert records(r) == ["a\tb", "a\nb"]
    r = complete("vez", "rm", "a", env=base_env(VEZ_COMPLETION_DETAILS="1"), cwd=tmp_path)
    shown = [record.split("  ", 1)[1] for record in records(r)]
    assert shown == ["a\\tb", "a\\nb"]


ENGINE_CASES = [
    # (words, expected records)
    (["vez", "c"], ["fcp", "fclean-partials", "fcompletion"]),
    (["vez", "--h"], ["f--help", "f--help-all"]),
    (["vez", "tu"], []),
    (["FOO=1", "BAR_2=x", "vez", "cp", "--into-"], ["f--into-existing", "f--into-new"]),
    (["FOO=1", "BAR_2=x"], []),
    (["1A=x", "cp", "--into-n"], ["f--into-new"]),
    (["vez", "--self-update", ""], []),
    (["vez", "help", "--self-update", ""], ["f--help", "f--help-all"]),
    (["vez", "help", "cp", "x"], []),
    (["vez", "help", ""],
     ["fcp", "fexec", "frm", "fclean-partials", "fmap", "frsync", "fpersist", "fcompletion",
      "ftuning-cache", "freceiver", "f--self-update"]),
    (["vez", "help", "completion", "c"], ["fcache"]),
    (["vez", "completion", "help", ""], []),
    (["vez", "tuning-cache", "list", "--"], ["f--help", "f--help-all", "f--limit"]),
    (["vez", "help", "tuning-cache", ""],
     ["flist", "fshow", "fexport", "fclear", "f--help", "f--help-all"]),
    (["vez", "tuning-cache", "c"], ["fclear"]),
    (["vez", "tuning-cache", "list", "extra", ""], []),
    (["vez", "completion", ""], ["fbash", "fzsh", "ffish", "fcache"]),
    (["vez", "completion", "cache", "f"], ["fforget"]),
    (["vez", "persist", ""],
     ["freceive", "fdestinations", "fconnect", "fon", "foff", "fstatus"]),
    (["vez", "persist", "o"], ["fon", "foff"]),
    (["vez", "exec", ""], []),
    (["vez", "nosuch", ""], []),
    (["vez", "cp", "--results=o"], ["p--results=out/", "f--results=output.txt"]),
    (["vez", "cp", "--into", "o"], ["pout/"]),
    (["vez", "cp", "--as", "o"], ["pout/", "foutput.txt"]),
    (["vez", "cp", "--to", "s3://b", "--into", "o"], []),
    (["vez", "cp", "--to", "web", "--sr"], []),
    (["vez", "cp", "--to", "web", "o"], []),
    (["vez", "cp", "--to", "web", "--", "--into", "o"], []),
    (["vez", "cp", "--mapping", "m", "--src"], []),
    (["vez", "cp", "--src", "x", "--mapp"], []),
    (["vez", "cp", "--mapp"], ["f--mapping"]),
    (["vez", "cp", "--", "-"], []),
    (["vez", "cp", "--tcp-ports", ""], []),
    (["vez", "cp", "--from", "s3://bucket", ""], []),
    (["vez", "cp", "--auth-from", ""], ["fauto", "fssh"]),
    (["vez", "cp", "--auth-from", "s"], ["fssh"]),
    (["vez", "map", "--srcs-in", "o"], ["pout/"]),
    (["vez", "map", "--srcs-in", "out", "--a"], []),
    (["vez", "map", "a", "b", "--as"], []),
    (["vez", "rsync", "./o"], ["p./out/", "f./output.txt"]),
    (["vez", "rsync", "-a", "o"], ["pout/", "foutput.txt"]),
    (["vez", "rsync", "::x"], []),
]


@pytest.mark.parametrize("words,expected", ENGINE_CASES)
def test_engine_answers(tmp_path, words, expected):
    (tmp_path / "out").mkdir()
    (tmp_path / "output.txt").write_bytes(b"")
    home = tmp_path / "home"
    home.mkdir()
    env = base_env(HOME=str(home), XDG_CACHE_HOME=str(tmp_path / "cache"))
    r = complete(*words, env=env, cwd=tmp_path)
    assert records(r) == expected
    assert r.stderr == b""


@pytest.mark.parametrize("words,expected", [
    (["vez", "persist", "destinations", "forget", ""], ["flab", "flap"]),
    (["vez", "persist", "destinations", "wait", "lab"], ["flab"]),
    (["vez", "persist", "destinations", "forget", "x"], []),
])
def test_destination_names_come_from_the_registry(tmp_path, words, expected):
    """Names registered on this account (with a record, or an owner record
    alone) complete without their "@"; other files of the registry do not."""
    home = tmp_path / "home"
    registry = home / ".vez-destinations-v3"
    registry.mkdir(parents=True, mode=0o700)
    os.chmod(registry, 0o700)
    for name in ["lab.json", "lab.owner", "lap.owner", "notes.txt", ".tmpAbC123"]:
        (registry / name).write_bytes(b"{}")
    env = base_env(HOME=str(home), XDG_CACHE_HOME=str(tmp_path / "cache"))
    r = complete(*words, env=env, cwd=tmp_path)
    assert (records(r), r.stderr) == (expected, b"")


@pytest.mark.parametrize("line,replacement,expected", [
    ("vez cp --into-", "--into-", ["f--into-existing", "f--into-new"]),
    ("vez cp 'a b", "a b", ["fa b"]),
    ("echo x; vez c", "c", ["fcp", "fclean-partials", "fcompletion"]),
    ("vez rm ", "", ["fa b", "psub/"]),
    ("vez rm s", "s", ["psub/"]),
    ("vez rm sub/", "sub/", ["fsub/x"]),
    ("vez rm sub/", "", ["fx"]),
])
def test_bash_request_splits_the_line(tmp_path, line, replacement, expected):
    (tmp_path / "a b").write_bytes(b"")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "x").write_bytes(b"")
    r = run_vez("completion", "__complete-bash", replacement, "--", line, cwd=tmp_path)
    assert records(r) == expected


def test_engine_errors_reach_stderr_only_when_debugging(tmp_path):
    words = ("vez", "rsync", "-a", "ho st:x/")
    quiet = complete(*words, cwd=tmp_path)
    assert (quiet.status, quiet.stdout, quiet.stderr) == (0, b"", b"")
    loud = complete(*words, env=base_env(VEZ_COMPLETION_DEBUG=""), cwd=tmp_path)
    assert (loud.status, loud.stdout) == (0, b"")
    assert loud.err == ("vez completion: invalid host in endpoint ho st; pass paths separately "
                        "with --cwd and source/placement arguments\n")


# Host completion ----------------------------------------------------------

SSH_CONFIG = """\
Host web1 web2 !old *.lan
host lower
HOST upper
Hostname nothere
Host=nothere2
Host deploy@web # office
Host "unbalanced
Match host matched
"""

KNOWN_HOSTS = """\
web,192.0.2.7 ssh-ed25519 AAAA
|1|abc=|def= ssh-ed25519 AAAA
@revoked revokedweb ssh-ed25519 AAAA
@cert-authority *.lan ssh-ed25519 AAAA
[portweb]:2222 ssh-ed25519 AAAA
fe80::1 ssh-ed25519 AAAA
  # a comment
lower ssh-ed25519 AAAA
"""


@pytest.fixture
def host_home(tmp_path):
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True)
    (home / ".ssh" / "config").write_text(SSH_CONFIG)
    (home / ".ssh" / "known_hosts").write_text(KNOWN_HOSTS)
    cache = tmp_path / "cache"
    (cache / "vez").mkdir(parents=True, mode=0o700)
    doc = {"endpoints": [{"user": None, "host": "cached", "port": None, "last_success": 5},
                         {"user": None, "host": "web2", "port": None, "last_success": 4}]}
    path = cache / "vez" / "completion-endpoints.json"
    path.write_text(json.dumps(doc))
    os.chmod(path, 0o600)
    return base_env(HOME=str(home), XDG_CACHE_HOME=str(cache))


@pytest.mark.parametrize("words,expected", [
    (["vez", "rm", "--on", ""],
     ["fcached", "fweb2", "fweb1", "flower", "fupper", "fdeploy@web", "fweb", "f192.0.2.7",
      "frevokedweb", "fportweb:2222", "f[fe80::1]"]),
    (["vez", "rm", "--on", "we"], ["fweb2", "fweb1", "fweb"]),
    (["vez", "rm", "--on", "de"], ["fdeploy@web"]),
    (["vez", "rm", "--on", "admin@"],
     ["fadmin@cached", "fadmin@web2", "fadmin@web1", "fadmin@lower", "fadmin@upper",
      "fadmin@web", "fadmin@192.0.2.7", "fadmin@revokedweb", "fadmin@portweb:2222",
      "fadmin@[fe80::1]"]),
    (["vez", "rm", "--on", "port"], ["fportweb:2222"]),
    (["vez", "rsync", "-a", "we"], ["pweb2:", "pweb1:", "pweb:"]),
    (["vez", "rsync", "-a", "port"], []),
    (["vez", "completion", "cache", "forget", "ca"], ["fcached"]),
])
def test_hosts_from_cache_config_and_known_hosts(tmp_path, host_home, words, expected):
    r = complete(*words, env=host_home, cwd=tmp_path)
    assert records(r) == expected


def make_scope(tmp_path, records):
    scope = tmp_path / "scope"
    scope.mkdir(mode=0o700)
    (scope / ".vez-persistence").write_text("vez persistence scope\n")
    for name, record in records.items():
        (scope / name).write_text(json.dumps(record) + "\n")
    return scope


def test_hosts_from_a_persistence_scope_come_first(tmp_path, host_home):
    scope = make_scope(tmp_path, {
        "cm-00000000000000aa.json": {"user": None, "host": "zeta", "port": None},
        "cm-00000000000000bb.json": {"user": "ops", "host": "alpha", "port": 2200},
        "cm-00000000000000cc.json": {"user": None, "host": "web1", "port": None},
        "not-a-record.json": {"user": None, "host": "ignored", "port": None},
    })
    r = complete("vez", "rm", "--pscope", str(scope), "--on", "", env=host_home, cwd=tmp_path)
    assert records(r)[:5] == ["fops@alpha:2200", "fweb1", "fzeta", "fcached", "fweb2"]
    r = complete("vez", "rsync", f"--vez-pscope={scope}", "-a", "", env=host_home, cwd=tmp_path)
    assert [v for v in records(r) if v.startswith("p") and v.endswith(":")][:4] == [
        "pweb1:", "pzeta:", "pcached:", "pweb2:"]
    # A folder that is not a scope contributes nothing.
    os.unlink(scope / ".vez-persistence")
    r = complete("vez", "rm", "--pscope", str(scope), "--on", "z", env=host_home, cwd=tmp_path)
    assert records(r) == []


def test_hosts_without_home_come_from_the_cache_only(tmp_path, host_home):
    env = dict(host_home)
    del env["HOME"]
    r = complete("vez", "rm", "--on", "", env=env, cwd=tmp_path)
    assert records(r) == ["fcached", "fweb2"]


# The endpoint cache -------------------------------------------------------

def cache_env(tmp_path):
    return base_env(XDG_CACHE_HOME=str(tmp_path / "cache"), HOME=str(tmp_path))


def write_cache(tmp_path, endpoints, mode=0o600):
    directory = tmp_path / "cache" / "vez"
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / "completion-endpoints.json"
    path.write_text(json.dumps({"endpoints": endpoints}))
    os.chmod(path, mode)
    return path


def test_cache_list_forget_and_clear(tmp_path):
    env = cache_env(tmp_path)
    steps = [
        (["list"], 0, "completion endpoint cache is empty\n", ""),
        (["clear"], 0, "completion endpoint cache was already empty\n", ""),
    ]
    for args, status, out, err in steps:
        r = run_vez("completion", "cache", *args, env=env)
        assert (r.status, r.out, r.err) == (status, out, err)
    assert not (tmp_path / "cache").exists()

    write_cache(tmp_path, [
        {"user": "deploy", "host": "fe80::1", "port": 2222, "last_success": 9},
        {"user": None, "host": "web", "port": None, "last_success": 8},
    ])
    steps = [
        (["list"], 0, "deploy@[fe80::1]:2222\nweb\n", ""),
        (["forget", "web"], 0, "forgot web\n", ""),
        (["forget", "web"], 0, "web was not cached\n", ""),
        (["forget", "@named"], 0, "@named was not cached\n", ""),
        (["forget", "deploy@[fe80::1]:2222"], 0, "forgot deploy@[fe80::1]:2222\n", ""),
        (["list"], 0, "completion endpoint cache is empty\n", ""),
        (["clear"], 0, "completion endpoint cache cleared\n", ""),
        (["clear"], 0, "completion endpoint cache was already empty\n", ""),
        (["forget", "host:99999"], 1, "",
         "vez completion: invalid SSH port in endpoint host:99999; pass paths separately with "
         "--cwd and source/placement arguments\n"),
    ]
    for args, status, out, err in steps:
        r = run_vez("completion", "cache", *args, env=env)
        assert (r.status, r.out, r.err) == (status, out, err), args
    assert sorted(os.listdir(tmp_path / "cache" / "vez")) == [".completion-endpoints.lock"]


def test_cache_refusals(tmp_path):
    env = cache_env(tmp_path)
    path = write_cache(tmp_path, [{"host": "web", "last_success": 1}], mode=0o640)
    r = run_vez("completion", "cache", "list", env=env)
    assert (r.status, r.out) == (1, "")
    assert r.err == (f"vez completion: completion cache {path} must not be accessible by group "
                     "or other users\n")
    os.chmod(path, 0o600)
    path.write_text(json.dumps({"endpoints": [{"host": "web", "last_success": 1, "x": 2}]}))
    r = run_vez("completion", "cache", "list", env=env)
    assert r.status == 1
    assert r.err.startswith(f"vez completion: parse completion cache {path}: ")
    path.write_bytes(b" " * (1024 * 1024 + 1))
    r = run_vez("completion", "cache", "list", env=env)
    assert (r.status, r.err) == (1, f"vez completion: completion cache {path} exceeds 1 MiB\n")
    r = run_vez("completion", "cache", "list", env=base_env(HOME="", XDG_CACHE_HOME=""))
    assert (r.status, r.err) == (1, "vez completion: cannot locate completion cache: both "
                                    "XDG_CACHE_HOME and HOME are unset\n")


def test_cache_keeps_the_first_hundred_and_narrows_its_directory(tmp_path):
    env = cache_env(tmp_path)
    write_cache(tmp_path, [{"host": f"h{i}", "last_success": i} for i in range(150)])
    os.chmod(tmp_path / "cache" / "vez", 0o755)
    r = run_vez("completion", "cache", "list", env=env)
    assert (r.status, r.out) == (0, "".join(f"h{i}\n" for i in range(100)))
    r = run_vez("completion", "cache", "forget", "h0", env=env)
    assert r.out == "forgot h0\n"
    assert stat.S_IMODE(os.stat(tmp_path / "cache" / "vez").st_mode) == 0o700
    path = tmp_path / "cache" / "vez" / "completion-endpoints.json"
    doc = json.loads(path.read_text())
    assert [e["host"] for e in doc["endpoints"]] == [f"h{i}" for i in range(1, 100)]
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert path.read_text().startswith('{\n  "endpoints": [\n    {\n      "user": null,\n'
                                       '      "host": "h1",\n      "port": null,\n'
                                       '      "last_success": 1\n    },\n')


# Remote paths ---------------------------------------------------------------

def seed_remote_tree(ssh_fixture, name):
    """src/main.c and src/man/ in a fresh folder of the far side's home."""
    r = ssh_fixture.ssh("sh", "-c", f"'mkdir -p {name}/src/man && : > {name}/src/main.c "
                        f"&& : > {name}/src/other'")
    assert r.status == 0, r.err


def vz_private_dirs(tmpdir):
    return sorted(n for n in os.listdir(tmpdir) if n.startswith("vez-ssh-"))


@pytest.fixture
def short_tmp():
    """A short private TMPDIR: control socket paths are limited."""
    import shutil
    import tempfile
    directory = tempfile.mkdtemp(prefix="vzc.", dir="/tmp")
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


def remote_env(ssh_fixture, tmp_path, tmpdir, **extra):
    return ssh_fixture.env(XDG_CACHE_HOME=str(tmp_path / "cache"), TMPDIR=tmpdir, **extra)


def test_remote_paths_through_the_helper(ssh_fixture, tmp_path, short_tmp):
    seed_remote_tree(ssh_fixture, "cmpl")
    env = remote_env(ssh_fixture, tmp_path, short_tmp)
    r = complete("vez", "rsync", "-a", "vzhost:cmpl/src/ma", env=env, cwd=tmp_path)
    assert records(r) == ["fvzhost:cmpl/src/main.c", "pvzhost:cmpl/src/man/"]
    assert r.stderr == b""
    r = complete("vez", "rm", "--on", "vzhost", "cmpl/src/", env=env, cwd=tmp_path)
    assert records(r) == ["fcmpl/src/main.c", "pcmpl/src/man/", "fcmpl/src/other"]
    # Bash breaks words at ":", so readline replaces only the path.
    r = run_vez("completion", "__complete-bash", "cmpl/src/ma", "--",
                "vez rsync -a vzhost:cmpl/src/ma", env=env, cwd=tmp_path)
    assert records(r) == ["fcmpl/src/main.c", "pcmpl/src/man/"]
    r = complete("vez", "cp", "--from", "vzhost", "cmpl/src/o", env=env, cwd=tmp_path)
    assert records(r) == ["fcmpl/src/other"]
    r = complete("vez", "cp", "x", "--to", "vzhost", "--into", "cmpl/src/", env=env, cwd=tmp_path)
    assert records(r) == ["pcmpl/src/man/"]
    r = complete("vez", "cp", "x", "--to", "vzhost", "--as", "cmpl/src/", env=env, cwd=tmp_path)
    assert records(r) == ["fcmpl/src/main.c", "pcmpl/src/man/", "fcmpl/src/other"]
    details = complete("vez", "rm", "--on", "vzhost", "cmpl/src/ma", shell="fish",
                       env=dict(env, VEZ_COMPLETION_DETAILS="1"), cwd=tmp_path)
    user = ssh_fixture.account.name
    rows = records(details)
    assert [row.split("\t")[0] for row in rows] == ["cmpl/src/main.c", "cmpl/src/man/"]
    assert rows[0].split("\t")[1].startswith(f"-rw-r--r-- {user} ")
    # Every connection ended with the request: no control directory is left.
    assert vz_private_dirs(short_tmp) == []


def test_a_connection_remembers_its_endpoint(ssh_fixture, tmp_path, short_tmp):
    env = remote_env(ssh_fixture, tmp_path, short_tmp)
    write_cache(tmp_path, [{"host": f"h{i}", "last_success": i} for i in range(100)])
    r = run_vez("rm", "--on", "vzhost", "cmpl-absent-file", env=env)
    assert r.status in (0, 1), r.err
    r = run_vez("completion", "cache", "list", env=env)
    assert r.out == "vzhost\n" + "".join(f"h{i}\n" for i in range(99))
    r = complete("vez", "rsync", "-a", "vz", env=dict(env, HOME=str(tmp_path)), cwd=tmp_path)
    assert records(r) == ["pvzhost:"]


def test_unreachable_hosts_give_nothing(ssh_fixture, tmp_path, short_tmp):
    from harness import free_port
    port = free_port()
    env = remote_env(ssh_fixture, tmp_path, short_tmp)
    r = complete("vez", "rm", "--on", f"127.0.0.1:{port}", "", env=env, cwd=tmp_path)
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    loud = complete("vez", "rm", "--on", f"127.0.0.1:{port}", "",
                    env=dict(env, VEZ_COMPLETION_DEBUG="1"), cwd=tmp_path)
    assert (loud.status, loud.stdout) == (0, b"")
    assert loud.err.splitlines()[-1].startswith("vez completion: ")
    assert vz_private_dirs(short_tmp) == []


def stalling_ssh(tmp_path):
    """An `ssh` that starts and never answers, like a host that accepts the
    connection and then stalls."""
    directory = tmp_path / "stall-bin"
    directory.mkdir()
    script = directory / "ssh"
    script.write_text("#!/bin/sh\necho $$ >> " + str(tmp_path / "ssh.pids") + "\nexec sleep 600\n")
    os.chmod(script, 0o755)
    return directory


def test_a_stalled_host_times_out_and_leaves_nothing(ssh_fixture, tmp_path, short_tmp):
    directory = stalling_ssh(tmp_path)
    env = remote_env(ssh_fixture, tmp_path, short_tmp, VEZ_COMPLETION_DEBUG="1",
                     VEZ_COMPLETION_REMOTE_WAIT_SECONDS="2")
    env["PATH"] = f"{directory}:{env['PATH']}"
    r = complete("vez", "rm", "--on", "vzhost", "", env=env, cwd=tmp_path)
    assert (r.status, r.stdout) == (0, b"")
    assert r.err == "vez completion: remote completion timed out after 2 seconds\n"
    assert vz_private_dirs(short_tmp) == []
    with open(tmp_path / "ssh.pids") as f:
        pids = [int(line) for line in f.read().split()]
    assert len(pids) == 1
    # The stalled ssh was ended (and reaped) before vez exited.
    assert not os.path.exists(f"/proc/{pids[0]}")


@pytest.mark.parametrize("words", [
    ["vez", "cp", "--rsh", "ssh -x", "--from", "vzhost", ""],
    ["vez", "cp", "--rsh=ssh -x", "--from", "vzhost", ""],
    ["vez", "rsync", "-avze", "ssh", "vzhost:"],
    ["vez", "rsync", "-e", "ssh", "vzhost:"],
    ["vez", "rsync", "--rsh=ssh", "vzhost:"],
])
def test_a_remote_shell_option_starts_no_ssh(ssh_fixture, tmp_path, short_tmp, words):
    bin_dir, log = ssh_fixture.logging_ssh(f"log-cmpl-{abs(hash(tuple(words)))}")
    env = remote_env(ssh_fixture, tmp_path, short_tmp)
    env["PATH"] = f"{bin_dir}:{env['PATH']}"
    r = complete(*words, env=env, cwd=tmp_path)
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    assert not os.path.exists(log)


def test_a_b_cluster_keeps_its_e(ssh_fixture, tmp_path, short_tmp):
    seed_remote_tree(ssh_fixture, "cmpl-b")
    bin_dir, log = ssh_fixture.logging_ssh("log-cmpl-b")
    env = remote_env(ssh_fixture, tmp_path, short_tmp)
    env["PATH"] = f"{bin_dir}:{env['PATH']}"
    r = complete("vez", "rsync", "-Be", "vzhost:cmpl-b/src/o", env=env, cwd=tmp_path)
    assert records(r) == ["fvzhost:cmpl-b/src/other"]
    assert os.path.exists(log)


def test_completion_ssh_fails_fast_and_never_asks(ssh_fixture, tmp_path, short_tmp):
    from harness import read_ssh_log
    seed_remote_tree(ssh_fixture, "cmpl-fast")
    bin_dir, log = ssh_fixture.logging_ssh("log-cmpl-fast")
    env = remote_env(ssh_fixture, tmp_path, short_tmp)
    env["PATH"] = f"{bin_dir}:{env['PATH']}"
    r = complete("vez", "rm", "--on", "vzhost", "cmpl-fast/src/o", env=env, cwd=tmp_path)
    assert records(r) == ["fcmpl-fast/src/other"]
    starts = read_ssh_log(log)
    assert starts
    for words in starts:
        assert words[:10] == ["-o", "BatchMode=yes", "-o", "ConnectTimeout=3",
                              "-o", "ConnectionAttempts=1", "-o", "ServerAliveInterval=5",
                              "-o", "ServerAliveCountMax=1"], words


# Real shells under tmux -----------------------------------------------------

class TmuxShell:
    """One shell in a private tmux server, with the adapter loaded from
    `vez completion SHELL` and `vez` first in PATH. `vez` itself, when run
    from the prompt, is a shell function that prints its arguments one per
    bracket, so what completion inserted can be read back exactly."""

    def __init__(self, shell, workdir, tmp_path):
        import shutil
        import tempfile
        self.shell = shell
        self.dir = tempfile.mkdtemp(prefix="vzt.", dir="/tmp")
        self.socket = os.path.join(self.dir, "s")
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        os.symlink(os.path.realpath(os.environ.get("VEZ_BINARY") or __import__("harness").VEZ),
                   os.path.join(bin_dir, "vez"))
        home = tmp_path / f"home-{shell}"
        (home / "config").mkdir(parents=True)
        env = {
            "PATH": f"{bin_dir}:/usr/bin:/bin",
            "HOME": str(home),
            "XDG_CONFIG_HOME": str(home / "config"),
            "XDG_CACHE_HOME": str(home / "cache"),
            "XDG_DATA_HOME": str(home / "data"),
            "TERM": "xterm",
            "LANG": "C.UTF-8",
            "TZ": "UTC",
        }
        argv = {"bash": ["bash", "--norc", "--noprofile"],
                "zsh": ["zsh", "-f"],
                "fish": ["fish", "--no-config"]}[shell]
        if shutil.which(argv[0]) is None:
            pytest.skip(f"{argv[0]} is not installed (scripts/setup installs it)")
        command = ["env", "-i", *[f"{k}={v}" for k, v in env.items()], *argv]
        self.tmux("new-session", "-d", "-x", "160", "-y", "50", "-c", str(workdir), *command)
        setup = {
            "bash": ["PS1='$ '", "source <(vez completion bash)",
                     "vez() { printf '[%s]' \"$@\"; echo; }"],
            "zsh": ["PS1='$ '", "autoload -U compinit && compinit -u",
                    "source <(vez completion zsh)",
                    "vez() { printf '[%s]' \"$@\"; echo; }"],
            "fish": ["function fish_prompt; echo -n '$ '; end",
                     "vez completion fish | source",
                     "function vez; printf '[%s]' $argv; echo; end"],
        }[shell]
        for line in setup:
            self.run(line)
        self.run("clear")
        self.wait_for(lambda text: text.strip() == "$")

    def tmux(self, *args):
        import subprocess
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *args],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True,
                              timeout=30).stdout.decode()

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "0", *keys)

    def type(self, text):
        self.tmux("send-keys", "-t", "0", "-l", text)

    def run(self, line):
        self.type(line)
        self.keys("Enter")

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "0")

    def record_arguments(self, path):
        """From now on `vez` at the prompt writes its arguments to `path`,
        each ended by a NUL, for a test to read back byte for byte."""
        self.run({"bash": f"vez() {{ printf '%s\\0' \"$@\" > {path}; }}",
                  "zsh": f"vez() {{ printf '%s\\0' \"$@\" > {path}; }}",
                  "fish": f"function vez; string join0 -- $argv > {path}; end"}[self.shell])
        self.run("clear")
        self.wait_for(lambda text: text.strip() == "$")

    def arguments(self, path):
        """The arguments `vez` was last run with (see record_arguments)."""
        import time
        deadline = time.monotonic() + 20
        while not os.path.exists(path) or not open(path, "rb").read().endswith(b"\0"):
            assert time.monotonic() < deadline, f"the {self.shell} pane never ran vez:\n" \
                                                f"{self.screen()}"
            time.sleep(0.05)
        with open(path, "rb") as f:
            return f.read().split(b"\0")[:-1]

    def wait_for(self, predicate, seconds=20):
        import time
        deadline = time.monotonic() + seconds
        while True:
            text = self.screen()
            if predicate(text):
                return text
            if time.monotonic() > deadline:
                raise AssertionError(f"the {self.shell} pane never showed what was expected:\n"
                                     f"{text}")
            time.sleep(0.05)

    def settle(self, marker="MARK"):
        """Types a marker after what is on the line and waits for it: keys
        are read only after the completion before them has finished."""
        self.type(marker)
        return self.wait_for(lambda text: marker in text)

    def close(self):
        import shutil
        import subprocess
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def shell_tree(tmp_path):
    work = tmp_path / "work"
    (work / "src").mkdir(parents=True)
    (work / "a b").write_bytes(b"x" * 1536)
    (work / "x\ny").write_bytes(b"")
    os.utime(work / "a b", (1714558920, 1714558920))
    return work


@pytest.fixture(params=["bash", "zsh", "fish"])
def shell(request, shell_tree, tmp_path):
    session = TmuxShell(request.param, shell_tree, tmp_path)
    yield session
    session.close()


def test_shell_offers_option_names(shell):
    shell.type("vez cp --into-")
    shell.keys("Tab")
    if shell.shell == "bash":
        shell.keys("Tab")
    text = shell.wait_for(lambda t: "--into-existing" in t and "--into-new" in t)
    assert "vez completion" not in text


def test_shell_inserts_a_directory_without_space(shell):
    shell.type("vez rsync -a sr")
    shell.keys("Tab")
    text = shell.settle()
    assert "vez rsync -a src/MARK" in text


def test_shell_inserts_names_with_space_and_newline_as_one_word(shell):
    # The shell reads Enter only after the completion before it has ended.
    for typed, printed in (("vez rm a", "[rm][a b]"), ("vez rm x", "[rm][x\ny]")):
        shell.type(typed)
        shell.keys("Tab")
        shell.keys("Enter")
        text = shell.wait_for(lambda t: t.rstrip().endswith("$") and "]" in t)
        assert printed in text
        shell.run("clear")
        shell.wait_for(lambda t: t.strip() == "$")


@pytest.mark.parametrize("typed", ["'a", '"a', "a\\ "], ids=["single", "double", "backslash"])
def test_shell_completes_a_quoted_word(shell, tmp_path, typed):
    shell.record_arguments(tmp_path / "args")
    shell.type("vez rm " + typed)
    shell.keys("Tab")
    shell.keys("Enter")
    assert shell.arguments(tmp_path / "args") == [b"rm", b"a b"]


def test_shell_keeps_a_typed_tilde(shell, tmp_path):
    # The shell expands the ~ it was left as typed.
    shell.record_arguments(tmp_path / "args")
    shell.type("vez rm -- ~/co")
    shell.keys("Tab")
    shell.keys("Enter")
    home = tmp_path / f"home-{shell.shell}"
    assert shell.arguments(tmp_path / "args") == [b"rm", b"--", os.fsencode(home / "config") + b"/"]


def test_shell_completes_names_that_are_not_utf8(shell, shell_tree, tmp_path):
    # A name ending in the lead byte of a character, then a word completed
    # after it on the same line.
    open(os.path.join(os.fsencode(shell_tree), b"q\xe9"), "wb").close()
    shell.record_arguments(tmp_path / "args")
    shell.type("vez rm q")
    shell.keys("Tab")
    shell.type(" s")
    shell.keys("Tab")
    shell.keys("Enter")
    assert shell.arguments(tmp_path / "args") == [b"rm", b"q\xe9", b"src/"]
    # The requests said nothing on the terminal.
    text = shell.screen()
    assert "error" not in text and "Usage" not in text, text


def test_bash_lists_detail_rows_one_per_line(shell_tree, tmp_path):
    session = TmuxShell("bash", shell_tree, tmp_path)
    try:
        session.type("vez rm ")
        session.keys("Tab", "Tab")
        text = session.wait_for(lambda t: "UTC  a b" in t)
        row = "-rw-r--r-- root root 1.5 KiB 2024-05-01 10:22 UTC  a b"
        lines = [line for line in text.splitlines() if line.strip()]
        assert row in lines
        assert any(line.startswith("drwxr-xr-x root root") and line.endswith("src/")
                   for line in lines)
        # Each row stands alone on its line, padded to COLUMNS / 2 + 1 = 81.
        assert all(row not in line or line.rstrip() == row for line in lines)
        # Unreachable hosts say nothing on the terminal.
        session.keys("C-u")
        session.type("vez rm --on 127.0.0.1:1 ")
        session.keys("Tab")
        text = session.settle()
        assert "ssh" not in text and "vez completion" not in text
    finally:
        session.close()


def test_a_cache_that_cannot_be_updated_never_fails_the_command(ssh_fixture, tmp_path, short_tmp):
    path = write_cache(tmp_path, [{"host": "old", "last_success": 1}], mode=0o640)
    env = remote_env(ssh_fixture, tmp_path, short_tmp)
    quiet = run_vez("rm", "--on", "vzhost", "cmpl-absent-2", env=env)
    loud = run_vez("rm", "--on", "vzhost", "cmpl-absent-2", env=dict(env, VEZ_COMPLETION_DEBUG=""))
    assert quiet.status == loud.status
    line = (f"vez completion cache: completion cache {path} must not be accessible by group or "
            "other users")
    assert line not in quiet.err
    assert line in loud.err.splitlines()
    assert json.loads(path.read_text())["endpoints"] == [{"host": "old", "last_success": 1}]
