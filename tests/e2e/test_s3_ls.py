"""vez _ls against s3rver (keys written by boto3) and against the project's
own S3 server (signature checks, request log, scripted answers)."""

import fnmatch
import json
import re

import pytest

from harness import run_vez, s3_env
from vez_s3_server import Action, Reply, list_page


def ls(endpoint, *args, env=None, timeout=120):
    return run_vez("_ls", *args, "--s3-endpoint", endpoint, "--s3-region", "us-east-1",
                   env=env or s3_env(endpoint), timeout=timeout)


def records(run):
    return [json.loads(line) for line in run.out.splitlines()]


def glob_matches(pattern, key):
    """The pattern language, independently: ? and * stop at "/", ** does not."""
    rx = ""
    i = 0
    while i < len(pattern):
        if pattern.startswith("**", i):
            rx += ".*"
            i += 2
        elif pattern[i] == "*":
            rx += "[^/]*"
            i += 1
        elif pattern[i] == "?":
            rx += "[^/]"
            i += 1
        else:
            rx += re.escape(pattern[i])
            i += 1
    return re.fullmatch(rx, key, re.S) is not None


LAYOUT = [
    "logs/2026-01/a/x.json", "logs/2026-01/a/y.txt", "logs/2026-01/b/x.json",
    "logs/2026-02/a/z.json", "logs/2026-02/a/deep/w.json", "logs/2025-12/a/q.json",
    "logs/2026-03/a/", "a/b", "a/b/c", "a+b c", "p%41q", "top.json",
]


@pytest.fixture
def layout(s3rver):
    bucket = s3rver.new_bucket()
    for i, key in enumerate(LAYOUT):
        s3rver.client.put_object(Bucket=bucket, Key=key, Body=b"x" * i)
    listed = s3rver.client.list_objects_v2(Bucket=bucket)["Contents"]
    return bucket, {o["Key"]: o for o in listed}


@pytest.mark.parametrize("pattern", [
    "logs/2026-*/a/*.json", "logs/**", "**", "*/*/a/*", "logs/202?-0?/a/x.json", "logs/**/x.json",
    "a/b", "missing/key",
])
def test_lists_what_boto3_lists(s3rver, layout, pattern):
    bucket, stored = layout
    run = ls(s3rver.endpoint, "s3://%s/%s" % (bucket, pattern))
    assert run.status == 0, run.err
    assert run.err == ""
    got = records(run)
    want = sorted(k for k in stored if glob_matches(pattern, k))
    assert sorted(r["key"] for r in got) == want
    for r in got:
        assert r["bucket"] == bucket
        assert r["size"] == stored[r["key"]]["Size"]
        assert r["etag"] == stored[r["key"]]["ETag"]
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z", r["last_modified"])
        assert list(r) == ["bucket", "key", "size", "last_modified", "etag"]
    assert len(run.out.splitlines()) == len(set(run.out.splitlines()))


def test_concurrency_one_lists_the_same(s3rver, layout):
    bucket, stored = layout
    run = ls(s3rver.endpoint, "s3://%s/logs/2026-*/a/*.json" % bucket, "--concurrency", "1")
    assert run.status == 0, run.err
    assert sorted(r["key"] for r in records(run)) == [
        "logs/2026-01/a/x.json", "logs/2026-02/a/z.json"]


@pytest.mark.parametrize("args, status, err", [
    (["s3://bkt"], 1, "vez _ls: include a key or pattern, for example s3://BUCKET/**\n"),
    (["s3://bkt/"], 1, "vez _ls: include a key or pattern, for example s3://BUCKET/**\n"),
    (["http://bkt/x"], 1, "vez _ls: expected s3://BUCKET/PATTERN\n"),
    (["s3://b*/x"], 1, "vez _ls: expected a literal S3 bucket name\n"),
    (["s3://bkt/x", "--concurrency", "0"], 2, None),
    (["s3://bkt/x", "--concurrency", "257"], 2, None),
])
def test_refusals(args, status, err):
    run = run_vez("_ls", *args, env=s3_env("http://127.0.0.1:9"))
    assert run.status == status
    assert run.out == ""
    if err is not None:
        assert run.err == err
    else:
        assert "--concurrency" in run.err


def test_help_exits_zero():
    run = run_vez("_ls", "--help")
    assert run.status == 0
    assert "List matching S3 objects" in run.out


def test_signature_checked_by_a_third_party_verifier(own_s3):
    own_s3.put("bkt", "k", b"abc")
    good = ls(own_s3.endpoint, "s3://bkt/k")
    assert good.status == 0, good.err
    assert [r["key"] for r in records(good)] == ["k"]
    env = s3_env(own_s3.endpoint, AWS_SECRET_ACCESS_KEY="wrong")
    bad = ls(own_s3.endpoint, "s3://bkt/k", env=env)
    assert bad.status == 1
    assert bad.err == "vez _ls: listing S3 objects failed (HTTP 403)\n"


def test_stored_names_print_as_stored(own_s3):
    for key in ["a+b c", "100%/x", "caf\u00e9 \u2713"]:
        own_s3.put("bkt", key, b"1")
    run = ls(own_s3.endpoint, "s3://bkt/**")
    assert run.status == 0, run.err
    assert sorted(r["key"] for r in records(run)) == sorted(["a+b c", "100%/x", "caf\u00e9 \u2713"])
    lit = ls(own_s3.endpoint, "s3://bkt/a+b c")
    assert [r["key"] for r in records(lit)] == ["a+b c"]
    assert all(r.query.get("encoding-type") == "url" for r in own_s3.requests("GET"))


def script_pages(server, pages):
    """Answers listing requests, in order, with the given bodies."""
    answers = list(pages)

    def hook(req):
        if req.method == "GET" and req.query.get("list-type") == "2" and answers:
            return Reply(200, body=answers.pop(0))
        return None

    server.hooks.append(hook)


@pytest.mark.parametrize("bad_page, message", [
    (list_page(["p/k%04d" % i for i in range(1000)], prefix="p/", prefixes=["p/d/"]),
     "S3 listing exceeded the requested page size"),
    (list_page(["p/later"], prefix="p/", truncated=True, token="t1"),
     "S3 listing returned an invalid continuation token"),
    (list_page(["p/later"], prefix="p/", truncated=True, token=""),
     "S3 listing returned an invalid continuation token"),
    (list_page(["q/outside"], prefix="p/"), "S3 listing returned a key outside the requested prefix"),
    (list_page(["p/x"], prefix="p/", truncated=True), "truncated S3 listing omitted continuation token"),
])
def test_bad_pages_end_the_listing_and_keep_earlier_records(own_s3, bad_page, message):
    first = list_page(["p/a", "p/b"], prefix="p/", truncated=True, token="t1")
    script_pages(own_s3, [first, bad_page])
    run = ls(own_s3.endpoint, "s3://bkt/p/**", "--concurrency", "1")
    assert run.status == 1
    assert [r["key"] for r in records(run)] == ["p/a", "p/b"]
    assert run.err == "vez _ls: %s\n" % message
    lists = own_s3.requests("GET")
    assert [r.query.get("continuation-token") for r in lists] == [None, "t1"]


@pytest.mark.parametrize("body, why", [
    (b"<html><body>proxy error", "the listing page is not XML (Start-end tags mismatch at byte 22)"),
    (b"", "the listing page is not XML (No document element found at byte 0)"),
    (b"<ListAllMyBucketsResult/>", "the listing page is not a ListBucketResult"),
])
def test_an_answer_that_is_not_a_listing_says_what_it_was(own_s3, body, why):
    script_pages(own_s3, [body])
    run = ls(own_s3.endpoint, "s3://bkt/**")
    assert (run.status, run.out) == (1, "")
    assert run.err == f"vez _ls: listing S3 objects failed (HTTP 200): response error: {why}\n"


def test_literal_key_refuses_a_common_prefix(own_s3):
    script_pages(own_s3, [list_page(["a/b"], prefix="a/b", prefixes=["a/b/"])])
    run = ls(own_s3.endpoint, "s3://bkt/a/b")
    assert run.status == 1
    assert run.err == "vez _ls: S3 listing returned an invalid common prefix\n"


def test_wrong_region_is_named(own_s3):
    own_s3.hooks.append(lambda req: Reply(301, headers={"x-amz-bucket-region": "us-east-2"},
                                          code="PermanentRedirect", message="moved"))
    run = ls(own_s3.endpoint, "s3://bkt/**")
    assert run.status == 1
    assert run.err == ("vez _ls: listing S3 objects failed (HTTP 301): the bucket is in region "
                       "us-east-2; pass --s3-region us-east-2 or set AWS_REGION\n")


def test_small_prefix_takes_one_request(own_s3):
    for i in range(999):
        own_s3.put("bkt", "k/%04d" % i, b"")
    run = ls(own_s3.endpoint, "s3://bkt/k/**")
    assert run.status == 0, run.err
    assert len(records(run)) == 999
    assert len(own_s3.requests("GET")) == 1


def test_discovery_splits_large_prefixes_without_refetching(own_s3):
    keys = ["d%d/%04d" % (d, i) for d in range(10) for i in range(600)]
    for k in keys:
        own_s3.put("bkt", k, b"")
    run = ls(own_s3.endpoint, "s3://bkt/**", "--concurrency", "8")
    assert run.status == 0, run.err
    got = [r["key"] for r in records(run)]
    assert sorted(got) == sorted(keys)
    assert len(got) == len(set(got))
    lists = own_s3.requests("GET")
    delimited = [r for r in lists if r.query.get("delimiter") == "/"]
    assert [(r.query.get("prefix"), r.query.get("continuation-token")) for r in delimited] == [("", None)]
    prefixes = {r.query.get("prefix") for r in lists}
    # d0/, d1/ and d2/ were collected before the split; d3/ resumes after the
    # last key seen; d4/ to d9/ are listed on their own.
    assert prefixes == {""} | {"d%d/" % d for d in range(3, 10)}
    d3 = [r for r in lists if r.query.get("prefix") == "d3/" and "continuation-token" not in r.query]
    assert [r.query.get("start-after") for r in d3] == ["d3/0199"]
    plain = ls(own_s3.endpoint, "s3://bkt/**", "--concurrency", "1")
    assert sorted(r["key"] for r in records(plain)) == sorted(keys)


def test_endpoint_option_is_path_style_without_region_lookup(own_s3):
    own_s3.put("bkt", "k", b"")
    run = run_vez("_ls", "s3://bkt/k", "--s3-endpoint", own_s3.endpoint,
                  env=s3_env(own_s3.endpoint, AWS_REGION=None))
    assert run.status == 0, run.err
    (req,) = own_s3.requests()
    assert req.method == "GET" and req.raw_path.startswith("/bkt?")
    assert "/us-east-1/s3/aws4_request" in req.headers["authorization"]


def test_endpoint_from_environment(own_s3):
    own_s3.put("bkt", "k", b"")
    env = s3_env("http://127.0.0.1:9", AWS_ENDPOINT_URL_S3=own_s3.endpoint)
    run = run_vez("_ls", "s3://bkt/k", env=env)
    assert run.status == 0, run.err
    assert [r["key"] for r in records(run)] == ["k"]


@pytest.mark.parametrize("where", ["option", "environment"])
def test_endpoint_with_query_is_refused_before_any_request(own_s3, where):
    bad = own_s3.endpoint + "/?x=1"
    if where == "option":
        run = run_vez("_ls", "s3://bkt/k", "--s3-endpoint", bad, env=s3_env(own_s3.endpoint))
    else:
        run = run_vez("_ls", "s3://bkt/k", env=s3_env(bad))
    assert run.status == 1
    assert run.err == ("vez _ls: S3 endpoint must be an HTTP(S) URL without credentials, query, "
                       "or fragment\n")
    assert own_s3.requests() == []


def test_a_stalled_answer_is_retried(own_s3):
    own_s3.put("bkt", "k", b"")
    stalls = [Action("stall", seconds=4)]
    own_s3.hooks.append(lambda req: stalls.pop() if stalls else None)
    run = ls(own_s3.endpoint, "s3://bkt/k", env=s3_env(own_s3.endpoint, VEZ_S3_STALL_SECONDS="1"))
    assert run.status == 0, run.err
    assert [r["key"] for r in records(run)] == ["k"]
    assert len(own_s3.requests()) == 2


def test_closed_stdout_ends_with_the_write_error(own_s3):
    own_s3.put("bkt", "k", b"")
    import subprocess
    from harness import VEZ
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([VEZ, "_ls", "s3://bkt/k", "--s3-endpoint", own_s3.endpoint],
                              stdout=full, stderr=subprocess.PIPE, env=s3_env(own_s3.endpoint),
                              timeout=60)
    assert proc.returncode == 1
    assert proc.stderr.decode().startswith("vez _ls: write standard output: ")
