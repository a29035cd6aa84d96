"""Process start-up: hidden modes, default options, limits and signals."""

import math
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


LIBM_DRIVER = os.path.join(os.path.dirname(VEZ), "tests", "drivers", "libm_driver")


def links_libm_at_start():
    dynamic = subprocess.run(["readelf", "-d", VEZ], stdout=subprocess.PIPE, text=True, check=True)
    return "[libm.so.6]" in dynamic.stdout


needs_lazy_libm = pytest.mark.skipif(links_libm_at_start(), reason="this build loads libm at start")


@needs_lazy_libm
def test_a_run_loads_no_math_library(tmp_path):
    # The loader's own trace lists every library it maps.
    trace = base_env(LD_DEBUG="files")
    r = run_vez("--build-identity", env=trace)
    assert r.status == 0 and r.out == "v0.7.0\n"
    assert "libc.so.6" in r.err and "libm.so.6" not in r.err
    # A fractional bandwidth limit is rounded to whole bytes, without libm.
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a").write_bytes(b"rounded")
    r = run_vez("rsync", "-r", "--bwlimit=1.5", f"{tmp_path}/src/", f"{tmp_path}/dst/", env=trace)
    assert r.status == 0, r.err
    assert "libm.so.6" not in r.err
    assert (tmp_path / "dst" / "a").read_bytes() == b"rounded"


INF = math.inf
# x, then its trunc, round (halves away from zero) and ceil, signs of zero
# included: the program's own roundings, which need no libm.
ROUNDINGS = [
    (2.5, 2.0, 3.0, 3.0),
    (-2.5, -2.0, -3.0, -2.0),
    (1.4999999999999998, 1.0, 1.0, 2.0),
    (0.49999999999999994, 0.0, 0.0, 1.0),
    (-0.4, -0.0, -0.0, -0.0),
    (-0.0, -0.0, -0.0, -0.0),
    (0.0, 0.0, 0.0, 0.0),
    (2.0 ** 52 - 0.5, 2.0 ** 52 - 1, 2.0 ** 52, 2.0 ** 52),
    (-(2.0 ** 52 - 0.5), -(2.0 ** 52 - 1), -(2.0 ** 52), -(2.0 ** 52 - 1)),
    (2.0 ** 60 + 512, 2.0 ** 60 + 512, 2.0 ** 60 + 512, 2.0 ** 60 + 512),
    (1e300, 1e300, 1e300, 1e300),
    (-INF, -INF, -INF, -INF),
]
# The rest come from libm itself, loaded on the first call: the same
# library Python's math module calls.
LIBM_CALLS = [
    ("sin", 1.0), ("cos", 1.0), ("tan", 1.0), ("asin", 0.5), ("acos", 0.5), ("atan", 1.0),
    ("sinh", 1.0), ("cosh", 1.0), ("tanh", 0.5), ("asinh", 1.0), ("acosh", 2.0),
    ("atanh", 0.5), ("exp", 1.0), ("log", 10.0), ("sqrt", 2.0), ("atan2", 1.0, 2.0),
    ("fmod", 10.5, 3.0), ("pow", 2.0, 0.5),
]


def same_float(a, b):
    return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))


@needs_lazy_libm
def test_the_math_functions_load_libm_on_first_use_and_answer_as_it_does():
    lines = []
    for x, *_ in ROUNDINGS:
        lines += [f"{name} {x.hex()}" for name in ("trunc", "round", "ceil")]
    lines.append(f"round {math.nan.hex()}")
    lines += [" ".join([name] + [a.hex() for a in args]) for name, *args in LIBM_CALLS]
    proc = subprocess.run([LIBM_DRIVER], input="\n".join(lines) + "\n", stdout=subprocess.PIPE,
                          text=True, timeout=60, check=True)
    out = proc.stdout.splitlines()
    assert out[0] == "before 0" and out[-1] == "after 1"
    results = [line.split() for line in out[1:-1]]
    # Each rounding is followed by whether libm is mapped: never.
    count = 3 * len(ROUNDINGS) + 1
    roundings, mapped = results[0:2 * count:2], results[1:2 * count:2]
    assert mapped == [["mapped", "0"]] * count
    for i, (x, *expected) in enumerate(ROUNDINGS):
        for (name, got), want in zip(roundings[3 * i:3 * i + 3], expected):
            assert same_float(float.fromhex(got), want), (name, x, got, want)
    assert roundings[-1][0] == "round" and math.isnan(float.fromhex(roundings[-1][1]))
    calls = results[2 * len(roundings):]
    assert [r[0] for r in calls] == [name for name, *_ in LIBM_CALLS]
    for (name, got), (_, *args) in zip(calls, LIBM_CALLS):
        want = getattr(math, name)(*args)
        assert float.fromhex(got) == want, (name, args, got, want.hex())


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
