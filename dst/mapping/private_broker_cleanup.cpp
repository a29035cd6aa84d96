/*
 * Keeps one process-wide set of directory paths to remove recursively on a termination signal. The
 * first registration subscribes the removal to the signal dispatcher. A failure of that
 * subscription is stored once and returned by every later registration. Registering and
 * unregistering change the set under its mutex, and the handler reads it under the same mutex.
 */
#include "mapping/private_broker_cleanup.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/signal_dispatcher.h"

namespace vez::mapping {
namespace {

struct CleanupSet {
  std::mutex mu;
  std::set<std::string, std::less<>> directories;  // guarded by mu
  std::once_flag start_once;
  std::optional<Error> start_error;  // written once inside start_once
  platform::SignalSubscription subscription;
};

// Never destroyed: the signal thread may read it while exit() runs.
CleanupSet& cleanup_set() {
  static CleanupSet* set = new CleanupSet;
  return *set;
}

void remove_registered_directories(int /*signo*/) {
  CleanupSet& set = cleanup_set();
  std::vector<std::string> copy;
  {
    std::lock_guard lock(set.mu);
    copy.assign(set.directories.begin(), set.directories.end());
  }
  for (const auto& directory : copy) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
}

}  // namespace

Status register_private_broker_cleanup(std::string_view directory) {
  CleanupSet& set = cleanup_set();
  // call_once runs the subscription exactly once, even with concurrent first callers. A failure is
  // never retried.
  std::call_once(set.start_once, [&set] {
    auto subscription = platform::subscribe_termination_signals(platform::SignalPhase::kCleanup,
                                                                remove_registered_directories);
    if (subscription) {
      set.subscription = std::move(*subscription);
    } else {
      set.start_error = std::move(subscription.error());
    }
  });
  if (set.start_error) {
    // Copies the stored error so the shared one stays intact for later callers.
    Error error = *set.start_error;
    return fail(std::move(error).context("register private broker signal cleanup"));
  }
  std::lock_guard lock(set.mu);
  // The std::set keeps a directory registered twice only once.
  set.directories.emplace(directory);
  return {};
}

void unregister_private_broker_cleanup(std::string_view directory) {
  CleanupSet& set = cleanup_set();
  std::lock_guard lock(set.mu);
  // The transparent comparator lets a string_view be looked up without building a std::string.
  if (auto it = set.directories.find(directory); it != set.directories.end()) {
    set.directories.erase(it);
  }
}

}  // namespace vez::mapping
