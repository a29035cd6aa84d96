import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import pytest  # noqa: E402

import harness  # noqa: E402


@pytest.fixture
def vez():
    return harness.run_vez


@pytest.fixture
def tree(tmp_path):
    """A temporary directory for a test's files."""
    return tmp_path


@pytest.fixture(scope="session")
def ssh_fixture():
    """One private sshd, throwaway accounts and client configuration for the
    whole test session (per pytest worker); see harness.SshFixture."""
    fixture = harness.SshFixture()
    yield fixture
    fixture.close()
