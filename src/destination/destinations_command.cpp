#include "destination/destinations_command.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "destination/identity.h"
#include "destination/registry.h"
#include "output/output.h"
#include "platform/unique_fd.h"

namespace vez::destination {
namespace {

using std::chrono::nanoseconds;

constexpr std::chrono::seconds kListProbe{1};
constexpr std::chrono::seconds kWaitProbe{1};
constexpr std::chrono::seconds kReportEvery{5};
constexpr std::chrono::milliseconds kWaitPause{200};
constexpr uint64_t kLongestWait = 3600;

// Every name with a registration or an ownership record, sorted. A file
// name that is not UTF-8 or not a valid name is left out.
Result<std::vector<std::string>> registry_names(const std::string& registry) {
  DIR* dir = ::opendir(registry.c_str());
  if (dir == nullptr) return fail_last_os("open " + registry);
  std::vector<std::string> names;
  Status status;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) status = fail_last_os("read " + registry);
      break;
    }
    std::string_view file = entry->d_name;
    std::string_view stem;
    if (file.size() > 4 && file.ends_with(".json")) {
      stem = file.substr(0, file.size() - 5);
    } else if (file.ends_with(".owner")) {
      stem = file.substr(0, file.size() - 6);
    } else {
      continue;
    }
    if (validate_destination_name(stem)) names.emplace_back(stem);
  }
  ::closedir(dir);
  VEZ_TRY(status);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<int> list(const Clock& clock) {
  VEZ_TRY(std::string registry, ensure_private_home_directory(kRegistryDirectory));
  VEZ_TRY(std::vector<std::string> names, registry_names(registry));
  for (const std::string& name : names) {
    const bool online = probe_destination_online(name, kListProbe, clock).has_value();
    VEZ_TRY(write_stdout_line("@" + name + "\t" + (online ? "online" : "offline")));
  }
  return 0;
}

Result<int> forget(const std::string& name) {
  VEZ_TRY(validate_destination_name(name));
  VEZ_TRY(std::string registry, ensure_private_home_directory(kRegistryDirectory));
  const std::string lock_path = registry + "/" + name + ".lock";
  platform::UniqueFd lock(
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return fail_last_os("open " + lock_path);
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return fail("destination @" + name + " is still registered; stop its receiver first");
    }
    return fail_last_os("lock " + lock_path);
  }
  VEZ_TRY(forget_destination_files(registry, name));
  VEZ_TRY(write_stdout_line("vez: forgot offline destination @" + name));
  return 0;
}

Result<int> wait_for(const WaitForName& request, const Clock& clock) {
  VEZ_TRY(validate_destination_name(request.name));
  if (request.timeout_seconds < 1 || request.timeout_seconds > kLongestWait) {
    return fail("timeout must be between 1 and 3600 seconds");
  }
  const MonotonicTime deadline =
      clock.now() + std::chrono::seconds(static_cast<int64_t>(request.timeout_seconds));
  MonotonicTime last_report = clock.now();
  Error last_failure("no probe was made");
  bool answered = false;  // some probe failed for a reason of its own
  for (;;) {
    const nanoseconds left = deadline - clock.now();
    if (left <= nanoseconds::zero()) break;
    Result<Registration> probed =
        probe_destination_online(request.name, std::min<nanoseconds>(left, kWaitProbe), clock);
    if (probed) return 0;
    // A probe that the wait's own deadline cut short says nothing new: the
    // reason an earlier probe gave stands.
    const bool cut_short = left < kWaitProbe && probed.error().kind() == ErrorKind::kTimedOut;
    if (!cut_short || !answered) last_failure = std::move(probed.error());
    answered = answered || !cut_short;
    if (clock.now() - last_report >= kReportEvery) {
      print_stderr_line("vez: waiting for @" + request.name + ": " + last_failure.to_string());
      last_report = clock.now();
    }
    const nanoseconds rest = deadline - clock.now();
    if (rest <= nanoseconds::zero()) break;
    clock.sleep_for(std::min<nanoseconds>(rest, kWaitPause));
  }
  return fail(std::move(last_failure).context("timed out waiting for named destination"));
}

}  // namespace

Result<int> manage_registered_destinations(const DestinationsRequest& request, const Clock& clock) {
  if (std::holds_alternative<ListNames>(request)) return list(clock);
  if (const auto* f = std::get_if<ForgetName>(&request)) return forget(f->name);
  return wait_for(std::get<WaitForName>(request), clock);
}

}  // namespace vez::destination
