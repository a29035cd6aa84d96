"""Copies whose source set is a list (`vez rsync --files-from`) or a manifest
(`vez cp --mapping`), end to end on local trees, with rsync as the judge
where it has the same feature."""

import json
import os
import subprocess

import pytest

from harness import run_vez


def write(path, data=b"x"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def tree_of(root):
    """Every path below `root` with its kind and, for files, its bytes."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            if os.path.islink(full):
                out[rel] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                out[rel] = ("dir", None)
            else:
                with open(full, "rb") as f:
                    out[rel] = ("file", f.read())
    return out


def rsync_differences(expected, actual):
    """What rsync would change to make `actual` like `expected`, contents
    compared; the top directory's own times are left out (rsync's list copy
    gives the destination root the source directory's time, vez leaves the
    root as created)."""
    proc = subprocess.run(["rsync", "-anc", "--itemize-changes", f"{expected}/", f"{actual}/"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.decode("utf-8", "replace").splitlines()
    return [line for line in lines if not line.endswith(" ./")]


# --- --files-from ---------------------------------------------------------


def list_tree(tmp_path):
    src = tmp_path / "src"
    write(src / "a" / "b" / "c", b"deep file\n")
    write(src / "a" / "other", b"not listed\n")
    write(src / "top", b"top\n")
    write(src / "d" / "e" / "f", b"inside a listed directory\n")
    write(src / "d" / "g", b"also inside\n")
    os.symlink("top", src / "ln")
    return src


@pytest.mark.parametrize("recurse", [[], ["-r"]], ids=["listed-only", "explicit-r"])
def test_a_file_list_copies_what_rsync_copies(tmp_path, recurse):
    src = list_tree(tmp_path)
    listing = tmp_path / "list"
    listing.write_bytes(b"a/b/c\ntop\nd\nln\ntop\n")
    subprocess.run(["rsync", "-a", *recurse, f"--files-from={listing}", f"{src}/",
                    f"{tmp_path}/judge/"], check=True)
    r = run_vez("rsync", "-a", *recurse, f"--files-from={listing}", f"{src}/",
                f"{tmp_path}/dst/")
    assert (r.status, r.err) == (0, ""), r.err
    assert rsync_differences(tmp_path / "judge", tmp_path / "dst") == []
    expected_files = 4 if recurse else 2
    assert r.out.startswith(f"vez: transferred {expected_files} files (")
    got = tree_of(tmp_path / "dst")
    assert "a/other" not in got
    assert ("d/e/f" in got) == bool(recurse)
    assert got["ln"] == ("link", "top")

    again = run_vez("rsync", "-a", *recurse, f"--files-from={listing}", f"{src}/",
                    f"{tmp_path}/dst/")
    assert again.status == 0
    assert again.out.startswith(f"vez: transferred 0 files (0 B), ")
    assert f"unchanged ({expected_files} files), 0 dirs created" in again.out


def test_refused_list_paths_are_reported_and_the_rest_is_copied(tmp_path):
    src = list_tree(tmp_path)
    listing = tmp_path / "list"
    listing.write_bytes(b"missing/x\ntop/x\nnothing\na/b/c\n")
    r = run_vez("rsync", "-a", f"--files-from={listing}", f"{src}/", f"{tmp_path}/dst")
    assert r.status == 23
    assert r.err == ("vez: --files-from: missing/x: no such file or directory\n"
                     "vez: --files-from: top/x: top is not a directory\n"
                     "vez: --files-from: nothing: no such file or directory\n")
    assert r.out.startswith("vez: transferred 1 files (10 B), ")
    assert r.out.endswith(", 3 errors\n")
    # Nothing of a refused line is planned, not even its parents.
    assert tree_of(tmp_path / "dst") == {"a": ("dir", None), "a/b": ("dir", None),
                                         "a/b/c": ("file", b"deep file\n")}


@pytest.mark.parametrize(
    "setup, source, message",
    [
        ("file-source", "src/top", "vez: --files-from: source src/top is not a directory\n"),
        # A missing source directory is refused when the source root is registered.
        ("missing-source", "nowhere",
         "vez: register source roots: resolve source selection nowhere: inspect operator path "
         "component: No such file or directory (os error 2)\n"),
    ],
)
def test_a_list_source_that_is_no_directory_ends_the_copy(tmp_path, setup, source, message):
    list_tree(tmp_path)
    (tmp_path / "list").write_bytes(b"top\n")
    r = run_vez("rsync", "-a", "--files-from=list", source, "dst/", cwd=tmp_path)
    assert (r.status, r.out, r.err) == (1, "", message)
    assert not (tmp_path / "dst").exists() or os.listdir(tmp_path / "dst") == []


def test_a_list_copy_needs_a_directory_destination(tmp_path):
    list_tree(tmp_path)
    (tmp_path / "list").write_bytes(b"top\n")
    write(tmp_path / "out", b"keep")
    r = run_vez("rsync", "-a", "--files-from=list", "src/", "out", cwd=tmp_path)
    assert (r.status, r.out) == (1, "")
    assert r.err == "vez: --files-from needs a directory destination; out is a regular file\n"
    assert (tmp_path / "out").read_bytes() == b"keep"


def test_a_dry_run_of_a_list_explains_and_writes_nothing(tmp_path):
    list_tree(tmp_path)
    (tmp_path / "list").write_bytes(b"a/b/c\n")
    r = run_vez("rsync", "-a", "-v", "--dry-run", "--files-from=list", "src/", "new/",
                cwd=tmp_path)
    assert r.status == 0, r.err
    assert r.out.startswith("create directory new/a/ (destination missing)\n"
                            "create directory new/a/b/ (destination missing)\n"
                            "create file new/a/b/c (destination missing)\n")
    assert "  mapping: src/ -> new (paths selected by --files-from)\n" in r.out
    assert "  changes: 1 regular file; 2 directories\n" in r.out
    assert not (tmp_path / "new").exists()


# --- --mapping ------------------------------------------------------------


def line(src, dst, **extra):
    record = {"src": {"encoding": "utf-8", "value": src},
              "dst": {"encoding": "utf-8", "value": dst}}
    record.update(extra)
    return json.dumps(record)


def mapping_tree(tmp_path):
    src = tmp_path / "src"
    write(src / "a" / "b" / "c", b"deep\n")
    write(src / "f", b"file f\n")
    (src / "dir").mkdir()
    os.symlink("f", src / "ln")
    os.utime(src / "dir", (1_500_000_000, 1_500_000_000))
    return src


def run_mapping(tmp_path, lines, *extra):
    manifest = tmp_path / "m.ndjson"
    manifest.write_text("\n".join(lines) + "\n")
    return run_vez("cp", "--mapping", manifest, *extra, "--into", tmp_path / "dst",
                   cwd=tmp_path / "src")


def test_a_mapping_copies_each_line_to_its_destination(tmp_path):
    mapping_tree(tmp_path)
    non_utf8 = {"encoding": "base64", "value": "Y2Fm6Q=="}  # b"caf\xe9"
    r = run_mapping(tmp_path, [
        line("a/b/c", "x/y/z"),
        line("f", "renamed", metadata={"mode": 0o600, "mtime": 1_000_000_000}),
        json.dumps({"src": {"encoding": "utf-8", "value": "f"}, "dst": non_utf8}),
        line("ln", "link", kind="symlink"),
        line("dir", "x/y", kind="dir"),
    ])
    assert (r.status, r.err) == (0, ""), r.err
    assert r.out.startswith("vez: transferred 3 files (19 B), ")
    dst = tmp_path / "dst"
    assert tree_of(dst) == {
        "x": ("dir", None), "x/y": ("dir", None), "x/y/z": ("file", b"deep\n"),
        "renamed": ("file", b"file f\n"), "link": ("link", "f"),
        os.fsdecode(b"caf\xe9"): ("file", b"file f\n"),
    }
    st = os.stat(dst / "renamed")
    assert (st.st_mode & 0o7777, st.st_mtime) == (0o600, 1_000_000_000)
    # A directory line that names an implicit parent plans the live directory.
    assert os.stat(dst / "x" / "y").st_mtime == 1_500_000_000

    again = run_mapping(tmp_path, [line("a/b/c", "x/y/z")])
    assert again.status == 0
    assert again.out.startswith("vez: transferred 0 files (0 B), 5 B unchanged (1 files), ")


def test_mapping_lines_that_fail_a_check_are_refused_and_the_rest_copied(tmp_path):
    mapping_tree(tmp_path)
    (tmp_path / "src" / "plain").mkdir()
    r = run_mapping(tmp_path, [
        line("missing", "m"),
        line("ln", "l", kind="file"),
        line("ln", "l2", metadata={"mode": 0o644}),
        line("f", "x"),
        line("f", "x/y"),
        line("a/b/c", "p/q"),
        line("f", "p"),
        line("a/b/c", "kept"),
    ])
    assert r.status == 23
    assert r.err == (
        "vez: --mapping line 1: source missing does not exist\n"
        "vez: --mapping line 2: source ln is symlink, not the declared file\n"
        "vez: --mapping line 3: metadata.mode cannot be applied to a symlink\n"
        "vez: --mapping line 5: destination ancestor x was mapped as a non-directory\n"
        "vez: --mapping line 7: destination p was already used as a directory\n")
    assert r.out.endswith(", 5 errors\n")
    assert tree_of(tmp_path / "dst") == {
        "x": ("file", b"file f\n"), "p": ("dir", None), "p/q": ("file", b"deep\n"),
        "kept": ("file", b"deep\n")}


@pytest.mark.parametrize(
    "text, message",
    [
        ("  \n", "--mapping line 1: EOF while parsing a value at line 1 column 2"),
        ("\n" + line("f", "b", kind="File") + "\n", '--mapping line 2: unknown kind "File"'),
        (line("f", "b") + "\n" + line("a/b/c", "b") + "\n",
         "--mapping line 2: duplicate destination b (duplicate entries are errors; deduplicate "
         "in the generator)"),
        (line("f", "b", kind="file") + "\n" + line("a/b/c", "b/c") + "\n",
         '--mapping line 2: destination ancestor b of b/c is mapped with kind "file", not dir'),
        (line("f", "../b") + "\n",
         '--mapping line 1: dst path "../b" contains an empty, `.`, or `..` component'),
    ],
)
def test_a_faulty_manifest_ends_the_copy_before_anything_is_written(tmp_path, text, message):
    mapping_tree(tmp_path)
    (tmp_path / "m.ndjson").write_text(text)
    r = run_vez("cp", "--mapping", tmp_path / "m.ndjson", "--into", tmp_path / "dst",
                cwd=tmp_path / "src")
    assert (r.status, r.out, r.err) == (1, "", f"vez: {message}\n")
    assert not (tmp_path / "dst").exists()


def test_a_dry_run_of_a_mapping_explains_and_writes_nothing(tmp_path):
    mapping_tree(tmp_path)
    (tmp_path / "m.ndjson").write_text(line("f", "one") + "\n" + line("a/b/c", "p/two") + "\n")
    r = run_vez("cp", "--mapping", "../m.ndjson", "--dry-run", "-v", "--into", "../dst",
                cwd=tmp_path / "src")
    assert r.status == 0, r.err
    assert r.out.startswith("create directory ../dst/p/ (destination missing)\n"
                            "create file ../dst/one (destination missing)\n"
                            "create file ../dst/p/two (destination missing)\n")
    assert "  mapping: . -> ../dst (entries selected by --mapping)\n" in r.out
    assert "  changes: 2 regular files; 1 directory\n" in r.out
    assert not (tmp_path / "dst").exists()


# --- capacity of a fresh destination ---------------------------------------

# Runs its command with a fresh tmpfs of the given options mounted on $0 in a
# private mount namespace, then lists what the command left on it into
# "$0.list" (the mount ends with the namespace).
ON_TMPFS = ('mount -t tmpfs -o "$1" tmpfs "$0" || exit 97; shift; "$@"; s=$?; '
            'find "$0" -mindepth 1 > "$0.list"; exit $s')


def on_tmpfs(mount_point, options):
    return ("unshare", "-m", "sh", "-c", ON_TMPFS, str(mount_point), options)


@pytest.fixture
def tmpfs_point(tmp_path):
    point = tmp_path / "mnt"
    point.mkdir()
    probe = subprocess.run([*on_tmpfs(point, "size=1m"), "true"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, check=False)
    if probe.returncode != 0:
        pytest.skip("cannot mount a private tmpfs here (needs root and mount namespaces)")
    return point


def sixteen_mib_tree(tmp_path):
    src = tmp_path / "src"
    for i in range(4):
        write(src / "d" / f"f{i}", os.urandom(4 * 1024 * 1024))
    return src


def left_on(point):
    return (point.parent / (point.name + ".list")).read_text().split()


@pytest.mark.parametrize(
    "args",
    [["cp", "src", "--into", "mnt/fresh"], ["rsync", "-a", "src/", "mnt/"]],
    ids=["missing-destination", "empty-destination"],
)
def test_a_fresh_destination_without_room_refuses_before_writing(tmp_path, tmpfs_point, args):
    sixteen_mib_tree(tmp_path)
    r = run_vez(*args, cwd=tmp_path, prefix=on_tmpfs(tmpfs_point, "size=8m"))
    assert (r.status, r.out) == (1, "")
    assert r.err == ("vez: fresh destination capacity preflight failed: 16.0 MiB of logical file "
                     "data is required but only 8.00 MiB is available: No space left on device "
                     "(os error 28)\n")
    assert left_on(tmpfs_point) == []


def test_the_capacity_refusal_is_recorded_as_no_space(tmp_path, tmpfs_point):
    sixteen_mib_tree(tmp_path)
    r = run_vez("cp", "--results", "r.ndjson", "src", "--into", "mnt/fresh", cwd=tmp_path,
                prefix=on_tmpfs(tmpfs_point, "size=8m"))
    assert r.status == 1
    records = [json.loads(text) for text in (tmp_path / "r.ndjson").read_text().splitlines()]
    errors = [(x["class"], x["os_kind"], x["message"]) for x in records if x["type"] == "error"]
    assert errors == [("io", "no_space", r.err.rstrip("\n"))]
    result = [x for x in records if x["type"] == "result"]
    assert [(x["status"], x["exit_code"]) for x in result] == [("aborted", 1)]
    assert left_on(tmpfs_point) == []


def test_a_fresh_destination_without_inodes_refuses_before_writing(tmp_path, tmpfs_point):
    src = tmp_path / "src"
    for i in range(40):
        write(src / f"f{i}", b"small")
    # 41 objects (the directory and its files) and the margin of 64 need 105
    # inodes; the file system has 99 free (one holds its root).
    r = run_vez("cp", "src", "--into", "mnt/fresh", cwd=tmp_path,
                prefix=on_tmpfs(tmpfs_point, "size=64m,nr_inodes=100"))
    assert (r.status, r.out) == (1, "")
    assert r.err == ("vez: fresh destination capacity preflight failed: 41 destination objects "
                     "are required but only 99 inodes are available: No space left on device "
                     "(os error 28)\n")
    assert left_on(tmpfs_point) == []

    enough = run_vez("cp", "src", "--into", "mnt/fresh", cwd=tmp_path,
                     prefix=on_tmpfs(tmpfs_point, "size=64m,nr_inodes=106"))
    assert enough.status == 0, enough.err
    assert len(left_on(tmpfs_point)) == 42


def test_a_dry_run_shows_the_shortage_and_ends_aborted(tmp_path, tmpfs_point):
    sixteen_mib_tree(tmp_path)
    r = run_vez("rsync", "-a", "--dry-run", "src/", "mnt/", cwd=tmp_path,
                prefix=on_tmpfs(tmpfs_point, "size=8m,nr_inodes=1000"))
    assert r.status == 1
    assert ("  capacity: 16.0 MiB logical data required; 8.00 MiB available; 5 destination "
            "objects; 999 inodes available (insufficient)\n") in r.out
    assert r.out.startswith("vez: dry-run summary\n")
    assert r.err.startswith("vez: fresh destination capacity preflight failed: 16.0 MiB of ")
    assert left_on(tmpfs_point) == []

    roomy = run_vez("rsync", "-a", "--dry-run", "src/", "mnt/", cwd=tmp_path,
                    prefix=on_tmpfs(tmpfs_point, "size=32m,nr_inodes=1000"))
    assert roomy.status == 0, roomy.err
    assert ("  capacity: 16.0 MiB logical data required; 32.0 MiB available; 5 destination "
            "objects; 999 inodes available (appears sufficient)\n") in roomy.out


def test_lists_longer_than_one_request_keep_what_earlier_chunks_planned(tmp_path):
    # 4096 paths go in one stat request; the 4097th starts a second chunk
    # that meets the directories the first one planned.
    src = tmp_path / "src"
    (src / "many").mkdir(parents=True)
    names = [f"many/f{i}" for i in range(4096)]
    for name in names:
        (src / name).write_bytes(b"")
    write(src / "later" / "x", b"second chunk")
    os.utime(src / "later", (1_400_000_000, 1_400_000_000))
    (tmp_path / "list").write_text("\n".join(names + ["later/x", "many/f7"]) + "\n")
    r = run_vez("rsync", "-a", "--files-from=list", "src/", "dst/", cwd=tmp_path)
    assert (r.status, r.err) == (0, ""), r.err
    assert r.out.startswith("vez: transferred 4,097 files (12 B), ")
    assert len(os.listdir(tmp_path / "dst" / "many")) == 4096
    assert os.stat(tmp_path / "dst" / "later").st_mtime == 1_400_000_000

    # A manifest of the same length: an implicit parent planned in the first
    # chunk is taken over by a directory line in the second.
    lines = [line(name, "out/" + name) for name in names] + [line("later", "out/many", kind="dir")]
    (tmp_path / "m.ndjson").write_text("\n".join(lines) + "\n")
    r = run_vez("cp", "--mapping", "../m.ndjson", "--into", "../mapped", cwd=src)
    assert (r.status, r.err) == (0, ""), r.err
    assert len(os.listdir(tmp_path / "mapped" / "out" / "many")) == 4096
    assert os.stat(tmp_path / "mapped" / "out" / "many").st_mtime == 1_400_000_000
