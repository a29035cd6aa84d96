"""scripts/check_layers on copies of the tree: clean as it stands, and
failing, with the breach named, on each kind of planted breach."""

import pytest

from tree_checks import copy_tree, plant, run_check


@pytest.fixture
def tree(tmp_path):
    return copy_tree(tmp_path, ('src', 'tests', 'fuzz', 'bench'), ('CMakeLists.txt',))


def run(root):
    return run_check('check_layers', root)


def test_tree_as_it_stands_passes(tree):
    result = run(tree)
    assert (result.returncode, result.stdout, result.stderr) == (0, '', '')


@pytest.mark.parametrize('file, line, breach', [
    ('src/wire/frame.cpp', '#include "cli/cli.h"',
     'src/wire/frame.cpp:1: includes cli/, which ranks above wire'),
    ('src/fsops/clone.h', '#include <worker/worker_state.h>',
     'src/fsops/clone.h:1: includes worker/, which ranks above fsops'),
    ('src/base/error.cpp', '#  include "platform/fd_io.h"',
     'src/base/error.cpp:1: includes platform/, which ranks above base'),
    ('src/testing/temp_dir.cpp', '#include "cli/front_end.h"',
     'src/testing/temp_dir.cpp:1: includes cli/, which ranks above testing'),
    ('src/mapping/mapping_path.cpp', '#include "testing/temp_dir.h"',
     'src/mapping/mapping_path.cpp:1: includes testing/, which only tests may use'),
    ('tests/unit/wire/frame_test.cpp', '#include "fsops/rooted.h"',
     'tests/unit/wire/frame_test.cpp:1: includes fsops/, which ranks above wire'),
    ('fuzz/wire_frame_fuzz.cpp', '#include "cli/cli.h"',
     'fuzz/wire_frame_fuzz.cpp:1: includes cli/, which only the top folder may use'),
])
def test_planted_upward_include_fails(tree, file, line, breach):
    plant(tree / file, line)
    result = run(tree)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [breach]
    assert result.stderr == 'check_layers: 1 breach(es) of src/LAYERS\n'


def test_upward_link_fails(tree):
    cmake = tree / 'src' / 'mapping' / 'CMakeLists.txt'
    text = cmake.read_text()
    assert '  DEPS ' in text
    cmake.write_text(text.replace('  DEPS ', '  DEPS vez_command_line ', 1))
    line = text[:text.index('  DEPS ')].count('\n') + 1
    result = run(tree)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        'src/mapping/CMakeLists.txt:%d: links vez_command_line of cli/, which ranks above mapping' % line]


def test_registration_out_of_order_or_missing_fails(tree):
    cmake = tree / 'CMakeLists.txt'
    text = cmake.read_text()
    cmake.write_text(text.replace('fsops mapping worker', 'fsops worker mapping'))
    (tree / 'src' / 'newthing').mkdir()
    result = run(tree)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert lines[0].startswith('CMakeLists.txt: VEZ_SUBSYSTEMS differs from src/LAYERS (')
    assert lines[1] == 'src/newthing: folder missing from src/LAYERS'


def test_a_ranked_folder_that_does_not_exist_fails(tree):
    layers = tree / 'src' / 'LAYERS'
    layers.write_text(layers.read_text().replace('\nagent\n', '\nagent\ngrant\n'))
    cmake = tree / 'CMakeLists.txt'
    cmake.write_text(cmake.read_text().replace(' agent ', ' agent grant '))
    result = run(tree)
    assert result.returncode == 1
    assert result.stdout.splitlines() == ['src/LAYERS: names grant/, which is no folder of src/']
