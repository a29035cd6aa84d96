/*
 * Reads a scope's endpoint records and works out a state for each endpoint. The state comes from
 * whether receiving serves that endpoint, whether its SSH control socket accepts, and what the
 * receiver reports about itself. The result is printed either as human lines or as one JSON
 * document. Receiving profiles are loaded only when the label is "global"; if loading them fails,
 * every endpoint is marked "failed". EndpointStatus carries the gathered facts from
 * report_persistence_status to status_line or status_json.
 */
#include "persist/status_report.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/shell_words.h"
#include "base/text.h"
#include "output/output.h"
#include "persist/receiving.h"
#include "session/persistence_scope.h"
#include "session/session_pool.h"

namespace vez {
namespace {

using Json = nlohmann::json;  // std::map members: byte order of names

struct EndpointStatus {
  std::string endpoint;
  std::string state;
  bool ssh_connected = false;
  std::optional<bool> receiving_enabled;
  std::optional<ReceiverAnswer> receiver;
  bool session_pool = false;
};

// True only when the lock call succeeds but hands back no lock. A failed call counts as no running
// pool.
bool session_pool_running(const std::string& base) {
  auto lock = open_session_pool_lock(base, false);
  // A lock we could take is released at once; none means a pool holds it.
  return lock && !lock->has_value();
}

// An enabled profile with an empty server list serves every endpoint. Otherwise the endpoint must
// equal a listed server exactly, so lists {{"a"}, {}} serve any endpoint.
bool serves(const ReceivingProfiles& profiles, const std::string& endpoint) {
  for (const std::vector<std::string>& servers : profiles.enabled_server_lists) {
    if (servers.empty()) return true;
    for (const std::string& server : servers) {
      if (server == endpoint) return true;
    }
  }
  return false;
}

Json connection_json(const ReceivingConnectionState& c) {
  Json j = Json::object();
  j["phase"] = c.phase;
  j["error"] = c.error ? Json(*c.error) : Json(nullptr);
  j["ssh_pid"] = c.ssh_pid ? Json(*c.ssh_pid) : Json(nullptr);
  return j;
}

// Members may be set in any order, because Json keeps them sorted by name. Absent optionals become
// null, and with no receiver "receiving_profiles" is an empty array.
Json status_json(const EndpointStatus& s) {
  Json j = Json::object();
  j["endpoint"] = s.endpoint;
  j["state"] = s.state;
  j["ssh_connected"] = s.ssh_connected;
  j["receiving_enabled"] = s.receiving_enabled ? Json(*s.receiving_enabled) : Json(nullptr);
  j["receiving_name"] = s.receiver ? Json(s.receiver->name) : Json(nullptr);
  j["receiving"] = s.receiver ? connection_json(s.receiver->connection) : Json(nullptr);
  Json profiles = Json::array();
  if (s.receiver) {
    for (const ReceivingProfileState& p : s.receiver->profiles) {
      Json entry = Json::object();
      entry["name"] = p.name;
      entry["connection"] = connection_json(p.connection);
      profiles.push_back(std::move(entry));
    }
  }
  j["receiving_profiles"] = std::move(profiles);
  j["session_pool"] = s.session_pool;
  return j;
}

std::string status_line(const EndpointStatus& s, std::string_view scope, bool ephemeral) {
  std::string line = "  " + s.endpoint + "  " + s.state;
  if (ephemeral) {
    line += " (ephemeral scope; receiving not supported)";
  } else if (s.receiving_enabled.value_or(true)) {
    line += " (receiving as @";
    // An empty receiver name still prints "(receiving as @)".
    if (s.receiver && !s.receiver->name.empty()) line += s.receiver->name;
    line += ")";
  } else {
    line += " (receiving disabled)";
  }
  if (s.receiver) {
    // The receiver's summary connection is one of its profiles': its error
    // is shown with that profile only.
    if (s.receiver->connection.error && s.receiver->profiles.empty()) {
      line += ": " + *s.receiver->connection.error;
    }
    for (const ReceivingProfileState& p : s.receiver->profiles) {
      line += "; @" + p.name + " " + p.connection.phase;
      if (p.connection.error) line += ": " + *p.connection.error;
    }
  }
  // Inactive endpoints end with a reconnect command. Ephemeral scopes add --pscope with the scope
  // converted to lossy UTF-8 and shell-quoted.
  if (s.state == "inactive") {
    line += "; run vez persist connect " + quote_shell_word(s.endpoint);
    if (ephemeral) line += " --pscope " + quote_shell_word(utf8_lossy(scope));
  }
  return line;
}

}  // namespace

Status report_persistence_status(std::string_view scope, std::string_view label, bool json) {
  VEZ_TRY(std::vector<ScopeEndpoint> endpoints, read_scope_endpoint_records(scope));
  // Any label other than "global" is treated as ephemeral.
  const bool ephemeral = label != "global";

  std::optional<ReceivingProfiles> profiles = ReceivingProfiles{};
  std::optional<std::string> receiving_error;
  if (!ephemeral) {
    auto loaded = load_receiving_profiles();
    if (loaded) {
      profiles = std::move(*loaded);
    } else {
      profiles.reset();
      receiving_error = loaded.error().to_string();
    }
  }

  std::vector<EndpointStatus> statuses;
  for (const ScopeEndpoint& e : endpoints) {
    // Joins without doubling the slash: "/run/s" and "/run/s/" with key "k" both give "/run/s/k".
    const std::string base = std::string(scope) + (scope.ends_with('/') ? "" : "/") + e.key;
    EndpointStatus s;
    s.endpoint = format_endpoint_record(e.record);
    if (ephemeral) {
      s.receiving_enabled = false;
    } else if (profiles) {
      s.receiving_enabled = serves(*profiles, s.endpoint);
    }
    s.ssh_connected = control_socket_accepts(base);
    s.receiver = query_receiving_status_summary(base);
    // Must be checked first. When the profiles failed to load, receiving_enabled is empty and the
    // next branch would dereference it.
    if (receiving_error) {
      s.state = "failed";
    } else if (!*s.receiving_enabled) {
      s.state = s.ssh_connected ? "ready" : "inactive";
    } else if (!s.receiver) {
      s.state = "inactive";
    } else {
      // "online" maps to "ready"; any other phase is shown as it stands.
      s.state = s.receiver->connection.phase == "online" ? "ready" : s.receiver->connection.phase;
    }
    s.session_pool = session_pool_running(base);
    statuses.push_back(std::move(s));
  }

  // Human output neither reads the persistence switch nor checks the path's UTF-8.
  if (!json) {
    print_human_line("scope (" + std::string(label) + "): " + std::string(scope));
    if (receiving_error) print_human_line("Receiving configuration failed: " + *receiving_error);
    print_human_line("connections: " + std::to_string(statuses.size()));
    for (const EndpointStatus& s : statuses) print_human_line(status_line(s, scope, ephemeral));
    return {};
  }

  // Ephemeral scopes report enabled as true without reading any configuration.
  bool enabled = true;
  if (!ephemeral) {
    VEZ_TRY(enabled, load_persistence_config());
  }
  // All endpoints have been queried by now, but nothing is written before this check.
  if (!is_valid_utf8(scope)) return fail("path contains invalid UTF-8 characters");
  Json document = Json::object();
  Json connections = Json::array();
  for (const EndpointStatus& s : statuses) connections.push_back(status_json(s));
  document["connections"] = std::move(connections);
  document["enabled"] = enabled;
  document["receiving_error"] = receiving_error ? Json(*receiving_error) : Json(nullptr);
  document["scope"] = std::string(scope);
  // dump(-1) gives one compact line. The replace handler substitutes bad UTF-8 inside strings such
  // as endpoint names instead of throwing.
  return write_stdout_line(document.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace vez
