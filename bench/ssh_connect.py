#!/usr/bin/env python3
"""What it costs to reach an SSH host and have a helper answer, with hyperfine:

  bench/ssh_connect.py [path/to/vez]

Needs root: it starts a private sshd on 127.0.0.1 and a throwaway account,
as the end-to-end tests do. Measured, each removing a missing file on the
host (`vez rm --on HOST --src nosuch`):

  - cold: a new ssh connection and master for every run;
  - over a live master: a persistent scope (--pscope) whose ControlMaster
    stays up, with its session pool held off;
  - from the pool: the same scope with its session pool handing out a
    spare whose helper already answered.

Baselines in the same run: `ssh HOST true` cold and over a master, `rsync`
listing a missing path over ssh (its remote side starts as well), and
`rclone lsf` of a missing path over sftp.
"""

import fcntl
import os
import shlex
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
if len(sys.argv) > 1:
    os.environ["VEZ_BINARY"] = os.path.abspath(sys.argv[1])

import harness  # noqa: E402


def quote(words):
    return " ".join(shlex.quote(w) for w in words)


def stop_pool(ctl):
    """Asks the pool of `ctl` to exit, if one listens."""
    import socket
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(ctl + ".pool")
            s.sendall(b'{"identity":"v0.7.0","program":null,"exit":true}\n')
            s.recv(8192)
    except OSError:
        pass


def hyperfine(env, *args):
    subprocess.run(["hyperfine", "--warmup", "3", "--runs", "30", *args], env=env, check=True)


def main():
    if shutil.which("hyperfine") is None:
        sys.exit("ssh_connect: hyperfine is needed (scripts/setup installs it)")
    fixture = harness.SshFixture()
    holder = None
    ctl = None
    try:
        env = fixture.env()
        host = fixture.host("vzhost")
        ssh = os.path.join(fixture.bin_dir, "ssh")
        rm = [harness.VEZ, "rm", "--on", "vzhost", "--src", "nosuch"]

        master = os.path.join(fixture.dir, "m")
        fixture.start_master(master)
        cold = ["--command-name", "ssh cold", quote([ssh, "vzhost", "true"]),
                "--command-name", "ssh over a master", quote([ssh, "-S", master, "vzhost", "true"]),
                "--command-name", "vez rm cold", quote(rm)]
        if shutil.which("rsync"):
            cold += ["--command-name", "rsync --list-only cold",
                     quote(["rsync", "-e", ssh, "--list-only", "vzhost:/nonexistent"])]
        if shutil.which("rclone"):
            cold += ["--command-name", "rclone lsf cold (sftp)",
                     quote(["rclone", "lsf", ":sftp:/nonexistent", "--sftp-host", "127.0.0.1",
                            "--sftp-port", str(host.port), "--sftp-user", host.user,
                            "--sftp-key-file", fixture.user_key,
                            "--sftp-known-hosts-file", fixture.known_hosts])]
        hyperfine(env, "-N", "-i", *cold)

        scope = os.path.join(fixture.dir, "scope")
        os.mkdir(scope, 0o700)
        with open(os.path.join(scope, ".vez-persistence"), "w") as f:
            f.write("vez persistence scope\n")
        pscope = rm + ["--pscope", scope]
        # The first run records the endpoint and leaves its persistent
        # master (and a pool) behind.
        subprocess.run(pscope, env=env, capture_output=True)
        ctl = next(os.path.join(scope, n[:-5]) for n in os.listdir(scope) if n.endswith(".json"))
        fixture.track_pid(fixture.master_pid(ctl))

        # Over the live master: the pool is stopped and its lock held, so no
        # run can start or use one.
        stop_pool(ctl)
        holder = open(ctl + ".pool.lock", "a")
        fcntl.flock(holder, fcntl.LOCK_EX)
        hyperfine(env, "-N", "-i", "--command-name", "vez rm over a live master", quote(pscope))
        holder.close()
        holder = None

        # From the pool: one run starts it; a pause between runs (not timed)
        # lets it replace the spare it handed out.
        subprocess.run(pscope, env=env, capture_output=True)
        hyperfine(env, "-i", "--prepare", "sleep 1", "--command-name", "vez rm from the pool",
                  quote(pscope))
    finally:
        if holder:
            holder.close()
        if ctl:
            stop_pool(ctl)
            subprocess.run([os.path.join(fixture.bin_dir, "ssh"), "-S", ctl, "-O", "exit",
                            "vzhost"], capture_output=True)
        fixture.close()


if __name__ == "__main__":
    main()
