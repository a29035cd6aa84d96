"""Process start-up: hidden modes, default options, limits and signals."""

import os
import signal
import subprocess

import pytest

from harness import VEZ, base_env, run_vez, start_vez


def test_version_and_build_identity():
    r = run_vez("--version")
    assert (r.status, r.out, r.err) == (0, "vez 0.7.0\n", "")
    for args in (["--build-identity"], ["--build-identity", "extra", "--args"]):
        r = run_vez(*args)
        assert (r.status, r.out, r.err) == (0, "v0.7.0\n", "")


def links_libm_at_start():
    dynamic = subprocess.run(["readelf", "-d", VEZ], stdout=subprocess.PIPE, text=True, check=True)
    return "[libm.so.6]" in dynamic.stdout


@pytest.mark.skipif(links_libm_at_start(), reason="this build loads libm at start")
def test_the_math_library_is_loaded_only_when_a_run_needs_it(tmp_path):
    # The loader's own trace lists every library it maps.
    trace = base_env(LD_DEBUG="files")
    r = run_vez("--build-identity", env=trace)
    assert r.status == 0 and r.out == "v0.7.0\n"
    assert "libc.so.6" in r.err and "libm.so.6" not in r.err
    # A fractional bandwidth limit is rounded to whole bytes: libm comes in
    # then, and the copy goes through.
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a").write_bytes(b"rounded")
    r = run_vez("rsync", "-r", "--bwlimit=1.5", f"{tmp_path}/src/", f"{tmp_path}/dst/", env=trace)
    assert r.status == 0, r.err
    assert "file=libm.so.6 [0];  dynamically loaded by" in r.err
    assert (tmp_path / "dst" / "a").read_bytes() == b"rounded"


@pytest.mark.parametrize(
    "args, message",
    [
        (["--release-manifest-signing-payload"], "vez: --release-manifest-signing-payload requires one manifest path"),
        (["--release-manifest-signing-payload", "a", "b"], "vez: --release-manifest-signing-payload requires one manifest path"),
        (["--restricted-install", "x"], "vez: restricted installer takes no command-line arguments"),
        (["--restricted-revoke", "x"], "vez: restricted revoker takes no command-line arguments"),
        (["--restricted-receiver"], "vez: restricted receiver requires exactly --enrollment=ID"),
        (["--restricted-receiver", "--enrollment=", "x"], "vez: restricted receiver requires exactly --enrollment=ID"),
        (["--restricted-receiver", "--enroll=x"], "vez: restricted receiver requires exactly --enrollment=ID"),
    ],
)
def test_hidden_mode_argument_refusals(args, message):
    r = run_vez(*args)
    assert (r.status, r.out, r.err) == (2, "", message + "\n")


def test_broken_default_options_refuse_only_their_command(tmp_path):
    env = base_env(VEZ_RM_OPTIONS='"')
    r = run_vez("rm", "--src", "a", env=env)
    assert r.status == 2
    assert r.err == "vez: VEZ_RM_OPTIONS is not a valid shell word list: missing closing quote\n"
    # A broken rm variable does not disturb other commands.
    (tmp_path / "f").write_bytes(b"hello")
    r = run_vez("cat", str(tmp_path / "f"), env=env)
    assert (r.status, r.stdout) == (0, b"hello")


def test_open_file_limit_is_raised():
    r = run_vez("cat", "/proc/self/limits", prefix=["prlimit", "--nofile=256:4096"])
    assert r.status == 0
    line = next(l for l in r.out.splitlines() if l.startswith("Max open files"))
    assert line.split()[3:5] == ["4096", "4096"]


def test_server_mode_needs_rsync_server_in_second_place():
    # "rsync --server" is the hidden server mode; "--server" in third place
    # is an ordinary rsync command line.
    assert "vez server: " in run_vez("rsync", "--server", input=b"").err
    assert "vez server: " in run_vez("--server", "x", input=b"").err
    assert "vez server: " not in run_vez("rsync", "a", "--server").err


def test_unbuilt_modes_exit_one_with_one_line():
    for args, prefix in [
        (["--session-pool"], "vez session pool: "),
    ]:
        r = run_vez(*args)
        assert r.status == 1
        assert r.err.startswith(prefix) and r.err.count("\n") == 1, r.err


def test_write_to_closed_pipe_is_not_a_signal_death(tmp_path):
    data = tmp_path / "big"
    data.write_bytes(b"x" * 4096)
    # The reader closes at once; vez must end with an error status, not SIGPIPE.
    proc = subprocess.Popen([VEZ, "cat", str(data)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=base_env())
    proc.stdout.close()
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == 1
    assert err.decode() == "vez cat: writing standard output: Broken pipe (os error 32)\n"


def test_identity_and_version_report_a_failed_write():
    for args in (["--build-identity"], ["--version"]):
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([VEZ, *args], stdout=full, stderr=subprocess.PIPE,
                                  env=base_env(), timeout=60)
        assert (proc.returncode, proc.stderr) == (1, b"vez: No space left on device (os error 28)\n")


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["--receive-service"], 1, "vez: receive service needs its control path"),
        (["--receive-service", "a", "b"], 1, "vez: receive service needs its control path"),
        (["--receive-service", "a"], 1, "vez: persistence scope missing"),
    ],
)
def test_receive_service_checks_its_arguments_first(args, status, message):
    r = run_vez(*args)
    assert (r.status, r.out, r.err) == (status, "", message + "\n")


CLOSE = {0: "<&-", 1: ">&-", 2: "2>&-"}


def run_with_closed(fd, *args, timeout=30):
    """Runs vez from a shell with descriptor `fd` closed; the other two are pipes."""
    script = f'exec "$0" "$@" {CLOSE[fd]}'
    proc = subprocess.run(["bash", "-c", script, VEZ, *args], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=base_env(),
                          timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


@pytest.mark.parametrize("fd", [0, 1, 2])
def test_closed_standard_descriptor_becomes_the_null_device(fd):
    # Whatever vez opens first must not take the closed number: reading it
    # back gives the null device's end of file at once.
    assert run_with_closed(fd, "cat", f"/proc/self/fd/{fd}") == (0, b"", b"")


def test_closed_standard_input_is_empty_input():
    assert run_with_closed(0, "cat") == (0, b"", b"")


def test_closed_standard_output_still_shows_help_successfully():
    status, out, err = run_with_closed(1, "--help")
    assert (status, out, err) == (0, b"", b"")
    status, out, err = run_with_closed(2, "--help")
    assert (status, out, err) == (0, run_vez("--help").stdout, b"")


def test_closed_standard_error_keeps_signals_working():
    proc = start_vez(["bash", "-c", 'exec "$0" cat 2>&-', VEZ], stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE, env=base_env())
    proc.stdin.write(b"a")
    proc.stdin.flush()
    assert proc.stdout.read(1) == b"a"
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=30) == -signal.SIGTERM
