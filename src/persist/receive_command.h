// `vez persist receive`: changing and showing the receiving profiles of
// receive.json, and answering the requests that await approval in the
// background receivers.
//
// Changes hold the receive-preferences lock from reading the file until the
// background receivers have applied the saved profiles
// (wait_for_receiving_profiles_applied, which also starts and stops
// receivers), so a second change meanwhile fails at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "wire/json_records.h"

namespace vez {

// The options of `persist receive on`, each given or not.
struct ReceiveConfigure {
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  bool auto_cwd = false;
  std::optional<std::string> root;
  bool no_root = false;
  std::optional<std::string> auto_approve_root;
  bool no_auto_approve_root = false;
  std::vector<std::string> servers;
  bool all_servers = false;
  std::optional<std::string> max_bytes;
  std::optional<uint64_t> max_entries;
  std::optional<uint64_t> max_delete;
  std::optional<Notifications> notifications;
};

// `pending`: the requests awaiting approval; with `wait`, until one
// arrives or `timeout_seconds` (1 to 3600) pass.
Status run_receive_pending(bool json, bool wait, uint64_t timeout_seconds);
// `approve` (allow) and `deny` of the request with this 32-hex-digit ID.
Status run_receive_answer(const std::string& id, bool allow);
// `wait`: until every enabled profile serving HOST is online there.
Status run_receive_wait(const std::string& host, const std::optional<std::string>& name,
                        uint64_t timeout_seconds);
Status run_receive_on(const ReceiveConfigure& configure);
Status run_receive_off(const std::optional<std::string>& name);
Status run_receive_remove(const std::string& name);
Status run_receive_status(const std::optional<std::string>& name, bool json);

// The lines describing one profile: "cwd: …", "root: …" (when set),
// "auto-approve-root: …", "servers: …".
std::vector<std::string> describe_receiving_profile(const Settings& settings);

// The configured profile names in file order; empty on any error.
std::vector<std::string> receiving_profile_names();

}  // namespace vez
