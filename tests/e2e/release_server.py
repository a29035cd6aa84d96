"""The release tests' own release server and release maker.

ReleaseServer serves files over HTTPS on 127.0.0.1 and a free port, with
the certificate that scripts/setup issued under the test CA it installed
into the system trust store. It logs every request (path, headers, arrival
time) and lets a test plan the answers to one path: a status code, a stall
(the connection stays silent until the server stops or the stall ends), a
body cut short after its head announced the whole length, a redirect, or
an answer of its own bytes.

Release builds the files of one release (an executable, its gzip archive,
the installer and formula) and its manifest, signed the way the release
tooling does it: the payload that `vez --release-manifest-signing-payload`
prints, signed with `openssl pkeyutl -sign -rawin` and the throwaway key of
.deps/release-test."""

import base64
import gzip
import hashlib
import http.server
import json
import os
import ssl
import subprocess
import tempfile
import threading
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RELEASE_DIR = os.path.join(TOP, ".deps", "release-test")
SIGNING_KEY = os.path.join(RELEASE_DIR, "signing-key.pem")
REPOSITORY = "https://127.0.0.1/vez-release-test"
TARGET = "linux-x86_64"
ASSET = "vez-" + TARGET


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server.owner
        with server.lock:
            server.log.append({"path": self.path, "headers": dict(self.headers.items()),
                               "time": time.monotonic()})
            plan = server.plans.get(self.path)
            action = plan.pop(0) if plan else None
            body = server.files.get(self.path)
        if isinstance(action, int):
            self._answer(action, b"planned failure\n")
        elif action == "stall":
            server.stopping.wait(30)
            self.close_connection = True
        elif action == "cut":
            full = body or b""
            self.send_response(200)
            self.send_header("Content-Length", str(len(full)))
            self.end_headers()
            self.wfile.write(full[: len(full) // 2])
            self.wfile.flush()
            self.close_connection = True
        elif isinstance(action, tuple) and action[0] == "redirect":
            self.send_response(302)
            self.send_header("Location", action[1])
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif isinstance(action, bytes):
            self._answer(200, action)
        elif body is None:
            self._answer(404, b"not found\n")
        else:
            self._answer(200, body)

    def _answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class ReleaseServer:
    def __init__(self):
        self.files = {}
        self.plans = {}
        self.log = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.httpd.daemon_threads = True
        self.httpd.owner = self
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(RELEASE_DIR, "server.pem"),
                                os.path.join(RELEASE_DIR, "server.key"))
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def publish(self, release, latest=True):
        """Serves the release's files under its tag, and its manifest also
        under /latest when `latest`."""
        for name, data in release.files.items():
            self.files["/%s/%s" % (release.tag, name)] = data
        self.files["/%s/vez-release-manifest.json" % release.tag] = release.manifest_bytes
        if latest:
            self.files["/latest/vez-release-manifest.json"] = release.manifest_bytes

    def plan(self, path, *actions):
        with self.lock:
            self.plans[path] = list(actions)

    def requests(self):
        with self.lock:
            return list(self.log)

    def paths(self):
        return [r["path"] for r in self.requests()]

    def end_stalls(self):
        """Ends every stall at once, as stopping would: a stalled connection
        closes without an answer, and later ones are not stalled."""
        self.stopping.set()

    def stop(self):
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def file_entry(name, data):
    return {"name": name, "sha256": sha256(data), "size": len(data)}


def version_script(version):
    """A stand-in executable of another release: it answers --version and
    --build-identity as that release would."""
    return ("#!/bin/sh\ncase \"$1\" in\n  --version) echo \"vez %s\" ;;\n"
            "  --build-identity) echo \"v%s\" ;;\n  *) exit 3 ;;\nesac\n" % (version, version)).encode()


def signing_payload(vez, manifest):
    """The bytes vez says a manifest's signature covers."""
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(manifest, f)
    try:
        run = subprocess.run([vez, "--release-manifest-signing-payload", f.name],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    finally:
        os.unlink(f.name)
    return run.stdout


def sign(payload, key=SIGNING_KEY):
    """An Ed25519 signature of `payload` by `key` (a PEM file), base64."""
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(payload)
    try:
        run = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", f.name],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    finally:
        os.unlink(f.name)
    assert len(run.stdout) == 64
    return base64.b64encode(run.stdout).decode()


class Release:
    """One release: `binary` is the executable's bytes (`archive` its gzip
    form unless given). `edit(manifest)` may change the manifest before it
    is signed; `key` signs it."""

    def __init__(self, vez, version, binary=None, archive=None, edit=None, key=SIGNING_KEY,
                 raw_manifest=None):
        self.version = version
        self.tag = "v" + version
        self.binary = binary if binary is not None else version_script(version)
        self.archive = archive if archive is not None else gzip.compress(self.binary, mtime=0)
        installer = b"#!/bin/sh\necho install\n"
        formula = b"class Vez < Formula\nend\n"
        self.files = {ASSET + ".gz": self.archive, ASSET: self.binary,
                      "install.sh": installer, "vez.rb": formula}
        manifest = {
            "schema": 1,
            "repository": REPOSITORY,
            "version": version,
            "tag": self.tag,
            "artifacts": {TARGET: {"binary": file_entry(ASSET, self.binary),
                                   "archive": file_entry(ASSET + ".gz", self.archive)}},
            "installer": file_entry("install.sh", installer),
            "homebrew_formula": file_entry("vez.rb", formula),
            "signature_scheme": "ed25519-jcs-v1",
        }
        if edit:
            edit(manifest)
        manifest["signature"] = sign(signing_payload(vez, manifest), key)
        self.manifest = manifest
        self.manifest_bytes = raw_manifest if raw_manifest is not None else \
            json.dumps(manifest, indent=2).encode()


def other_signing_key(directory):
    """A fresh Ed25519 key that vez does not trust."""
    path = os.path.join(directory, "other-key.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", path],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return path
