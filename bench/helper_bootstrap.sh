#!/usr/bin/env bash
# The first `vez rm --on` to a host without this build's helper, which
# installs it: once where the host downloads the release itself (curl,
# sha256sum, gzip; this machine verifies the report) and once where it has
# no downloader and this machine uploads the verified helper over SSH. Each
# run starts from a fresh state: the host's ~/.cache and ~/.local and this
# machine's helper cache are removed before it. Uses the tests' loopback
# sshd, throwaway accounts (needs root) and release server, and
# vez-release-test as its own release.
#   bench/helper_bootstrap.sh [runs] [path/to/vez-release-test]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-10}
program=${2:-$top/build/release/vez-release-test}
exec /usr/bin/python3 - "$top" "$program" "$runs" <<'PY'
import gzip, json, os, shlex, shutil, statistics, subprocess, sys, tempfile
top, program, runs = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.join(top, "tests", "e2e"))
os.environ["VEZ_BINARY"] = os.path.join(os.path.dirname(program), "vez")
import harness
from release_server import Release, ReleaseServer
import test_helper_bootstrap as boot

binary = open(program, "rb").read()
release = Release(program, "0.7.0", binary=binary, archive=gzip.compress(binary, 6, mtime=0))
server = ReleaseServer()
server.publish(release)
fixture = harness.SshFixture()
work = tempfile.mkdtemp(prefix="vez-bench-")
hosts = []
try:
    cache = os.path.join(work, "cache")
    config = os.path.join(work, "config")
    os.mkdir(config)
    env = fixture.env(VEZ_PATH=None, VEZ_RELEASE_TEST_PORT=str(server.port),
                      XDG_CACHE_HOME=cache, XDG_CONFIG_HOME=config)
    results = {}
    for name, tools in (("remote download", boot.DOWNLOAD_TOOLS),
                        ("upload over SSH", boot.BASE_TOOLS + ("sha256sum", "gzip"))):
        host = boot.Host(fixture, tools)
        hosts.append(host)
        reset = "rm -rf %s %s %s" % (shlex.quote(host.path(".cache")),
                                     shlex.quote(host.path(".local")), shlex.quote(cache))
        out = os.path.join(work, "result.json")
        subprocess.run(["hyperfine", "--runs", runs, "--prepare", reset, "--export-json", out,
                        "-n", name, "%s rm --quiet --on %s x" % (shlex.quote(program), host.endpoint)],
                       env=env, check=True)
        times = json.load(open(out))["results"][0]["times"]
        results[name] = statistics.median(times)
    d, u = results["remote download"], results["upload over SSH"]
    print("first rm --on to a fresh host: remote download median %.0f ms, upload median %.0f ms "
          "(%d MB helper); download/upload %.2fx" % (d * 1e3, u * 1e3, len(binary) >> 20, d / u))
finally:
    for host in hosts:
        host.remove()
    fixture.close()
    server.stop()
    shutil.rmtree(work, ignore_errors=True)
PY
