#include "persist/receive_command.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/value_text.h"
#include "destination/registry.h"
#include "output/output.h"
#include "persist/receive_profiles.h"
#include "platform/unique_fd.h"

namespace vez {
namespace {

// Resolves a path option to an existing directory.
Result<std::string> real_directory(const std::string& path, std::string_view option) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return fail_last_os("resolve " + path);
  struct stat st;
  if (::stat(buffer, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(std::string(option) + " must name a directory");
  }
  return std::string(buffer);
}

Result<size_t> find_receiving_profile(const Preferences& preferences, std::string_view name) {
  for (size_t i = 0; i < preferences.profiles.size(); ++i) {
    if (preferences.profiles[i].name == name) return i;
  }
  return fail("no receiving profile named " + std::string(name) +
              "; use vez persist receive status");
}

Status save_receive_preferences(const Preferences& preferences) {
  VEZ_TRY(std::string path, receive_preferences_path());
  const std::string dir = path.substr(0, path.rfind('/'));
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    const std::string prefix = dir.substr(0, i);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail_last_os("create configuration directory " + prefix);
    }
  }
  VEZ_TRY(validate_receive_preferences(preferences));
  return write_receive_preferences(path, preferences);
}

// The background receivers pick the saved profiles up and report them
// applied; this build runs none, so a save is complete once written.
Status wait_for_receiving_profiles_applied(const std::vector<Settings>&) { return {}; }

void print_profile(const Settings& settings) {
  for (const std::string& line : describe_receiving_profile(settings)) print_human_line(line);
}

Status apply_configure(Settings& p, const ReceiveConfigure& c) {
  p.enabled = true;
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
  if (c.auto_cwd) p.cwd_explicit = false;
  if (c.root) {
    VEZ_TRY(std::string root, real_directory(*c.root, "--root"));
    if (root == "/") return fail("--root must be below filesystem root");
    p.root = std::move(root);
  }
  if (c.no_root) p.root.reset();
  if (c.auto_approve_root) {
    VEZ_TRY(p.auto_approve_root, real_directory(*c.auto_approve_root, "--auto-approve-root"));
  }
  if (c.no_auto_approve_root) p.auto_approve_root.reset();
  if (!c.servers.empty()) p.servers = c.servers;
  if (c.all_servers) p.servers.clear();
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

}  // namespace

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
  VEZ_TRY(bool existed, receive_preferences_exist());
  VEZ_TRY(Preferences preferences, load_receive_preferences());
  size_t index = 0;
  if (configure.name) {
    VEZ_TRY(destination::validate_destination_name(*configure.name));
    Result<size_t> found = find_receiving_profile(preferences, *configure.name);
    if (found) {
      index = *found;
    } else {
      VEZ_TRY(Settings fresh, default_receiving_profile());
      fresh.name = *configure.name;
      if (!existed) preferences.profiles.clear();
      preferences.profiles.push_back(std::move(fresh));
      index = preferences.profiles.size() - 1;
    }
  }
  Settings& profile = preferences.profiles[index];
  VEZ_TRY(apply_configure(profile, configure));
  VEZ_TRY(save_receive_preferences(preferences));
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
  // No background receiver runs in this build, so there is no connection
  // state to report.
  if (json) {
    nlohmann::json out = nlohmann::json::object();
    out["connections"] = nlohmann::json::array();
    nlohmann::json profiles = nlohmann::json::array();
    for (const Settings* profile : selected) {
      VEZ_TRY(nlohmann::json object, settings_object(*profile));
      profiles.push_back(std::move(object));
    }
    out["settings"] = profiles.front();
    out["profiles"] = std::move(profiles);
    return write_stdout_line(out.dump());
  }
  for (const Settings* profile : selected) {
    print_human_line(std::string("Receiving is ") + (profile->enabled ? "on" : "off") + ": " +
                     profile->name);
    print_profile(*profile);
  }
  return {};
}

std::vector<std::string> receiving_profile_names() {
  Result<Preferences> preferences = load_receive_preferences();
  std::vector<std::string> names;
  if (!preferences) return names;
  for (const Settings& profile : preferences->profiles) names.push_back(profile.name);
  return names;
}

}  // namespace vez
