"""One copy, three routes into an SSH account on b: an ordinary copy from
here (plain), a copy between the hosts a and b through the constrained
agent broker (broker), and the same copy into the command-restricted
receiver that the default route enrolls (restricted). Each row is one
placement; every route must leave the same tree (rsync -rlnc silent
against the source, the same modes) with the same exit status, or refuse
the same way before it writes anything.

The tree is made once for the module in srcu's home on a: 3,000 files in
60 directories (a third of them nested, so that a parent and its
children are made in one batch of more than the receiver creates one by
one), with symlinks, names that are not UTF-8 and directories of modes
0755, 0775 and 0700. The restricted route enrolls rcv:inbox once; every
row writes below it, and the module revokes the enrollment at the end."""

import os
import re
import shutil
import stat

import pytest

from harness import Account, run_vez, _run
from test_remote_to_remote import TwoHosts, _authorize

ODD = b"caf\xe9"  # not UTF-8
ENROLLED = re.compile(r"vez: using command-restricted destination enrollment ([0-9a-f]{32})\n")
ROUTES = ("plain", "broker", "restricted")


def make_tree(top, directories=60, files=50, size=700):
    """Directories d00, d01 and on, every third one inside the one before
    it, each holding `files` files of about `size` bytes; their modes cycle
    through 0755, 0775 and 0700. Also a file, symlinks and names that are
    not UTF-8. The benchmark bench/restricted_copy.sh copies such trees."""
    os.makedirs(top)
    made = []
    for d in range(directories):
        parent = made[d - 1] if d % 3 == 2 else top
        path = os.path.join(parent, f"d{d:02}")
        os.mkdir(path)
        made.append(path)
        for f in range(files):
            with open(os.path.join(path, f"f{f:03}"), "wb") as out:
                out.write(bytes([d % 256]) * (size + f))
    for d, path in enumerate(made):
        os.chmod(path, (0o755, 0o775, 0o700)[d % 3])
    with open(os.path.join(top, "top.txt"), "wb") as out:
        out.write(b"top\n")
    os.symlink("top.txt", os.path.join(top, "link"))
    os.symlink("../top.txt", os.path.join(made[0], "up"))
    with open(os.path.join(os.fsencode(top), ODD), "wb") as out:
        out.write(b"odd\n")
    with open(os.path.join(os.fsencode(made[1]), ODD), "wb") as out:
        out.write(b"odd below\n")


@pytest.fixture(scope="module")
def routes(ssh_fixture):
    hosts = TwoHosts(ssh_fixture)
    enrollment = None
    try:
        rcv = Account("vzr")
        hosts.accounts.append(rcv)
        _authorize(rcv, hosts.inv_key + ".pub")
        hosts.rcv = rcv
        for account in (hosts.dstu, rcv):
            inbox = os.path.join(account.home, "inbox")
            os.mkdir(inbox)
            os.chown(inbox, account.uid, account.gid)
        hosts.tree = os.path.join(hosts.srcu.home, "big")
        make_tree(hosts.tree)
        _run("chown", "-R", f"{hosts.srcu.uid}:{hosts.srcu.gid}", hosts.tree)
        # The first copy into rcv enrolls inbox; every row writes below it.
        first = run_vez("cp", "--from", hosts.a(), os.path.join(hosts.tree, "top.txt"), "--to",
                        _rcv(hosts), "--into", "inbox", "--vez-path", hosts.vez_path,
                        env=hosts.env(), timeout=180)
        enrolled = ENROLLED.match(first.err)
        assert first.status == 0 and enrolled, first.err
        enrollment = enrolled.group(1)
        yield hosts
    finally:
        if enrollment:
            revoked = run_vez("receiver", "revoke", enrollment, env=hosts.env(), timeout=60)
            assert revoked.status == 0, revoked.err
        hosts.close()


def _rcv(hosts):
    return f"{hosts.rcv.name}@127.0.0.1:{hosts.port_b}"


def _home(hosts, route):
    return hosts.rcv.home if route == "restricted" else hosts.dstu.home


def _copy(hosts, route, source, placement, *extra):
    """Runs the copy of the source words by `route` with the placement
    option and destination of `placement`; returns the run."""
    if route == "plain":
        argv = ["cp", "-q", *source, "--to", hosts.b(), *placement, *extra]
    elif route == "broker":
        argv = ["cp", "-q", "--from", hosts.a(), *source, "--to", hosts.b(), *placement,
                "--peer-auth", "broker", *extra]
    else:
        argv = ["cp", "-q", "--from", hosts.a(), *source, "--to", _rcv(hosts), *placement,
                *extra]
    return run_vez(*argv, "--vez-path", hosts.vez_path, env=hosts.env(), timeout=300)


def _modes(top):
    """The permission bits of top and of every entry below it (by its path
    relative to top); symlinks by their kind alone."""
    top = os.fsencode(top)
    out = {b".": stat.S_IMODE(os.lstat(top).st_mode)}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            out[os.path.relpath(path, top)] = "link" if stat.S_ISLNK(st.st_mode) else \
                stat.S_IMODE(st.st_mode)
    return out


def _same_tree(source, destination):
    check = _run("rsync", "-rlnc", "--delete", "--itemize-changes", source + "/",
                 destination + "/", check=False)
    return (check.returncode, check.stdout, check.stderr) == (0, b"", b"")


# Each row: its name, what is copied ("tree", its contents "contents", or
# the file "file"), the placement option, whether the destination D
# (inbox/<row>-<route>) is a directory before the copy, further options,
# and where the copy lands below D ("" for D itself; None when nothing may
# be written).
ROWS = [
    ("into-existing", "tree", "--into", True, [], "big"),
    ("into-missing", "tree", "--into", False, [], "big"),
    ("contents-into-missing", "contents", "--into", False, [], ""),
    ("into-new", "tree", "--into-new", False, [], "big"),
    ("into-existing-flag", "tree", "--into-existing", True, [], "big"),
    ("as", "tree", "--as", False, [], ""),
    ("as-file", "file", "--as", False, [], ""),
    ("as-new", "tree", "--as-new", False, [], ""),
    ("inplace", "tree", "--into", True, ["--inplace"], "big"),
    ("dry-run", "tree", "--into", False, ["-n"], None),
]


@pytest.mark.parametrize("row, what, placement, exists, extra, lands", ROWS,
                         ids=[r[0] for r in ROWS])
def test_every_route_leaves_the_same_tree(routes, row, what, placement, exists, extra, lands):
    hosts = routes
    source = {"tree": [hosts.tree], "contents": ["--srcs-in", hosts.tree],
              "file": [os.path.join(hosts.tree, "top.txt")]}[what]
    outcomes = {}
    for route in ROUTES:
        name = f"inbox/{row}-{route}"
        home = _home(hosts, route)
        destination = os.path.join(home, name)
        if exists:
            os.mkdir(destination)
            account = hosts.rcv if route == "restricted" else hosts.dstu
            os.chown(destination, account.uid, account.gid)
        run = _copy(hosts, route, source, [placement, name], *extra)
        assert (run.status, run.err) == (0, ""), (route, run.err)
        if lands is None:
            assert os.path.exists(destination) == exists, route
            outcomes[route] = None
            continue
        landed = os.path.join(destination, lands) if lands else destination
        if what == "file":
            assert open(landed, "rb").read() == open(source[0], "rb").read(), route
        else:
            assert _same_tree(hosts.tree, landed), \
                (route, _run("find", destination, check=False).stdout)
        outcomes[route] = _modes(destination)
    assert outcomes["broker"] == outcomes["plain"]
    assert outcomes["restricted"] == outcomes["plain"]
    if what != "file" and outcomes["plain"] is not None:
        # The directories keep their modes under the account's umask 022.
        prefix = b"" if lands == "" else lands.encode() + b"/"
        modes = outcomes["plain"]
        assert [modes[prefix + b"d00"], modes[prefix + b"d01"], modes[prefix + b"d01/d02"]] == \
            [0o755, 0o755, 0o700], modes


# A placement the destination does not allow: each row's option, whether D
# is a directory before the copy, and the refusals of the ordinary copy and
# of the receiver, which holds the copy to the placement itself.
REFUSALS = [
    ("into-new", True, "target {} already exists, but the selected placement requires a new path",
     "signed destination {} already exists, but the grant requires a new path"),
    ("as-new", True, "target {} already exists, but the selected placement requires a new path",
     "signed destination {} already exists, but the grant requires a new path"),
    ("into-existing", False,
     "target {} does not exist, but the selected placement requires an existing path",
     "signed destination {} does not exist, but the grant requires an existing path"),
]


@pytest.mark.parametrize("option, exists, ordinary, receiver", REFUSALS,
                         ids=[r[0] for r in REFUSALS])
def test_every_route_refuses_the_same_placement(routes, option, exists, ordinary, receiver):
    hosts = routes
    for route in ROUTES:
        name = f"inbox/refused-{option}-{route}"
        destination = os.path.join(_home(hosts, route), name)
        if exists:
            os.mkdir(destination)
        run = _copy(hosts, route, [hosts.tree], [f"--{option}", name])
        assert run.status == 1, (route, run.err)
        if route == "restricted":
            assert run.err.startswith(
                "vez restricted receiver: " + receiver.format(destination) + "\n"), run.err
        else:
            assert run.err == "vez: " + ordinary.format(name) + "\n", (route, run.err)
        assert (os.listdir(destination) if exists else os.path.exists(destination)) in ([], False)


def test_the_receiver_makes_no_level_above_the_destination(routes):
    # The grant names the destination and what lies beneath it: a missing
    # directory above it, which the ordinary copy makes too, is refused.
    hosts = routes
    name = "inbox/above-restricted"
    run = _copy(hosts, "restricted", [hosts.tree], ["--into", name + "/a"])
    destination = os.path.join(hosts.rcv.home, name)
    assert run.status == 1, run.err
    assert run.err.startswith(
        f"vez: the directory that holds {destination}/a does not exist; a command-restricted "
        "receiver makes the destination directory itself, not the levels above it\n"), run.err
    assert not os.path.exists(destination)
