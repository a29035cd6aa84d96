"""Shared helpers for the end-to-end tests: running the real vez binary and
looking at what it did. Real parts (sshd, accounts, S3) get their own
fixtures here as the program grows."""

import os
import subprocess
from dataclasses import dataclass

VEZ = os.environ.get("VEZ_BINARY") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "release", "vez")


@dataclass
class Run:
    status: int
    stdout: bytes
    stderr: bytes

    @property
    def out(self) -> str:
        return self.stdout.decode("utf-8", "replace")

    @property
    def err(self) -> str:
        return self.stderr.decode("utf-8", "replace")


def base_env(**extra):
    """A small, explicit environment: nothing of the developer's own leaks in."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.environ.get("HOME", "/root"),
        "LANG": "C.UTF-8",
        "VEZ_NO_UPDATE_CHECK": "1",
        "AWS_EC2_METADATA_DISABLED": "true",
    }
    for key in ("TMPDIR", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
        if key in os.environ:
            env[key] = os.environ[key]
    env.update({k: v for k, v in extra.items() if v is not None})
    return env


def run_vez(*args, env=None, input=None, cwd=None, timeout=60, prefix=()):
    """Runs vez with `args` (str or bytes) and returns its status and output."""
    argv = list(prefix) + [VEZ] + [a if isinstance(a, (bytes, str)) else str(a) for a in args]
    proc = subprocess.run(
        argv,
        input=input,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env if env is not None else base_env(),
        cwd=cwd,
        timeout=timeout,
    )
    return Run(proc.returncode, proc.stdout, proc.stderr)
