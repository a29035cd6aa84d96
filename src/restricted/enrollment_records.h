// Command-restricted receivers: the vocabulary every enrollment operation
// shares. An enrollment ID (a random RFC 4122 UUID, shown as 32 lowercase
// hexadecimal digits), the SSH endpoint through which a receiving account is
// managed, and the JSON records exchanged with the account's management
// modes and kept in the state directories of both machines.
//
// Every record is written compactly ("{...}", members in declaration order,
// no line feed) with format version 4 and read by the strict JSON reader as
// an open record (unknown members are skipped).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_reader.h"

namespace vez::restricted {

inline constexpr uint16_t kEnrollmentRecordVersion = 4;
inline constexpr size_t kEnrollmentRequestLimit = 262'144;
inline constexpr size_t kEnrollmentKeyLimit = 131'072;

using EnrollmentId = std::array<unsigned char, 16>;

// 32 lowercase hexadecimal digits.
std::string enrollment_id_text(const EnrollmentId& id);
// "enrollment ID must be 32 lowercase hexadecimal characters", "enrollment
// ID must be an RFC 4122 UUID".
Result<EnrollmentId> parse_enrollment_id(std::string_view text);
// The variant bits 10 and a version from 1 to 8.
bool is_rfc4122_uuid(const EnrollmentId& id);
EnrollmentId generate_uuid_v4();

// "vez-enrollment:{id}", the comment of the enrollment key and the marker of
// its authorized_keys line.
std::string enrollment_marker(const EnrollmentId& id);

struct EnrollmentEndpoint {
  std::string destination;  // "[user@]host", handed to ssh after "--"
  std::optional<uint16_t> port;
  bool operator==(const EnrollmentEndpoint&) const = default;
};

// From an SSH user, host and port. Both must be non-empty, must not begin
// with "-" and may hold only ASCII letters, digits, ".", "_" and "-" (the
// host also ":" for an IPv6 address): these texts end up in shell command
// lines of the via proxy. "invalid native enrollment endpoint".
Result<EnrollmentEndpoint> enrollment_endpoint_from_ssh(std::string_view user,
                                                        std::string_view host,
                                                        std::optional<uint16_t> port);
// "[user@]host" from the command line (no port).
Result<EnrollmentEndpoint> parse_enrollment_endpoint(std::string_view text);
// "user@host", "user@[fe80::1]:2222".
std::string display_enrollment_endpoint(const EnrollmentEndpoint& endpoint);

// --- Exchange records.

struct InstallRequest {
  uint16_t version = kEnrollmentRecordVersion;
  EnrollmentId id{};
  std::string target_login;
  std::string requested_destination;
  std::string public_key;
};

struct InstallResponse {
  uint16_t version = kEnrollmentRecordVersion;
  EnrollmentId id{};
  std::string target_login;
  std::string remote_home;
  std::string requested_parent;
  std::string canonical_root;
  std::string canonical_destination;
  std::string receiver_path;
  std::string receipt_public_key;
  std::string change;
};

struct RevokeRequest {
  uint16_t version = kEnrollmentRecordVersion;
  EnrollmentId id{};
  std::string target_login;
  std::string public_key;
};

// --- State records.

struct PendingEnrollment {
  uint16_t version = kEnrollmentRecordVersion;
  EnrollmentId id{};
  std::string host;
  std::optional<uint16_t> port;
  std::string target_login;
  std::string requested_destination;
};

// The enrollment as the receiving account confirmed it. The enrollment
// covers `canonical_destination` and what lies beneath it.
struct LocalEnrollment {
  uint16_t version = kEnrollmentRecordVersion;
  EnrollmentId id{};
  std::string host;
  std::optional<uint16_t> port;
  std::string target_login;
  std::string remote_home;
  std::string requested_parent;
  std::string canonical_root;
  std::string receiver_path;
  std::string receipt_public_key;
  std::string canonical_destination;
};

// config.json on the receiving account. `root` is the destination's parent
// as opened (with its device and inode numbers); `destination` is the
// enrolled destination itself, the only place a grant may write below.
struct ReceiverEnrollment {
  uint16_t version = kEnrollmentRecordVersion;
  EnrollmentId id{};
  std::string target_login;
  std::string signer;
  std::string root;
  uint64_t root_dev = 0;
  uint64_t root_ino = 0;
  std::string ssh_keygen;
  std::string receiver_path;
  std::string destination;
};

const json::RecordSpec& json_record_spec(const InstallRequest*);
const json::RecordSpec& json_record_spec(const InstallResponse*);
const json::RecordSpec& json_record_spec(const RevokeRequest*);
const json::RecordSpec& json_record_spec(const PendingEnrollment*);
const json::RecordSpec& json_record_spec(const LocalEnrollment*);
const json::RecordSpec& json_record_spec(const ReceiverEnrollment*);

std::string to_json(const InstallRequest& r);
std::string to_json(const InstallResponse& r);
std::string to_json(const RevokeRequest& r);
std::string to_json(const PendingEnrollment& r);
std::string to_json(const LocalEnrollment& r);
std::string to_json(const ReceiverEnrollment& r);

// A JSON string as these records write it.
std::string json_quote(std::string_view text);

}  // namespace vez::restricted
