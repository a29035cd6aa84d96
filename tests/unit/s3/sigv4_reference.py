"""Prints the signing cases of sigv4_test.cpp as botocore signs them, so the
table in the test can be checked or regenerated with a third-party signer:
    /usr/bin/python3 tests/unit/s3/sigv4_reference.py
Each case: method, URL, extra headers, payload hash. The time is fixed at
2026-01-02T03:04:05Z, the region us-east-1, the key pair AKIDEXAMPLE /
wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY."""

import datetime
from unittest import mock

from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
CASES = [
    ("GET", "http://127.0.0.1:9000/bkt/a%20b%2Bc~d%25e", {}, EMPTY),
    ("GET", "http://127.0.0.1:9000/bkt/caf%C3%A9/%E2%9C%93", {}, EMPTY),
    ("GET", "http://127.0.0.1:9000/bkt?list-type=2&prefix=a%3Db%2Fc&max-keys=1000", {}, EMPTY),
    ("GET", "http://127.0.0.1:9000/bkt?continuation-token=x%2By%3D%3D&list-type=2&encoding-type=url", {}, EMPTY),
    ("PUT", "http://127.0.0.1:9000/bkt/k", {"x-amz-meta-owner": "  ann   b  ", "Content-Length": "0"}, EMPTY),
    ("HEAD", "https://s3.example.com/bkt/dir/", {"if-match": '"etag"'}, EMPTY),
    ("POST", "http://localhost:4568/bkt/big?uploads", {}, EMPTY),
]


def main():
    creds = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")
    fixed = datetime.datetime(2026, 1, 2, 3, 4, 5)
    for method, url, headers, payload in CASES:
        request = AWSRequest(method=method, url=url, headers=dict(headers))
        request.headers["X-Amz-Content-SHA256"] = payload
        with mock.patch("botocore.auth.datetime") as dt:
            dt.datetime.utcnow.return_value = fixed
            auth = S3SigV4Auth(creds, "s3", "us-east-1")
            auth.add_auth(request)
            signature = request.headers["Authorization"].split("Signature=")[1]
            del request.headers["Authorization"]
            canonical = auth.canonical_request(request)
        print(repr(canonical))
        print(signature)


def presigned():
    creds = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "TOKEN/+=")
    request = AWSRequest(method="PUT", url="http://127.0.0.1:9000/bkt/a%20b?partNumber=2&uploadId=u%2B1",
                         headers={"content-length": "12"})
    with mock.patch("botocore.auth.datetime") as dt:
        dt.datetime.utcnow.return_value = datetime.datetime(2026, 1, 2, 3, 4, 5)
        S3SigV4QueryAuth(creds, "s3", "us-east-1", expires=3600).add_auth(request)
    print(request.url)


main()
presigned()
