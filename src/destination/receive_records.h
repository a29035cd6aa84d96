// The records of a background receiver's control socket: the request a
// control client sends (`LocalRequest`, with an optional approval
// `Decision`) and the `ReceiveStatus` the receiver answers with (its
// `ConnectionState`, the pending approval `Summary` records and one
// `ProfileStatus` per receiving profile).
//
// Readers follow the strict JSON reader's rules: `LocalRequest` and
// `Decision` refuse undeclared members; `ReceiveStatus`, `ProfileStatus`,
// `ConnectionState` and the shapes of a summary skip them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wire/json_records.h"

namespace vez::json {
struct RecordSpec;
struct EnumSpec;
struct UntaggedSpec;
}  // namespace vez::json

namespace vez::destination {

inline constexpr uint16_t kReceiveProtocolVersion = 2;

enum class DecisionKind : unsigned char { kCopy, kCommand, kStorage };

struct Decision {
  std::string id;
  bool allow = false;
  DecisionKind kind = DecisionKind::kCopy;
  friend bool operator==(const Decision&, const Decision&) = default;
};

struct LocalRequest {
  uint16_t version = kReceiveProtocolVersion;
  bool stop = false;
  std::optional<Decision> decision;
  bool retry = false;
  friend bool operator==(const LocalRequest&, const LocalRequest&) = default;
};

struct ConnectionState {
  std::string phase;
  std::optional<std::string> error;
  std::optional<uint32_t> ssh_pid;
  friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
};

// What a request awaiting approval asks for: one of three shapes, the first
// two marked by a member "kind" ("storage", "command"), the copy unmarked.
enum class StorageMarker : unsigned char { kStorage };
enum class CommandMarker : unsigned char { kCommand };
struct StorageDetails {
  StorageMarker kind = StorageMarker::kStorage;
  std::string description;
  friend bool operator==(const StorageDetails&, const StorageDetails&) = default;
};
struct CommandDetails {
  CommandMarker kind = CommandMarker::kCommand;
  std::vector<std::string> argv;
  std::string cwd;
  std::string permission;
  friend bool operator==(const CommandDetails&, const CommandDetails&) = default;
};
struct CopyDetails {
  std::string destination;
  std::string permission;
  uint64_t max_bytes = 0;
  uint64_t max_entries = 0;
  uint64_t max_delete = 0;
  bool preserve_permissions = false;
  friend bool operator==(const CopyDetails&, const CopyDetails&) = default;
};
using Details = std::variant<StorageDetails, CommandDetails, CopyDetails>;

struct Summary {
  std::string id;
  std::string from;
  uint64_t expires_at = 0;
  std::string notification;
  Details details;
  friend bool operator==(const Summary&, const Summary&) = default;
};

struct ProfileStatus {
  Settings settings;
  ConnectionState connection;
  std::vector<Summary> pending;
  friend bool operator==(const ProfileStatus&, const ProfileStatus&) = default;
};

// The receiver's status answer; its JSON texts name it "struct Status".
struct ReceiveStatus {
  uint16_t version = kReceiveProtocolVersion;
  std::string identity;
  uint32_t pid = 0;
  std::string endpoint;
  std::string name;
  ConnectionState connection;
  std::optional<Mode> approval;
  std::vector<Summary> pending;
  std::optional<std::string> decision_error;
  std::vector<ProfileStatus> profiles;
  friend bool operator==(const ReceiveStatus&, const ReceiveStatus&) = default;
};

// {"version":2,"stop":false,"decision":null|{"id":..,"allow":..,"kind":..},"retry":false}
std::string write_local_request(const LocalRequest& request);

const json::EnumSpec& json_enum_spec(const DecisionKind*);
const json::EnumSpec& json_enum_spec(const StorageMarker*);
const json::EnumSpec& json_enum_spec(const CommandMarker*);
const json::RecordSpec& json_record_spec(const Decision*);
const json::RecordSpec& json_record_spec(const LocalRequest*);
const json::RecordSpec& json_record_spec(const ConnectionState*);
const json::RecordSpec& json_record_spec(const StorageDetails*);
const json::RecordSpec& json_record_spec(const CommandDetails*);
const json::RecordSpec& json_record_spec(const CopyDetails*);
const json::UntaggedSpec& json_untagged_spec(const Details*);
const json::RecordSpec& json_record_spec(const Summary*);
const json::RecordSpec& json_record_spec(const ProfileStatus*);
const json::RecordSpec& json_record_spec(const ReceiveStatus*);

}  // namespace vez::destination
