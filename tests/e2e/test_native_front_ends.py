"""The front ends of vez cp, rm, map and clean-partials, run as a user runs
them: refusals with their exact texts and statuses, which refusal wins when
a command line breaks two rules, the help pages, and accepted command lines
reaching their (not yet built) handlers. Nothing a refused or accepted line
does may touch the file system."""

import os
import stat
import platform
import subprocess
import sys
import time

import pytest

from harness import VEZ, base_env, run_vez

GOLDEN = os.path.join(os.path.dirname(__file__), "golden")


def golden(name):
    with open(os.path.join(GOLDEN, name), encoding="utf-8") as f:
        return f.read()


def refused(tmp_path, *args, env=None):
    """Runs vez in an empty directory and returns its stderr; asserts status
    2, nothing on stdout and nothing created."""
    r = run_vez(*args, cwd=tmp_path, env=env)
    assert (r.status, r.out) == (2, ""), r.err
    assert os.listdir(tmp_path) == []
    return r.err


@pytest.mark.parametrize(
    "args, message",
    [
        (["cp", "a", "b"],
         "local-only vez cp requires one of --into, --into-new, --into-existing, --as, --as-new, "
         "or --as-existing"),
        (["cp", "--into", "d", "a"],
         "a positional source: must appear before destination arguments; move it before --into"),
        (["cp", "--to", "q4", "--src", "x", "--into", "d"],
         "--src: must appear before destination arguments; move it before --to"),
        (["cp", "--src", "d/", "--into", "x"],
         'named source "d/" has no target basename; use --srcs-in to select directory contents'),
        (["cp", "a", "b", "--as", "t"],
         "--as, --as-new, and --as-existing require exactly one ordinary source object"),
        (["cp", "a", "--into="], "target paths may not be empty"),
        (["cp", "--src-fd", "3", "--as-fd", "3"], "source and destination descriptors must differ"),
        (["cp", "--src-fd", "2", "--as", "f"], "descriptor 2 is reserved for diagnostics"),
        (["cp", "--src-fd", "0", "--hash", "--as-fd", "1"],
         "--hash is not supported with descriptor copies"),
        (["cp", "/dev/stdin", "--into", "d"],
         "anonymous input requires --as PATH (or its -new/-existing variant) or --as-fd; --into "
         "needs a source name"),
        (["cp", "/dev/stdin", "x", "--as", "t"],
         "pipe or descriptor source /dev/stdin must be the only source"),
        (["cp", "f", "g", "--as-fd", "1"], "--as-fd requires exactly one source file or --src-fd"),
        (["cp", "--src-fd", "0", "--to", "@nas", "--as", "t"],
         "descriptor copies require a local path, SSH host, or S3 bucket; named receiving "
         "destinations are not supported"),
        (["cp", "--s3-endpoint", "http://u@127.0.0.1:4568", "a", "--to", "s3://bucket"],
         "S3 endpoint must be an HTTP(S) URL without credentials, query, or fragment"),
        (["cp", "--s3-region", "eu", "a", "--into", "d"],
         "S3 options require --from s3://BUCKET or --to s3://BUCKET"),
        (["cp", "a", "--to", "s3://bucket/key"],
         "S3 endpoints must be s3://BUCKET; select keys with source and placement options"),
        (["cp", "a", "--to", "s3://bucket", "--no-tcp"], "--no-tcp is not supported for S3 copies"),
        (["cp", "--from", "s3://a", "x", "--to", "s3://b", "--hash"],
         "S3-to-S3 copies stay server-side; content hash and verification options require "
         "reading object contents and are not supported"),
        (["cp", "a", "--to", "h", "--rsh", "ssh", "--peer-auth", "broker"],
         "--peer-auth cannot be combined with --rsh; the remote shell command owns SSH and agent "
         "policy"),
        (["cp", "a", "--to", "h", "--receiver-receipt", "sizes"],
         "--receiver-max-entries, --receiver-max-bytes, and --receiver-receipt address the "
         "command-restricted receiver; they apply only to direct remote-to-remote copies"),
        (["cp", "a", "--into", "d", "--tcp-ports", "9-1"], "bad port range 9-1"),
        (["cp", "--delegated-operands-b64", "--src", "Zg==", "--into", "ZA"],
         "decode delegated operand: invalid base64 padding"),
        (["rm"], "vez rm needs at least one source selector"),
        (["rm", "--s3-all-versions", "--src", "a"],
         "--s3-all-versions and --s3-version-id require --on s3://BUCKET"),
        (["rm", "--on", "s3://b", "--follow-src", "--src", "a"],
         "--follow-src is not supported for S3 removal; object keys have no parent symlinks"),
        (["rm", "--on", "s3://b", "--s3-version-id", "v1", "--src-dir", "a"],
         "--s3-version-id requires a nonempty ID and one exact key (not a directory or contents "
         "selector)"),
        (["rm", "--performance-tuning", "batch-files=8", "--src", "a"],
         "removal supports only performance-tuning workers"),
        (["rm", "--on", "s3://b", "--performance-tuning", "s3-requests=2", "--src", "a"],
         "--performance-tuning is not supported for S3 removal"),
        (["rm", "--on", "s3://b", "--performance-tuning", "workers=2", "--src", "a"],
         "filesystem performance tuning is not supported for S3 removal; use the s3-* keys"),
        (["rm", "--vez-path", "/x", "--src", "a"],
         "--vez-path and --no-bootstrap apply only to a remote removal endpoint"),
        (["map", "--src", "/etc/hosts"],
         'named vez map selector "/etc/hosts" is absolute and cannot be emitted relative to its '
         "mapping source base; use -C with a relative selector"),
        (["map", "--srcs-in", "d", "--src", "x"],
         "vez map takes --srcs-in DIR as the only selector, or any number of named selectors"),
        (["map", "--src", "a", "--as", "../x"],
         '--as path "../x" contains an empty, `.`, or `..` component'),
        (["clean-partials", "--vez-path", "/x", "t"],
         "--vez-path and --no-bootstrap apply only to a remote removal endpoint"),
        (["clean-partials", "--performance-tuning", "batch-files=8", "t"],
         "removal supports only performance-tuning workers"),
    ],
)
def test_refusals(tmp_path, args, message):
    assert refused(tmp_path, *args) == f"vez: {message}\n"


# Command lines that break two rules: the message of the rule checked first.
@pytest.mark.parametrize(
    "args, message",
    [
        (["cp", "--as", "t", "a", "b"],
         "a positional source: must appear before destination arguments; move it before --as"),
        (["cp", "/dev/stdin", "x", "--into", "d", "--pscope", "p", "--rsh", "r"],
         "pipe or descriptor source /dev/stdin must be the only source"),
        (["cp", "a", "--to", "s3://b/k", "--pscope", "p", "--rsh", "r"],
         "--pscope cannot be used with --rsh"),
        (["cp", "--from", "s3://a", "x", "--to", "q4", "--into", "d", "--results-fd", "2"],
         "S3 copies with an SSH endpoint are not supported; run vez on the machine holding the "
         "files"),
        (["cp", "--mapping", "m", "--src", "a", "--into", "d", "--results-fd", "1"],
         "--results-fd needs a descriptor above 2 (0-2 are stdin, stdout, and stderr); open one "
         "in the caller, e.g. --results-fd 3 3>run.ndjson"),
        (["cp", "--mapping", "m", "--src", "a", "--as", "t"],
         "--mapping replaces source selectors; do not combine them"),
        (["cp", "a", "--prune", "--tcp-ports", "x"],
         "--prune requires an explicit placement, such as --into DIR"),
        (["cp", "a", "--tcp-ports", "x"],
         "local-only vez cp requires one of --into, --into-new, --into-existing, --as, --as-new, "
         "or --as-existing"),
        (["cp", "--src", "d/", "--into="],
         'named source "d/" has no target basename; use --srcs-in to select directory contents'),
        (["cp", "--mapping", "m", "--into", "d", "--stream-mapping-fd", "2", "--resource-limits",
          "workers=0"],
         "stream mapping control requires a distinct descriptor greater than 2"),
        (["cp", "a", "--into", "d", "--tcp-ports", "x", "--receiver-receipt", "sizes"],
         "bad port range x"),
        (["cp", "a", "--into", "d", "--receiver-receipt", "sizes", "--results", "r", "--detach"],
         "--receiver-max-entries, --receiver-max-bytes, and --receiver-receipt address the "
         "command-restricted receiver; they apply only to direct remote-to-remote copies"),
        (["cp", "--src-fd", "0", "--as-fd", "1", "--skip-newer", "--hash"],
         "--hash is not supported with descriptor copies"),
        (["cp", "--src-fd", "2", "--as-fd", "2"], "source and destination descriptors must differ"),
        (["cp", "--src-fd", "0", "--to", "@nas", "--s3-region", "r"],
         "anonymous input requires --as PATH (or its -new/-existing variant) or --as-fd; --into "
         "needs a source name"),
        (["rm", "--results-fd", "2"],
         "--results-fd needs a descriptor above 2 (0-2 are stdin, stdout, and stderr); open one "
         "in the caller, e.g. --results-fd 3 3>run.ndjson"),
        (["rm", "--on", "s3://b", "--follow-src", "--s3-version-id=", "--src", "a"],
         "--follow-src is not supported for S3 removal; object keys have no parent symlinks"),
        (["rm", "--auth-from", "@nas", "--s3-all-versions", "--src", "a"],
         "--auth-from for rm requires --on s3://BUCKET"),
        (["map", "--src", "a", "--src", "b", "--as="],
         "--as requires exactly one ordinary source object"),
        (["clean-partials", "--vez-path", "/x", "--results-fd", "1", "t"],
         "--vez-path and --no-bootstrap apply only to a remote removal endpoint"),
    ],
)
def test_refusal_order(tmp_path, args, message):
    assert refused(tmp_path, *args) == f"vez: {message}\n"


def test_internal_variables_are_checked_after_the_receiver_limits(tmp_path):
    env = base_env(VEZ_INTERNAL_NATIVE_PROGRESS_WIDTH="wide")
    assert refused(tmp_path, "cp", "a", "--into", "d", "--results", "r", "--detach",
                   env=env) == "vez: invalid internal native progress width\n"
    assert "--receiver-receipt address" in refused(tmp_path, "cp", "a", "--into", "d",
                                                   "--receiver-receipt", "sizes", env=env)


def test_parser_refusals_name_the_usage(tmp_path):
    err = refused(tmp_path, "cp", "a", "--into", "d", "--as", "t")
    assert err == ("error: the argument '--into <DIR>' cannot be used with '--as <PATH>'\n\n"
                   "Usage: vez cp [OPTIONS] SOURCE... [PLACEMENT]\n"
                   "       vez cp [OPTIONS] --src-fd FD --as PATH\n"
                   "       vez cp [OPTIONS] SOURCE --as-fd FD\n\n"
                   "For more information, try '--help'.\n")
    err = refused(tmp_path, "rm", "--auth-from", "nas", "--src", "a")
    assert err == ("error: invalid value 'nas' for '--auth-from <@NAME>': receiver references "
                   "require @NAME\n\nFor more information, try '--help'.\n")
    err = refused(tmp_path, "clean-partials")
    assert err.startswith("error: the following required arguments were not provided:\n"
                          "  <TREE>...\n\nUsage: vez clean-partials [OPTIONS] <TREE>...\n")


NO_RECEIVER_NAS = (
    "vez: no receiving machine named @nas is registered for this account.\n"
    "On the receiving machine, run `vez persist connect SERVER`, using the SSH endpoint for this "
    "server account.\n"
    "Run `vez persist destinations list` to see names and connection status.\n")


@pytest.mark.parametrize(
    "args, status, err",
    [
        # A stream authorized by a named machine looks the name up first.
        (["cp", "--src-fd", "0", "--to", "s3://b", "--as", "k", "--auth-from", "@nas"], 1,
         NO_RECEIVER_NAS),
        # Removal on a named destination is refused before any lookup.
        (["rm", "--on", "@nas", "--src", "a"], 2,
         "vez: named destinations require vez cp with local sources\n"),
    ],
)
def test_accepted_lines_reach_their_handler(tmp_path, args, status, err):
    # The registry of named destinations is looked up in HOME.
    cwd, home = tmp_path / "cwd", tmp_path / "home"
    cwd.mkdir()
    home.mkdir()
    r = run_vez(*args, cwd=cwd, input=b"", env=base_env(HOME=str(home)))
    assert (r.status, r.out, r.err) == (status, "", err)
    assert os.listdir(cwd) == []


def test_a_stream_mapping_without_a_results_descriptor_does_nothing(tmp_path):
    r = run_vez("cp", "--mapping", "m", "--into", "d", "--stream-mapping-fd", "4", cwd=tmp_path,
                input=b"")
    assert (r.status, r.out, r.err) == (
        1, "", "vez: stream mapping requires an automation results descriptor\n")
    assert os.listdir(tmp_path) == []


def test_an_authorized_removal_looks_up_its_authorizing_machine(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    r = run_vez("rm", "--on", "s3://b", "--src-dir", "old", "--s3-all-versions", "--auth-from", "@nas",
                cwd=tmp_path, input=b"", env=base_env(HOME=str(home)))
    assert (r.status, r.out) == (1, "")
    assert r.err == (
        "vez: no receiving machine named @nas is registered for this account.\n"
        "On the receiving machine, run `vez persist connect SERVER`, using the SSH endpoint for this "
        "server account.\n"
        "Run `vez persist destinations list` to see names and connection status.\n")
    assert os.listdir(tmp_path) == ["home"]


@pytest.mark.parametrize(
    "args, host",
    [
        (["cp", "a", "--to", "q4"], "q4"),
        (["cp", "--from", "q4", "a"], "q4"),
        (["rm", "--on", "host", "--vez-path", "/x", "--src", "a"], "host"),
        (["clean-partials", "--on", "nas", "--vez-path", "/x", "t"], "nas"),
    ],
)
def test_remote_lines_reach_the_users_ssh(tmp_path_factory, args, host):
    # An ssh first in PATH that records its arguments and fails as an
    # unreachable host does: nothing leaves this machine.
    bin_dir = tmp_path_factory.mktemp("bin")
    log = bin_dir / "ssh.log"
    (bin_dir / "ssh").write_text(f"#!/bin/sh\necho \"$@\" >> {log}\nexit 255\n")
    (bin_dir / "ssh").chmod(0o755)
    work = tmp_path_factory.mktemp("work")
    env = base_env()
    env["PATH"] = f"{bin_dir}:{env['PATH']}"
    r = run_vez(*args, cwd=work, input=b"", env=env)
    assert (r.status, r.out, r.err) == (
        1, "", f"vez: could not start the remote vez on {host}: {host}: remote vez exited (exit "
               "status: 255)\n")
    assert f" -- {host} " in log.read_text()
    assert os.listdir(work) == []


@pytest.mark.parametrize("command", ["cp", "rm", "map", "clean-partials"])
def test_help_pages(command):
    short, full = golden(f"{command}-help.txt"), golden(f"{command}-help-all.txt")
    for args, expected in [([command, "--help"], short), ([command, "-h"], short),
                           (["help", command], short), ([command, "--help-all"], full),
                           (["help", command, "--help-all"], full)]:
        r = run_vez(*args)
        assert (r.status, r.err) == (0, ""), args
        assert r.out == expected, args
    assert short.endswith(f"\nAll options and details: vez {command} --help-all\n")
    assert full.endswith("\nDocumentation: https://vez.dev/docs\n")
    r = run_vez(command, "--version")
    assert (r.status, r.out) == (0, f"vez {command} 0.7.0\n")


def test_help_page_contents():
    cp = golden("cp-help.txt")
    sections = [line for line in cp.splitlines() if line.endswith(":") and not line.startswith(" ")]
    assert sections == ["Examples:", "Sources and filtering:", "Destination and mapping:",
                        "Updates and deletion:", "Metadata and symlinks:", "Verification:",
                        "Preview, progress, and results:", "Help and version:"]
    assert "  -v, --verbose...   List files with -v; explain helpers and transport with -vv\n" in cp
    assert "--stream-commit-fd" not in golden("cp-help-all.txt")
    assert "\nEnvironment: VEZ_CP_OPTIONS holds extra arguments" in golden("cp-help-all.txt")
    rm = golden("rm-help.txt")
    assert "  -v, --verbose...  List removed paths\n" in rm
    assert "--root <DIR>" in rm and "--root <DIR>" not in cp
    assert "\n\nAdvanced: Print source-to-destination mappings as NDJSON\n" in golden("map-help.txt")
    assert "Environment:" not in golden("map-help-all.txt")


def start_blocked_writer(fifo):
    """A writer blocked opening `fifo`; it writes one byte once a reader
    appears. Returns when it sleeps inside that open."""
    writer = subprocess.Popen(
        [sys.executable, "-c",
         "import sys; sys.stdout.write('ready\\n'); sys.stdout.flush();"
         "f = open(sys.argv[1], 'wb', buffering=0); f.write(b'x')", fifo],
        stdout=subprocess.PIPE)
    assert writer.stdout.readline() == b"ready\n"
    openat = {"x86_64": "257", "aarch64": "56"}.get(platform.machine())
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open(f"/proc/{writer.pid}/syscall") as f:
            call = f.read().split()[0]
        if call == openat or (openat is None and call != "running"):
            return writer
        time.sleep(0.01)
    writer.kill()
    pytest.fail("the writer never blocked in open")


def test_a_named_fifo_is_a_pipe_source_opened_only_by_the_copy(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    (tmp_path / "d").mkdir()
    writer = start_blocked_writer(str(fifo))
    try:
        r = run_vez("cp", str(fifo), "other", "--into", "d", cwd=tmp_path, timeout=20)
        assert r.err == f"vez: pipe or descriptor source {fifo} must be the only source\n"
        # Had the refused command opened the FIFO for reading, the writer
        # would have left its open then, and its byte would not reach this
        # reader.
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        os.set_blocking(fd, True)
        assert writer.wait(timeout=20) == 0
        assert os.read(fd, 1) == b"x"
        os.close(fd)
        # Each accepted form is a copy of the pipe's bytes.
        for args, target in (
                (["cp", str(fifo), "--into", "d"], tmp_path / "d" / "pipe"),
                (["cp", "-C", str(tmp_path), "pipe", "--as", "t"], tmp_path / "t"),
                (["cp", "--root", str(tmp_path), "--src", "pipe", "--as", "u"], tmp_path / "u")):
            writer = start_blocked_writer(str(fifo))
            r = run_vez(*args, cwd=tmp_path, timeout=20)
            assert (r.status, r.out, r.err) == (0, "", ""), args
            assert writer.wait(timeout=20) == 0
            assert target.read_bytes() == b"x", args
    finally:
        writer.kill()
        writer.wait()
    assert sorted(os.listdir(tmp_path)) == ["d", "pipe", "t", "u"]
    assert os.listdir(tmp_path / "d") == ["pipe"]


def test_copying_the_fifo_node_does_not_treat_it_as_a_pipe(tmp_path):
    os.mkfifo(tmp_path / "pipe")
    r = run_vez("cp", "pipe", "--into", "d", "--preserve", "specials", cwd=tmp_path, timeout=20)
    assert (r.status, r.err) == (0, "")
    assert stat.S_ISFIFO(os.lstat(tmp_path / "d" / "pipe").st_mode)
    r = run_vez("cp", "--src-dir", "pipe", "--into", "e", cwd=tmp_path, timeout=20)
    assert (r.status, r.err) == (1, "vez: --src-dir selector pipe is not a directory\n")
    assert sorted(os.listdir(tmp_path)) == ["d", "pipe"]


def test_a_missing_source_ends_the_copy_before_anything_is_created(tmp_path):
    r = run_vez("cp", "a", "b", "--into", "d", cwd=tmp_path)
    assert (r.status, r.out) == (1, "")
    assert r.err == ("vez: register source roots: resolve source selection a: inspect operator "
                     "path component: No such file or directory (os error 2)\n")
    assert os.listdir(tmp_path) == []
