// Records of other subsystems that are read from JSON by the rules of the
// strict reader (base/json_reader.h): the session pool's request and reply,
// the settings of a receiving profile, the artifacts of a release manifest,
// and the enumerations they and the TCP candidates use.
//
// Readers: json::read_text<T>(text) for a whole message,
// json::Codec<T> inside an enclosing record, json::read_from_value<T>(value)
// for an already parsed value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vez {
namespace json {
struct RecordSpec;
struct EnumSpec;
}  // namespace json
class DebugText;

// The session pool's request: {identity, program, exit}.
struct ClientRequest {
  std::string identity;
  std::optional<std::string> program;
  bool exit = false;

  friend bool operator==(const ClientRequest&, const ClientRequest&) = default;
};

// The session pool's answer: {status, identity}.
struct PoolReply {
  std::string status;
  std::string identity;

  friend bool operator==(const PoolReply&, const PoolReply&) = default;
};

// How a receiving profile approves requests.
enum class Mode : unsigned char { kAsk = 0, kAlways = 1 };
// How a receiving profile announces requests.
enum class Notifications : unsigned char { kDesktop = 0, kOff = 1 };
// Where a candidate TCP data address came from.
enum class TcpCandidateSource : unsigned char { kRemoteInterface = 0, kSshTarget = 1 };

// One candidate data address of a direct TCP connection; written only as
// JSON, in named-destination replies, and in diagnostics.
struct TcpCandidate {
  std::string address;
  uint32_t speed_mbps = 0;
  TcpCandidateSource source = TcpCandidateSource::kRemoteInterface;
  std::optional<bool> reachable;  // none: not probed
  bool selected = false;

  friend bool operator==(const TcpCandidate&, const TcpCandidate&) = default;
};

// The settings of one receiving profile.
struct Settings {
  uint16_t version = 0;
  uint64_t revision = 0;
  bool enabled = false;
  std::string name;
  std::string cwd;
  bool cwd_explicit = false;
  std::optional<std::string> root;
  std::optional<std::string> auto_approve_root;
  std::vector<std::string> servers;
  uint64_t max_bytes = 0;
  uint64_t max_entries = 0;
  uint64_t max_delete = 0;
  Mode approval = Mode::kAsk;
  Notifications notifications = Notifications::kDesktop;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// One file of a release: its name, SHA-256 digest (hex) and size.
struct ReleaseFile {
  std::string name;
  std::string sha256;
  uint64_t size = 0;

  friend bool operator==(const ReleaseFile&, const ReleaseFile&) = default;
};

// The files of one platform in a release manifest.
struct ReleaseArtifact {
  ReleaseFile binary;
  ReleaseFile archive;

  friend bool operator==(const ReleaseArtifact&, const ReleaseArtifact&) = default;
};

const json::RecordSpec& json_record_spec(const ClientRequest*);
const json::RecordSpec& json_record_spec(const PoolReply*);
const json::RecordSpec& json_record_spec(const Settings*);
const json::RecordSpec& json_record_spec(const ReleaseFile*);
const json::RecordSpec& json_record_spec(const ReleaseArtifact*);
const json::RecordSpec& json_record_spec(const TcpCandidate*);
const json::EnumSpec& json_enum_spec(const Mode*);
const json::EnumSpec& json_enum_spec(const Notifications*);
const json::EnumSpec& json_enum_spec(const TcpCandidateSource*);

// Compact JSON with the members in declaration order, as the session pool
// writes them: {"identity":..,"program":..,"exit":..} and
// {"status":..,"identity":..}. `program` none is written as null.
std::string to_json(const ClientRequest& request);
std::string to_json(const PoolReply& reply);
// [{"address":..,"speed_mbps":..,"source":..,"reachable":..,"selected":..},...]
std::string to_json(const std::vector<TcpCandidate>& candidates);

// Text forms: RemoteInterface or SshTarget;
// TcpCandidate { address: "…", speed_mbps: 1000, source: SshTarget, reachable: Some(true),
// selected: false }
void write_debug_text(DebugText& t, TcpCandidateSource v);
void write_debug_text(DebugText& t, const TcpCandidate& v);

}  // namespace vez
