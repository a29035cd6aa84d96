"""The command-line front door: help, version, lifecycle options, unknown
commands and the refusals made before any command runs."""

import os

import pytest

from harness import base_env, run_vez

GOLDEN = os.path.join(os.path.dirname(__file__), "golden")


def golden(name):
    with open(os.path.join(GOLDEN, name), encoding="utf-8") as f:
        return f.read()


@pytest.mark.parametrize("args", [[], ["help"], ["--help"], ["-h"], ["help", "--help"], ["help", "-h"]])
def test_short_top_level_help(args):
    r = run_vez(*args)
    assert (r.status, r.err) == (0, "")
    assert r.out == golden("help.txt")
    commands = [line.split()[0] for line in r.out.split("Commands:\n")[1].split("\n\n")[0].splitlines()
                if line.startswith("  ") and not line.startswith("   ")]
    assert commands == ["cp", "exec", "rm", "clean-partials", "map", "rsync", "persist",
                        "completion", "receiver", "help"]
    assert r.out.endswith("\nAll commands, options, and details: vez --help-all\n")


@pytest.mark.parametrize("args", [["help", "--help-all"], ["--help-all"]])
def test_full_top_level_help_adds_hidden_commands(args):
    r = run_vez(*args)
    assert (r.status, r.err) == (0, "")
    assert r.out == golden("help-all.txt")
    assert "\n  _ls             List S3 objects (experimental; interface may change)\n" in r.out
    assert "\n  tuning-cache    Inspect and clear local transfer tuning history\n" in r.out
    assert r.out.endswith("\nDocumentation: https://vez.dev/docs\n")


def test_lifecycle_help():
    r = run_vez("help", "--self-update")
    assert (r.status, r.out, r.err) == (0, golden("self-update-help.txt"), "")
    r = run_vez("help", "--self-update", "--help-all")
    assert (r.status, r.out, r.err) == (0, golden("self-update-help-all.txt"), "")
    # The lifecycle command line answers its own help too.
    r = run_vez("--self-update", "--help")
    assert (r.status, r.out, r.err) == (0, golden("self-update-help.txt"), "")


@pytest.mark.parametrize(
    "args, word",
    [
        (["-h", "cp"], "-h"),
        (["-h", "--help-all"], "-h"),
        (["help"], "help"),
        (["cat"], "cat"),
        (["CP"], "CP"),
        (["--self-update", "extra"], "extra"),
        (["--help-all", "--self-update"], "--help-all"),
    ],
)
def test_unknown_help_topics(args, word):
    r = run_vez("help", *args)
    assert (r.status, r.out, r.err) == (2, "", f'vez: unknown help topic "{word}"\n')


def test_help_topic_must_be_utf8():
    r = run_vez("help", "cat", b"--help-all\xff")
    assert (r.status, r.out, r.err) == (2, "", "vez: help topic is not UTF-8\n")


def test_help_of_exec():
    r = run_vez("help", "exec")
    assert (r.status, r.err) == (0, "")
    assert r.out.startswith("Run a command on a named receiving machine after local approval\n\n"
                            "Usage: vez exec [OPTIONS] --on <@NAME> -- <PROGRAM>...\n"), r.out


@pytest.mark.parametrize("flag", ["-V", "--version"])
def test_version(flag):
    r = run_vez(flag, "anything")
    assert (r.status, r.out, r.err) == (0, "vez 0.7.0\n", "")


def test_lifecycle_options_are_exclusive():
    r = run_vez("--self-update", "--register-standalone-install")
    assert (r.status, r.out) == (2, "")
    assert r.err == (
        "error: the argument '--self-update' cannot be used with one or more of the other "
        "specified arguments\n\nUsage: vez --self-update\n\nFor more information, try '--help'.\n")
    r = run_vez("--self-update", "--bogus")
    assert (r.status, r.out) == (2, "")
    assert r.err.startswith("error: unexpected argument '--bogus' found\n\nUsage: vez --self-update\n")


def test_lifecycle_request_reaches_its_handler(tmp_path):
    # The built program has no install receipt: refused before anything else.
    r = run_vez("--self-update", env=base_env(XDG_CONFIG_HOME=str(tmp_path)))
    assert (r.status, r.out) == (1, "")
    assert r.err == ("vez: self-update is only available for installs made by the standalone "
                     "installer; Homebrew installs should use `brew upgrade vez`, and source builds "
                     "should be rebuilt or replaced with a standalone install: read "
                     f"{tmp_path}/vez/install.json: No such file or directory (os error 2)\n")
    assert os.listdir(tmp_path) == []


def test_unrecognized_command():
    r = run_vez("Cp", "a")
    assert (r.status, r.out) == (2, "")
    assert r.err == ('vez: unrecognized command or option "Cp"; run `vez --help` for commands and '
                     "standalone options such as `--self-update`\n")
    r = run_vez(b"\xffcp")
    assert (r.status, r.err) == (2, "vez: command name is not valid UTF-8\n")


@pytest.mark.parametrize(
    "args, hint",
    [
        (["cp", "--src", "-", "dst"], "--src=-"),
        (["cp", "-C", "-", "x"], "--cwd=-"),
        (["rm", "--srcs", "a", "b", "-", "c"], "--srcs=-"),
        (["map", "--into", "-"], "--into=-"),
        (["clean-partials", "--root", "-", "t"], "--root=-"),
    ],
)
def test_dash_value_rule(args, hint):
    r = run_vez(*args)
    assert (r.status, r.out) == (2, "")
    assert r.err == ("vez: a native path or pattern value beginning with `-` must be attached with "
                     f"`=`; use {hint}\n")


def cp_front_end_built():
    return "does not include the cp front end" not in run_vez("cp").err


@pytest.mark.skipif(not cp_front_end_built(), reason="this build has no cp front end yet")
@pytest.mark.parametrize(
    "value, message",
    [
        ("workers=4,workers=x", "workers must be an integer"),
        ("bw-pacing=10001ms", "bw-pacing interval must be between 1ms and 10s"),
    ],
)
def test_performance_tuning_refusals(tmp_path, value, message):
    (tmp_path / "a").write_bytes(b"x")
    r = run_vez("cp", "--performance-tuning", value, "a", "--into", "d", cwd=tmp_path)
    assert (r.status, r.out) == (2, "")
    assert r.err == f"vez: invalid --performance-tuning: {message}\n"
    assert sorted(os.listdir(tmp_path)) == ["a"]
