// The records of the named-destination protocol: the request enumeration
// `Message` carried in an `Envelope`, the reply enumeration
// `DestinationReply`, the `Registration` of a receiving machine and the
// `Route` built on it, the request a return helper reads, the exec output
// `Event`, the storage-signing exchange, and the identity `Proof` and name
// `Owner` records.
//
// JSON forms: compact, members in declaration order, enumerations externally
// tagged (a variant without data as its name, any other as an object whose
// only member is the variant name), byte strings as arrays of numbers,
// absent optional values as null. Readers (json::read_text<T> for a whole
// frame body or file, json::Codec<T> inside another record) accept the
// object and array forms and refuse or skip undeclared members per record:
// `Envelope`, `ExecRequest`, `Approved`, `Registration`, `HelperRequest`,
// `Proof` and `Owner` refuse them, every other record skips them.
//
// The storage request (`Storage`), the storage-signing batch entries and the
// signing configuration are carried as compact JSON texts of their own
// records; these readers only require them to be well formed (the request
// and the configuration an object).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "destination/copy_request.h"
#include "wire/json_records.h"

namespace vez::destination {

// The build identity this program registers under and expects of peers.
std::string_view own_build_identity();

// ---------------------------------------------------------------------------
// Message

struct ProbeRequest {
  std::string token;
  uint16_t port = 0;
  std::pair<uint16_t, uint16_t> ports{};
  std::vector<std::pair<std::string, uint32_t>> advertised;  // address, link speed in Mbit/s
  std::optional<std::string> congestion_control;
  friend bool operator==(const ProbeRequest&, const ProbeRequest&) = default;
};

struct OpenRequest {
  std::string token;
  std::string key;  // raw bytes; the receiving side accepts exactly 32
  friend bool operator==(const OpenRequest&, const OpenRequest&) = default;
};

struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct Identify {
  std::string name;
  std::string challenge;
  friend bool operator==(const Identify&, const Identify&) = default;
};

struct ExecRequest {
  std::vector<std::string> argv;  // raw bytes each
  std::string cwd;                // raw bytes
  friend bool operator==(const ExecRequest&, const ExecRequest&) = default;
};

// A storage authorization request as its compact JSON object text.
struct StorageRequestText {
  std::string json;
  friend bool operator==(const StorageRequestText&, const StorageRequestText&) = default;
};

struct Forward {
  std::string target;
  CopyRequest request;
  friend bool operator==(const Forward&, const Forward&) = default;
};

struct OpenChannel {
  std::string token;
  bool control = false;
  friend bool operator==(const OpenChannel&, const OpenChannel&) = default;
};

// Variants in the protocol's order: TcpProbe, TcpOpen, Ping, Identify, Exec,
// Storage, Request, Forward, Open.
using Message = std::variant<ProbeRequest, OpenRequest, Ping, Identify, ExecRequest,
                             StorageRequestText, CopyRequest, Forward, OpenChannel>;

// "TcpProbe", "TcpOpen", ...
std::string_view message_name(const Message& message);

// ---------------------------------------------------------------------------
// DestinationReply

struct TcpProbed {
  std::vector<TcpCandidate> candidates;
  friend bool operator==(const TcpProbed&, const TcpProbed&) = default;
};
struct TcpCongestionRejected {
  std::string text;
  friend bool operator==(const TcpCongestionRejected&, const TcpCongestionRejected&) = default;
};
struct Ready {
  friend bool operator==(const Ready&, const Ready&) = default;
};

// An SSH signature over a challenge, with the key that made it.
struct Proof {
  std::string public_key;  // one OpenSSH public-key line
  std::string signature;   // armored SSHSIG text
  friend bool operator==(const Proof&, const Proof&) = default;
};

struct Approved {
  std::string token;
  std::string destination;  // raw bytes
  std::array<unsigned char, 16> enrollment{};
  std::array<unsigned char, 32> request{};
  std::array<unsigned char, 32> digest{};
  std::string receipt_key;
  friend bool operator==(const Approved&, const Approved&) = default;
};

struct ReplyError {
  std::string text;
  friend bool operator==(const ReplyError&, const ReplyError&) = default;
};

// Variants in order: TcpProbed, TcpCongestionRejected, Ready, Identity,
// Approved, Error.
using DestinationReply =
    std::variant<TcpProbed, TcpCongestionRejected, Ready, Proof, Approved, ReplyError>;

// ---------------------------------------------------------------------------
// Registration, Route, Envelope, HelperRequest

inline constexpr uint16_t kRegistrationVersion = 3;
inline constexpr uint16_t kEnvelopeVersion = 2;
inline constexpr uint16_t kHelperRequestVersion = 1;

struct Registration {
  uint16_t version = kRegistrationVersion;
  std::string identity;
  std::string socket;  // a path, written as a JSON string
  std::string secret;
  std::string program;  // raw bytes
  friend bool operator==(const Registration&, const Registration&) = default;
};

struct Route {
  Registration registration;
  std::string token;
  friend bool operator==(const Route&, const Route&) = default;
};

struct Envelope {
  uint16_t version = kEnvelopeVersion;
  std::string identity;
  std::string secret;
  Message message;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

struct HelperRequest {
  uint16_t version = kHelperRequestVersion;
  std::string identity;
  CopyRequest request;
  friend bool operator==(const HelperRequest&, const HelperRequest&) = default;
};

// ---------------------------------------------------------------------------
// Exec output

inline constexpr size_t kMaxCommandOutputPiece = 16'384;

struct StdoutPiece {
  std::string bytes;
  friend bool operator==(const StdoutPiece&, const StdoutPiece&) = default;
};
struct StderrPiece {
  std::string bytes;
  friend bool operator==(const StderrPiece&, const StderrPiece&) = default;
};
struct Exited {
  std::optional<int32_t> code;
  std::optional<int32_t> signal;
  friend bool operator==(const Exited&, const Exited&) = default;
};
// Variants in order: Stdout, Stderr, Exited, Error.
using Event = std::variant<StdoutPiece, StderrPiece, Exited, ReplyError>;

// ---------------------------------------------------------------------------
// Storage signing

struct SignBatch {
  std::vector<std::string> requests;  // compact JSON text of each unsigned request
  friend bool operator==(const SignBatch&, const SignBatch&) = default;
};
struct Finish {
  friend bool operator==(const Finish&, const Finish&) = default;
};
// Variants in order: Sign, Finish.
using StorageSigningRequest = std::variant<SignBatch, Finish>;

struct SigningConfiguration {
  std::string json;  // compact JSON object text
  friend bool operator==(const SigningConfiguration&, const SigningConfiguration&) = default;
};
struct Signed {
  std::vector<std::string> results;
  friend bool operator==(const Signed&, const Signed&) = default;
};
struct Finished {
  friend bool operator==(const Finished&, const Finished&) = default;
};
// Variants in order: Configuration, Signed, Finished, Error.
using StorageSigningReply = std::variant<SigningConfiguration, Signed, Finished, ReplyError>;

// ---------------------------------------------------------------------------
// Name ownership

inline constexpr uint16_t kOwnerVersion = 1;

struct Owner {
  uint16_t version = kOwnerVersion;
  std::string public_key;  // one OpenSSH public-key line
  friend bool operator==(const Owner&, const Owner&) = default;
};

// ---------------------------------------------------------------------------
// Writers. Each returns a new buffer (room for 128 bytes to start) holding
// the record's compact JSON. Writing a registration whose socket path is not
// valid UTF-8 fails with "path contains invalid UTF-8 characters".

std::string write_message_json(const Message& message);
std::string write_destination_reply(const DestinationReply& reply);
Result<std::string> write_registration_json(const Registration& registration);
Result<std::string> write_route(const Route& route);
std::string write_envelope(const Envelope& envelope);
std::string write_helper_request(const HelperRequest& request);
std::string write_exec_event(const Event& event);
std::string write_storage_signing_request(const StorageSigningRequest& request);
std::string write_storage_signing_reply(const StorageSigningReply& reply);
std::string encode_identity_proof_json(const Proof& proof);
std::string write_owner_json(const Owner& owner);

// The same writers appending to a JSON writer.
void write_message_json(JsonWriter& w, const Message& message);
Status write_registration_json(JsonWriter& w, const Registration& registration);

// ---------------------------------------------------------------------------
// Reader hooks.

const json::RecordSpec& json_record_spec(const ProbeRequest*);
const json::RecordSpec& json_record_spec(const OpenRequest*);
const json::RecordSpec& json_record_spec(const Identify*);
const json::RecordSpec& json_record_spec(const ExecRequest*);
const json::RecordSpec& json_record_spec(const Forward*);
const json::RecordSpec& json_record_spec(const OpenChannel*);
const json::VariantSpec& json_variant_spec(const Message*);
const json::RecordSpec& json_record_spec(const Proof*);
const json::RecordSpec& json_record_spec(const Approved*);
const json::VariantSpec& json_variant_spec(const DestinationReply*);
const json::RecordSpec& json_record_spec(const Registration*);
const json::RecordSpec& json_record_spec(const Route*);
const json::RecordSpec& json_record_spec(const Envelope*);
const json::RecordSpec& json_record_spec(const HelperRequest*);
const json::RecordSpec& json_record_spec(const Exited*);
const json::VariantSpec& json_variant_spec(const Event*);
const json::VariantSpec& json_variant_spec(const StorageSigningRequest*);
const json::VariantSpec& json_variant_spec(const StorageSigningReply*);
const json::RecordSpec& json_record_spec(const Owner*);

}  // namespace vez::destination
