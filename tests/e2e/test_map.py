"""`vez map`: the manifest lines it prints for local trees, its refusals,
and the round trip through `vez cp --mapping` (locally, from standard input
and to the loopback sshd's account), judged by rsync."""

import json
import os
import subprocess

import pytest

from harness import VEZ, run_vez
from test_copy_over_ssh import chown_tree
from test_copy_sources import rsync_differences, write

MTIME = 1_600_000_000


def path_record(value):
    return {"encoding": "utf-8", "value": value}


def expected_line(src, dst, kind, size=None):
    record = {"src": path_record(src), "dst": path_record(dst), "kind": kind}
    if size is not None:
        record.update(size=size, mtime=MTIME)
    return json.dumps(record, separators=(",", ":"), ensure_ascii=False) + "\n"


def photos(root):
    """photos/ with a.jpg (3 bytes), b/ holding a file, a name that JSON
    must escape, a link to a directory and a FIFO; every file dated MTIME."""
    base = root / "photos"
    write(base / "a.jpg", b"abc")
    write(base / "b" / "c" / "deep.txt", b"deep\n")
    write(base / 'q"uote\\back\tslash', b"12345")
    os.symlink("b", base / "link-to-dir")
    os.mkfifo(base / "pipe")
    for dirpath, _, filenames in os.walk(base):
        for name in filenames:
            full = os.path.join(dirpath, name)
            if os.path.isfile(full) and not os.path.islink(full):
                os.utime(full, (MTIME, MTIME))
    return base


# Paths below photos/ in the order vez map walks them (ascending bytes,
# depth first), with kind and size.
PHOTO_ENTRIES = [
    ("a.jpg", "file", 3),
    ("b", "dir", None),
    ("b/c", "dir", None),
    ("b/c/deep.txt", "file", 5),
    ("link-to-dir", "symlink", None),
    ("pipe", "special", None),
    ('q"uote\\back\tslash', "file", 5),
]


@pytest.mark.parametrize(
    "args, top, src_prefix, dst_prefix",
    [
        (["photos"], ("photos", "photos"), "photos/", "photos/"),
        (["--src", "photos", "--as", "archive/photos/"], ("photos", "archive/photos"), "photos/",
         "archive/photos/"),
        (["--src-dir", "./photos"], ("photos", "photos"), "photos/", "photos/"),
        (["--srcs-in", "photos"], None, "", ""),
        (["-C", "photos", "--srcs-in", "."], None, "", ""),
        (["--root", ".", "--srcs-in", "photos"], None, "", ""),
        (["--srcs-in", "{tmp}/photos"], None, "", ""),
        (["-C", "{tmp}", "--src", "photos"], ("photos", "photos"), "photos/", "photos/"),
    ],
    ids=["named", "as", "src-dir", "srcs-in", "srcs-in-cwd", "srcs-in-root", "srcs-in-absolute",
         "cwd-absolute"],
)
def test_map_prints_every_object_in_walk_order(tmp_path, args, top, src_prefix, dst_prefix):
    photos(tmp_path)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    cwd = elsewhere if any("{tmp}" in a for a in args) else tmp_path
    r = run_vez("map", *[a.replace("{tmp}", str(tmp_path)) for a in args], cwd=cwd)
    expected = "" if top is None else expected_line(*top, "dir")
    for path, kind, size in PHOTO_ENTRIES:
        expected += expected_line(src_prefix + path, dst_prefix + path, kind, size)
    assert (r.status, r.err) == (0, ""), r.err
    assert r.out == expected


def test_map_of_named_files_and_links(tmp_path):
    photos(tmp_path)
    os.symlink("photos", tmp_path / "album")
    r = run_vez("map", "photos/a.jpg", "photos/link-to-dir", "album", cwd=tmp_path)
    assert (r.status, r.err) == (0, ""), r.err
    assert r.out == (expected_line("photos/a.jpg", "a.jpg", "file", 3) +
                     expected_line("photos/link-to-dir", "link-to-dir", "symlink") +
                     expected_line("album", "album", "symlink"))
    # With --follow-src (or --follow) links are resolved: the line names
    # the object reached, under the selector's own name.
    for follow in ("--follow-src", "--follow"):
        r = run_vez("map", follow, "album", "album/b/c/deep.txt", cwd=tmp_path)
        assert (r.status, r.err) == (0, ""), r.err
        lines = r.out.splitlines(keepends=True)
        assert lines[:2] == [expected_line("photos", "album", "dir"),
                             expected_line("photos/a.jpg", "album/a.jpg", "file", 3)]
        assert lines[-1] == expected_line("photos/b/c/deep.txt", "deep.txt", "file", 5)


@pytest.mark.parametrize(
    "args, out, err",
    [
        (["a/x", "b/x"], "", "two selectors map to the same destination name x"),
        (["--src", ".", "--as", "whole"], "",
         "source . resolves to the source base itself; select its contents instead"),
        (["-C", "a", "--src", "../a", "--as", "again"], "",
         "source ../a resolves to the source base itself; select its contents instead"),
        (["-C", "a", "../b/x"], "",
         "source ../b/x resolves outside the mapping source base; choose a source base that "
         "contains it"),
        (["--root", "a", "--srcs-in", ".."], "",
         "resolve source ..: operator path resolves outside its confined root"),
        (["--srcs-in", "a/x"], "", "--srcs-in a/x is not a directory"),
        (["--srcs-in", "ln"], "",
         "--srcs-in ln encounters a last-component symlink; pass --follow-src for source paths, "
         "--follow-dst for destination paths, or --follow for all directly supplied filesystem "
         "paths"),
        (["ln/x"], "",
         "resolve source ln/x: refusing symlink component ln in operator path; pass --follow-src "
         "for source paths, --follow-dst for destination paths, or --follow for all directly "
         "supplied filesystem paths"),
        (["--src-dir", "a/x"], "", "--src-dir selector a/x is not a directory"),
        (["--src-non-dir", "a"], "", "--src-non-dir selector a is a directory"),
        (["missing"], "",
         "resolve source missing: inspect operator path component: No such file or directory "
         "(os error 2)"),
        (["-C", "a/x", "b"], "", "vez map source base is not a directory"),
        (["a/x", "missing"], expected_line("a/x", "x", "file", 1),
         "resolve source missing: inspect operator path component: No such file or directory "
         "(os error 2)"),
        (["b/x", "a"], expected_line("b/x", "x", "file", 1) + expected_line("a", "a", "dir") +
         expected_line("a/x", "a/x", "file", 1),
         "name a/\udcff is not valid UTF-8; vez map emits UTF-8 mappings only"),
    ],
    ids=["same-name", "base-itself", "base-by-dotdot", "outside", "root-confines",
         "srcs-in-file", "srcs-in-link", "link-on-the-way", "src-dir-file", "src-non-dir-dir", "missing",
         "base-not-dir", "earlier-lines-stay", "not-utf8"],
)
def test_map_refusals_end_with_status_1(tmp_path, args, out, err):
    for name in ("a/x", "b/x"):
        write(tmp_path / name, b"1")
        os.utime(tmp_path / name, (MTIME, MTIME))
    os.symlink("a", tmp_path / "ln")
    write(tmp_path / os.fsdecode(b"a/\xff"), b"2")
    r = run_vez("map", *args, cwd=tmp_path)
    shown = err.replace("\udcff", "\ufffd")
    assert (r.status, r.out, r.err) == (1, out, f"vez: {shown}\n")


def test_map_to_a_full_device_reports_the_write_failure(tmp_path):
    photos(tmp_path)
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([VEZ, "map", "photos"], stdout=full, stderr=subprocess.PIPE, cwd=tmp_path,
                              check=False)
    assert proc.returncode == 1
    assert proc.stderr == b"vez: writing mapping to stdout: No space left on device (os error 28)\n"


def round_trip_tree(root):
    write(root / "top.txt", b"top\n")
    write(root / "d" / "e" / "f.bin", bytes(range(256)) * 300)
    write(root / "d" / "empty", b"")
    (root / "d" / "hollow").mkdir()
    write(root / "caf\u00e9 \"q\"", b"accent\n")
    os.symlink("d/e", root / "ln")
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames + dirnames:
            os.utime(os.path.join(dirpath, name), (MTIME, MTIME), follow_symlinks=False)
    return root


@pytest.mark.parametrize("via", ["file", "stdin"])
def test_a_printed_map_copies_the_tree_as_rsync_would(tmp_path, via):
    src = round_trip_tree(tmp_path / "src")
    mapped = run_vez("map", "--srcs-in", src, cwd=tmp_path)
    assert (mapped.status, mapped.err) == (0, ""), mapped.err
    assert len(mapped.stdout.splitlines()) == 8
    (tmp_path / "m").write_bytes(mapped.stdout)
    if via == "file":
        r = run_vez("cp", "--mapping", tmp_path / "m", "--into", tmp_path / "dst", cwd=src)
    else:
        r = run_vez("cp", "--mapping", "-", "--into", tmp_path / "dst", cwd=src,
                    input=mapped.stdout)
    assert (r.status, r.err) == (0, ""), r.err
    assert rsync_differences(src, tmp_path / "dst") == []


def test_a_printed_map_copies_the_tree_to_an_ssh_host(ssh_fixture, far, tmp_path):
    src = round_trip_tree(tmp_path / "src")
    chown_tree(src, ssh_fixture.account)  # so that rsync's owner comparison holds
    os.chmod(src, 0o755)
    mapped = run_vez("map", "--srcs-in", ".", cwd=src)
    assert (mapped.status, mapped.err) == (0, ""), mapped.err
    (tmp_path / "m").write_bytes(mapped.stdout)
    name, path = far("mapped")
    r = run_vez("cp", "--mapping", tmp_path / "m", "--to",
                f"{ssh_fixture.account.name}@vzhost", "--into", name, cwd=src,
                env=ssh_fixture.env())
    assert (r.status, r.err) == (0, ""), r.err
    assert rsync_differences(src, path) == []


def test_the_help_example_copies_again_after_the_tree_grew(tmp_path):
    # The destination lies inside the source base; a mapping copies only its
    # lines, so the second run (destination now there) is no copy into itself.
    write(tmp_path / "photos" / "a.jpg", b"abc")
    for added in ("b.jpg", None):
        mapped = run_vez("map", "photos", "--as", "archive/photos", cwd=tmp_path)
        assert (mapped.status, mapped.err) == (0, ""), mapped.err
        (tmp_path / "mapping.ndjson").write_bytes(mapped.stdout)
        r = run_vez("cp", "--mapping", "mapping.ndjson", "--into", "backup", cwd=tmp_path)
        assert (r.status, r.err) == (0, ""), r.err
        if added:
            write(tmp_path / "photos" / added, b"added")
    copied = tmp_path / "backup" / "archive" / "photos"
    assert sorted(os.listdir(copied)) == ["a.jpg", "b.jpg"]
    assert (copied / "b.jpg").read_bytes() == b"added"
    # The base itself as the destination: the lines land beside their sources.
    r = run_vez("cp", "--mapping", "mapping.ndjson", "--into", ".", cwd=tmp_path)
    assert (r.status, r.err) == (0, ""), r.err
    assert sorted(os.listdir(tmp_path / "archive" / "photos")) == ["a.jpg", "b.jpg"]
