"""SIGINT and SIGTERM: vez ends by the signal itself, as a program without
its own signal handling would, and a signal ignored by whoever started vez
stays ignored."""

import os
import select
import signal
import subprocess

from harness import VEZ, base_env, default_signals, start_vez


def start_cat(**popen_args):
    proc = start_vez([VEZ, "cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, env=base_env(), **popen_args)
    return proc


def echo(proc, byte):
    """Sends one byte through `vez cat` and waits for it to come back, which
    shows the process is up and serving."""
    proc.stdin.write(byte)
    proc.stdin.flush()
    ready, _, _ = select.select([proc.stdout], [], [], 30)
    assert ready, "vez cat did not answer"
    assert os.read(proc.stdout.fileno(), 1) == byte


def test_ends_by_the_signal():
    for signo in (signal.SIGTERM, signal.SIGINT):
        proc = start_cat()
        echo(proc, b"a")
        proc.send_signal(signo)
        assert proc.wait(timeout=30) == -signo
        assert proc.stderr.read() == b""


def test_ignored_interrupt_stays_ignored():
    # A background job of a non-interactive shell starts with SIGINT ignored.
    def ignore_interrupt():
        default_signals()
        signal.signal(signal.SIGINT, signal.SIG_IGN)

    proc = start_cat(preexec_fn=ignore_interrupt)
    echo(proc, b"a")
    proc.send_signal(signal.SIGINT)
    echo(proc, b"b")
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=30) == -signal.SIGTERM
