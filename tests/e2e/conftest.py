import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(__file__))

import pytest  # noqa: E402

import harness  # noqa: E402

# Copies remember per-route tuning in the user's cache directory; tests get a
# private one, so no run reads another's history or writes the user's own.
if not os.environ.get("XDG_CACHE_HOME"):
    import atexit
    import shutil
    import tempfile

    os.environ["XDG_CACHE_HOME"] = tempfile.mkdtemp(prefix="vez-e2e-cache-")
    atexit.register(shutil.rmtree, os.environ["XDG_CACHE_HOME"], True)

# The persistence switch (persistence.json) lives in the configuration
# directory: a user's own switch must not turn every SSH test's master into a
# kept one, so tests get a private, empty one too.
if not os.environ.get("XDG_CONFIG_HOME"):
    import atexit
    import shutil
    import tempfile

    os.environ["XDG_CONFIG_HOME"] = tempfile.mkdtemp(prefix="vez-e2e-config-")
    atexit.register(shutil.rmtree, os.environ["XDG_CONFIG_HOME"], True)


@pytest.fixture
def vez():
    return harness.run_vez


@pytest.fixture
def tree(tmp_path):
    """A temporary directory for a test's files."""
    return tmp_path


sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "s3server"))


@pytest.fixture(scope="session")
def s3rver(tmp_path_factory):
    """One s3rver per test worker; tests take fresh buckets from it."""
    server = harness.S3rver(str(tmp_path_factory.mktemp("s3rver")))
    yield server
    server.stop()


@pytest.fixture
def own_s3():
    """The project's own S3 server (signature checks, request log, faults)
    with the bucket "bkt"."""
    import vez_s3_server

    server = vez_s3_server.S3TestServer(credentials=dict([harness.S3_CREDENTIALS])).start()
    server.create_bucket("bkt")
    yield server
    server.stop()

@pytest.fixture(scope="session")
def ssh_fixture():
    """One private sshd, throwaway accounts and client configuration for the
    whole test session (per pytest worker); see harness.SshFixture."""
    fixture = harness.SshFixture()
    yield fixture
    fixture.close()


@pytest.fixture
def far(ssh_fixture):
    """A fresh directory name in the far account's home, removed afterwards.
    far(stem) gives (name, path) for a name not used before."""
    home = ssh_fixture.account.home
    made = []

    def name(stem):
        path = os.path.join(home, f"{stem}-{os.getpid()}-{len(made)}")
        made.append(path)
        return os.path.basename(path), path

    yield name
    for path in made:
        shutil.rmtree(path, ignore_errors=True)
