"""Checks URLs presigned by vez's storage signer against two third-party
readings of the same request (storage_signer_test.cpp runs it):
  - botocore's generate_presigned_url for the same method, path, query,
    headers, credentials and clock must give the same URL (the order of the
    query parameters aside, which no signature covers);
  - the S3 test server's presigned-query check must accept the URL one
    second before it expires and refuse it as expired at its expiry.
Standard input: one JSON object per line (url, endpoint, path, method, query,
headers, access, secret, token, region, now, expires). Standard output: one
line per case, "ok" or what differed."""

import datetime
import json
import os
import sys
import urllib.parse
from unittest import mock

import boto3
from botocore.awsrequest import prepare_request_dict
from botocore.config import Config

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "s3server"))
import vez_s3_server  # noqa: E402


def botocore_url(case):
    session = boto3.session.Session(aws_access_key_id=case["access"], aws_secret_access_key=case["secret"],
                                     aws_session_token=case["token"])
    client = session.client("s3", region_name=case["region"], endpoint_url=case["endpoint"].rstrip("/"),
                            config=Config(signature_version="s3v4", s3={"addressing_style": "path"}))
    # The signer joins the endpoint's path without its trailing "/" to the
    # bucket and key; botocore joins an endpoint's path to the request's.
    endpoint = case["endpoint"].rstrip("/")
    url_path = case["path"][len(urllib.parse.urlsplit(endpoint).path):]
    request = {"url_path": url_path, "query_string": case["query"], "method": case["method"],
               "headers": dict(case["headers"]), "body": b"", "context": {}}
    prepare_request_dict(request, endpoint)
    fixed = datetime.datetime.fromtimestamp(case["now"], datetime.timezone.utc).replace(tzinfo=None)

    class FixedClock(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return fixed

    with mock.patch("botocore.auth.datetime.datetime", FixedClock):
        return client._request_signer.generate_presigned_url(request, "GetObject", expires_in=case["expires"])


def split(url):
    parts = urllib.parse.urlsplit(url)
    return (parts.scheme, parts.netloc, parts.path,
            sorted(urllib.parse.parse_qsl(parts.query, keep_blank_values=True)))


def server_answer(case, at):
    server = vez_s3_server.S3TestServer(credentials={case["access"]: case["secret"]}, region=case["region"])
    server.clock = lambda: at
    parts = urllib.parse.urlsplit(case["url"])
    pairs = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
    headers = {k.lower(): v for k, v in case["headers"].items()}
    headers["host"] = parts.netloc
    raw_path = parts.path + "?" + parts.query
    req = vez_s3_server.Request(case["method"], raw_path, "", "", dict(pairs), pairs, headers)
    reply = server.check_query_signature(req)
    return "accepted" if reply is None else reply.message


def main():
    for line in sys.stdin:
        case = json.loads(line)
        problems = []
        expected = botocore_url(case)
        if split(expected) != split(case["url"]):
            problems.append("botocore signs %s" % expected)
        last_second = case["now"] + case["expires"] - 1
        before = server_answer(case, last_second)
        if before != "accepted":
            problems.append("server before expiry: %s" % before)
        after = server_answer(case, case["now"] + case["expires"])
        if after != "Request has expired":
            problems.append("server at expiry: %s" % after)
        print("ok" if not problems else "; ".join(problems), flush=True)


main()
