/*
 * Turns enrollment IDs, SSH endpoints and the six enrollment records into text and back. An ID is
 * read from exactly 32 lowercase hexadecimal digits and must carry the RFC 4122 variant and
 * version bits; generate_uuid_v4 sets those bits on random bytes, so its IDs always pass the same
 * check. Endpoint words are limited to a small ASCII byte set. Each record has a json::RecordSpec
 * that the JSON reader parses it by, picked through the json_record_spec overloads. Each record
 * also has a to_json that writes it with JsonObjectWriter, using the same member names in the same
 * order as its spec, so a written record reads back under that spec.
 */
#include "restricted/enrollment_records.h"

#include <span>

#include "base/json_text.h"
#include "base/text.h"
#include "crypto/random.h"

namespace vez::restricted {
namespace {

// Only lowercase a to f count as letters, so an ID written with uppercase digits is refused by
// parse_enrollment_id.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Valid only after is_hex_digit has passed: 'c' gives 12 and '7' gives 7.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// A plain ASCII range test that does not depend on the locale.
bool is_endpoint_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Letters, digits, ".", "_", "-" (and ":" where allowed), not beginning
// with "-", not empty.
bool is_endpoint_word(std::string_view word, bool allow_colon) {
  // An empty word or one that starts with "-" is refused before the bytes are checked, so a word
  // such as "-p" cannot be read as an option.
  if (word.empty() || word.front() == '-') return false;
  for (char c : word) {
    if (!is_endpoint_byte(c) && !(allow_colon && c == ':')) return false;
  }
  return true;
}

// Builds one compact JSON object by appending to a single string. Numbers are written in decimal,
// texts through json_string, the ID as an array of byte values and the port as a number or null.
class JsonObjectWriter {
 public:
  JsonObjectWriter() { out_ = "{"; }
  void name(std::string_view member) {
    // out_ holds only "{" until the first member is written, so every member except the first gets
    // a comma in front of it.
    if (out_.size() > 1) out_ += ',';
    out_ += '"';
    out_ += member;
    out_ += "\":";
  }
  void number(std::string_view member, uint64_t value) {
    name(member);
    out_ += std::to_string(value);
  }
  void text(std::string_view member, std::string_view value) {
    name(member);
    out_ += json_string(value);
  }
  // The ID is written as a JSON array of its 16 byte values, such as [0,255,...], and not as
  // hexadecimal text.
  void id(const EnrollmentId& value) {
    name("id");
    out_ += '[';
    for (size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out_ += ',';
      out_ += std::to_string(value[i]);
    }
    out_ += ']';
  }
  void port(std::optional<uint16_t> value) {
    name("port");
    // An absent port is written as null and is never left out, so the object always has the same
    // members.
    out_ += value ? std::to_string(*value) : std::string("null");
  }
  // Rvalue-qualified: callers must write std::move(w).finish(). The buffer is moved out, which
  // leaves the writer spent.
  std::string finish() && {
    out_ += '}';
    return std::move(out_);
  }

 private:
  std::string out_;
};

// Each entry ties a JSON name to a record field. kOpen lets the reader skip unknown members. These
// names must be the same as the ones to_json writes, or a written record would not read back.
constexpr json::Member kInstallRequestMembers[] = {
    json::member<&InstallRequest::version>("version"),
    json::member<&InstallRequest::id>("id"),
    json::member<&InstallRequest::target_login>("target_login"),
    json::member<&InstallRequest::requested_destination>("requested_destination"),
    json::member<&InstallRequest::public_key>("public_key"),
};
constexpr json::RecordSpec kInstallRequest{"struct InstallRequest", json::kOpen,
                                           kInstallRequestMembers};

constexpr json::Member kInstallResponseMembers[] = {
    json::member<&InstallResponse::version>("version"),
    json::member<&InstallResponse::id>("id"),
    json::member<&InstallResponse::target_login>("target_login"),
    json::member<&InstallResponse::remote_home>("remote_home"),
    json::member<&InstallResponse::requested_parent>("requested_parent"),
    json::member<&InstallResponse::canonical_root>("canonical_root"),
    json::member<&InstallResponse::canonical_destination>("canonical_destination"),
    json::member<&InstallResponse::receiver_path>("receiver_path"),
    json::member<&InstallResponse::receipt_public_key>("receipt_public_key"),
    json::member<&InstallResponse::change>("change"),
};
constexpr json::RecordSpec kInstallResponse{"struct InstallResponse", json::kOpen,
                                            kInstallResponseMembers};

constexpr json::Member kRevokeRequestMembers[] = {
    json::member<&RevokeRequest::version>("version"),
    json::member<&RevokeRequest::id>("id"),
    json::member<&RevokeRequest::target_login>("target_login"),
    json::member<&RevokeRequest::public_key>("public_key"),
};
constexpr json::RecordSpec kRevokeRequest{"struct RevokeRequest", json::kOpen,
                                          kRevokeRequestMembers};

// In the pending and local specs, port is the only member marked kOptional.
constexpr json::Member kPendingMembers[] = {
    json::member<&PendingEnrollment::version>("version"),
    json::member<&PendingEnrollment::id>("id"),
    json::member<&PendingEnrollment::host>("host"),
    json::member<&PendingEnrollment::port>("port", json::kOptional),
    json::member<&PendingEnrollment::target_login>("target_login"),
    json::member<&PendingEnrollment::requested_destination>("requested_destination"),
};
constexpr json::RecordSpec kPending{"struct PendingEnrollment", json::kOpen, kPendingMembers};

constexpr json::Member kLocalMembers[] = {
    json::member<&LocalEnrollment::version>("version"),
    json::member<&LocalEnrollment::id>("id"),
    json::member<&LocalEnrollment::host>("host"),
    json::member<&LocalEnrollment::port>("port", json::kOptional),
    json::member<&LocalEnrollment::target_login>("target_login"),
    json::member<&LocalEnrollment::remote_home>("remote_home"),
    json::member<&LocalEnrollment::requested_parent>("requested_parent"),
    json::member<&LocalEnrollment::canonical_root>("canonical_root"),
    json::member<&LocalEnrollment::receiver_path>("receiver_path"),
    json::member<&LocalEnrollment::receipt_public_key>("receipt_public_key"),
    json::member<&LocalEnrollment::canonical_destination>("canonical_destination"),
};
constexpr json::RecordSpec kLocal{"struct LocalEnrollment", json::kOpen, kLocalMembers};

constexpr json::Member kReceiverMembers[] = {
    json::member<&ReceiverEnrollment::version>("version"),
    json::member<&ReceiverEnrollment::id>("id"),
    json::member<&ReceiverEnrollment::target_login>("target_login"),
    json::member<&ReceiverEnrollment::signer>("signer"),
    json::member<&ReceiverEnrollment::root>("root"),
    json::member<&ReceiverEnrollment::root_dev>("root_dev"),
    json::member<&ReceiverEnrollment::root_ino>("root_ino"),
    json::member<&ReceiverEnrollment::ssh_keygen>("ssh_keygen"),
    json::member<&ReceiverEnrollment::receiver_path>("receiver_path"),
    json::member<&ReceiverEnrollment::destination>("destination"),
};
constexpr json::RecordSpec kReceiver{"struct ReceiverEnrollment", json::kOpen, kReceiverMembers};

}  // namespace

std::string enrollment_id_text(const EnrollmentId& id) {
  return encode_hex_lowercase(id);
}

bool is_rfc4122_uuid(const EnrollmentId& id) {
  // The version is the high nibble of byte 6, and the top two bits of byte 8 must be 10 (mask
  // 0xC0, value 0x80). For example, byte 6 = 0x4a gives version 4.
  const int version = id[6] >> 4;
  return (id[8] & 0xC0) == 0x80 && version >= 1 && version <= 8;
}

Result<EnrollmentId> parse_enrollment_id(std::string_view text) {
  // The length is checked first, so the decoding loop below never reads past the end of the text.
  if (text.size() != 32) return fail("enrollment ID must be 32 lowercase hexadecimal characters");
  for (char c : text) {
    if (!is_hex_digit(c)) return fail("enrollment ID must be 32 lowercase hexadecimal characters");
  }
  EnrollmentId id{};
  for (size_t i = 0; i < id.size(); ++i) {
    // Each byte comes from two digits, the high one first: "3f" gives 3*16+15 = 63.
    id[i] = static_cast<unsigned char>(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
  }
  if (!is_rfc4122_uuid(id)) return fail("enrollment ID must be an RFC 4122 UUID");
  return id;
}

EnrollmentId generate_uuid_v4() {
  EnrollmentId id{};
  // All 16 bytes are random first. The two lines below then overwrite only the version and variant
  // bits.
  crypto::random_bytes(std::span<unsigned char>(id.data(), id.size()));
  // Keeps the low nibble of byte 6 and sets the high nibble to 4.
  id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);
  // Keeps the low six bits of byte 8 and sets the top two to 10, so is_rfc4122_uuid accepts every
  // ID made here.
  id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);
  return id;
}

std::string enrollment_marker(const EnrollmentId& id) {
  return "vez-enrollment:" + enrollment_id_text(id);
}

Result<EnrollmentEndpoint> enrollment_endpoint_from_ssh(std::string_view user,
                                                        std::string_view host,
                                                        std::optional<uint16_t> port) {
  // A colon is allowed only in the host, which lets an IPv6 literal through. The user may never
  // contain one.
  if (!is_endpoint_word(user, false) || !is_endpoint_word(host, true)) {
    return fail("invalid native enrollment endpoint");
  }
  // User and host are joined with "@". The port is stored beside them and not in the text.
  return EnrollmentEndpoint{std::string(user) + "@" + std::string(host), port};
}

Result<EnrollmentEndpoint> parse_enrollment_endpoint(std::string_view text) {
  static constexpr std::string_view kShape =
      "enrollment endpoint must be [user@]host using only letters, digits, dot, underscore, and "
      "hyphen";
  std::string_view host = text;
  // The text is split at the first "@". An empty user, as in "@host", fails is_endpoint_word, and
  // a second "@" in the host is refused.
  if (size_t at = text.find('@'); at != std::string_view::npos) {
    host = text.substr(at + 1);
    if (host.find('@') != std::string_view::npos) {
      return fail("enrollment endpoint contains more than one @");
    }
    if (!is_endpoint_word(text.substr(0, at), false)) return fail(std::string(kShape));
  }
  // No colon is allowed here, unlike enrollment_endpoint_from_ssh, so an IPv6 literal cannot be
  // entered in this form.
  if (!is_endpoint_word(host, false)) return fail(std::string(kShape));
  if (host == "none") return fail("none is not an enrollment host");
  // The text is stored exactly as given. An endpoint from the command line never carries a port.
  return EnrollmentEndpoint{std::string(text), std::nullopt};
}

std::string display_enrollment_endpoint(const EnrollmentEndpoint& endpoint) {
  std::string out = endpoint.destination;
  // The last "@" marks the start of the host. A host containing ":" is put in brackets so that an
  // added port stays unambiguous: "u@fe80::1" with port 2222 gives "u@[fe80::1]:2222".
  if (size_t at = out.rfind('@'); at != std::string::npos) {
    const std::string host = out.substr(at + 1);
    if (host.find(':') != std::string::npos) out = out.substr(0, at) + "@[" + host + "]";
  }
  if (endpoint.port) out += ":" + std::to_string(*endpoint.port);
  return out;
}

// The overload is picked from the pointer's static type, so a caller can get a record's spec
// without having an instance.
const json::RecordSpec& json_record_spec(const InstallRequest*) { return kInstallRequest; }
const json::RecordSpec& json_record_spec(const InstallResponse*) { return kInstallResponse; }
const json::RecordSpec& json_record_spec(const RevokeRequest*) { return kRevokeRequest; }
const json::RecordSpec& json_record_spec(const PendingEnrollment*) { return kPending; }
const json::RecordSpec& json_record_spec(const LocalEnrollment*) { return kLocal; }
const json::RecordSpec& json_record_spec(const ReceiverEnrollment*) { return kReceiver; }

// Members are written in kInstallRequestMembers order. A field added to the record needs an entry
// both here and in the spec.
std::string to_json(const InstallRequest& r) {
  JsonObjectWriter w;
  w.number("version", r.version);
  w.id(r.id);
  w.text("target_login", r.target_login);
  w.text("requested_destination", r.requested_destination);
  w.text("public_key", r.public_key);
  return std::move(w).finish();
}

std::string to_json(const InstallResponse& r) {
  JsonObjectWriter w;
  w.number("version", r.version);
  w.id(r.id);
  w.text("target_login", r.target_login);
  w.text("remote_home", r.remote_home);
  w.text("requested_parent", r.requested_parent);
  w.text("canonical_root", r.canonical_root);
  w.text("canonical_destination", r.canonical_destination);
  w.text("receiver_path", r.receiver_path);
  w.text("receipt_public_key", r.receipt_public_key);
  w.text("change", r.change);
  return std::move(w).finish();
}

std::string to_json(const RevokeRequest& r) {
  JsonObjectWriter w;
  w.number("version", r.version);
  w.id(r.id);
  w.text("target_login", r.target_login);
  w.text("public_key", r.public_key);
  return std::move(w).finish();
}

// host and port are written as separate members, the same way kPendingMembers names them.
std::string to_json(const PendingEnrollment& r) {
  JsonObjectWriter w;
  w.number("version", r.version);
  w.id(r.id);
  w.text("host", r.host);
  w.port(r.port);
  w.text("target_login", r.target_login);
  w.text("requested_destination", r.requested_destination);
  return std::move(w).finish();
}

// canonical_destination is written last, as kLocalMembers lists it, and not in the order of
// InstallResponse.
std::string to_json(const LocalEnrollment& r) {
  JsonObjectWriter w;
  w.number("version", r.version);
  w.id(r.id);
  w.text("host", r.host);
  w.port(r.port);
  w.text("target_login", r.target_login);
  w.text("remote_home", r.remote_home);
  w.text("requested_parent", r.requested_parent);
  w.text("canonical_root", r.canonical_root);
  w.text("receiver_path", r.receiver_path);
  w.text("receipt_public_key", r.receipt_public_key);
  w.text("canonical_destination", r.canonical_destination);
  return std::move(w).finish();
}

std::string to_json(const ReceiverEnrollment& r) {
  JsonObjectWriter w;
  w.number("version", r.version);
  w.id(r.id);
  w.text("target_login", r.target_login);
  w.text("signer", r.signer);
  w.text("root", r.root);
  // The device and inode numbers are written as plain decimal numbers and not as strings.
  w.number("root_dev", r.root_dev);
  w.number("root_ino", r.root_ino);
  w.text("ssh_keygen", r.ssh_keygen);
  w.text("receiver_path", r.receiver_path);
  w.text("destination", r.destination);
  return std::move(w).finish();
}

}  // namespace vez::restricted
