"""Copies to the far account's home directory ("~", "~/d", a bare "host:")
over the loopback sshd, and how many workers a copy over SSH starts with."""

import os
import re
import shutil
import stat
import subprocess

import pytest

from harness import run_vez
from test_copy_local import SUMMARY, format_byte_size, make_tree
from test_copy_over_ssh import chown_tree, rsync_differences


def copied_summary(out):
    m = SUMMARY.fullmatch(out)
    assert m, out
    return (m["files"], m["size"], m["unchanged"], m["unchanged_files"])


def home_tree(tmp_path, ssh_fixture, name):
    """wrap/NAME/ holding the test tree; wrap itself looks like the far
    home (same mode), since `rsync -a wrap/ host:` gives the home wrap's
    metadata."""
    wrap = tmp_path / "wrap"
    (wrap / name).mkdir(parents=True)
    files, size = make_tree(wrap / name)
    chown_tree(wrap, ssh_fixture.account)
    os.chmod(wrap, stat.S_IMODE(os.stat(ssh_fixture.account.home).st_mode))
    return wrap, files, size


# Each operand form names the same place: the account's home directory.
HOME_FORMS = [
    ("rsync bare host", lambda host, name: ["rsync", "-a", "wrap/", f"{host}:"]),
    ("rsync ~", lambda host, name: ["rsync", "-a", "wrap/", f"{host}:~"]),
    ("rsync ~/", lambda host, name: ["rsync", "-a", "wrap/", f"{host}:~/"]),
    ("cp --to only", lambda host, name: ["cp", f"wrap/{name}", "--to", host]),
    ("cp --into ~", lambda host, name: ["cp", f"wrap/{name}", "--to", host, "--into", "~"]),
    ("cp --into ~/", lambda host, name: ["cp", f"wrap/{name}", "--to", host, "--into", "~/"]),
]


def test_every_home_form_lands_in_the_home_directory(ssh_fixture, far, tmp_path):
    account = ssh_fixture.account
    host = f"{account.name}@vzhost"
    name, path = far("tilde")
    wrap, files, size = home_tree(tmp_path, ssh_fixture, name)
    env = ssh_fixture.env()
    for i, (label, form) in enumerate(HOME_FORMS):
        r = run_vez(*form(host, name), cwd=tmp_path, env=env)
        assert (r.status, r.err) == (0, ""), label
        if i == 0:
            assert copied_summary(r.out) == (str(files), format_byte_size(size), "0 B", "0"), label
        else:
            # The same files, found in place by every later form.
            assert copied_summary(r.out) == ("0", "0 B", format_byte_size(size), str(files)), label
        assert rsync_differences(wrap / name, path) == "", label
    assert not os.path.lexists(os.path.join(account.home, "~"))
    assert not os.path.lexists(os.path.join(account.home, "wrap"))


@pytest.mark.parametrize("form", ["cp", "rsync"])
def test_a_directory_below_home_is_made_and_filled(ssh_fixture, far, tmp_path, form):
    account = ssh_fixture.account
    host = f"{account.name}@vzhost"
    src = tmp_path / "src"
    src.mkdir()
    files, size = make_tree(src)
    chown_tree(src, account)
    name, path = far("below")
    if form == "cp":
        args = ["cp", "src", "--to", host, "--into", f"~/{name}"]
        copied = os.path.join(path, "src")
    else:
        args = ["rsync", "-a", "src/", f"{host}:~/{name}/"]
        copied = path
    r = run_vez(*args, cwd=tmp_path, env=ssh_fixture.env())
    assert (r.status, r.err) == (0, "")
    assert copied_summary(r.out) == (str(files), format_byte_size(size), "0 B", "0")
    assert rsync_differences(src, copied) == ""
    assert os.stat(copied).st_uid == account.uid
    again = run_vez(*args, cwd=tmp_path, env=ssh_fixture.env())
    assert (again.status, again.err) == (0, "")
    assert copied_summary(again.out) == ("0", "0 B", format_byte_size(size), str(files))


def test_cp_as_home_fills_the_home_directory_itself(ssh_fixture, far, tmp_path):
    account = ssh_fixture.account
    host = f"{account.name}@vzhost"
    home = os.path.realpath(account.home)
    name, path = far("as")
    src = tmp_path / "homecopy"
    (src / name).mkdir(parents=True)
    (src / name / "f").write_bytes(b"into the home directory\n")
    os.chmod(src, stat.S_IMODE(os.stat(account.home).st_mode))
    env = ssh_fixture.env()

    dry = run_vez("cp", "--dry-run", "homecopy", "--to", host, "--as", "~", cwd=tmp_path, env=env)
    assert dry.status == 0, dry.err
    assert f"  mapping: homecopy -> {home} (exact destination path)\n" in dry.out, dry.out
    assert not os.path.exists(path)

    r = run_vez("cp", "homecopy", "--to", host, "--as", "~", cwd=tmp_path, env=env)
    assert (r.status, r.err) == (0, "")
    assert copied_summary(r.out)[:2] == ("1", "24 B")
    with open(os.path.join(path, "f"), "rb") as f:
        assert f.read() == b"into the home directory\n"
    # Not a new entry called "~" beside the files.
    assert not os.path.lexists(os.path.join(account.home, "~"))

    # A file cannot replace the home directory; the message names it.
    (tmp_path / "plain").write_bytes(b"x")
    refused = run_vez("cp", "plain", "--to", host, "--as", "~/", cwd=tmp_path, env=env)
    assert (refused.status, refused.out, refused.err) == (
        1, "", f"vez: destination {home} is an existing directory; cannot replace it with "
               "non-directory source plain\n")
    assert not os.path.lexists(os.path.join(account.home, "plain"))


def test_another_accounts_tilde_is_an_ordinary_name_below_home(ssh_fixture, tmp_path):
    """"~name" is not expanded: it is a directory of that name in the
    account's own home, and the other account's home is never touched."""
    account, other = ssh_fixture.account, ssh_fixture.other
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_bytes(b"mine")
    chown_tree(src, account)
    literal = os.path.join(account.home, f"~{other.name}")
    before = sorted(os.listdir(other.home))
    try:
        r = run_vez("rsync", "-a", "src/", f"{account.name}@vzhost:~{other.name}/d/",
                    cwd=tmp_path, env=ssh_fixture.env())
        assert (r.status, r.err) == (0, "")
        assert rsync_differences(src, os.path.join(literal, "d")) == ""
        assert sorted(os.listdir(other.home)) == before
    finally:
        shutil.rmtree(literal, ignore_errors=True)


def test_the_destination_steps_are_reported_in_order(ssh_fixture, far, tmp_path):
    account = ssh_fixture.account
    name, path = far("steps")
    os.mkdir(path)
    chown_tree(path, account)
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "big").write_bytes(os.urandom(5 * 1048576))
    chown_tree(tmp_path / "src", account)
    env = ssh_fixture.env(VEZ_DEBUG="1")
    r = run_vez("rsync", "-a", "--vez-no-tcp", "src/", f"{account.name}@vzhost:~/{name}/",
                cwd=tmp_path, env=env)
    assert r.status == 0, r.err
    steps = re.findall(r"^vez: (destination \w+ complete) at \d+\.\d\ds$", r.err, re.M)
    assert steps == ["destination stat complete", "destination selection complete",
                     "destination preflight complete"], r.err
    assert rsync_differences(tmp_path / "src", path) == ""


CONNECTED = re.compile(r"^vez: worker (\d+) connected in \d+\.\d\ds$", re.M)
LIMITED = "vez: SSH startup limited to {} workers by available files and ranges\n"


@pytest.mark.parametrize("count,started,limited", [(2, 2, True), (4, 3, False)],
                         ids=["two-files", "four-files"])
def test_a_fresh_copy_over_ssh_starts_no_more_workers_than_its_files_offer(
        ssh_fixture, far, tmp_path, count, started, limited):
    """Three workers allowed; files of 5 MiB offer one piece each."""
    account = ssh_fixture.account
    src = tmp_path / "src"
    src.mkdir()
    names = []
    for i in range(count):
        (src / f"f{i}").write_bytes(os.urandom(5 * 1048576))
        names.append(f"f{i}")
    name, path = far("startup")
    env = ssh_fixture.env(VEZ_DEBUG="1", VEZ_TUNING_HISTORY=str(tmp_path / "h.sqlite"),
                          VEZ_TUNING_CACHE=str(tmp_path / "tuning.json"))
    r = run_vez("cp", "-vv", "--no-tcp", "--resource-limits", "workers=3", *names, "--to",
                f"{account.name}@vzhost", "--into", name, cwd=src, env=env)
    assert r.status == 0, r.err
    assert "vez: concurrency: target 3 connections (auto-tuned)\n" in r.err, r.err
    assert (LIMITED.format(started) in r.err) == limited, r.err
    assert sorted(set(CONNECTED.findall(r.err))) == [str(w) for w in range(started)], r.err
    for n in names:
        assert subprocess.run(["cmp", str(src / n), os.path.join(path, n)]).returncode == 0


@pytest.mark.parametrize("case", ["existing", "tcp"])
def test_an_existing_destination_or_tcp_data_keeps_the_full_count(ssh_fixture, far, tmp_path,
                                                                 case):
    account = ssh_fixture.account
    src = tmp_path / "src"
    src.mkdir()
    (src / "f0").write_bytes(os.urandom(5 * 1048576))
    name, path = far("full")
    options = ["--no-tcp"]
    if case == "existing":
        os.mkdir(path)
        open(os.path.join(path, "older"), "wb").close()
        chown_tree(path, account)
    else:
        options = []
    env = ssh_fixture.env(VEZ_DEBUG="1", VEZ_TUNING_HISTORY=str(tmp_path / "h.sqlite"),
                          VEZ_TUNING_CACHE=str(tmp_path / "tuning.json"))
    r = run_vez("cp", "-vv", *options, "--resource-limits", "workers=3", "f0", "--to",
                f"{account.name}@vzhost", "--into", name, cwd=src, env=env)
    assert r.status == 0, r.err
    assert "SSH startup limited" not in r.err, r.err
    assert CONNECTED.findall(r.err), r.err
    assert subprocess.run(["cmp", str(src / "f0"), os.path.join(path, "f0")]).returncode == 0
