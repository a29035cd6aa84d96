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


# --- S3 -----------------------------------------------------------------

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
S3_CREDENTIALS = ("S3RVER", "S3RVER")


def s3_env(endpoint, **extra):
    """The environment of an S3 test: the endpoint, a region, credentials,
    no shared configuration and no instance metadata, so nothing ever tries
    to leave the machine."""
    values = {
        "AWS_ACCESS_KEY_ID": S3_CREDENTIALS[0],
        "AWS_SECRET_ACCESS_KEY": S3_CREDENTIALS[1],
        "AWS_REGION": "us-east-1",
        "AWS_ENDPOINT_URL": endpoint,
        "AWS_CONFIG_FILE": "/dev/null",
        "AWS_SHARED_CREDENTIALS_FILE": "/dev/null",
    }
    values.update(extra)
    return base_env(**values)


def boto3_client(endpoint):
    import boto3
    from botocore.config import Config

    return boto3.client(
        "s3",
        endpoint_url=endpoint,
        aws_access_key_id=S3_CREDENTIALS[0],
        aws_secret_access_key=S3_CREDENTIALS[1],
        region_name="us-east-1",
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}),
    )


class S3rver:
    """s3rver 3.7.1 (installed by scripts/setup) on 127.0.0.1 and a free
    port, storing its objects in `directory`."""

    def __init__(self, directory):
        script = os.path.join(TOP, ".deps", "s3rver", "node_modules", "s3rver", "bin", "s3rver.js")
        self.proc = subprocess.Popen(
            ["node", script, "-d", directory, "-a", "127.0.0.1", "-p", "0", "--silent"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = ""
        for _ in range(5):
            line = self.proc.stdout.readline()
            if not line or "listening on" in line:
                break
        if "listening on" not in line:
            self.proc.kill()
            raise RuntimeError("s3rver did not start: %r" % line)
        self.endpoint = "http://" + line.strip().rsplit(" ", 1)[1]
        self.client = boto3_client(self.endpoint)
        self._next = 0

    def new_bucket(self, stem="vz"):
        """A fresh bucket with a unique name."""
        self._next += 1
        name = "%s-%d-%d" % (stem, os.getpid(), self._next)
        self.client.create_bucket(Bucket=name)
        return name

    def stop(self):
        self.proc.kill()
        self.proc.wait()
