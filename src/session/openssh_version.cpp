/*
 * Finds the local OpenSSH client's version by running it with -V and parsing the banner.
 * probe_openssh_version caches the result for each program.
 * require_constrained_agent_forwarding_version builds on it and fails only when the known version
 * is below 8.9.
 */
#include "session/openssh_version.h"

#include <map>

#include "base/mutex.h"
#include "base/text.h"
#include "platform/fd_io.h"
#include "platform/process.h"

namespace vez {
namespace {

constexpr OpenSshVersion kConstrainedAgentMinimum{8, 9};

// The longest run of ASCII digits at the start of `text`, as a u32.
std::optional<uint32_t> leading_number(std::string_view text, size_t& used) {
  // A 64-bit accumulator is checked after every digit, so a value above UINT32_MAX gives none
  // instead of wrapping. A text with no leading digit also gives none.
  used = 0;
  uint64_t value = 0;
  while (used < text.size() && text[used] >= '0' && text[used] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[used] - '0');
    if (value > UINT32_MAX) return std::nullopt;
    ++used;
  }
  if (used == 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::optional<OpenSshVersion> query_version(const std::string& program) {
  platform::SpawnOptions options;
  options.argv = {program, "-V"};
  options.env = platform::current_environment();
  options.stdin_mode = platform::StdioMode::kNull;
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kPipe;
  auto child = platform::spawn_process(options);
  if (!child) return std::nullopt;
  // Version banners are a line or two; neither pipe fills while the other
  // is read to its end.
  auto err = platform::read_to_end(child->stderr_pipe.get());
  auto out = platform::read_to_end(child->stdout_pipe.get());
  (void)child->wait();
  if (err) {
    if (auto v = parse_openssh_version(*err)) return v;
  }
  if (out) return parse_openssh_version(*out);
  return std::nullopt;
}

}  // namespace

std::string to_text(const OpenSshVersion& version) {
  return "OpenSSH " + std::to_string(version.major) + "." + std::to_string(version.minor);
}

std::optional<OpenSshVersion> parse_openssh_version(std::string_view output) {
  const std::string text = utf8_lossy(output);
  static constexpr std::string_view kTag = "OpenSSH_";
  size_t start = text.find(kTag);
  if (start == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(start + kTag.size());
  // Text from a second "OpenSSH_" onward is cut off, so both numbers come from the first banner.
  if (size_t next = rest.find(kTag); next != std::string_view::npos) rest = rest.substr(0, next);
  size_t used = 0;
  auto major = leading_number(rest, used);
  // A major with nothing after it, as in "OpenSSH_9", has no separator and gives none.
  if (!major || used == rest.size()) return std::nullopt;
  rest.remove_prefix(used);
  // Exactly one character (normally ".") separates the numbers.
  size_t skip = 1;
  while (skip < rest.size() && (static_cast<unsigned char>(rest[skip]) & 0xC0) == 0x80) ++skip;
  rest.remove_prefix(skip);
  auto minor = leading_number(rest, used);
  if (!minor) return std::nullopt;
  return OpenSshVersion{*major, *minor};
}

std::optional<OpenSshVersion> probe_openssh_version(const std::string& program) {
  // Other names get none at once, without running anything and without a cache entry.
  if (program.size() < 3 || !program.ends_with("ssh")) return std::nullopt;
  static Mutex mutex;
  // The map is allocated once and never freed.
  static std::map<std::string, std::optional<OpenSshVersion>>* cache =
      new std::map<std::string, std::optional<OpenSshVersion>>();
  // The lock is held across the query, so any concurrent probe waits until the child has finished.
  MutexLock lock(mutex);
  if (auto found = cache->find(program); found != cache->end()) return found->second;
  std::optional<OpenSshVersion> version = query_version(program);
  cache->emplace(program, version);
  return version;
}

Status require_constrained_agent_forwarding_version(const std::string& program,
                                                    std::string_view place) {
  std::optional<OpenSshVersion> version = probe_openssh_version(program);
  // An unknown version passes; only a known older one fails. For example, 8.9 passes and 8.8
  // fails.
  if (!version || *version >= kConstrainedAgentMinimum) return {};
  return fail(Error("constrained agent forwarding needs " + to_text(kConstrainedAgentMinimum) +
                        " or newer " + std::string(place) + ", but " + program + " is " +
                        to_text(*version) +
                        "; use --peer-auth own-credentials with credentials on the coordinator "
                        "host, --peer-auth full-agent, or an explicit --rsh policy",
                    ErrorKind::kOpenSshVersion));
}

}  // namespace vez
