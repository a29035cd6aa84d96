"""Presigned credentials never reach what vez prints: a service that echoes a
presigned query in its error message has the signature and the session
token replaced by "[REDACTED]", whatever their letter case."""

import pytest

from harness import run_vez, s3_env
from vez_s3_server import Reply

ECHOES = [
    ("X-Amz-Signature=0123abcd&X-Amz-Security-Token=tok%2Fsecret",
     "X-Amz-Signature=[REDACTED]&X-Amz-Security-Token=[REDACTED]"),
    ("x-amz-security-token=tok%2Fsecret&x-amz-date=20260102T030405Z&X-AMZ-SIGNATURE=0123abcd",
     "x-amz-security-token=[REDACTED]&x-amz-date=20260102T030405Z&X-AMZ-SIGNATURE=[REDACTED]"),
]

DIRECTIONS = [
    # (arguments, the method refused, the key refused, the failed request's label)
    (("cp", "--from", "s3://bkt", "k", "--into", "out"), "GET", "k", "S3 k: S3 GET failed"),
    (("cp", "up", "--to", "s3://bkt"), "PUT", "up", "S3 up: S3 PUT failed"),
]


@pytest.mark.parametrize("echo,shown", ECHOES)
@pytest.mark.parametrize("args,method,key,label", DIRECTIONS)
def test_service_errors_do_not_show_presigned_credentials(own_s3, tmp_path, echo, shown, args, method, key,
                                                          label):
    own_s3.put("bkt", "k", b"stored")
    (tmp_path / "out").mkdir()
    (tmp_path / "up").write_bytes(b"local")
    message = "denied %s /bkt/%s?%s" % (method, key, echo)
    own_s3.hooks.append(lambda req: Reply(403, code="AccessDenied", message=message)
                        if req.method == method and req.key == key else None)
    run = run_vez(*args, "--s3-endpoint", own_s3.endpoint, "--s3-region", "us-east-1",
                  env=s3_env(own_s3.endpoint), cwd=tmp_path)
    assert run.status == 23, run.err
    assert run.err == "%s: service error: AccessDenied: denied %s /bkt/%s?%s\n" % (label, method, key, shown)
    for secret in ("0123abcd", "tok%2Fsecret"):
        assert secret not in run.err and secret not in run.out
