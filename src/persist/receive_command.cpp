/*
 * Implements the persist receive subcommands: configuring named receiving profiles, listing and
 * answering pending approval requests, waiting until profiles are online, and reporting status.
 * Profile changes follow one order: take the preferences lock, load, change, save, then
 * wait_for_receiving_profiles_applied, with the lock descriptor held until return. Runtime state
 * comes from collect_receiving_statuses, which asks the background receiver of every persistence
 * endpoint base and falls back to that base's service record. The pending and wait commands poll
 * this every 100 ms until their condition holds or their timeout of 1 to 3600 seconds passes, with
 * a stderr notice at most every five seconds.
 */
#include "persist/receive_command.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/value_text.h"
#include "destination/approval_registry.h"
#include "destination/approval_texts.h"
#include "destination/clock.h"
#include "destination/registry.h"
#include "output/output.h"
#include "persist/receive_profiles.h"
#include "persist/receiving.h"
#include "persist/receiving_records.h"
#include "platform/unique_fd.h"

namespace vez {
namespace {

// Resolves a path option to an existing directory.
Result<std::string> real_directory(const std::string& path, std::string_view option) {
  char buffer[PATH_MAX];
  // realpath requires the path to exist and resolves every link, so later checks such as the "/"
  // test see the final directory.
  if (::realpath(path.c_str(), buffer) == nullptr) return fail_last_os("resolve " + path);
  struct stat st;
  if (::stat(buffer, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(std::string(option) + " must name a directory");
  }
  return std::string(buffer);
}

Result<size_t> find_receiving_profile(const Preferences& preferences, std::string_view name) {
  for (size_t i = 0; i < preferences.profiles.size(); ++i) {
    // Exact name match; the first profile with that name wins.
    if (preferences.profiles[i].name == name) return i;
  }
  return fail("no receiving profile named " + std::string(name) +
              "; use vez persist receive status");
}

Status save_receive_preferences(const Preferences& preferences) {
  VEZ_TRY(std::string path, receive_preferences_path());
  // The directory is everything before the last slash of the preferences path.
  const std::string dir = path.substr(0, path.rfind('/'));
  // Creates each ancestor in turn: for "/a/b/c" the prefixes are "/a", "/a/b" and "/a/b/c"; i
  // starts at 1 so the leading slash yields no empty prefix, and EEXIST is not an error.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    const std::string prefix = dir.substr(0, i);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail_last_os("create configuration directory " + prefix);
    }
  }
  // Validation runs after the directories exist and before anything is written, so invalid
  // preferences leave the file untouched.
  VEZ_TRY(validate_receive_preferences(preferences));
  return write_receive_preferences(path, preferences);
}

void print_profile(const Settings& settings) {
  for (const std::string& line : describe_receiving_profile(settings)) print_human_line(line);
}

Status apply_configure(Settings& p, const ReceiveConfigure& c) {
  // Every configure re-enables the profile and bumps its revision, even when no option changes
  // anything.
  p.enabled = true;
  // At the maximum the revision fails instead of wrapping to 0, and the caller returns before
  // saving.
  if (p.revision == std::numeric_limits<uint64_t>::max()) {
    return fail("receiving profile revision exhausted");
  }
  ++p.revision;
  if (c.notifications) p.notifications = *c.notifications;
  if (c.name) p.name = *c.name;
  if (c.cwd) {
    VEZ_TRY(p.cwd, real_directory(*c.cwd, "--cwd"));
    p.cwd_explicit = true;
  }
  // Applied after --cwd, so giving both ends with an automatic cwd.
  if (c.auto_cwd) p.cwd_explicit = false;
  if (c.root) {
    VEZ_TRY(std::string root, real_directory(*c.root, "--root"));
    // Checked after resolution, so a spelling such as /tmp/.. that resolves to / is refused too.
    if (root == "/") return fail("--root must be below filesystem root");
    p.root = std::move(root);
  }
  // Clearing options run after the setting ones, so --no-root wins when given with --root.
  if (c.no_root) p.root.reset();
  if (c.auto_approve_root) {
    VEZ_TRY(p.auto_approve_root, real_directory(*c.auto_approve_root, "--auto-approve-root"));
  }
  if (c.no_auto_approve_root) p.auto_approve_root.reset();
  // A given server list replaces the old one; --all-servers empties it, and an empty list is shown
  // as all servers.
  if (!c.servers.empty()) p.servers = c.servers;
  if (c.all_servers) p.servers.clear();
  // An automatic cwd follows the root, then the auto-approve root, then the resolved HOME; e.g.
  // with --root /srv/in and no --cwd, cwd becomes the resolved /srv/in.
  if (!p.cwd_explicit) {
    if (p.root) {
      p.cwd = *p.root;
    } else if (p.auto_approve_root) {
      p.cwd = *p.auto_approve_root;
    } else {
      const char* home = ::getenv("HOME");
      if (home == nullptr) return fail("HOME is unset");
      char buffer[PATH_MAX];
      if (::realpath(home, buffer) == nullptr) return fail_last_os("resolve " + std::string(home));
      p.cwd = buffer;
    }
  }
  if (c.max_bytes) {
    VEZ_TRY(p.max_bytes, parse_size_with_suffix(*c.max_bytes));
  }
  if (c.max_entries) p.max_entries = *c.max_entries;
  if (c.max_delete) p.max_delete = *c.max_delete;
  return {};
}

Result<bool> receive_preferences_exist() {
  VEZ_TRY(std::string path, receive_preferences_path());
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail_last_os("inspect receive preferences " + path);
}

Result<nlohmann::json> settings_object(const Settings& settings) {
  VEZ_TRY(std::string text, receive_settings_to_json(settings));
  // std::map keeps the members in sorted key order.
  return nlohmann::json::parse(text, nullptr, false);
}

constexpr std::chrono::milliseconds kPollInterval{100};
constexpr std::chrono::seconds kNoticeInterval{5};

Status check_timeout(uint64_t seconds) {
  // Inclusive bounds: 1 and 3600 pass, 0 and 3601 fail.
  if (seconds < 1 || seconds > 3600) return fail("timeout must be between 1 and 3600 seconds");
  return {};
}

// The status of every endpoint base: the receiver's answer, or the
// inactive status of its service record, or nothing when neither exists.
Result<std::vector<destination::ReceiveStatus>> collect_receiving_statuses() {
  VEZ_TRY(std::vector<std::string> bases, list_persistence_endpoint_bases());
  std::vector<destination::ReceiveStatus> out;
  for (const std::string& base : bases) {
    // A receiver that does not answer is not an error; the base falls back to its endpoint record
    // and is left out when that read fails too.
    Result<destination::ReceiveStatus> answer =
        query_background_receiver(base, destination::LocalRequest{});
    if (answer) {
      out.push_back(std::move(*answer));
      continue;
    }
    Result<ServiceSpec> spec = read_background_receiving_endpoint(base);
    if (spec) out.push_back(inactive_receiving_status(*spec));
  }
  return out;
}

std::vector<destination::Summary> pending_of(const std::vector<destination::ReceiveStatus>& all) {
  std::vector<destination::Summary> out;
  // Requests keep base order, then each receiver's own order.
  for (const auto& status : all)
    out.insert(out.end(), status.pending.begin(), status.pending.end());
  return out;
}

bool is_request_id(std::string_view id) {
  // Exactly 32 hex digits in either case; shortened IDs are refused.
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string debug_optional(const std::optional<std::string>& text) {
  // Gives Some(quoted text) or None, the form the wait messages use for a connection error.
  return text ? "Some(" + debug_quote(*text) + ")" : std::string("None");
}

}  // namespace

Status run_receive_pending(bool json, bool wait, uint64_t timeout_seconds) {
  // Checked even without --wait, so an out-of-range timeout always fails.
  VEZ_TRY(check_timeout(timeout_seconds));
  const destination::Clock& clock = destination::system_clock();
  const auto deadline = clock.now() + std::chrono::seconds(timeout_seconds);
  // Starting the notice clock at now delays the first waiting message by five seconds.
  auto notice = clock.now();
  VEZ_TRY(std::vector<destination::ReceiveStatus> statuses, collect_receiving_statuses());
  std::vector<destination::Summary> pending = pending_of(statuses);
  while (wait && pending.empty()) {
    if (clock.now() >= deadline)
      return fail("timed out waiting for approval requests: none pending");
    if (clock.now() - notice >= kNoticeInterval) {
      print_stderr_line("vez: waiting for incoming requests: none pending");
      notice = clock.now();
    }
    clock.sleep_for(kPollInterval);
    VEZ_TRY(statuses, collect_receiving_statuses());
    pending = pending_of(statuses);
  }
  if (json) {
    // Built by joining the encoded entries; no pending requests gives [].
    std::string out = "[";
    for (size_t i = 0; i < pending.size(); ++i) {
      if (i > 0) out += ',';
      out += encode_pending_approval(pending[i]);
    }
    return write_stdout_line(out + "]");
  }
  if (pending.empty()) {
    print_human_line("No requests awaiting approval");
    return {};
  }
  for (const destination::Summary& request : pending) {
    const std::string block = destination::format_approval_details(request) + "\n\n" +
                              std::string(destination::approval_question(request.details)) +
                              "\nLocal command: vez persist receive approve " + request.id;
    // The trailing newline plus the one print_human_line adds leaves a blank line between
    // requests; embedded newlines pass render_terminal_safe_text unchanged.
    print_human_line(request.id + "\n" + block + "\nNotification: " + request.notification + "\n");
  }
  return {};
}

Status run_receive_answer(const std::string& id, bool allow) {
  // The ID format is checked before any receiver is contacted.
  if (!is_request_id(id))
    return fail("use the complete request ID from vez persist receive pending");
  VEZ_TRY(std::vector<std::string> bases, list_persistence_endpoint_bases());
  for (const std::string& base : bases) {
    Result<destination::ReceiveStatus> status =
        query_background_receiver(base, destination::LocalRequest{});
    // An unreachable receiver is skipped and the search goes on with the next base.
    if (!status) continue;
    for (const destination::Summary& request : status->pending) {
      // Plain string comparison, so the ID must match the receiver's spelling case for case.
      if (request.id != id) continue;
      destination::LocalRequest decide;
      // The decision goes to the same base that listed the request, with its kind taken from the
      // request's details.
      decide.decision =
          destination::Decision{id, allow, destination::approval_kind(request.details)};
      VEZ_TRY(destination::ReceiveStatus reply, query_background_receiver(base, decide));
      // A receiver that rejects the decision supplies its own message as the failure.
      if (reply.decision_error) return fail(*reply.decision_error);
      print_human_line(std::string(allow ? "Approved" : "Denied") + " " + id);
      return {};
    }
  }
  // Reached when no reachable receiver lists the ID.
  return fail("approval is unknown, expired, or already answered");
}

Status run_receive_wait(const std::string& host, const std::optional<std::string>& name,
                        uint64_t timeout_seconds) {
  VEZ_TRY(Preferences preferences, load_receive_preferences());
  if (name) {
    // Only proves the named profile exists, so a misspelt name gets the status hint rather than
    // the no-profiles message.
    VEZ_TRY(find_receiving_profile(preferences, *name));
  }
  std::vector<std::string> expected;
  for (const Settings& p : preferences.profiles) {
    if (!receiving_profile_applies(p, host)) continue;
    if (name && p.name != *name) continue;
    expected.push_back(p.name);
  }
  if (expected.empty()) return fail("no selected receiving profiles are enabled for " + host);
  // The timeout is checked after profile selection, so a missing or unmatched profile is reported
  // first.
  VEZ_TRY(check_timeout(timeout_seconds));
  const destination::Clock& clock = destination::system_clock();
  const auto deadline = clock.now() + std::chrono::seconds(timeout_seconds);
  auto notice = clock.now();
  for (;;) {
    VEZ_TRY(std::vector<destination::ReceiveStatus> statuses, collect_receiving_statuses());
    std::vector<const destination::ReceiveStatus*> kept;
    for (const auto& status : statuses) {
      if (status.endpoint == host) kept.push_back(&status);
    }
    auto online = [&](const std::string& profile) {
      for (const destination::ReceiveStatus* status : kept) {
        // A status without per-profile entries counts under its own name and connection; otherwise
        // each profile entry is checked by name and phase.
        if (status->profiles.empty()) {
          if (status->name == profile && status->connection.phase == "online") return true;
          continue;
        }
        for (const auto& p : status->profiles) {
          if (p.settings.name == profile && p.connection.phase == "online") return true;
        }
      }
      return false;
    };
    // Success is tested before the deadline, so profiles that come online on the last poll still
    // succeed.
    if (std::all_of(expected.begin(), expected.end(), online)) return {};
    std::string reason;
    for (const destination::ReceiveStatus* status : kept) {
      if (!reason.empty()) reason += ", ";
      // Each kept connection adds its phase and its debug_optional error, separated by commas.
      reason += status->connection.phase + " " + debug_optional(status->connection.error);
    }
    // With no connection for host, this message replaces the reason entirely.
    if (kept.empty()) reason = "no connection; connect with vez while persistence is on";
    if (clock.now() >= deadline) {
      return fail("timed out waiting for return connection through " + host + ": " + reason);
    }
    if (clock.now() - notice >= kNoticeInterval) {
      print_stderr_line("vez: waiting for receiving through " + host + ": " + reason);
      notice = clock.now();
    }
    clock.sleep_for(kPollInterval);
  }
}

std::vector<std::string> describe_receiving_profile(const Settings& s) {
  std::vector<std::string> lines;
  lines.push_back("cwd: " + s.cwd + " (" + (s.cwd_explicit ? "explicit" : "automatic") + ")");
  if (s.root) lines.push_back("root: " + *s.root);
  lines.push_back(s.auto_approve_root
                      ? "auto-approve-root: " + *s.auto_approve_root
                      : std::string("auto-approve-root: none (ask for every download)"));
  std::string servers;
  for (const std::string& server : s.servers) {
    if (!servers.empty()) servers += ", ";
    servers += server;
  }
  lines.push_back("servers: " + (s.servers.empty() ? std::string("all") : servers));
  return lines;
}

Status run_receive_on(const ReceiveConfigure& configure) {
  VEZ_TRY(platform::UniqueFd lock, lock_receive_preferences());
  // Whether the file existed decides below if the loaded profiles survive when a new name is
  // added.
  VEZ_TRY(bool existed, receive_preferences_exist());
  VEZ_TRY(Preferences preferences, load_receive_preferences());
  size_t index = 0;
  // Without --name, index stays 0 and the first profile is configured.
  if (configure.name) {
    VEZ_TRY(destination::validate_destination_name(*configure.name));
    Result<size_t> found = find_receiving_profile(preferences, *configure.name);
    if (found) {
      index = *found;
    } else {
      VEZ_TRY(Settings fresh, default_receiving_profile());
      fresh.name = *configure.name;
      // With no file yet, the loaded profiles are dropped so the new named profile is the only
      // one.
      if (!existed) preferences.profiles.clear();
      preferences.profiles.push_back(std::move(fresh));
      index = preferences.profiles.size() - 1;
    }
  }
  Settings& profile = preferences.profiles[index];
  VEZ_TRY(apply_configure(profile, configure));
  VEZ_TRY(save_receive_preferences(preferences));
  // The command reports receiving on only after wait_for_receiving_profiles_applied succeeds for
  // the saved profiles.
  VEZ_TRY(wait_for_receiving_profiles_applied(preferences.profiles));
  print_human_line("Receiving is on: " + profile.name);
  print_profile(profile);
  print_human_line(
      "Applies to persistent vez SSH connections; use vez persist on to enable persistence.");
  return {};
}

Status run_receive_off(const std::optional<std::string>& name) {
  VEZ_TRY(platform::UniqueFd lock, lock_receive_preferences());
  VEZ_TRY(Preferences preferences, load_receive_preferences());
  if (name) {
    VEZ_TRY(size_t index, find_receiving_profile(preferences, *name));
    // Only enabled is cleared; the rest of the profile is kept for a later on.
    preferences.profiles[index].enabled = false;
  } else {
    for (Settings& profile : preferences.profiles) profile.enabled = false;
  }
  VEZ_TRY(save_receive_preferences(preferences));
  VEZ_TRY(wait_for_receiving_profiles_applied(preferences.profiles));
  print_human_line("Selected receiving profiles are off; ordinary SSH persistence is unchanged");
  return {};
}

Status run_receive_remove(const std::string& name) {
  VEZ_TRY(platform::UniqueFd lock, lock_receive_preferences());
  VEZ_TRY(Preferences preferences, load_receive_preferences());
  VEZ_TRY(size_t index, find_receiving_profile(preferences, name));
  // The last profile cannot be removed, so this command never leaves the list empty.
  if (preferences.profiles.size() == 1) {
    return fail("cannot remove the last receiving profile; use vez persist receive off instead");
  }
  preferences.profiles.erase(preferences.profiles.begin() + static_cast<ptrdiff_t>(index));
  VEZ_TRY(save_receive_preferences(preferences));
  VEZ_TRY(wait_for_receiving_profiles_applied(preferences.profiles));
  print_human_line("Removed receiving profile " + name);
  return {};
}

Status run_receive_status(const std::optional<std::string>& name, bool json) {
  VEZ_TRY(Preferences preferences, load_receive_preferences());
  std::vector<const Settings*> selected;
  if (name) {
    VEZ_TRY(size_t index, find_receiving_profile(preferences, *name));
    selected.push_back(&preferences.profiles[index]);
  } else {
    for (const Settings& profile : preferences.profiles) selected.push_back(&profile);
  }
  VEZ_TRY(std::vector<destination::ReceiveStatus> statuses, collect_receiving_statuses());
  // With a name, a profile-less status is kept only if its own name matches; otherwise its profile
  // list is filtered and its name, connection and pending list are rebuilt from what remains.
  if (name) {
    std::vector<destination::ReceiveStatus> kept;
    for (destination::ReceiveStatus& status : statuses) {
      if (status.profiles.empty()) {
        if (status.name == *name) kept.push_back(std::move(status));
        continue;
      }
      std::erase_if(status.profiles,
                    [&](const destination::ProfileStatus& p) { return p.settings.name != *name; });
      // Statuses without the named profile are dropped.
      if (status.profiles.empty()) continue;
      ReceivingSummary summary = aggregate_receiving_connection(status.profiles);
      status.name = summary.name;
      status.connection = summary.connection;
      status.pending.clear();
      for (const auto& p : status.profiles) {
        status.pending.insert(status.pending.end(), p.pending.begin(), p.pending.end());
      }
      kept.push_back(std::move(status));
    }
    statuses = std::move(kept);
  }
  if (json) {
    nlohmann::json out = nlohmann::json::object();
    nlohmann::json connections = nlohmann::json::array();
    for (const destination::ReceiveStatus& status : statuses) {
      VEZ_TRY(std::string text, encode_receiving_status(status));
      // Parsed back from the encoded text so each connection is embedded as an object, not a
      // string.
      connections.push_back(nlohmann::json::parse(text, nullptr, false));
    }
    out["connections"] = std::move(connections);
    nlohmann::json profiles = nlohmann::json::array();
    for (const Settings* profile : selected) {
      VEZ_TRY(nlohmann::json object, settings_object(*profile));
      profiles.push_back(std::move(object));
    }
    // settings holds the first selected profile and profiles holds all of them; with a name both
    // hold the same one.
    out["settings"] = profiles.front();
    out["profiles"] = std::move(profiles);
    return write_stdout_line(out.dump());
  }
  for (const Settings* profile : selected) {
    print_human_line(std::string("Receiving is ") + (profile->enabled ? "on" : "off") + ": " +
                     profile->name);
    print_profile(*profile);
  }
  auto error_suffix = [](const destination::ConnectionState& c) {
    return c.error ? " (" + *c.error + ")" : std::string();
  };
  for (const destination::ReceiveStatus& status : statuses) {
    if (status.profiles.empty()) {
      print_human_line("  " + status.endpoint + ": " + status.connection.phase +
                       error_suffix(status.connection));
      continue;
    }
    for (const destination::ProfileStatus& p : status.profiles) {
      // Per-profile lines add the pending count and, when present, the error in parentheses.
      print_human_line("  " + status.endpoint + " @" + p.settings.name + ": " + p.connection.phase +
                       " (" + std::to_string(p.pending.size()) + " pending)" +
                       error_suffix(p.connection));
    }
  }
  return {};
}

std::vector<std::string> receiving_profile_names() {
  Result<Preferences> preferences = load_receive_preferences();
  std::vector<std::string> names;
  // A load failure yields an empty list instead of an error.
  if (!preferences) return names;
  for (const Settings& profile : preferences->profiles) names.push_back(profile.name);
  return names;
}

}  // namespace vez
