"""vez rsync: rsync command lines accepted, refused with vez's own
explanations, or refused by the option parser, and the help it prints."""

import os

import pytest

from harness import base_env, run_vez

GOLDEN = os.path.join(os.path.dirname(__file__), "golden")

RSYNC_USAGE = (
    "Usage: vez rsync [OPTIONS] SRC... DEST\n"
    "       vez rsync [OPTIONS] [USER@]HOST:SRC... DEST\n"
    "       vez rsync [OPTIONS] SRC... [USER@]HOST:DEST\n"
)

# What an accepted command line meets in the copy driver when its source
# "a" does not exist: the front end handed the invocation over, and the
# driver failed to register the source.
MISSING_SOURCE_A = ("vez: register source roots: resolve source selection a: inspect operator path "
                    "component: No such file or directory (os error 2)\n")
MISSING_SOURCE_A_CONTENTS = MISSING_SOURCE_A.replace("selection a:", "selection a/:")


def not_built(what):
    return f"vez: this build does not include {what} yet\n"

EXCLUDE_EXPLANATION = (
    "vez: vez has no --exclude/--include/--filter. The Vez extension --vez-ignore (or "
    "--vez-ignore-from) takes gitignore-style patterns: e.g. `--exclude node_modules` becomes "
    '`--vez-ignore node_modules`. See "Ignoring paths" in docs/reference.md.\n'
)


def golden(name):
    with open(os.path.join(GOLDEN, name), encoding="utf-8") as f:
        return f.read()


def assert_reached_copy_driver(r, err=MISSING_SOURCE_A):
    assert (r.status, r.out, r.err) == (1, "", err)


@pytest.mark.parametrize("args", [["rsync", "--help"], ["help", "rsync"], ["rsync", "a", "--help"]])
def test_short_help(args):
    r = run_vez(*args)
    assert (r.status, r.err) == (0, "")
    assert r.out == golden("rsync-help.txt")
    assert r.out.endswith("\n\nAll options and details: vez rsync --help-all\n")


@pytest.mark.parametrize("args", [["rsync", "--help-all"], ["help", "rsync", "--help-all"]])
def test_full_help(args):
    r = run_vez(*args)
    assert (r.status, r.err) == (0, "")
    assert r.out == golden("rsync-help-all.txt")
    assert r.out.endswith(
        "\n\nEnvironment: VEZ_RSYNC_OPTIONS holds extra arguments, inserted before those on the "
        "command line.\n\nDocumentation: https://vez.dev/docs\n")


def test_minus_h_is_human_readable_not_help(tmp_path):
    assert_reached_copy_driver(run_vez("rsync", "-h", "a", "b", cwd=tmp_path))
    r = run_vez("rsync", "-V")
    assert (r.status, r.out, r.err) == (0, "vez rsync 0.7.0\n", "")


@pytest.mark.parametrize(
    "args, message",
    [
        (["-avz", "--exclude=x", "a", "b"], EXCLUDE_EXPLANATION),
        (["-vx", "a", "b"], "vez: vez does not implement -x/--one-file-system.\n"),
        (["h1:a", "h2:b"], "vez: The source and destination cannot both be remote.\n"),
        (["--delete-before", "a/", "b/"],
         "vez: vez deletes only after the transfer (--delete; --delete-after and --delete-delay "
         "are synonyms); --delete-before, --delete-during and --force are not supported.\n"),
        (["-aH", "a", "b"], "vez: vez does not preserve hard links (-H/--hard-links).\n"),
        (["a", "b", "--", "--self-update"],
         "vez: installation lifecycle options are top-level vez options, not rsync options\n"),
        (["-B", "64K", "--performance-tuning", "comparison-block-size=128K", "a", "b"],
         "vez: --block-size/-B conflicts with performance-tuning comparison-block-size\n"),
        (["--performance-tuning", "s3-requests=8", "a", "b"],
         "vez: S3 performance tuning requires an S3 endpoint\n"),
    ],
)
def test_front_end_refusals(args, message):
    r = run_vez("rsync", *args)
    assert (r.status, r.out, r.err) == (2, "", message)


def test_refusal_comes_from_default_options():
    r = run_vez("rsync", "a", "b", env=base_env(VEZ_RSYNC_OPTIONS="--exclude node_modules"))
    assert (r.status, r.out, r.err) == (2, "", EXCLUDE_EXPLANATION)


@pytest.mark.parametrize(
    "args, err",
    [
        (["a", "b", "--", "--acls"], MISSING_SOURCE_A),
        (["-e", "ssh -x", "a", "b"], MISSING_SOURCE_A),
        (["--max-delete", "-1", "--delete", "a/", "b/"],
         MISSING_SOURCE_A_CONTENTS),
        (["--vez-ignore", "-tmp", "a", "b"], MISSING_SOURCE_A),
        (["--delete-after", "--delete-excluded", "a/", "b/"],
         MISSING_SOURCE_A_CONTENTS),
        # -P forces the progress line, which a refused copy leaves as "incomplete".
        (["-avzP", "--no-compress", "--bwlimit", "1M", "a", "host:b"],
         "\r[               ]   0%  incomplete  0 B/0 B  elapsed 0:00  files 0/0\x1b[K\n"
         + not_built("copies with a remote endpoint")),
    ],
)
def test_accepted_command_lines_reach_the_copy_driver(tmp_path, args, err):
    assert_reached_copy_driver(run_vez("rsync", *args, cwd=tmp_path), err)


@pytest.mark.parametrize(
    "args, refusal",
    [
        (["-a", "-a", "a", "b"], "error: the argument '--archive' cannot be used multiple times\n\n"
                                 + RSYNC_USAGE),
        (["--inplace", "-u", "a", "b"],
         "error: the argument '--inplace' cannot be used with '--update'\n\n" + RSYNC_USAGE),
        (["--delete-excluded", "a", "b"],
         "error: the following required arguments were not provided:\n  --delete\n\n"
         + RSYNC_USAGE),
        (["-B", "65535", "a", "b"],
         "error: invalid value '65535' for '--block-size <SIZE>': must be between 65536 and "
         "67108864 bytes\n\n" + RSYNC_USAGE),
        (["--max-delete", "-2", "a", "b"],
         "error: invalid value '-2' for '--max-delete <N>': must be a non-negative integer or -1"
         "\n\n" + RSYNC_USAGE),
        (["--vez-tcp-congestion", "", "a", "b"],
         "error: invalid value '' for '--vez-tcp-congestion <ALGO>': congestion-control algorithm "
         "cannot be empty\n\n" + RSYNC_USAGE),
        (["--devices", "a", "b"], "error: unexpected argument '--devices' found\n\n" + RSYNC_USAGE),
        (["-v"], "error: the following required arguments were not provided:\n  <PATH>...\n\n"
                 + RSYNC_USAGE),
    ],
)
def test_parser_refusals(args, refusal):
    r = run_vez("rsync", *args)
    assert (r.status, r.out) == (2, "")
    assert r.err == refusal + "\nFor more information, try '--help'.\n"


def test_files_from_standard_input_refuses_parent_components():
    r = run_vez("rsync", "--files-from=-", "s/", "d/", input=b"a\nx/../y\n")
    assert (r.status, r.out, r.err) == (2, "", 'vez: --files-from: "x/../y" contains a `..` component\n')


def test_files_from_file(tmp_path):
    listing = tmp_path / "list"
    listing.write_bytes(b"./a//b/.\r\n# comment\n;other\n\n")
    assert_reached_copy_driver(run_vez("rsync", "--files-from", str(listing), "s/", "d/"),
                               not_built("--files-from copies"))
    listing.write_bytes(b"a\n.\n")
    r = run_vez("rsync", "--files-from", str(listing), "s/", "d/")
    assert (r.status, r.out, r.err) == (2, "", 'vez: --files-from: "." names the source root itself\n')
    r = run_vez("rsync", "--files-from", str(tmp_path / "missing"), "s/", "d/")
    assert (r.status, r.out) == (2, "")
    assert r.err == (f"vez: --files-from {tmp_path}/missing: inspect operator path component: "
                     "No such file or directory (os error 2)\n")


def test_ignore_files_are_loaded_before_the_copy(tmp_path):
    rules = tmp_path / "rules"
    rules.write_bytes(b"\xef\xbb\xbf*.tmp\r\n")
    r = run_vez("rsync", "--vez-ignore", "a", "--vez-ignore-from", str(rules), "s/", "d/",
                cwd=tmp_path)
    assert_reached_copy_driver(r, MISSING_SOURCE_A.replace("selection a:", "selection s/:"))
    r = run_vez("rsync", "--vez-ignore-from", str(tmp_path / "missing"), "s/", "d/")
    assert (r.status, r.out) == (2, "")
    assert r.err == (f"vez: --vez-ignore-from {tmp_path}/missing: inspect operator path component: "
                     "No such file or directory (os error 2)\n")
