"""Signed releases as a user meets them: the signing payload of the release
tooling, registering a standalone install, `--self-update` against a local
HTTPS release server (newer, same, older, tampered releases, retries), the
once-a-day update notice on a terminal, and the refusals of a build without
a release key.

vez-release-test is the program linked once more with the throwaway test
key of .deps/release-test and the release server on 127.0.0.1 at the port
VEZ_RELEASE_TEST_PORT names; it is its own v0.7.0 release. Other releases
are small scripts that answer --version and --build-identity."""

import gzip
import json
import os
import shutil
import signal
import stat
import subprocess
import time

import pytest

import release_server
from harness import VEZ, base_env, run_in_pty, run_vez, start_vez
from release_server import ASSET, Release, ReleaseServer

RELEASE_TEST = os.path.join(os.path.dirname(VEZ), "vez-release-test")
NO_KEY = ("vez: this vez build has no official release verification key; update it with its "
          "package manager\n")
NOT_STANDALONE = ("vez: self-update is only available for installs made by the standalone "
                  "installer; Homebrew installs should use `brew upgrade vez`, and source builds "
                  "should be rebuilt or replaced with a standalone install: ")


@pytest.fixture
def server():
    assert os.path.exists(RELEASE_TEST), "vez-release-test is not built (run scripts/setup)"
    s = ReleaseServer()
    yield s
    s.stop()


class Install:
    """A copy of vez-release-test at d/vez, with a home of its own."""

    def __init__(self, root, server, program=RELEASE_TEST, where=("d",)):
        self.root = root
        self.dir = os.path.join(root, *where)
        os.makedirs(self.dir)
        self.vez = os.path.join(self.dir, "vez")
        shutil.copy2(program, self.vez)
        self.original = open(self.vez, "rb").read()
        self.receipt = os.path.join(self.dir, ".vez-install.json")
        self.home = os.path.join(root, "home")
        os.makedirs(self.home, exist_ok=True)
        self.config = os.path.join(self.home, ".config", "vez")
        self.server = server

    def env(self, **extra):
        """The harness's environment without its VEZ_NO_UPDATE_CHECK, plus `extra`."""
        env = base_env(HOME=self.home, XDG_CONFIG_HOME="",
                       VEZ_RELEASE_TEST_PORT=str(self.server.port) if self.server else "1")
        del env["VEZ_NO_UPDATE_CHECK"]
        env.update(extra)
        return env

    def run(self, *args, **extra):
        p = subprocess.run([self.vez, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, env=self.env(**extra), cwd=self.root, timeout=120)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def register(self):
        status, out, err = self.run("--register-standalone-install")
        assert (status, out, err) == (0, "", "")

    def leftovers(self):
        found = []
        for d in (self.dir, self.config):
            if os.path.isdir(d):
                found += [n for n in os.listdir(d) if n.startswith(".vez-") and n != ".vez-install.json"]
        return found


def receipt_text(version, binary, target="linux-x86_64"):
    return ('{\n  "schema": 1,\n  "provider": "standalone",\n  "version": "%s",\n'
            '  "target": "%s",\n  "binary": "%s"\n}\n' % (version, target, binary))


def url(server, path):
    return "https://127.0.0.1:%d%s" % (server.port, path)


# --- the signing payload -----------------------------------------------------


def es_number(x):
    """ECMAScript's Number::toString, from Python's shortest repr."""
    if x == 0:
        return "0"
    sign = "-" if x < 0 else ""
    m, _, e = repr(abs(x)).partition("e")
    ip, _, fp = m.partition(".")
    whole = ip + ("" if fp == "0" else fp)
    lead = len(whole) - len(whole.lstrip("0"))
    n = len(ip) + (int(e) if e else 0) - lead
    digits = whole.lstrip("0").rstrip("0")
    k = len(digits)
    if k <= n <= 21:
        text = digits + "0" * (n - k)
    elif 0 < n <= 21:
        text = digits[:n] + "." + digits[n:]
    elif -6 < n <= 0:
        text = "0." + "0" * -n + digits
    else:
        exp = n - 1
        text = digits[0] + ("." + digits[1:] if k > 1 else "") + "e" + ("+" if exp >= 0 else "-") + str(abs(exp))
    return sign + text


def jcs(value):
    """RFC 8785, written independently of vez: the oracle."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, (int, float)):
        return es_number(float(value))
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ",".join(jcs(v) for v in value) + "]"
    keys = sorted(value, key=lambda k: k.encode("utf-16-be"))
    return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + jcs(value[k]) for k in keys) + "}"


RFC_NUMBERS = (b'{"numbers":[333333333.33333329,1E30,4.50,2e-3,0.000000000000000000000000001],'
               b'"string":"\\u20ac$\\u000F\\u000aA\'\\u0042\\u0022\\u005c\\\\\\"\\/",'
               b'"literals":[null,true,false]}')
RFC_SORTING = ('{"\\u20ac":"Euro Sign","\\r":"Carriage Return","\\ufb33":"Hebrew Letter Dalet With '
               'Dagesh","1":"One","\\ud83d\\ude00":"Emoji: Grinning Face","\\u0080":"Control",'
               '"\\u00f6":"Latin Small Letter O With Diaeresis"}').encode()


@pytest.mark.parametrize("text, expected", [
    (RFC_NUMBERS, '{"literals":[null,true,false],"numbers":[333333333.3333333,1e+30,4.5,0.002,1e-27],'
                  '"string":"€$\\u000f\\nA\'B\\"\\\\\\\\\\"/"}'),
    (RFC_SORTING, '{"\\r":"Carriage Return","1":"One","\u0080":"Control","ö":"Latin Small Letter O '
                  'With Diaeresis","€":"Euro Sign","😀":"Emoji: Grinning Face","\ufb33":"Hebrew '
                  'Letter Dalet With Dagesh"}'),
    (b'{"n":[0,-0,-0.0,5e-324,1.7976931348623157e308,9007199254740992,295147905179352825856,'
     b'9.999999999999997e22,1e23,0.000001,9.999999999999997e-7,1e21,1e20,-1.5e-7,123e-2]}',
     '{"n":[0,0,0,5e-324,1.7976931348623157e+308,9007199254740992,295147905179352830000,'
     '9.999999999999997e+22,1e+23,0.000001,9.999999999999997e-7,1e+21,100000000000000000000,'
     '-1.5e-7,1.23]}'),
    (b'{"b":1,"a":{"z":[],"y":{}},"b":2,"signature":"ignored"}', '{"a":{"y":{},"z":[]},"b":2}'),
])
def test_signing_payload_is_the_canonical_form(tmp_path, text, expected):
    (tmp_path / "m.json").write_bytes(text)
    run = run_vez("--release-manifest-signing-payload", str(tmp_path / "m.json"))
    assert (run.status, run.err) == (0, "")
    assert run.stdout == expected.encode()
    # The independent oracle agrees (Python keeps the last of repeated names too).
    value = json.loads(text)
    value.pop("signature", None)
    assert jcs(value) == expected


def test_signing_payload_ignores_signature_order_and_spacing(tmp_path):
    release = Release(VEZ, "0.7.1")
    signed, unsigned = dict(release.manifest), dict(release.manifest)
    del unsigned["signature"]
    forms = {
        "signed.json": json.dumps(signed, indent=4),
        "unsigned.json": json.dumps(unsigned, separators=(",", ":")),
        "reordered.json": json.dumps(dict(reversed(list(signed.items()))), ensure_ascii=True),
    }
    payloads = set()
    for name, text in forms.items():
        (tmp_path / name).write_text(text)
        run = run_vez("--release-manifest-signing-payload", str(tmp_path / name))
        assert (run.status, run.err) == (0, "")
        payloads.add(run.stdout)
    assert payloads == {jcs(unsigned).encode()}
    assert not next(iter(payloads)).endswith(b"\n")


@pytest.mark.parametrize("args, content, status, err", [
    (["m.json"], b"[1,2]", 1, "vez: release manifest signing input is not a JSON object\n"),
    (["m.json"], b'{"signature":null}', 1, "vez: release manifest signature is not a string\n"),
    (["m.json"], b'{"a":', 1, "vez: parse release manifest signing input: "),
    (["missing.json"], None, 1, "vez: read {dir}/missing.json: No such file or directory (os error 2)\n"),
    ([], None, 2, "vez: --release-manifest-signing-payload requires one manifest path\n"),
    (["m.json", "n.json"], b"{}", 2, "vez: --release-manifest-signing-payload requires one manifest path\n"),
])
def test_signing_payload_refusals(tmp_path, args, content, status, err):
    if content is not None:
        (tmp_path / "m.json").write_bytes(content)
    run = run_vez("--release-manifest-signing-payload", *[str(tmp_path / a) for a in args])
    assert (run.status, run.stdout) == (status, b"")
    expected = err.format(dir=tmp_path)
    assert run.err == expected if expected.endswith("\n") else run.err.startswith(expected), run.err


# --- registration and self-update -------------------------------------------


def test_register_then_update_to_a_newer_release(tmp_path, server):
    inst = Install(str(tmp_path), server)
    inst.register()
    assert open(inst.receipt).read() == receipt_text("0.7.0", inst.vez)
    assert stat.S_IMODE(os.stat(inst.receipt).st_mode) == 0o600
    # Registering again replaces the receipt with the same one.
    inst.register()
    assert open(inst.receipt).read() == receipt_text("0.7.0", inst.vez)
    assert server.requests() == []

    newer = Release(RELEASE_TEST, "0.7.1")
    server.publish(newer)
    status, out, err = inst.run("--self-update")
    assert (status, out, err) == (0, "updated vez to 0.7.1\n", "")
    assert open(inst.vez, "rb").read() == newer.binary
    assert stat.S_IMODE(os.stat(inst.vez).st_mode) == 0o755
    assert open(inst.receipt).read() == receipt_text("0.7.1", inst.vez)
    assert inst.leftovers() == []
    assert server.paths() == ["/latest/vez-release-manifest.json", "/v0.7.1/%s.gz" % ASSET]
    for request in server.requests():
        headers = {k.lower(): v for k, v in request["headers"].items()}
        assert headers["user-agent"] == "vez/0.7.0"
        assert headers["x-vez-purpose"] == "interactive"
        assert headers["x-vez-target"] == "linux-x86_64"
    # The new program is the one that runs now.
    assert subprocess.run([inst.vez, "--version"], stdout=subprocess.PIPE).stdout == b"vez 0.7.1\n"


@pytest.mark.parametrize("version, status, out, err", [
    ("0.7.0", 0, "vez 0.7.0 is already the newest release\n", ""),
    ("0.6.9", 1, "", "vez: refusing to downgrade from 0.7.0 to 0.6.9\n"),
    ("0.7.0-rc.1", 1, "", "vez: refusing to downgrade from 0.7.0 to 0.7.0-rc.1\n"),
])
def test_self_update_takes_only_a_newer_release(tmp_path, server, version, status, out, err):
    inst = Install(str(tmp_path), server)
    inst.register()
    binary = inst.original if version == "0.7.0" else None
    server.publish(Release(RELEASE_TEST, version, binary=binary))
    assert inst.run("--self-update") == (status, out, err)
    assert server.paths() == ["/latest/vez-release-manifest.json"]
    assert open(inst.vez, "rb").read() == inst.original
    assert open(inst.receipt).read() == receipt_text("0.7.0", inst.vez)
    assert inst.leftovers() == []


def test_self_update_needs_a_receipt_for_this_executable(tmp_path, server):
    server.publish(Release(RELEASE_TEST, "0.7.1"))
    inst = Install(str(tmp_path), server)
    status, out, err = inst.run("--self-update")
    assert (status, out) == (1, "")
    assert err == NOT_STANDALONE + "read %s/install.json: No such file or directory (os error 2)\n" % inst.config
    # A receipt in the configuration directory that names another program.
    os.makedirs(inst.config)
    with open(os.path.join(inst.config, "install.json"), "w") as f:
        f.write(receipt_text("0.7.0", "/usr/local/bin/vez"))
    status, out, err = inst.run("--self-update")
    assert (status, out) == (1, "")
    assert err == NOT_STANDALONE + "standalone install receipt belongs to /usr/local/bin/vez, not %s\n" % inst.vez
    assert server.requests() == []
    assert open(inst.vez, "rb").read() == inst.original


def plant_receipts(inst, case):
    """Lays out the receipts of one case; returns the receipt that counts."""
    config_receipt = os.path.join(inst.config, "install.json")
    os.makedirs(inst.config)
    if case == "beside wins":
        inst.register()
        with open(config_receipt, "w") as f:
            f.write(receipt_text("0.7.0", "/usr/local/bin/vez"))
        return inst.receipt
    if case == "config only":
        with open(config_receipt, "w") as f:
            f.write(receipt_text("0.7.0", inst.vez))
        return config_receipt
    if case == "doubled separators":
        with open(inst.receipt, "w") as f:
            f.write(receipt_text("0.7.0", inst.dir + "//vez"))
        return inst.receipt
    if case == "through a link":
        os.symlink(inst.vez, os.path.join(inst.root, "link"))
        with open(inst.receipt, "w") as f:
            f.write(receipt_text("0.7.0", os.path.join(inst.root, "link")))
        return inst.receipt
    raise AssertionError(case)


@pytest.mark.parametrize("case", ["beside wins", "config only", "doubled separators", "through a link"])
def test_the_receipt_that_counts_is_rewritten(tmp_path, server, case):
    inst = Install(str(tmp_path), server)
    counted = plant_receipts(inst, case)
    before = open(counted).read()
    server.publish(Release(RELEASE_TEST, "0.7.1"))
    assert inst.run("--self-update") == (0, "updated vez to 0.7.1\n", "")
    assert open(counted).read() == before.replace('"0.7.0"', '"0.7.1"')
    assert stat.S_IMODE(os.stat(counted).st_mode) == 0o600


def test_a_dangling_receipt_beside_the_executable_still_counts(tmp_path, server):
    inst = Install(str(tmp_path), server)
    os.makedirs(inst.config)
    with open(os.path.join(inst.config, "install.json"), "w") as f:
        f.write(receipt_text("0.7.0", inst.vez))
    os.symlink(os.path.join(inst.root, "nowhere"), inst.receipt)
    server.publish(Release(RELEASE_TEST, "0.7.1"))
    status, out, err = inst.run("--self-update")
    assert (status, out) == (1, "")
    assert err == NOT_STANDALONE + "read %s: No such file or directory (os error 2)\n" % inst.receipt
    assert server.requests() == []


def tampered_cases():
    """(id, options of the release, the error, requests the server sees)."""

    def other_key(tmp):
        return dict(key=release_server.other_signing_key(tmp))

    def extra_member(tmp):
        return dict(edit=lambda m: m.update(notes="signed, but not a manifest member"))

    def upper_case_digest(tmp):
        def edit(m):
            entry = m["artifacts"]["linux-x86_64"]["binary"]
            entry["sha256"] = entry["sha256"].upper()
        return dict(edit=edit)

    def changed_archive_byte(tmp):
        return dict(serve_archive=lambda a: a[:-9] + bytes([a[-9] ^ 1]) + a[-8:])

    def longer_executable(tmp):
        binary = release_server.version_script("0.7.1")
        return dict(binary=binary, archive=gzip.compress(binary + b"#", mtime=0))

    def wrong_version(tmp):
        return dict(binary=release_server.version_script("0.7.2"))

    def wrong_identity(tmp):
        script = b"#!/bin/sh\n[ \"$1\" = --version ] && echo 'vez 0.7.1' || echo v0.7.2\n"
        return dict(binary=script)

    return [
        ("other key", other_key, "vez: release manifest signature verification failed\n", 1),
        ("extra member", extra_member, "vez: parse verified release manifest: unknown field `notes`", 1),
        ("upper-case digest", upper_case_digest,
         "vez: release has an invalid SHA-256 for linux-x86_64\n", 1),
        ("archive byte", changed_archive_byte,
         "vez: downloaded release archive failed SHA-256 verification\n", 2),
        ("longer executable", longer_executable, None, 2),
        ("wrong version", wrong_version, "vez: downloaded executable reports an unexpected version\n", 2),
        ("wrong identity", wrong_identity,
         "vez: downloaded executable reports an unexpected build identity\n", 2),
    ]


@pytest.mark.parametrize("name, make, err, requests", tampered_cases(), ids=[c[0] for c in tampered_cases()])
def test_tampered_releases_change_nothing(tmp_path, server, name, make, err, requests):
    inst = Install(str(tmp_path), server)
    inst.register()
    options = make(str(tmp_path))
    serve_archive = options.pop("serve_archive", None)
    release = Release(RELEASE_TEST, "0.7.1", **options)
    server.publish(release)
    if serve_archive:
        server.files["/v0.7.1/%s.gz" % ASSET] = serve_archive(release.archive)
    if err is None:
        n = len(release.binary)
        err = "vez: downloaded release executable has size %d, expected %d\n" % (n + 1, n)
    status, out, got = inst.run("--self-update")
    assert (status, out) == (1, "")
    assert got == err if err.endswith("\n") else got.startswith(err), got
    assert len(server.requests()) == requests
    assert open(inst.vez, "rb").read() == inst.original
    assert open(inst.receipt).read() == receipt_text("0.7.0", inst.vez)
    assert inst.leftovers() == []


def test_a_hanging_update_is_stopped_after_thirty_seconds(tmp_path, server):
    inst = Install(str(tmp_path), server)
    inst.register()
    hanging = b"#!/bin/sh\nexec sleep 300\n"
    server.publish(Release(RELEASE_TEST, "0.7.1", binary=hanging))
    status, out, err = inst.run("--self-update")
    assert (status, out) == (1, "")
    assert err == "vez: run the downloaded vez update: timed out after 30 s\n"
    assert open(inst.vez, "rb").read() == inst.original
    assert inst.leftovers() == []


@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_during_a_stalled_download_leaves_no_staged_file(tmp_path, server, signo):
    inst = Install(str(tmp_path), server)
    inst.register()
    server.publish(Release(RELEASE_TEST, "0.7.1"))
    archive = "/v0.7.1/%s.gz" % ASSET
    server.plan(archive, "stall")
    proc = start_vez([inst.vez, "--self-update"], stdin=subprocess.DEVNULL,
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=inst.env(), cwd=inst.root)
    try:
        deadline = time.monotonic() + 60
        while archive not in server.paths():
            assert time.monotonic() < deadline and proc.poll() is None, "no archive request"
            time.sleep(0.02)
        # The archive and the executable are staged beside the executable.
        assert sorted(n.rsplit(".", 1)[1] for n in inst.leftovers()) == ["bin", "gz"]
        proc.send_signal(signo)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (proc.returncode, out, err) == (-signo, b"", b"")
    assert inst.leftovers() == []
    assert open(inst.vez, "rb").read() == inst.original


def test_oversized_manifest_and_foreign_receipt(tmp_path, server):
    inst = Install(str(tmp_path), server)
    inst.register()
    release = Release(RELEASE_TEST, "0.7.1")
    # One byte over the cap: refused while reading, asked for once.
    padded = release.manifest_bytes + b" " * (1048577 - len(release.manifest_bytes))
    assert len(padded) == 1048577
    server.files["/latest/vez-release-manifest.json"] = padded
    status, out, err = inst.run("--self-update")
    assert (status, out) == (1, "")
    manifest_url = url(server, "/latest/vez-release-manifest.json")
    assert err == "vez: download %s: response exceeds the expected 1048576 bytes\n" % manifest_url
    assert server.paths() == ["/latest/vez-release-manifest.json"]
    # Exactly at the cap it is read and accepted.
    server.files["/latest/vez-release-manifest.json"] = padded[:-1]
    server.files["/v0.7.1/%s.gz" % ASSET] = release.archive
    with open(inst.receipt, "w") as f:
        f.write(receipt_text("0.7.0", inst.vez, target="macos-x86_64"))
    status, out, err = inst.run("--self-update")
    assert (status, out) == (1, "")
    assert err == "vez: standalone install receipt is for macos-x86_64, but this host is linux-x86_64\n"
    assert open(inst.vez, "rb").read() == inst.original
    assert inst.leftovers() == []


# --- downloads: headers and retries ------------------------------------------


def gaps(requests):
    times = [r["time"] for r in requests]
    return [b - a for a, b in zip(times, times[1:])]


@pytest.mark.parametrize("plan, attempts, ok", [
    ([503, 503, 503], 3, False),
    ([404], 1, False),
    ([408, 429], 3, True),
    (["cut"], 2, True),
])
def test_manifest_downloads_retry_transient_failures(tmp_path, server, plan, attempts, ok):
    inst = Install(str(tmp_path), server)
    inst.register()
    server.publish(Release(RELEASE_TEST, "0.7.1"))
    server.plan("/latest/vez-release-manifest.json", *plan)
    status, out, err = inst.run("--self-update")
    manifests = [r for r in server.requests() if r["path"] == "/latest/vez-release-manifest.json"]
    assert len(manifests) == attempts
    if ok:
        assert (status, out, err) == (0, "updated vez to 0.7.1\n", "")
    else:
        manifest_url = url(server, "/latest/vez-release-manifest.json")
        assert (status, out) == (1, "")
        assert err == "vez: download %s: request %s: HTTP status %d\n" % (manifest_url, manifest_url, plan[-1])
        assert open(inst.vez, "rb").read() == inst.original
    # The waits between attempts: 250 ms after the first, 500 ms after the second.
    for wait, least in zip(gaps(manifests), (0.25, 0.5)):
        assert wait >= least
    assert inst.leftovers() == []


def test_redirects_are_followed_only_to_https(tmp_path, server):
    inst = Install(str(tmp_path), server)
    inst.register()
    release = Release(RELEASE_TEST, "0.7.1")
    server.publish(release)
    server.files["/mirror/vez.gz"] = release.archive
    archive = "/v0.7.1/%s.gz" % ASSET
    server.plan(archive, ("redirect", url(server, "/mirror/vez.gz")))
    assert inst.run("--self-update") == (0, "updated vez to 0.7.1\n", "")
    assert server.paths()[-2:] == [archive, "/mirror/vez.gz"]

    again = Install(str(tmp_path / "again"), server)
    again.register()
    plain = "http://127.0.0.1:%d/mirror/vez.gz" % server.port
    server.plan(archive, ("redirect", plain), ("redirect", plain), ("redirect", plain))
    before = len(server.requests())
    status, out, err = again.run("--self-update")
    assert (status, out) == (1, "")
    assert err.startswith("vez: download %s: request %s: " % (url(server, archive), url(server, archive))), err
    assert [r["path"] for r in server.requests()[before:]] == \
        ["/latest/vez-release-manifest.json"] + [archive] * 3
    assert open(again.vez, "rb").read() == again.original
    assert again.leftovers() == []
    # A redirect loop ends after ten redirects.
    manifest = "/latest/vez-release-manifest.json"
    server.plan(manifest, *[("redirect", url(server, manifest))] * 40)
    status, out, err = again.run("--self-update")
    assert (status, out) == (1, "")
    assert err.endswith(": Maximum (10) redirects followed\n"), err
    assert open(again.vez, "rb").read() == again.original


def test_a_cut_archive_is_downloaded_again_from_the_start(tmp_path, server):
    inst = Install(str(tmp_path), server)
    inst.register()
    release = Release(RELEASE_TEST, "0.7.1", binary=release_server.version_script("0.7.1") + b"#" * 50000)
    server.publish(release)
    server.plan("/v0.7.1/%s.gz" % ASSET, "cut", 503)
    assert inst.run("--self-update") == (0, "updated vez to 0.7.1\n", "")
    assert server.paths().count("/v0.7.1/%s.gz" % ASSET) == 3
    assert open(inst.vez, "rb").read() == release.binary


# --- the update notice ----------------------------------------------------------


NOTICE = "vez: update 0.7.1 is available; run `vez --self-update`"


def notice_run(inst, *args, **env):
    status, screen, out = run_in_pty([inst.vez, "rm", "nosuch", *args], inst.env(**env), inst.root)
    lines = [l for l in screen.replace("\r\n", "\n").split("\n") if l]
    return status, lines


def stamp_of(inst):
    return os.path.join(inst.config, "last-update-check")


def test_notice_at_most_once_a_day(tmp_path, server):
    inst = Install(str(tmp_path), server)
    inst.register()
    server.publish(Release(RELEASE_TEST, "0.7.1"))
    status, lines = notice_run(inst)
    assert status == 0
    assert lines[-1] == NOTICE
    assert stat.S_IMODE(os.stat(stamp_of(inst)).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(inst.config).st_mode) == 0o700
    assert [r["headers"].get("x-vez-purpose") for r in server.requests()] == ["check"]
    # Within the day: nothing shown, nothing asked.
    status, lines = notice_run(inst)
    assert status == 0 and NOTICE not in lines
    assert len(server.requests()) == 1
    # A stamp just under a day old still holds (a margin for a slow start);
    # one 86,400 s old is due again.
    now = time.time()
    os.utime(stamp_of(inst), (now - 86390, now - 86390))
    assert NOTICE not in notice_run(inst)[1]
    assert len(server.requests()) == 1
    os.utime(stamp_of(inst), (now - 86400, now - 86400))
    assert notice_run(inst)[1][-1] == NOTICE
    assert len(server.requests()) == 2
    assert os.stat(stamp_of(inst)).st_mtime > now - 60
    # A stamp in the future does not hold either.
    os.utime(stamp_of(inst), (now + 3600, now + 3600))
    assert notice_run(inst)[1][-1] == NOTICE
    assert len(server.requests()) == 3


@pytest.mark.parametrize("args, env, shown", [
    ([], {"VEZ_NO_UPDATE_CHECK": ""}, False),
    ([], {"VEZ_NO_UPDATE_CHECK": "0"}, False),
    ([], {"DO_NOT_TRACK": "1"}, False),
    ([], {"DO_NOT_TRACK": "yes"}, False),
    (["--quiet"], {}, False),
    ([], {"DO_NOT_TRACK": "0"}, True),
    ([], {"DO_NOT_TRACK": ""}, True),
])
def test_notice_switches(tmp_path, server, args, env, shown):
    inst = Install(str(tmp_path), server)
    inst.register()
    server.publish(Release(RELEASE_TEST, "0.7.1"))
    status, lines = notice_run(inst, *args, **env)
    assert status == 0
    assert (NOTICE in lines) == shown, lines
    assert len(server.requests()) == (1 if shown else 0)
    assert os.path.exists(stamp_of(inst)) == shown


def test_no_notice_unless_standard_error_is_a_terminal(tmp_path, server):
    inst = Install(str(tmp_path), server)
    inst.register()
    server.publish(Release(RELEASE_TEST, "0.7.1"))
    with open(os.path.join(inst.root, "err.txt"), "w") as err:
        done = subprocess.run([inst.vez, "rm", "nosuch"], stdout=subprocess.PIPE, stderr=err,
                              env=inst.env(), cwd=inst.root, timeout=60)
    assert done.returncode == 0
    assert open(os.path.join(inst.root, "err.txt")).read() == ""
    assert server.requests() == []
    assert not os.path.exists(stamp_of(inst))


def test_no_notice_after_a_failed_command_or_for_an_older_release(tmp_path, server):
    inst = Install(str(tmp_path), server)
    inst.register()
    server.publish(Release(RELEASE_TEST, "0.7.1"))
    status, screen, _ = run_in_pty([inst.vez, "rm"], inst.env(), inst.root)
    assert status != 0 and "update 0.7.1" not in screen
    assert server.requests() == []
    server.publish(Release(RELEASE_TEST, "0.6.9"))
    status, lines = notice_run(inst)
    assert status == 0 and not any("is available" in l for l in lines)
    assert len(server.requests()) == 1


def test_a_stalled_server_costs_at_most_the_check_limit(tmp_path, server):
    inst = Install(str(tmp_path), server)
    inst.register()
    server.publish(Release(RELEASE_TEST, "0.7.1"))
    server.plan("/latest/vez-release-manifest.json", "stall")
    start = time.time()
    status, screen, _ = run_in_pty([inst.vez, "rm", "nosuch"], inst.env(), inst.root, timeout=25)
    assert status == 0
    assert "100%  done" in screen
    assert "available" not in screen and "download" not in screen, screen
    assert os.stat(stamp_of(inst)).st_mtime >= start - 1
    # The failed check is not repeated within the day.
    notice_run(inst)
    assert len(server.requests()) == 1


def test_notice_for_homebrew_but_not_for_other_copies(tmp_path, server):
    server.publish(Release(RELEASE_TEST, "0.7.1"))
    cellar = Install(str(tmp_path / "brew"), server, where=("Cellar", "vez", "0.7.0", "bin"))
    assert notice_run(cellar)[1][-1] == "vez: update 0.7.1 is available; run `brew upgrade vez`"
    other = Install(str(tmp_path / "plain"), server)
    status, lines = notice_run(other)
    assert status == 0 and not any("is available" in l for l in lines)
    assert len(server.requests()) == 1
    assert not os.path.exists(stamp_of(other))


# --- a build without a release key ---------------------------------------------


def test_a_build_without_a_key_refuses_before_touching_anything(tmp_path):
    inst = Install(str(tmp_path), None, program=VEZ)
    status, out, err = inst.run("--register-standalone-install")
    assert (status, out, err) == (1, "", NO_KEY)
    assert not os.path.exists(inst.receipt)
    with open(inst.receipt, "w") as f:
        f.write(receipt_text("0.7.0", inst.vez))
    status, out, err = inst.run("--self-update")
    assert (status, out, err) == (1, "", NO_KEY)
    assert not os.path.exists(os.path.join(inst.home, ".config"))
    assert sorted(os.listdir(inst.dir)) == [".vez-install.json", "vez"]


@pytest.mark.parametrize("server_url, refused", [
    ("http://releases.example.invalid", True),
    ("https:/releases.example.invalid", True),
    ("ftp://releases.example.invalid", True),
    ("https://releases.example.invalid/vez", False),
])
def test_configure_takes_only_an_https_release_server(tmp_path, server_url, refused):
    top = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    done = subprocess.run(["cmake", "-S", top, "-B", str(tmp_path / "build"), "-G", "Ninja",
                           "-DVEZ_BUILD_TESTS=OFF", "-DRELEASE_SERVER_URL=" + server_url],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
    message = "RELEASE_SERVER_URL must be an https:// address"
    assert (done.returncode != 0) == refused, done.stderr
    assert (message in " ".join(done.stderr.split())) == refused, done.stderr
