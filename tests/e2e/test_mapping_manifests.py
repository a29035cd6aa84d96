"""How `vez cp --mapping` reads a manifest: the lines it accepts, the line
it names when it refuses one, and the manifest path's own rules. A refused
manifest ends the copy before anything is written."""

import json
import os
import stat

import pytest

from harness import run_vez
from test_copy_sources import write

FILE = {"encoding": "utf-8", "value": "f"}


def entry(dst, **extra):
    record = {"src": FILE, "dst": {"encoding": "utf-8", "value": dst}}
    record.update(extra)
    return json.dumps(record, separators=(",", ":"))


def b64_entry(dst_b64):
    return json.dumps({"src": FILE, "dst": {"encoding": "base64", "value": dst_b64}})


BLAKE3_UPPER = "A" * 64
BLAKE3_OF_F = "74dba5dfc4518c85f7e9d69933a7008e7fccc9cb55633679aa96e47bcab19823"  # of b"f\n"


@pytest.mark.parametrize(
    "text, message",
    [
        (entry("a") + "\n" + entry("b") + "\n" + entry("a") + "\n",
         "--mapping line 3: duplicate destination a (duplicate entries are errors; deduplicate "
         "in the generator)"),
        (entry("a", kind="file") + "\n" + entry("a/b") + "\n",
         '--mapping line 2: destination ancestor a of a/b is mapped with kind "file", not dir'),
        (entry("a/b/c") + "\n" + entry("a", kind="symlink") + "\n" + entry("a/b", kind="special"),
         '--mapping line 1: destination ancestor a of a/b/c is mapped with kind "symlink", not '
         "dir"),
        (entry("a", metadata={"mode": 4096}) + "\n",
         "--mapping line 1: metadata.mode must contain permission bits only (0..4095)"),
        (entry("a", metadata={"uid": 4294967295}) + "\n",
         "--mapping line 1: metadata.uid cannot be the reserved ID 4294967295"),
        (entry("a", metadata={"mtime_nsec": 5}) + "\n",
         "--mapping line 1: metadata.mtime_nsec requires metadata.mtime"),
        (entry("a", kind="File") + "\n", '--mapping line 1: unknown kind "File"'),
        ("\n\r\n  \n" + entry("a") + "\n", "--mapping line 3: EOF while parsing a value at line 1 "
         "column 2"),
        ("\n\n" + entry("a", kind="dir", expected_hash={"algorithm": "md5", "value": "0" * 32}),
         "--mapping line 3: expected_hash requires a regular file"),
        (entry("a", expected_hash={"algorithm": "blake3", "value": "a" * 63}) + "\n",
         "--mapping line 1: blake3 hash must contain exactly 64 hexadecimal characters at line 1 "
         "column 192"),
        (b64_entry("YQ") + "\n", "--mapping line 1: dst: invalid base64 path: invalid base64 "
         "length 2"),
        (b64_entry("YQBi") + "\n", "--mapping line 1: dst path contains NUL"),
        (entry("/a") + "\n", '--mapping line 1: dst path "/a" is absolute; mapping entries are '
         "root-relative"),
        (entry("a/./b") + "\n", '--mapping line 1: dst path "a/./b" contains an empty, `.`, or '
         "`..` component"),
        (b"\xff\n", "--mapping: read: stream did not contain valid UTF-8"),
        # A runaway path is refused without being shown.
        (entry("a/" * 32768 + "b") + "\n", "--mapping line 1: dst path is longer than 65536 bytes"),
        (json.dumps({"src": {"encoding": "base64", "value": "YWFh" * 21846}, "dst": FILE}) + "\n",
         "--mapping line 1: src path is longer than 65536 bytes"),
    ],
    ids=["duplicate", "ancestor-file", "lowest-line-of-several", "mode", "uid", "nsec-alone",
         "kind-case", "two-spaces", "hash-kind", "hash-digits", "base64-padding", "base64-nul",
         "absolute", "dot", "not-utf8", "long-dst", "long-src"],
)
def test_a_refused_manifest_names_its_line(tmp_path, text, message):
    write(tmp_path / "src" / "f", b"f\n")
    (tmp_path / "m").write_bytes(text if isinstance(text, bytes) else text.encode())
    r = run_vez("cp", "--mapping", tmp_path / "m", "--into", tmp_path / "dst",
                cwd=tmp_path / "src")
    assert (r.status, r.out, r.err) == (1, "", f"vez: {message}\n")
    assert not (tmp_path / "dst").exists()


def test_the_edges_of_every_rule_are_accepted(tmp_path):
    write(tmp_path / "src" / "f", b"f\n")
    write(tmp_path / "src" / "d" / "g", b"g\n")
    lines = [
        "",
        entry("full", metadata={"mode": 4095, "uid": 4294967294, "gid": 0, "mtime": 1_000_000_000,
                                "mtime_nsec": 999_999_999}),
        "\r",
        entry("hashless", kind=None, metadata=None, size=999, mtime=-5),
        entry("hashed", expected_hash={"algorithm": "blake3", "value": BLAKE3_UPPER}),
        json.dumps({"src": {"encoding": "utf-8", "value": "d"},
                    "dst": {"encoding": "base64", "value": "ZGly", "display": "dir"},
                    "kind": "dir"}),
        json.dumps({"src": {"encoding": "utf-8", "value": "d/g"},
                    "dst": {"encoding": "utf-8", "value": "dir/g"}}) + "\r",
    ]
    (tmp_path / "m").write_text("\n".join(lines))
    r = run_vez("cp", "--mapping", tmp_path / "m", "--into", tmp_path / "dst",
                cwd=tmp_path / "src")
    # The expected digest (read in upper case, kept in lower case) is not
    # the content's: that entry fails alone.
    assert r.status == 23, r.err
    assert r.err == (
        "vez: hashed: finalize destination: expected file digest mismatch: expected blake3 hash "
        + "a" * 64 + ", got " + BLAKE3_OF_F + "\n")
    dst = tmp_path / "dst"
    st = os.stat(dst / "full")
    assert (stat.S_IMODE(st.st_mode), st.st_mtime_ns) == (0o7777,
                                                          1_000_000_000 * 10**9 + 999_999_999)
    assert (dst / "hashless").read_bytes() == b"f\n"
    assert (dst / "dir" / "g").read_bytes() == b"g\n"
    assert not (dst / "hashed").exists()


def test_a_manifest_reached_through_a_link_needs_follow(tmp_path):
    write(tmp_path / "src" / "f", b"f\n")
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "m").write_text(entry("copied") + "\n")
    os.symlink("real", tmp_path / "via")
    args = ["cp", "--mapping", tmp_path / "via" / "m", "--into", tmp_path / "dst"]
    refused = run_vez(*args, cwd=tmp_path / "src")
    assert (refused.status, refused.out) == (1, "")
    assert refused.err == (
        f"vez: --mapping {tmp_path}/via/m: refusing symlink component via in operator path; pass "
        "--follow-src for source paths, --follow-dst for destination paths, or --follow for all "
        "directly supplied filesystem paths\n")
    assert not (tmp_path / "dst").exists()
    followed = run_vez(*args, "--follow", cwd=tmp_path / "src")
    assert (followed.status, followed.err) == (0, ""), followed.err
    assert (tmp_path / "dst" / "copied").read_bytes() == b"f\n"


def test_a_source_below_a_linked_directory_names_the_link(tmp_path):
    # Mapped sources never pass through a link below the source base: the
    # refusal names the link instead of calling the source missing.
    write(tmp_path / "src" / "real" / "deep" / "f", b"f\n")
    os.symlink("real", tmp_path / "src" / "link")
    os.symlink("deep", tmp_path / "src" / "real" / "inner")
    lines = [json.dumps({"src": {"encoding": "utf-8", "value": src},
                         "dst": {"encoding": "utf-8", "value": dst}})
             for src, dst in (("link/deep/f", "a"), ("real/inner/f", "b"), ("real/deep/f", "c"),
                              ("real/gone/f", "d"))]
    (tmp_path / "m").write_text("\n".join(lines) + "\n")
    r = run_vez("cp", "--mapping", tmp_path / "m", "--into", tmp_path / "dst",
                cwd=tmp_path / "src")
    assert (r.status, r.err) == (23, (
        "vez: --mapping line 1: source link/deep/f: refusing symlink component link\n"
        "vez: --mapping line 2: source real/inner/f: refusing symlink component real/inner\n"
        "vez: --mapping line 4: source real/gone/f does not exist\n")), r.err
    assert os.listdir(tmp_path / "dst") == ["c"]
