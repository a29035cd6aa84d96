// Receiving profiles: receive.json beside persistence.json, holding the
// profiles under which this machine receives (`@NAME`), their validation,
// the atomic writer and the lock that serialises writers.
//
// Writers (`persist receive on|off|remove`) hold the receive-preferences
// lock for the whole read-modify-write; readers take no lock and rely on the
// writer's rename. Any thread may call these functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"
#include "wire/json_records.h"

namespace vez {
namespace json {
struct RecordSpec;
}  // namespace json

inline constexpr uint16_t kReceivePreferencesVersion = 5;
inline constexpr size_t kMaxReceivingProfiles = 32;
inline constexpr uint64_t kReceivePreferencesMaxBytes = 524288;
inline constexpr uint64_t kDefaultReceiveMaxBytes = 107374182400ull;  // 100 GiB
inline constexpr uint64_t kDefaultReceiveMaxEntries = 1000000;

// The whole of receive.json: {"version":5,"profiles":[...]}.
struct Preferences {
  uint16_t version = 0;
  std::vector<Settings> profiles;

  friend bool operator==(const Preferences&, const Preferences&) = default;
};

const json::RecordSpec& json_record_spec(const Preferences*);

// receive.json in the configuration directory: "HOME and XDG_CONFIG_HOME
// are unset" without one.
Result<std::string> receive_preferences_path();

// Reads, upgrades (versions 2 to 4) and validates the bytes of receive.json.
// The default profile stands in for a missing file in
// load_receive_preferences, not here.
Result<Preferences> receive_preferences_from_text(std::string_view text);

// Reads receive.json; a missing file gives the default profile alone.
Result<Preferences> load_receive_preferences();

// Whether receive.json exists and its top-level "version" is the integer 5
// (nothing to upgrade). Read errors other than a missing file are returned.
Result<bool> receive_preferences_are_current();

// The first rule a profile list breaks, or success.
Status validate_receive_preferences(const Preferences& preferences);

// The compact JSON form and one newline; `approval` is never written.
// "path contains invalid UTF-8 characters" for a path that cannot be
// written.
Result<std::string> receive_preferences_to_text(const Preferences& preferences);
// One profile in the file's member order, without a newline.
Result<std::string> receive_settings_to_json(const Settings& settings);

// Replaces `path` atomically (temporary file, full sync, rename) with the
// text form; does not validate. The old file stays on any failure.
Status write_receive_preferences(std::string_view path, const Preferences& preferences);

// Replaces `path` atomically with `text`: a ".tmp" file of mode 0600
// beside it, fully synced, renamed over it; removed again on any failure.
// "missing state parent" when the path has no parent directory.
Status replace_private_file(std::string_view path, std::string_view text);

// The profile used while no receive.json exists, named after the host.
Result<Settings> default_receiving_profile();
// The profile name made from a host name (first label, other bytes '-').
Result<std::string> receiving_name_from_host(std::string_view host);

// Holds receive.lock exclusively; closing the descriptor releases it.
// "receive preferences are being changed; retry shortly" while another
// process holds it.
Result<platform::UniqueFd> lock_receive_preferences();

// Whether `settings` serves the server endpoint written as `endpoint`.
bool receiving_profile_applies(const Settings& settings, std::string_view endpoint);

}  // namespace vez
