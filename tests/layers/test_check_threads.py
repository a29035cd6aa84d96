"""scripts/check_threads on copies of the tree: clean as it stands, failing
with the use named on each planted standard lock or thread outside the
kit's folders, and quiet on the kit itself, its tests and comments."""

import pytest

from tree_checks import copy_tree, plant, run_check


@pytest.fixture
def tree(tmp_path):
    return copy_tree(tmp_path, ('src', 'tests', 'fuzz', 'bench'))


def run(root):
    return run_check('check_threads', root)


def test_tree_as_it_stands_passes(tree):
    result = run(tree)
    assert (result.returncode, result.stdout, result.stderr) == (0, '', '')


@pytest.mark.parametrize('file, line, breach', [
    ('src/copy/scheduler.cpp', 'std::mutex planted;',
     'uses std::mutex; use vez::Mutex instead'),
    ('src/copy/scheduler.h', '  std :: lock_guard<Mutex> lock(m);',
     'uses std::lock_guard; use vez::MutexLock instead'),
    ('src/s3/task_pool.cpp', 'static std::condition_variable_any planted;',
     'uses std::condition_variable_any; use vez::CondVar instead'),
    ('src/server/tcp_data_listener.cpp', '  std::thread(serve).detach();',
     'uses std::thread; use platform::start_thread instead'),
    ('src/session/data_paths.cpp', 'std::vector<std::jthread> planted;',
     'uses std::jthread; use platform::start_thread instead'),
    ('src/wire/frame.cpp', 'void nap() { std::this_thread::yield(); }',
     'uses std::this_thread; use platform::sleep_for and its neighbours instead'),
    ('tests/unit/copy/scheduler_test.cpp', 'auto f = std::async(std::launch::async, g);',
     'uses std::async; use platform::start_thread instead'),
    ('tests/drivers/worker_driver.cpp', '#include <mutex>',
     'includes <mutex>; use base/mutex.h instead'),
    ('src/testing/temp_dir.cpp', '#  include <condition_variable>',
     'includes <condition_variable>; use base/mutex.h instead'),
    ('bench/tcp_records_bench.cpp', '#include <thread>',
     'includes <thread>; use platform/threads.h instead'),
    ('src/copy/worker.cpp', '#include <future>',
     'includes <future>; use platform/threads.h instead'),
])
def test_planted_standard_lock_or_thread_fails(tree, file, line, breach):
    plant(tree / file, line)
    result = run(tree)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [f'{file}:1: {breach}']
    assert result.stderr == ('check_threads: 1 use(s) of standard locks or threads outside the '
                             'kit\n')


def test_every_use_is_named(tree):
    plant(tree / 'src' / 'copy' / 'driver.cpp', 'std::mutex a; std::condition_variable b;')
    plant(tree / 'src' / 'copy' / 'driver.cpp', '#include <thread>')
    result = run(tree)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        'src/copy/driver.cpp:1: includes <thread>; use platform/threads.h instead',
        'src/copy/driver.cpp:2: uses std::mutex; use vez::Mutex instead',
        'src/copy/driver.cpp:2: uses std::condition_variable; use vez::CondVar instead',
    ]
    assert result.stderr == ('check_threads: 3 use(s) of standard locks or threads outside the '
                             'kit\n')


@pytest.mark.parametrize('file, line', [
    ('src/base/mutex.h', 'std::mutex kit_inside;'),
    ('src/platform/threads.cpp', '#include <thread>'),
    ('tests/unit/platform/threads_test.cpp', 'std::thread kit_test;'),
    ('tests/unit/base/error_test.cpp', '#include <condition_variable>'),
    ('src/copy/scheduler.cpp', '// unlike std::mutex, Mutex is annotated'),
    ('src/copy/scheduler.cpp', 'int my_std_mutex_count = std_thread_total;'),
])
def test_kit_and_comments_pass(tree, file, line):
    plant(tree / file, line)
    result = run(tree)
    assert (result.returncode, result.stdout, result.stderr) == (0, '', '')
