"""The project's own S3 test server: an in-memory, path-style S3 endpoint on
127.0.0.1 that checks every request's SigV4 signature with botocore, logs
every request, and lets a test script faults and answers s3rver cannot give
(ListParts, AbortMultipartUpload, conditional headers, checksums, 503 /
429 / SlowDown, stalled or short bodies, bad listing pages, redirects).

It runs inside the test process on a thread of its own:

    server = S3TestServer(credentials={"S3RVER": "S3RVER"})
    server.start()
    server.create_bucket("bkt")
    server.put("bkt", "a", b"data")
    server.hooks.append(lambda req: Reply(503, code="SlowDown") if ... else None)
    ...
    server.stop()

A hook receives the parsed Request and returns None (go on), a Reply, or an
Action ("reset": close the connection without an answer; "stall": keep the
connection silent for `seconds`; "short": announce a body and send part of
it). `Request.earlier` counts the requests its connection carried before
it; `server.connections` counts the TCP connections accepted. `server.drop_kept_alive`, when set, is asked (with that count)
as each later request on a connection begins to arrive; True closes the
connection unread, as a server whose keep-alive time ran out just then
(`server.dropped` counts them)."""

import base64
import binascii
import datetime
import email.utils
import hashlib
import http.server
import socket
import threading
import time
import urllib.parse
import uuid
from dataclasses import dataclass, field
from typing import Callable, Optional
from xml.sax.saxutils import escape

from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


@dataclass
class Obj:
    body: bytes
    metadata: dict
    etag: str
    last_modified: float
    checksum_sha256: Optional[str] = None


@dataclass
class Request:
    method: str
    raw_path: str
    bucket: str
    key: str
    query: dict
    query_pairs: list
    headers: dict  # lower-case names
    body: bytes = b""
    earlier: int = 0  # requests this connection carried before this one

    def has(self, name):
        return name in self.query


@dataclass
class Reply:
    status: int
    body: bytes = b""
    headers: dict = field(default_factory=dict)
    code: Optional[str] = None
    message: str = ""

    def render(self):
        body = self.body
        if self.code is not None and not body:
            body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>%s</Code>"
                    "<Message>%s</Message></Error>" % (escape(self.code), escape(self.message))).encode()
        return body


@dataclass
class Action:
    kind: str  # "reset", "stall", "short", "cut", "trickle"
    seconds: float = 0
    reply: Optional[Reply] = None
    count: int = 0  # "trickle": bytes of the body sent before the pause


def etag_of(body):
    return '"%s"' % hashlib.md5(body).hexdigest()


def http_date(t):
    return email.utils.formatdate(t, usegmt=True)


def iso_date(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")


class S3TestServer:
    def __init__(self, credentials=None, region="us-east-1"):
        self.credentials = credentials or {"S3RVER": "S3RVER"}
        self.region = region
        self.buckets = {}
        self.uploads = {}
        self.log = []
        self.hooks = []
        self.connections = 0
        self.drop_kept_alive = None
        self.dropped = 0
        self.clock = time.time  # presigned URLs expire against this clock
        self.lock = threading.Lock()
        self.httpd = None
        self.thread = None

    # --- lifetime -------------------------------------------------------
    def start(self):
        server = self

        class Handler(_Handler):
            s3 = server

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        if self.httpd:
            self.httpd.shutdown()
            self.httpd.server_close()

    @property
    def endpoint(self):
        return "http://127.0.0.1:%d" % self.httpd.server_address[1]

    # --- store ----------------------------------------------------------
    def create_bucket(self, name):
        with self.lock:
            self.buckets.setdefault(name, {})

    def put(self, bucket, key, body, metadata=None):
        with self.lock:
            self.buckets.setdefault(bucket, {})[key] = Obj(body, dict(metadata or {}), etag_of(body), time.time())

    def keys(self, bucket):
        with self.lock:
            return sorted(self.buckets.get(bucket, {}))

    def requests(self, method=None):
        with self.lock:
            return [r for r in self.log if method is None or r.method == method]

    def clear_log(self):
        with self.lock:
            self.log.clear()
            self.connections = 0

    def count_connection(self):
        with self.lock:
            self.connections += 1

    def drops(self, earlier):
        with self.lock:
            decide = self.drop_kept_alive
        if decide is None or not decide(earlier):
            return False
        with self.lock:
            self.dropped += 1
        return True

    # --- signatures -----------------------------------------------------
    def check_signature(self, req):
        if "X-Amz-Signature" in req.query:
            return self.check_query_signature(req)
        auth = req.headers.get("authorization", "")
        if not auth.startswith("AWS4-HMAC-SHA256 "):
            return Reply(403, code="AccessDenied", message="Access Denied")
        fields = dict(part.strip().split("=", 1) for part in auth[len("AWS4-HMAC-SHA256 "):].split(","))
        access_key, day, region, service, _ = fields["Credential"].split("/")
        secret = self.credentials.get(access_key)
        if secret is None:
            return Reply(403, code="InvalidAccessKeyId", message="unknown access key")
        signed = fields["SignedHeaders"].split(";")
        for required in ("host", "x-amz-date", "x-amz-content-sha256"):
            if required not in signed:
                return Reply(403, code="AccessDenied", message="%s is not signed" % required)
        for name in req.headers:
            if name.startswith("x-amz-") and name not in signed:
                return Reply(403, code="AccessDenied", message="%s is not signed" % name)
        payload = req.headers.get("x-amz-content-sha256")
        if payload != "UNSIGNED-PAYLOAD" and payload != hashlib.sha256(req.body).hexdigest():
            return Reply(400, code="XAmzContentSHA256Mismatch", message="payload hash differs")
        headers = {name: req.headers.get(name, "") for name in signed}
        aws = AWSRequest(method=req.method, url="http://%s%s" % (req.headers["host"], req.raw_path),
                         headers=headers)
        aws.context["timestamp"] = req.headers["x-amz-date"]
        signer = S3SigV4Auth(Credentials(access_key, secret), "s3", region)
        canonical = signer.canonical_request(aws)
        expected = signer.signature(signer.string_to_sign(aws, canonical), aws)
        if expected != fields["Signature"]:
            return Reply(403, code="SignatureDoesNotMatch",
                         message="The request signature we calculated does not match the signature you provided.")
        return None

    def check_query_signature(self, req):
        """Checks a presigned request: Signature Version 4 in the query string,
        payload UNSIGNED-PAYLOAD, within its X-Amz-Date .. X-Amz-Expires window."""
        q = req.query
        if "authorization" in req.headers:
            return Reply(400, code="InvalidArgument", message="only one auth mechanism allowed")
        for name in ("X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires",
                     "X-Amz-SignedHeaders"):
            if name not in q:
                return Reply(403, code="AuthorizationQueryParametersError", message="%s is missing" % name)
        if q["X-Amz-Algorithm"] != "AWS4-HMAC-SHA256":
            return Reply(403, code="AuthorizationQueryParametersError", message="unsupported algorithm")
        access_key, day, region, service, terminal = q["X-Amz-Credential"].split("/")
        secret = self.credentials.get(access_key)
        if secret is None:
            return Reply(403, code="InvalidAccessKeyId", message="unknown access key")
        if service != "s3" or terminal != "aws4_request" or not q["X-Amz-Date"].startswith(day):
            return Reply(403, code="AuthorizationQueryParametersError", message="bad credential scope")
        expires = int(q["X-Amz-Expires"])
        if not 1 <= expires <= 604800:
            return Reply(403, code="AuthorizationQueryParametersError", message="bad expiry")
        signed_at = datetime.datetime.strptime(q["X-Amz-Date"], "%Y%m%dT%H%M%SZ").replace(
            tzinfo=datetime.timezone.utc).timestamp()
        now = self.clock()
        if now < signed_at - 900:
            return Reply(403, code="AccessDenied", message="Request is not valid yet")
        if now >= signed_at + expires:
            return Reply(403, code="AccessDenied", message="Request has expired")
        signed = q["X-Amz-SignedHeaders"].split(";")
        if "host" not in signed:
            return Reply(403, code="AccessDenied", message="host is not signed")
        for name in req.headers:
            if name.startswith("x-amz-") and name not in signed:
                return Reply(403, code="AccessDenied", message="%s is not signed" % name)
        path, _, _ = req.raw_path.partition("?")
        rest = urllib.parse.urlencode([(k, v) for k, v in req.query_pairs if k != "X-Amz-Signature"],
                                      quote_via=urllib.parse.quote, safe="-_.~")
        aws = AWSRequest(method=req.method, url="http://%s%s?%s" % (req.headers["host"], path, rest),
                         headers={name: req.headers.get(name, "") for name in signed if name != "host"})
        aws.headers["host"] = req.headers["host"]
        aws.context["timestamp"] = q["X-Amz-Date"]
        signer = S3SigV4QueryAuth(Credentials(access_key, secret), "s3", region, expires=expires)
        canonical = signer.canonical_request(aws)
        expected = signer.signature(signer.string_to_sign(aws, canonical), aws)
        if expected != q["X-Amz-Signature"]:
            return Reply(403, code="SignatureDoesNotMatch",
                         message="The request signature we calculated does not match the signature you provided.")
        return None

    # --- operations -----------------------------------------------------
    def handle(self, req):
        with self.lock:
            self.log.append(req)
        for hook in list(self.hooks):
            answer = hook(req)
            if answer is not None:
                return answer
        refused = self.check_signature(req)
        if refused:
            return refused
        if not req.bucket:
            return Reply(400, code="InvalidRequest", message="no bucket")
        with self.lock:
            bucket = self.buckets.get(req.bucket)
        if bucket is None:
            return Reply(404, code="NoSuchBucket", message="The specified bucket does not exist")
        copied = self.handle_copy_and_tagging(req, bucket)
        if copied is not None:
            return copied
        m = req.method
        if not req.key:
            if m == "HEAD":
                return Reply(200, headers={"x-amz-bucket-region": self.region})
            if m == "GET" and req.query.get("list-type") == "2":
                return self.list_objects(req, bucket)
            if m == "POST" and req.has("delete"):
                return self.delete_objects(req, req.bucket)
            if m == "GET" and req.has("versions"):
                return self.list_object_versions(req, req.bucket)
            return Reply(501, code="NotImplemented", message="not implemented")
        if m == "POST" and req.has("uploads"):
            return self.create_upload(req)
        if m == "PUT" and req.has("uploadId"):
            return self.upload_part(req)
        if m == "POST" and req.has("uploadId"):
            return self.complete_upload(req, bucket)
        if m == "DELETE" and req.has("uploadId"):
            return self.abort_upload(req)
        if m == "GET" and req.has("uploadId"):
            return self.list_parts(req)
        if m == "PUT":
            return self.put_object(req, bucket)
        if m in ("GET", "HEAD"):
            return self.get_object(req, bucket)
        if m == "DELETE":
            return self.delete_object(req, req.bucket)
        return Reply(501, code="NotImplemented", message="not implemented")

    def object_headers(self, obj):
        h = {"ETag": obj.etag, "Last-Modified": http_date(obj.last_modified)}
        for k, v in obj.metadata.items():
            h["x-amz-meta-" + k] = v
        return h

    def get_object(self, req, bucket):
        with self.lock:
            obj = bucket.get(req.key)
        if obj is None:
            return Reply(404, code="NoSuchKey", message="The specified key does not exist.")
        match = req.headers.get("if-match")
        if match is not None and match != obj.etag:
            return Reply(412, code="PreconditionFailed", message="At least one of the pre-conditions you specified did not hold")
        headers = self.object_headers(obj)
        body = obj.body
        rng = req.headers.get("range")
        status = 200
        if rng and rng.startswith("bytes="):
            a, b = rng[6:].split("-")
            a = int(a)
            b = min(int(b) if b else len(body) - 1, len(body) - 1)
            headers["Content-Range"] = "bytes %d-%d/%d" % (a, b, len(body))
            body = body[a:b + 1]
            status = 206
        if req.method == "HEAD":
            headers["Content-Length"] = str(len(body))
            return Reply(status, headers=headers, body=b"")
        return Reply(status, headers=headers, body=body)

    def put_object(self, req, bucket):
        if req.headers.get("if-none-match") == "*":
            with self.lock:
                if req.key in bucket:
                    return Reply(412, code="PreconditionFailed", message="At least one of the pre-conditions you specified did not hold")
        checksum = req.headers.get("x-amz-checksum-sha256")
        if checksum is not None and checksum != base64.b64encode(hashlib.sha256(req.body).digest()).decode():
            return Reply(400, code="BadDigest", message="The SHA256 you specified did not match the calculated checksum.")
        md5 = req.headers.get("content-md5")
        if md5 is not None and md5 != base64.b64encode(hashlib.md5(req.body).digest()).decode():
            return Reply(400, code="BadDigest", message="The Content-MD5 you specified did not match what we received.")
        metadata = {k[len("x-amz-meta-"):]: v for k, v in req.headers.items() if k.startswith("x-amz-meta-")}
        obj = Obj(req.body, metadata, etag_of(req.body), time.time(), checksum)
        with self.lock:
            bucket[req.key] = obj
        return Reply(200, headers={"ETag": obj.etag})

    def create_upload(self, req):
        upload_id = uuid.uuid4().hex
        metadata = {k[len("x-amz-meta-"):]: v for k, v in req.headers.items() if k.startswith("x-amz-meta-")}
        with self.lock:
            self.uploads[upload_id] = {"bucket": req.bucket, "key": req.key, "metadata": metadata, "parts": {}}
        body = ("<InitiateMultipartUploadResult><Bucket>%s</Bucket><Key>%s</Key><UploadId>%s</UploadId>"
                "</InitiateMultipartUploadResult>" % (escape(req.bucket), escape(req.key), upload_id))
        return Reply(200, body=body.encode())

    def upload_part(self, req):
        with self.lock:
            upload = self.uploads.get(req.query["uploadId"])
        if upload is None:
            return Reply(404, code="NoSuchUpload", message="The specified upload does not exist.")
        checksum = req.headers.get("x-amz-checksum-sha256")
        if checksum is not None and checksum != base64.b64encode(hashlib.sha256(req.body).digest()).decode():
            return Reply(400, code="BadDigest", message="checksum mismatch")
        n = int(req.query["partNumber"])
        etag = etag_of(req.body)
        with self.lock:
            upload["parts"][n] = (etag, req.body, checksum)
        return Reply(200, headers={"ETag": etag})

    def list_parts(self, req):
        with self.lock:
            upload = self.uploads.get(req.query["uploadId"])
            parts = dict(upload["parts"]) if upload else None
        if parts is None:
            return Reply(404, code="NoSuchUpload", message="The specified upload does not exist.")
        items = []
        for n in sorted(parts):
            etag, body, checksum = parts[n]
            items.append("<Part><PartNumber>%d</PartNumber><ETag>%s</ETag><Size>%d</Size>%s</Part>" % (
                n, escape(etag), len(body), "<ChecksumSHA256>%s</ChecksumSHA256>" % checksum if checksum else ""))
        body = "<ListPartsResult><IsTruncated>false</IsTruncated>%s</ListPartsResult>" % "".join(items)
        return Reply(200, body=body.encode())

    def complete_upload(self, req, bucket):
        import xml.etree.ElementTree as ET
        with self.lock:
            upload = self.uploads.get(req.query["uploadId"])
        if upload is None:
            return Reply(404, code="NoSuchUpload", message="The specified upload does not exist.")
        if req.headers.get("if-none-match") == "*":
            with self.lock:
                if req.key in bucket:
                    return Reply(412, code="PreconditionFailed", message="precondition failed")
        root = ET.fromstring(req.body)
        ns = root.tag[:root.tag.index("}") + 1] if root.tag.startswith("{") else ""
        chunks = []
        numbers = []
        for part in root.findall(ns + "Part"):
            n = int(part.find(ns + "PartNumber").text)
            numbers.append(n)
            etag = part.find(ns + "ETag").text
            stored = upload["parts"].get(n)
            if stored is None or stored[0] != etag:
                return Reply(400, code="InvalidPart", message="part %d" % n)
            chunks.append(stored[1])
        if numbers != sorted(numbers):
            return Reply(400, code="InvalidPartOrder", message="parts out of order")
        body = b"".join(chunks)
        digest = hashlib.md5(b"".join(binascii.unhexlify(upload["parts"][n][0].strip('"')) for n in numbers))
        obj = Obj(body, upload["metadata"], '"%s-%d"' % (digest.hexdigest(), len(numbers)), time.time())
        with self.lock:
            bucket[req.key] = obj
            self.uploads.pop(req.query["uploadId"], None)
        return Reply(200, body=("<CompleteMultipartUploadResult><ETag>%s</ETag></CompleteMultipartUploadResult>"
                                % escape(obj.etag)).encode())

    def lose_first_completion(self, seconds, other_body=None):
        """Completes the first CompleteMultipartUpload and then keeps its
        connection silent for `seconds`, as a service whose answer was lost;
        a repeat finds the upload gone (NoSuchUpload). With `other_body`,
        another writer's object of that body takes the key instead and the
        upload is dropped. Returns the list of completions answered so far
        (the lost one first)."""
        lost = []

        def hook(req):
            if lost or req.method != "POST" or not req.has("uploadId"):
                return None
            lost.append(req)
            with self.lock:
                bucket = self.buckets.get(req.bucket)
            if other_body is None:
                self.complete_upload(req, bucket)
            else:
                self.put(req.bucket, req.key, other_body)
                with self.lock:
                    self.uploads.pop(req.query["uploadId"], None)
            return Action("stall", seconds=seconds)

        self.hooks.append(hook)
        return lost

    def abort_upload(self, req):
        with self.lock:
            found = self.uploads.pop(req.query["uploadId"], None)
        if found is None:
            return Reply(404, code="NoSuchUpload", message="The specified upload does not exist.")
        return Reply(204)

    def list_objects(self, req, bucket):
        q = req.query
        prefix = q.get("prefix", "")
        delimiter = q.get("delimiter")
        max_keys = int(q.get("max-keys", "1000"))
        token = q.get("continuation-token")
        after = base64.b64decode(token).decode() if token else q.get("start-after", "")
        encode = q.get("encoding-type") == "url"
        with self.lock:
            keys = sorted(k for k in bucket if k.startswith(prefix) and k > after)
            objects = {k: bucket[k] for k in keys}
        contents, prefixes, seen = [], [], set()
        last = None
        truncated = False
        for k in keys:
            if delimiter:
                i = k.find(delimiter, len(prefix))
                if i >= 0:
                    cp = k[:i + len(delimiter)]
                    if cp in seen:
                        last = k
                        continue
                    if len(contents) + len(prefixes) >= max_keys:
                        truncated = True
                        break
                    seen.add(cp)
                    prefixes.append(cp)
                    last = k
                    continue
            if len(contents) + len(prefixes) >= max_keys:
                truncated = True
                break
            contents.append(k)
            last = k
        enc = (lambda s: urllib.parse.quote_plus(s, safe="/")) if encode else (lambda s: s)
        parts = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>",
                 "<Name>%s</Name><Prefix>%s</Prefix><KeyCount>%d</KeyCount><MaxKeys>%d</MaxKeys>" % (
                     escape(req.bucket), escape(enc(prefix)), len(contents) + len(prefixes), max_keys)]
        if encode:
            parts.append("<EncodingType>url</EncodingType>")
        parts.append("<IsTruncated>%s</IsTruncated>" % ("true" if truncated else "false"))
        if truncated:
            parts.append("<NextContinuationToken>%s</NextContinuationToken>" %
                         base64.b64encode(last.encode()).decode())
        for k in contents:
            o = objects[k]
            parts.append("<Contents><Key>%s</Key><LastModified>%s</LastModified><ETag>%s</ETag>"
                         "<Size>%d</Size><StorageClass>STANDARD</StorageClass></Contents>" % (
                             escape(enc(k)), iso_date(o.last_modified), escape(o.etag), len(o.body)))
        for p in prefixes:
            parts.append("<CommonPrefixes><Prefix>%s</Prefix></CommonPrefixes>" % escape(enc(p)))
        parts.append("</ListBucketResult>")
        return Reply(200, body="".join(parts).encode())


    # --- removal: versions, DeleteObjects, ListObjectVersions -------------
    # A bucket is versioned once enable_versioning() was called for it; its
    # history lives in `deletion_state()["versions"][bucket][key]`, oldest
    # first, as dicts {"id", "marker", "body"}; the plain store keeps the
    # current data version. Objects of other buckets list with VersionId
    # "null". Faults for DeleteObjects: `delete_denied` (set of (key,
    # version or None)) answers AccessDenied items, `delete_omitted` (set of
    # keys) leaves keys out of the answer, `delay` holds each DeleteObjects
    # request that many seconds, `barrier` N holds the first requests until
    # N are in flight at once (20 s at most), then lets every request pass;
    # `delete_peak` is the most DeleteObjects requests seen in flight at once.
    def deletion_state(self):
        with self.lock:
            state = getattr(self, "_deletion", None)
            if state is None:
                state = {"versions": {}, "denied": set(), "omitted": set(), "delay": 0.0,
                         "in_flight": 0, "peak": 0, "next": 0, "barrier": 0,
                         "changed": threading.Condition(self.lock)}
                self._deletion = state
            return state

    @property
    def delete_peak(self):
        return self.deletion_state()["peak"]

    def set_delete_faults(self, denied=(), omitted=(), delay=0.0, barrier=0):
        state = self.deletion_state()
        with self.lock:
            state["denied"] = set(denied)
            state["omitted"] = set(omitted)
            state["delay"] = delay
            state["barrier"] = barrier

    def enable_versioning(self, bucket):
        state = self.deletion_state()
        with self.lock:
            self.buckets.setdefault(bucket, {})
            state["versions"].setdefault(bucket, {})

    def _new_version_id(self, state):
        state["next"] += 1
        return "v%06d" % state["next"]

    def put_version(self, bucket, key, body):
        """Adds a data version to a versioned bucket; returns its ID."""
        state = self.deletion_state()
        with self.lock:
            vid = self._new_version_id(state)
            state["versions"][bucket].setdefault(key, []).append({"id": vid, "marker": False, "body": body})
            self.buckets[bucket][key] = Obj(body, {}, etag_of(body), time.time())
        return vid

    def put_delete_marker(self, bucket, key):
        state = self.deletion_state()
        with self.lock:
            vid = self._new_version_id(state)
            state["versions"][bucket].setdefault(key, []).append({"id": vid, "marker": True, "body": b""})
            self.buckets[bucket].pop(key, None)
        return vid

    def versions_of(self, bucket, key):
        """[(version ID, is delete marker)] of a key, oldest first."""
        state = self.deletion_state()
        with self.lock:
            return [(v["id"], v["marker"]) for v in state["versions"].get(bucket, {}).get(key, [])]

    def _delete_one(self, bucket, key, version):
        """Must hold self.lock. Returns (deleted?, delete marker version or None, marker flag)."""
        state = self._deletion
        history = state["versions"].get(bucket)
        store = self.buckets[bucket]
        if history is None:
            if version not in (None, "null"):
                return False, None, False
            store.pop(key, None)
            return True, None, False
        if version is None:
            vid = self._new_version_id(state)
            history.setdefault(key, []).append({"id": vid, "marker": True, "body": b""})
            store.pop(key, None)
            return True, vid, True
        versions = history.get(key, [])
        for i, v in enumerate(versions):
            if v["id"] == version:
                del versions[i]
                current = versions[-1] if versions else None
                if current is None or current["marker"]:
                    store.pop(key, None)
                else:
                    store[key] = Obj(current["body"], {}, etag_of(current["body"]), time.time())
                if not versions:
                    history.pop(key, None)
                return True, None, v["marker"]
        return True, None, False  # an absent version counts as deleted, as on S3

    def delete_object(self, req, bucket):
        self.deletion_state()
        version = req.query.get("versionId")
        with self.lock:
            _, marker_version, marker = self._delete_one(bucket, req.key, version)
        headers = {}
        if version is not None:
            headers["x-amz-version-id"] = version
        elif marker_version:
            headers["x-amz-version-id"] = marker_version
            headers["x-amz-delete-marker"] = "true"
        return Reply(204, headers=headers)

    def delete_objects(self, req, bucket):
        import xml.etree.ElementTree as ET

        state = self.deletion_state()
        if "content-md5" not in req.headers:
            return Reply(400, code="InvalidRequest", message="Missing required header for this request: Content-MD5")
        if base64.b64encode(hashlib.md5(req.body).digest()).decode() != req.headers["content-md5"]:
            return Reply(400, code="BadDigest", message="The Content-MD5 you specified did not match")
        root = ET.fromstring(req.body)
        ns = root.tag[:root.tag.index("}") + 1] if root.tag.startswith("{") else ""
        objects = [(o.findtext(ns + "Key"), o.findtext(ns + "VersionId")) for o in root.findall(ns + "Object")]
        if len(objects) > 1000:
            return Reply(400, code="MalformedXML", message="more than 1000 objects")
        quiet = (root.findtext(ns + "Quiet") or "false") == "true"
        with self.lock:
            state["in_flight"] += 1
            state["peak"] = max(state["peak"], state["in_flight"])
            delay = state["delay"]
            if state["in_flight"] >= state["barrier"]:
                state["barrier"] = 0
                state["changed"].notify_all()
            state["changed"].wait_for(lambda: state["barrier"] == 0, timeout=20)
        try:
            if delay:
                time.sleep(delay)
            parts = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeleteResult>"]
            with self.lock:
                for key, version in objects:
                    if key in state["omitted"]:
                        continue
                    if (key, version) in state["denied"]:
                        parts.append("<Error><Key>%s</Key>%s<Code>AccessDenied</Code><Message>Access Denied"
                                     "</Message></Error>" % (
                                         escape(key), "<VersionId>%s</VersionId>" % escape(version) if version else ""))
                        continue
                    _, marker_version, marker = self._delete_one(bucket, key, version)
                    if quiet:
                        continue
                    item = "<Deleted><Key>%s</Key>" % escape(key)
                    if version:
                        item += "<VersionId>%s</VersionId>" % escape(version)
                        if marker:
                            item += "<DeleteMarker>true</DeleteMarker><DeleteMarkerVersionId>%s" \
                                    "</DeleteMarkerVersionId>" % escape(version)
                    elif marker_version:
                        item += "<DeleteMarker>true</DeleteMarker><DeleteMarkerVersionId>%s" \
                                "</DeleteMarkerVersionId>" % marker_version
                    parts.append(item + "</Deleted>")
            parts.append("</DeleteResult>")
            return Reply(200, body="".join(parts).encode())
        finally:
            with self.lock:
                state["in_flight"] -= 1

    def list_object_versions(self, req, bucket):
        state = self.deletion_state()
        q = req.query
        prefix = q.get("prefix", "")
        delimiter = q.get("delimiter")
        max_keys = int(q.get("max-keys", "1000"))
        key_marker = q.get("key-marker")
        version_marker = q.get("version-id-marker")
        with self.lock:
            history = state["versions"].get(bucket)
            rows = []  # (key, version, marker, body) newest version first per key
            if history is None:
                for k in sorted(self.buckets[bucket]):
                    rows.append((k, "null", False, self.buckets[bucket][k]))
            else:
                for k in sorted(history):
                    for v in reversed(history[k]):
                        rows.append((k, v["id"], v["marker"], v))
        # Skip to just after (key marker, version marker).
        if key_marker is not None:
            start = 0
            for i, (k, vid, _, _) in enumerate(rows):
                if k < key_marker:
                    start = i + 1
                elif k == key_marker and version_marker is None:
                    start = i + 1
                elif k == key_marker and vid == version_marker:
                    start = i + 1
                    break
            rows = rows[start:]
        versions, markers, prefixes, seen = [], [], [], set()
        truncated, count = False, 0
        last = None
        for row in rows:
            k = row[0]
            if not k.startswith(prefix):
                continue
            if delimiter:
                i = k.find(delimiter, len(prefix))
                if i >= 0:
                    cp = k[:i + len(delimiter)]
                    if cp not in seen:
                        if count >= max_keys:
                            truncated = True
                            break
                        seen.add(cp)
                        prefixes.append(cp)
                        count += 1
                    last = row
                    continue
            if count >= max_keys:
                truncated = True
                break
            (markers if row[2] else versions).append(row)
            count += 1
            last = row
        latest = {}
        for row in versions + markers:
            latest.setdefault(row[0], None)
        parts = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListVersionsResult>",
                 "<Name>%s</Name><Prefix>%s</Prefix><MaxKeys>%d</MaxKeys>" % (
                     escape(bucket), escape(prefix), max_keys),
                 "<IsTruncated>%s</IsTruncated>" % ("true" if truncated else "false")]
        if truncated and last is not None:
            parts.append("<NextKeyMarker>%s</NextKeyMarker><NextVersionIdMarker>%s</NextVersionIdMarker>" % (
                escape(last[0]), escape(last[1])))
        for k, vid, _, v in versions:
            size = len(v.body) if isinstance(v, Obj) else len(v["body"])
            parts.append("<Version><Key>%s</Key><VersionId>%s</VersionId><IsLatest>false</IsLatest>"
                         "<LastModified>2026-01-02T03:04:05.000Z</LastModified><ETag>\"e\"</ETag>"
                         "<Size>%d</Size><StorageClass>STANDARD</StorageClass></Version>" % (
                             escape(k), escape(vid), size))
        for k, vid, _, _ in markers:
            parts.append("<DeleteMarker><Key>%s</Key><VersionId>%s</VersionId><IsLatest>false</IsLatest>"
                         "<LastModified>2026-01-02T03:04:05.000Z</LastModified></DeleteMarker>" % (
                             escape(k), escape(vid)))
        for p in prefixes:
            parts.append("<CommonPrefixes><Prefix>%s</Prefix></CommonPrefixes>" % escape(p))
        parts.append("</ListVersionsResult>")
        return Reply(200, body="".join(parts).encode())


# --- server-side copies and object tags ----------------------------------
# CopyObject, UploadPartCopy, GetObjectTagging and x-amz-tagging on PutObject,
# CreateMultipartUpload and CopyObject, with x-amz-tagging-count on HEAD/GET.
# Tags live beside the objects in `object_tags`, keyed by (bucket, key).

def _copy_handlers(cls):
    def tags_store(self):
        return self.__dict__.setdefault("object_tags", {})

    def set_tags(self, bucket, key, tags):
        """Sets an object's tag set (a list of (key, value) pairs)."""
        with self.lock:
            if tags:
                self.tags_store()[(bucket, key)] = list(tags)
            else:
                self.tags_store().pop((bucket, key), None)

    def tags(self, bucket, key):
        with self.lock:
            return list(self.tags_store().get((bucket, key), []))

    def parse_tagging(self, text):
        return urllib.parse.parse_qsl(text, keep_blank_values=True) if text else []

    def handle_copy_and_tagging(self, req, bucket):
        m = req.method
        if not req.key:
            return None
        if m == "GET" and req.has("tagging"):
            return self.get_object_tagging(req, bucket)
        if m == "PUT" and "x-amz-copy-source" in req.headers:
            if req.has("uploadId"):
                return self.upload_part_copy(req)
            return self.copy_object(req, bucket)
        if m == "POST" and req.has("uploads"):
            reply = self.create_upload(req)
            upload_id = reply.body.decode().split("<UploadId>")[1].split("</UploadId>")[0]
            with self.lock:
                self.uploads[upload_id]["tags"] = self.parse_tagging(req.headers.get("x-amz-tagging"))
            return reply
        if m == "POST" and req.has("uploadId"):
            with self.lock:
                upload = self.uploads.get(req.query["uploadId"])
            reply = self.complete_upload(req, bucket)
            if reply.status == 200 and upload is not None:
                self.set_tags(req.bucket, req.key, upload.get("tags"))
            return reply
        if m == "PUT" and not req.has("uploadId"):
            reply = self.put_object(req, bucket)
            if reply.status == 200:
                self.set_tags(req.bucket, req.key, self.parse_tagging(req.headers.get("x-amz-tagging")))
            return reply
        if m in ("GET", "HEAD") and not req.query:
            reply = self.get_object(req, bucket)
            count = len(self.tags(req.bucket, req.key))
            if reply.status in (200, 206) and count:
                reply.headers["x-amz-tagging-count"] = str(count)
            return reply
        return None

    def copy_source_object(self, req):
        """The object named by x-amz-copy-source, or an error Reply."""
        source = urllib.parse.unquote(req.headers["x-amz-copy-source"].split("?", 1)[0]).lstrip("/")
        src_bucket, _, src_key = source.partition("/")
        with self.lock:
            obj = self.buckets.get(src_bucket, {}).get(src_key)
        if obj is None:
            return None, None, Reply(404, code="NoSuchKey", message="The specified key does not exist.")
        match = req.headers.get("x-amz-copy-source-if-match")
        if match is not None and match != obj.etag:
            return None, None, Reply(412, code="PreconditionFailed", message="copy source ETag differs")
        return (src_bucket, src_key), obj, None

    def copy_object(self, req, bucket):
        where, obj, refused = self.copy_source_object(req)
        if refused:
            return refused
        if req.headers.get("if-none-match") == "*":
            with self.lock:
                if req.key in bucket:
                    return Reply(412, code="PreconditionFailed", message="precondition failed")
        if req.headers.get("x-amz-metadata-directive", "COPY") == "REPLACE":
            metadata = {k[len("x-amz-meta-"):]: v for k, v in req.headers.items() if k.startswith("x-amz-meta-")}
        else:
            metadata = dict(obj.metadata)
        copy = Obj(obj.body, metadata, etag_of(obj.body), time.time(), obj.checksum_sha256)
        with self.lock:
            bucket[req.key] = copy
        if req.headers.get("x-amz-tagging-directive", "COPY") == "REPLACE":
            self.set_tags(req.bucket, req.key, self.parse_tagging(req.headers.get("x-amz-tagging")))
        else:
            self.set_tags(req.bucket, req.key, self.tags(*where))
        return Reply(200, body=("<CopyObjectResult><ETag>%s</ETag><LastModified>%s</LastModified>"
                                "</CopyObjectResult>" % (escape(copy.etag), iso_date(copy.last_modified))).encode())

    def upload_part_copy(self, req):
        with self.lock:
            upload = self.uploads.get(req.query["uploadId"])
        if upload is None:
            return Reply(404, code="NoSuchUpload", message="The specified upload does not exist.")
        _, obj, refused = self.copy_source_object(req)
        if refused:
            return refused
        body = obj.body
        rng = req.headers.get("x-amz-copy-source-range")
        if rng:
            a, b = rng[len("bytes="):].split("-")
            if int(b) >= len(body) or int(a) > int(b):
                return Reply(416, code="InvalidRange", message="The requested range is not satisfiable")
            body = body[int(a):int(b) + 1]
        n = int(req.query["partNumber"])
        etag = etag_of(body)
        with self.lock:
            upload["parts"][n] = (etag, body, None)
        return Reply(200, body=("<CopyPartResult><ETag>%s</ETag><LastModified>%s</LastModified></CopyPartResult>"
                                % (escape(etag), iso_date(time.time()))).encode())

    def get_object_tagging(self, req, bucket):
        with self.lock:
            found = req.key in bucket
        if not found:
            return Reply(404, code="NoSuchKey", message="The specified key does not exist.")
        items = "".join("<Tag><Key>%s</Key><Value>%s</Value></Tag>" % (escape(k), escape(v))
                        for k, v in self.tags(req.bucket, req.key))
        return Reply(200, body=("<Tagging><TagSet>%s</TagSet></Tagging>" % items).encode())

    for f in (tags_store, set_tags, tags, parse_tagging, handle_copy_and_tagging, copy_source_object,
              copy_object, upload_part_copy, get_object_tagging):
        setattr(cls, f.__name__, f)
    return cls


_copy_handlers(S3TestServer)


def list_page(keys, prefix="", truncated=False, token=None, prefixes=(), sizes=None, encoded=False):
    """A ListBucketResult body as a test wants it, rules broken or not."""
    parts = ["<ListBucketResult><Prefix>%s</Prefix>" % escape(prefix)]
    if encoded:
        parts.append("<EncodingType>url</EncodingType>")
    parts.append("<IsTruncated>%s</IsTruncated>" % ("true" if truncated else "false"))
    if token is not None:
        parts.append("<NextContinuationToken>%s</NextContinuationToken>" % escape(token))
    for i, k in enumerate(keys):
        size = sizes[i] if sizes else 1
        parts.append("<Contents><Key>%s</Key><LastModified>2026-01-02T03:04:05.000Z</LastModified>"
                     "<ETag>\"e\"</ETag><Size>%d</Size></Contents>" % (escape(k), size))
    for p in prefixes:
        parts.append("<CommonPrefixes><Prefix>%s</Prefix></CommonPrefixes>" % escape(p))
    parts.append("</ListBucketResult>")
    return "".join(parts).encode()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    s3 = None

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.served = 0
        self.s3.count_connection()

    def handle_one_request(self):
        if self.served > 0 and self.s3.drop_kept_alive is not None:
            try:
                arrived = self.connection.recv(1, socket.MSG_PEEK)
            except OSError:
                arrived = b""
            if arrived and self.s3.drops(self.served):
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
        super().handle_one_request()

    def _dispatch(self):
        raw_path = self.path
        path, _, query = raw_path.partition("?")
        pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
        segments = path.lstrip("/").split("/", 1)
        bucket = urllib.parse.unquote(segments[0])
        key = urllib.parse.unquote(segments[1]) if len(segments) > 1 else ""
        headers = {k.lower(): v for k, v in self.headers.items()}
        length = int(headers.get("content-length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        req = Request(self.command, raw_path, bucket, key, dict(pairs), pairs, headers, body, self.served)
        self.served += 1
        answer = self.s3.handle(req)
        if isinstance(answer, Action):
            self._act(answer)
            return
        self._send(req, answer)

    def _send(self, req, reply, declared=None):
        body = reply.render()
        self.send_response(reply.status)
        has_length = any(k.lower() == "content-length" for k in reply.headers)
        for k, v in reply.headers.items():
            self.send_header(k, v)
        if not has_length:
            self.send_header("Content-Length", str(declared if declared is not None else len(body)))
        self.end_headers()
        if req.method != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    def _act(self, action):
        if action.kind == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.close_connection = True
            self.connection.close()
            return
        if action.kind == "stall":
            time.sleep(action.seconds)
            self.close_connection = True
            return
        if action.kind in ("cut", "trickle"):
            # The reply's head as it is, then "cut": the body less its last
            # byte; "trickle": `count` bytes, a pause of `seconds`, the rest.
            reply = action.reply
            body = reply.render()
            self.send_response(reply.status)
            for k, v in reply.headers.items():
                self.send_header(k, v)
            if not any(k.lower() == "content-length" for k in reply.headers):
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                if action.kind == "cut":
                    self.wfile.write(body[:-1])
                    self.wfile.flush()
                else:
                    self.wfile.write(body[:action.count])
                    self.wfile.flush()
                    time.sleep(action.seconds)
                    self.wfile.write(body[action.count:])
                    self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
            return
        if action.kind == "short":
            reply = action.reply
            body = reply.render()
            self.send_response(reply.status)
            for k, v in reply.headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body) + 10))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True

    do_GET = do_HEAD = do_PUT = do_POST = do_DELETE = _dispatch


def main():
    """Standalone use (benchmarks): serve one bucket, optionally filled with
    N empty keys spread over directories, until killed; prints the endpoint."""
    import argparse
    import sys

    parser = argparse.ArgumentParser()
    parser.add_argument("--bucket", default="bkt")
    parser.add_argument("--keys", type=int, default=0)
    parser.add_argument("--refill", action="store_true")
    args = parser.parse_args()
    server = S3TestServer()
    server.create_bucket(args.bucket)

    def fill():
        for i in range(args.keys):
            server.put(args.bucket, "d%02d/sub%02d/key%07d" % (i % 50, (i // 50) % 20, i), b"")

    fill()
    if args.refill:
        # POST /_refill (unsigned, standalone use only) puts the keys back,
        # so that a benchmark can remove them again.
        server.hooks.append(lambda req: (fill(), Reply(200))[1]
                            if req.method == "POST" and req.bucket == "_refill" else None)
    server.start()
    print(server.endpoint, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    server.stop()
    sys.exit(0)


if __name__ == "__main__":
    main()
