"""`vez persist destinations list|forget|wait` against a fresh HOME: the
registry directory it makes, the names it lists, the lock that keeps a
served name from being forgotten, and the refusals with their texts."""

import os
import signal
import stat
import subprocess

import pytest

from harness import base_env, default_signals, run_vez

REGISTRY = ".vez-destinations-v3"
NAME_RULE = "destination name must contain 1–64 letters, digits, hyphens, or underscores"


def registry_of(home):
    return os.path.join(home, REGISTRY)


def persist(home, *args, timeout=60):
    return run_vez("persist", "destinations", *args, env=base_env(HOME=str(home)),
                   timeout=timeout)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def populate(home, names):
    reg = registry_of(home)
    os.makedirs(reg, mode=0o700, exist_ok=True)
    os.chmod(reg, 0o700)
    for name in names:
        with open(os.path.join(reg, name), "w") as f:
            f.write("{}")


def test_list_makes_the_registry_and_lists_names_once(tmp_path):
    run = persist(tmp_path, "list")
    assert (run.status, run.out, run.err) == (0, "", "")
    assert mode(registry_of(tmp_path)) == 0o700
    assert os.listdir(registry_of(tmp_path)) == []

    populate(tmp_path, ["a.json", "a.owner", "b.owner", "c.txt", ".tmpAbC123", ".json",
                        "bad name.json"])
    run = persist(tmp_path, "list")
    assert (run.status, run.stdout, run.err) == (0, b"@a\toffline\n@b\toffline\n", "")


@pytest.mark.parametrize("damage, expected", [
    ("mode 0755", "vez persist: destination registry must be an owned directory with mode 0700\n"),
    ("other owner", "vez persist: destination registry must be an owned directory with mode 0700\n"),
    ("symlink", "vez persist: destination registry must be an owned directory with mode 0700\n"),
])
def test_a_registry_that_is_not_private_is_refused(tmp_path, damage, expected):
    reg = registry_of(tmp_path)
    if damage == "symlink":
        os.mkdir(tmp_path / "real", 0o700)
        os.symlink("real", reg)
    else:
        populate(tmp_path, ["a.json"])
        if damage == "mode 0755":
            os.chmod(reg, 0o755)
        else:
            os.chown(reg, 65534, 65534)
    for args in (["list"], ["forget", "a"]):
        run = persist(tmp_path, *args)
        assert (run.status, run.out, run.err) == (1, "", expected), args
    assert not os.path.exists(os.path.join(reg, "a.lock"))


def test_forget_waits_for_the_lock_holder_to_stop(tmp_path):
    populate(tmp_path, ["a.json", "a.owner", "b.json"])
    reg = registry_of(tmp_path)
    holder = subprocess.Popen(
        ["flock", os.path.join(reg, "a.lock"), "-c", "echo held; exec sleep 30"],
        stdout=subprocess.PIPE, start_new_session=True, preexec_fn=default_signals)
    try:
        assert holder.stdout.readline() == b"held\n"
        run = persist(tmp_path, "forget", "a")
        assert (run.status, run.out) == (1, "")
        assert run.err == ("vez persist: destination @a is still registered; "
                           "stop its receiver first\n")
        assert sorted(os.listdir(reg)) == ["a.json", "a.lock", "a.owner", "b.json"]
    finally:
        os.killpg(holder.pid, signal.SIGKILL)
        holder.wait()

    run = persist(tmp_path, "forget", "a")
    assert (run.status, run.out, run.err) == (0, "vez: forgot offline destination @a\n", "")
    assert sorted(os.listdir(reg)) == ["a.lock", "b.json"]

    run = persist(tmp_path, "forget", "a")
    assert (run.status, run.out, run.err) == (1, "", "vez persist: no destination @a is registered\n")
    run = persist(tmp_path, "forget", "zz")
    assert (run.status, run.err) == (1, "vez persist: no destination @zz is registered\n")
    assert mode(os.path.join(reg, "zz.lock")) == 0o600


@pytest.mark.parametrize("args, expected", [
    (["wait", "a", "--timeout", "0"], "vez persist: timeout must be between 1 and 3600 seconds\n"),
    (["wait", "a", "--timeout", "3601"],
     "vez persist: timeout must be between 1 and 3600 seconds\n"),
    (["wait", "a.b", "--timeout", "5"], "vez persist: " + NAME_RULE + "\n"),
    (["forget", "a b"], "vez persist: " + NAME_RULE + "\n"),
    (["forget", "x" * 65], "vez persist: " + NAME_RULE + "\n"),
])
def test_refused_arguments(tmp_path, args, expected):
    run = persist(tmp_path, *args)
    assert (run.status, run.out, run.err) == (1, "", expected)


def test_wait_on_an_offline_name_times_out_with_the_lookup_failure(tmp_path):
    populate(tmp_path, ["other.json"])
    run = persist(tmp_path, "wait", "a", "--timeout", "1")
    assert (run.status, run.out) == (1, "")
    assert run.err == (
        "vez persist: timed out waiting for named destination: no receiving machine named @a "
        "is registered for this account.\n"
        "Registered names: @other. Use one of these names, or connect another receiving "
        "machine with `vez persist connect SERVER`.\n"
        "Run `vez persist destinations list` to see names and connection status.\n")


def test_without_a_subcommand_the_help_goes_to_stderr(tmp_path):
    run = persist(tmp_path)
    assert run.status == 2
    assert run.out == ""
    assert "Usage: vez persist destinations <COMMAND>" in run.err
    for sub in ("list", "forget", "wait"):
        assert f"\n  {sub}" in run.err
    run = persist(tmp_path, "bogus")
    assert run.status == 2
    assert run.out == ""
    assert "bogus" in run.err
    assert not os.path.exists(registry_of(tmp_path))
