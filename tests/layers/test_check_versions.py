"""scripts/check_versions on copies of src/: clean as it stands, failing with
the literal named on each planted version, and quiet on dotted addresses."""

import pytest

from tree_checks import copy_tree, plant, run_check


@pytest.fixture
def tree(tmp_path):
    return copy_tree(tmp_path, ('src',))


def run(root):
    return run_check('check_versions', root)


def test_tree_as_it_stands_passes(tree):
    result = run(tree)
    assert (result.returncode, result.stdout, result.stderr) == (0, '', '')


@pytest.mark.parametrize('file, line, literal', [
    ('src/s3/s3_client.cpp', 'constexpr char kAgent[] = "vez/0.7.0";', '0.7.0'),
    ('src/tune/history_database.h', 'inline constexpr std::string_view kBuild = "v0.8.1";',
     'v0.8.1'),
    ('src/session/ssh_command.h', '// cached under helpers/v1.0.0-release/', 'v1.0.0'),
    ('src/base/version.h.in', 'inline constexpr int kMajor = 0;  // 12.4.3', '12.4.3'),
])
def test_planted_version_literal_fails(tree, file, line, literal):
    plant(tree / file, line)
    result = run(tree)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        f'{file}:1: version literal {literal}; name kVezVersion or kBuildIdentity '
        '(base/version.h) instead']
    assert result.stderr == ('check_versions: 1 version literal(s) outside the generated '
                             'version\n')


@pytest.mark.parametrize('line', [
    'constexpr char kLoopback[] = "127.0.0.1";',
    '// "1.2.3.4:5" or "[::1]:5"',
    'constexpr double kRatio = 1.5;',
])
def test_addresses_and_numbers_pass(tree, line):
    plant(tree / 'src' / 'wire' / 'frame.cpp', line)
    result = run(tree)
    assert (result.returncode, result.stdout) == (0, '')
