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
