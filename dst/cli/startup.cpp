/*
 * Start-up helpers that capture and scrub the default-option variables of each subcommand, splice
 * their shell words into the argument list, and raise the soft limit on open files. Capture has to
 * happen before insert_default_options and before any child process is started, since the
 * variables are removed from the environment as they are read.
 */
#include "cli/startup.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

#include "base/shell_words.h"
#include "base/text.h"
#include "platform/platform.h"

namespace vez {

std::vector<CapturedDefaultOptions> capture_default_option_variables() {
  static const std::pair<const char*, const char*> kTable[] = {
      {"cp", "VEZ_CP_OPTIONS"}, {"rsync", "VEZ_RSYNC_OPTIONS"}, {"rm", "VEZ_RM_OPTIONS"}};
  std::vector<CapturedDefaultOptions> captured;
  for (const auto& [command, variable] : kTable) {
    const char* value = std::getenv(variable);
    // getenv returns null only when the variable is unset, so a variable set to the empty string
    // is still captured.
    if (!value) continue;
    // The value is copied into a std::string before unsetenv runs, because unsetenv may invalidate
    // the pointer that getenv returned.
    captured.push_back({command, variable, value});
    ::unsetenv(variable);
  }
  return captured;
}

Status insert_default_options(const std::vector<CapturedDefaultOptions>& captured,
                              std::vector<std::string>& args) {
  // Without a subcommand word, or with one that is not valid UTF-8, nothing is inserted and no
  // error is raised.
  if (args.size() < 2 || !is_valid_utf8(args[1])) return {};
  auto it = std::find_if(captured.begin(), captured.end(),
                         [&](const auto& c) { return c.command == args[1]; });
  if (it == captured.end()) return {};
  if (!is_valid_utf8(it->value)) return fail(it->variable + " is not valid UTF-8", ErrorKind::kUsage);
  auto words = split_shell_words(it->value);
  if (!words) {
    return fail(it->variable + " is not a valid shell word list: " + words.error().to_string(),
                ErrorKind::kUsage);
  }
  // The words go at index 2, ahead of the user's own options. For example, vez cp -v a b with the
  // value "-n" becomes vez cp -n -v a b.
  args.insert(args.begin() + 2, words->begin(), words->end());
  return {};
}

// For example, a soft limit of 1024, an unlimited hard limit and a ceiling of 24576 give a target
// of 24576. A ceiling below 1 is ignored.
std::optional<uint64_t> open_file_limit_target(OpenFileLimits current, int64_t ceiling) {
  constexpr uint64_t kMaxTarget = 1048576;
  uint64_t target = std::min<uint64_t>(current.hard, kMaxTarget);
  if (ceiling >= 1) target = std::min<uint64_t>(target, static_cast<uint64_t>(ceiling));
  if (target > current.soft) return target;
  return std::nullopt;
}

void raise_open_file_limit() {
  rlimit lim{};
  // If getrlimit fails, the limit is left unchanged.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  auto target = open_file_limit_target({lim.rlim_cur, lim.rlim_max},
                                       platform::max_files_per_process());
  if (!target) return;
  lim.rlim_cur = *target;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace vez
