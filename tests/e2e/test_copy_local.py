"""Local copies end to end: `vez cp` and `vez rsync` between two trees of this
machine, checked with rsync itself as an independent judge."""

import os
import re
import subprocess
import time

import pytest

from harness import run_vez

SUMMARY = re.compile(
    r"vez: transferred (?P<files>[\d,]+) files \((?P<size>[^)]+)\), (?P<unchanged>[^ ]+ [^ ]+) "
    r"unchanged \((?P<unchanged_files>[\d,]+) files\), (?P<dirs>[\d,]+) dirs created, "
    r"(?P<clock>\d+:\d\d) at (?P<rate>[^/]+)/s\n")

RANGE = 4 * 1024 * 1024  # the default comparison block: one range of a large file


def make_tree(root):
    """A tree with empty directories, files of several sizes (one larger than
    one range), symlinks, a name that is not UTF-8 and nanosecond times."""
    os.makedirs(root / "empty" / "deeper")
    os.makedirs(root / "d" / "e")
    sizes = {"zero": 0, "one": 1, "small": 1000, "d/mid": 200_000, "d/e/big": RANGE + 12345}
    for i, (name, size) in enumerate(sizes.items()):
        data = bytes((i * 31 + j) % 251 for j in range(min(size, 4096)))
        with open(root / name, "wb") as f:
            while size > 0:
                chunk = data[: min(size, len(data))]
                f.write(chunk)
                size -= len(chunk)
    os.symlink("small", root / "link")
    os.symlink("../nowhere", root / "d" / "dangling")
    with open(os.path.join(bytes(root), b"caf\xe9-latin1"), "wb") as f:
        f.write(b"not utf-8 name")
    times = 1_600_000_000_123_456_789
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for name in filenames + dirnames:
            os.utime(os.path.join(dirpath, name), ns=(times, times), follow_symlinks=False)
            times += 1_000_017
        os.utime(dirpath, ns=(times, times))
    return 6, sum(sizes.values()) + len(b"not utf-8 name")  # regular files, bytes


def rsync_differences(src, dst):
    proc = subprocess.run(["rsync", "-anc", "--itemize-changes", f"{src}/", f"{dst}/"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.decode("utf-8", "replace")


def format_byte_size(n):
    if n < 1024:
        return f"{n} B"
    x = n / 1024
    units = ["KiB", "MiB", "GiB", "TiB", "PiB"]
    unit = 0
    while x >= 1024 and unit + 1 < len(units):
        x /= 1024
        unit += 1
    if x < 10:
        return f"{x:.2f} {units[unit]}"
    if x < 100:
        return f"{x:.1f} {units[unit]}"
    return f"{x:.0f} {units[unit]}"


def partial_names(root):
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        found += [n for n in filenames + dirnames if ".vez-tmp." in n]
    return found


@pytest.mark.parametrize("form", ["cp", "rsync"])
def test_a_tree_copies_whole_and_a_second_run_moves_nothing(tmp_path, form):
    src = tmp_path / "src"
    src.mkdir()
    files, size = make_tree(src)
    if form == "cp":
        dst = tmp_path / "dst"
        args = ["cp", "src", "--into", "dst"]
        copied = dst / "src"
        dirs = 5  # dst/src and its four directories
    else:
        dst = tmp_path / "dst"
        args = ["rsync", "-a", "src/", "dst/"]
        copied = dst
        dirs = 5  # dst itself and its four directories
    r = run_vez(*args, cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    m = SUMMARY.fullmatch(r.out)
    assert m, r.out
    assert m["files"] == str(files)
    assert m["size"] == format_byte_size(size)
    assert (m["unchanged"], m["unchanged_files"]) == ("0 B", "0")
    assert m["dirs"] == str(dirs)
    assert rsync_differences(src, copied) == ""
    assert partial_names(dst) == []
    assert os.readlink(copied / "link") == "small"

    again = run_vez(*args, cwd=tmp_path)
    assert (again.status, again.err) == (0, "")
    m = SUMMARY.fullmatch(again.out)
    assert m, again.out
    assert (m["files"], m["size"], m["dirs"]) == ("0", "0 B", "0")
    assert m["unchanged_files"] == str(files)
    assert m["unchanged"] == format_byte_size(size)
    assert rsync_differences(src, copied) == ""


def test_a_changed_file_is_copied_again_and_others_stay(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a").write_bytes(b"one")
    (src / "b").write_bytes(b"two")
    assert run_vez("rsync", "-a", "src/", "dst/", cwd=tmp_path).status == 0
    (src / "a").write_bytes(b"three")
    r = run_vez("rsync", "-a", "src/", "dst/", cwd=tmp_path)
    assert r.status == 0
    m = SUMMARY.fullmatch(r.out)
    assert m and (m["files"], m["size"], m["unchanged_files"]) == ("1", "5 B", "1"), r.out
    assert (tmp_path / "dst" / "a").read_bytes() == b"three"
    assert rsync_differences(src, tmp_path / "dst") == ""


def test_a_dry_run_explains_and_writes_nothing(tmp_path):
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    (src / "d" / "f").write_bytes(b"x")
    r = run_vez("cp", "--dry-run", "-v", "--srcs-in", "src", "--into", "dst", cwd=tmp_path)
    assert r.status == 0, r.err
    lines = r.out.splitlines()
    assert "create directory dst/d/ (destination missing)" in lines
    assert "create file dst/d/f (destination missing)" in lines
    assert lines[lines.index("vez: dry-run summary"):] == [
        "vez: dry-run summary",
        "  mapping: src -> dst (directory contents)",
        "  changes: 1 regular file; 2 directories",
        "  deletions: disabled",
        "  logical data: 1 B in 1 file needing content work (upper bound); 0 B in 0 files with "
        "unchanged content",
        # A fresh destination is checked for room: the root, d and d/f.
        lines[-3],
        "  exclusions: none",
        f"  route: local filesystem; {lines[-1].split('; ', 1)[1]}",
    ]
    assert lines[-3].startswith("  capacity: 1 B logical data required; ")
    assert " available; 3 destination objects; " in lines[-3]
    assert lines[-3].endswith(" (appears sufficient)")
    assert not (tmp_path / "dst").exists()


def test_a_dry_run_names_each_kind_of_update(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    dst.mkdir()
    (src / "f").write_bytes(b"new size")
    (dst / "f").write_bytes(b"old")
    (src / "g").write_bytes(b"same")
    (dst / "g").write_bytes(b"same")
    os.utime(src / "g", (1_000_000, 1_000_000))
    (src / "h").write_bytes(b"file")
    os.symlink("elsewhere", dst / "h")
    before = {p: (dst / p).lstat().st_mtime_ns for p in ("f", "g", "h")}
    r = run_vez("cp", "--dry-run", "-v", "--srcs-in", "src", "--into", "dst", cwd=tmp_path)
    assert r.status == 0, r.err
    lines = r.out.splitlines()
    assert "update file dst/f (size differs)" in lines
    assert "update file dst/g (modification time differs)" in lines
    assert "replace with file dst/h (destination is symlink)" in lines
    assert (dst / "f").read_bytes() == b"old"
    assert os.readlink(dst / "h") == "elsewhere"
    assert before == {p: (dst / p).lstat().st_mtime_ns for p in ("f", "g", "h")}


@pytest.mark.parametrize(
    "args, message",
    [
        (["rsync", "a"], "need at least one source and a destination"),
        (["cp", "a", "--into-new", "existing"],
         "target existing already exists, but the selected placement requires a new path"),
        (["cp", "a", "--into", "a/inner"],
         "destination a/inner maps inside source a — that would copy the directory into itself"),
        (["cp", "--srcs-in", "a", "--into", "a"], "source and destination are the same directory a"),
        (["cp", "a", "b/a", "--into", "out"],
         "two sources named a map to the same destination; rename one or copy them separately"),
    ],
)
def test_refusals_end_the_copy_before_any_work(tmp_path, args, message):
    (tmp_path / "a" / "inner").mkdir(parents=True)
    (tmp_path / "b" / "a").mkdir(parents=True)
    (tmp_path / "existing").mkdir()
    r = run_vez(*args, cwd=tmp_path)
    assert (r.status, r.out, r.err) == (1, "", f"vez: {message}\n")
    assert not (tmp_path / "out").exists()
    assert sorted(os.listdir(tmp_path / "a")) == ["inner"]


def test_a_source_rewritten_during_the_copy_is_never_published(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    size = 3 * RANGE
    (src / "busy").write_bytes(b"a" * size)
    dst = tmp_path / "dst"
    dst.mkdir()
    (dst / "busy").write_bytes(b"old")
    # The writer keeps growing the file: every check after a read sees
    # another size (modification times may stay within one clock tick).
    writer = subprocess.Popen(
        ["/usr/bin/python3", "-c",
         "import os, sys\n"
         "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)\n"
         "while True:\n"
         "    os.write(fd, b'x' * 512)\n",
         str(src / "busy")])
    while (src / "busy").stat().st_size == size:
        time.sleep(0.001)
    try:
        r = run_vez("rsync", "-a", "src/", "dst/", cwd=tmp_path, timeout=120)
        alive = writer.poll() is None
    finally:
        writer.kill()
        writer.wait()
    assert alive
    assert r.status == 23, r.err
    assert r.err.splitlines() == [
        "vez: busy: changed during transfer, retrying",
        "vez: busy: changed during transfer, retrying",
        "vez: busy: source changed during transfer (or vanished)",
    ]
    assert r.out.endswith(", 1 errors\n")
    # The name keeps its old content: nothing of any version was published.
    assert (dst / "busy").read_bytes() == b"old"


def test_two_sources_on_one_destination_file_write_nothing(tmp_path):
    for side, text in (("a", b"1"), ("b", b"2")):
        (tmp_path / side).mkdir()
        (tmp_path / side / "f").write_bytes(text)
    (tmp_path / "a" / "g").write_bytes(b"3")
    r = run_vez("cp", "--srcs-in", "a", "--srcs-in", "b", "--into", "dst", cwd=tmp_path)
    assert (r.status, r.out) == (1, "")
    assert r.err == "vez: f: 2 sources map to the same destination dst/f — refusing to clobber it\n"
    assert not (tmp_path / "dst").exists()


def test_two_sources_merge_into_one_destination(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "f").write_bytes(b"1")
    (tmp_path / "x" / "d").mkdir(parents=True)
    (tmp_path / "x" / "d" / "inner").write_bytes(b"2")
    r = run_vez("cp", "--srcs-in", "a", "--srcs-in", "x", "--into", "dst", cwd=tmp_path)
    assert r.status == 0, r.err
    m = SUMMARY.fullmatch(r.out)
    assert m and (m["files"], m["dirs"]) == ("2", "2"), r.out
    assert (tmp_path / "dst" / "f").read_bytes() == b"1"
    assert (tmp_path / "dst" / "d" / "inner").read_bytes() == b"2"


def test_a_directory_never_replaces_a_file(tmp_path):
    (tmp_path / "x" / "d").mkdir(parents=True)
    (tmp_path / "x" / "d" / "inner").write_bytes(b"q")
    (tmp_path / "x" / "other").write_bytes(b"o")
    (tmp_path / "y").mkdir()
    (tmp_path / "y" / "d").write_bytes(b"file")
    r = run_vez("rsync", "-a", "x/", "y/", cwd=tmp_path)
    assert r.status == 23
    assert r.err == "vez: cannot replace non-directory y/d with a directory\n"
    assert r.out.endswith(", 1 errors\n")
    assert (tmp_path / "y" / "d").read_bytes() == b"file"
    assert (tmp_path / "y" / "other").read_bytes() == b"o"


def test_ignore_rules_leave_paths_out(tmp_path):
    src = tmp_path / "src"
    (src / "cache" / "deep").mkdir(parents=True)
    (src / "cache" / "deep" / "x").write_bytes(b"x")
    (src / "keep.txt").write_bytes(b"k")
    (src / "drop.o").write_bytes(b"o")
    r = run_vez("rsync", "-a", "--vez-ignore", "cache/", "--vez-ignore", "*.o", "src/", "dst/",
                cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert sorted(os.listdir(tmp_path / "dst")) == ["keep.txt"]
    dry = run_vez("rsync", "-a", "--dry-run", "--vez-ignore", "cache/", "--vez-ignore", "*.o",
                  "src/", "new/", cwd=tmp_path)
    assert dry.status == 0, dry.err
    assert "  exclusions: 2 paths/subtrees skipped by ignore rules" in dry.out.splitlines()


def tree_listing(root):
    out = []
    for base, dirs, files in os.walk(root):
        rel = os.path.relpath(base, root)
        out.extend(os.path.normpath(os.path.join(rel, n)) for n in dirs + files)
    return sorted(out)


@pytest.mark.parametrize("source, destination", [
    ("src", "dst"),      # the directory itself, into a missing destination
    ("src", "dst/"),
    ("src/", "dst"),     # its contents
    ("src/.", "dst"),
    ("f", "dst"),        # a single file becomes the missing destination
])
def test_rsync_places_a_missing_destination_as_rsync_does_on_every_run(tmp_path, source,
                                                                       destination):
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "a").write_bytes(b"a" * 100)
    (src / "sub" / "b").write_bytes(b"b" * 200)
    (tmp_path / "f").write_bytes(b"file")
    mine, theirs = tmp_path / "mine", tmp_path / "theirs"
    mine.mkdir()
    theirs.mkdir()
    for _ in range(2):
        r = run_vez("rsync", "-a", f"../{source}", destination, cwd=mine)
        assert (r.status, r.err) == (0, ""), r.err
        subprocess.run(["rsync", "-a", f"../{source}", destination], cwd=theirs, check=True)
        assert tree_listing(mine) == tree_listing(theirs)
    # The directories the two runs made themselves (the test's own roots,
    # and dst where it only holds src) carry the time each run made them,
    # which may fall in different seconds: give them one time before the
    # trees are compared.
    made = [mine, theirs] + ([mine / "dst", theirs / "dst"] if source == "src" else [])
    for directory in made:
        os.utime(directory, (1700000000, 1700000000))
    assert rsync_differences(theirs, mine) == ""
    if source == "src":
        assert tree_listing(mine) == ["dst", "dst/src", "dst/src/a", "dst/src/sub",
                                      "dst/src/sub/b"]


def rsync_verbose_names(args, cwd):
    """The entries rsync -v itself lists for `args`, without its own headers."""
    proc = subprocess.run(["rsync", *args], cwd=cwd, stdout=subprocess.PIPE, check=True)
    lines = proc.stdout.decode().splitlines()
    names = lines[lines.index("sending incremental file list") + 1:lines.index("")]
    return sorted(n for n in names if not n.startswith("created directory "))


@pytest.mark.parametrize("source", ["src", "src/"])
def test_rsync_verbose_names_directories_and_files_alike(tmp_path, source):
    src = tmp_path / "src"
    (src / "sub" / "deeper").mkdir(parents=True)
    (src / "f").write_bytes(b"f")
    (src / "sub" / "g").write_bytes(b"g")
    r = run_vez("rsync", "-av", source, "mine/", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    lines = r.out.splitlines()
    assert SUMMARY.fullmatch(lines[-1] + "\n"), r.out
    assert sorted(lines[:-1]) == rsync_verbose_names(["-av", source, "theirs/"], tmp_path)
    # The cp syntax keeps naming a created directory by its destination path.
    c = run_vez("cp", "-v", "src", "--into", "cp", cwd=tmp_path)
    assert c.status == 0, c.err
    assert sorted(c.out.splitlines()[:-1]) == ["cp/src/", "cp/src/sub/", "cp/src/sub/deeper/",
                                               "src/f", "src/sub/g"]
