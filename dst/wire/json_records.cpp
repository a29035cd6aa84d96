/*
 * Describes the JSON shape of six record types and three enums as constant tables, which are
 * handed out through overloads keyed on a pointer type. Each member entry binds a field pointer to
 * its JSON key, optionally with kDefaulted or kOptional. Each enum spec lists names in enumerator
 * order. JSON output is written by hand for ClientRequest, PoolReply and lists of TcpCandidate, in
 * the same key order as their tables, and debug text is written for TcpCandidate.
 */
#include "wire/json_records.h"

#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "base/json_reader.h"

namespace vez {
namespace {

constexpr json::Member kClientRequestMembers[] = {
    json::member<&ClientRequest::identity>("identity"),
    json::member<&ClientRequest::program>("program", json::kDefaulted),
    json::member<&ClientRequest::exit>("exit", json::kDefaulted),
};
// The leading string of each RecordSpec is a type name, kept apart from the member keys;
// ClientRequest, PoolReply and TcpCandidate are kOpen, while the other three are kClosed.
constexpr json::RecordSpec kClientRequest{"struct ClientRequest", json::kOpen,
                                          kClientRequestMembers};

constexpr json::Member kPoolReplyMembers[] = {
    json::member<&PoolReply::status>("status"),
    json::member<&PoolReply::identity>("identity"),
};
constexpr json::RecordSpec kPoolReply{"struct PoolReply", json::kOpen, kPoolReplyMembers};

// Seven of these fourteen entries carry no flag: version, enabled, name, cwd, max_bytes,
// max_entries and max_delete.
constexpr json::Member kSettingsMembers[] = {
    json::member<&Settings::version>("version"),
    json::member<&Settings::revision>("revision", json::kDefaulted),
    json::member<&Settings::enabled>("enabled"),
    json::member<&Settings::name>("name"),
    json::member<&Settings::cwd>("cwd"),
    json::member<&Settings::cwd_explicit>("cwd_explicit", json::kDefaulted),
    json::member<&Settings::root>("root", json::kOptional),
    json::member<&Settings::auto_approve_root>("auto_approve_root", json::kDefaulted),
    json::member<&Settings::servers>("servers", json::kDefaulted),
    json::member<&Settings::max_bytes>("max_bytes"),
    json::member<&Settings::max_entries>("max_entries"),
    json::member<&Settings::max_delete>("max_delete"),
    json::member<&Settings::approval>("approval", json::kDefaulted),
    json::member<&Settings::notifications>("notifications", json::kDefaulted),
};
constexpr json::RecordSpec kSettings{"struct Settings", json::kClosed, kSettingsMembers};

constexpr json::Member kReleaseFileMembers[] = {
    json::member<&ReleaseFile::name>("name"),
    json::member<&ReleaseFile::sha256>("sha256"),
    json::member<&ReleaseFile::size>("size"),
};
constexpr json::RecordSpec kReleaseFile{"struct ReleaseFile", json::kClosed, kReleaseFileMembers};

constexpr json::Member kReleaseArtifactMembers[] = {
    json::member<&ReleaseArtifact::binary>("binary"),
    json::member<&ReleaseArtifact::archive>("archive"),
};
constexpr json::RecordSpec kReleaseArtifact{"struct ReleaseArtifact", json::kClosed,
                                            kReleaseArtifactMembers};

constexpr json::Member kTcpCandidateMembers[] = {
    json::member<&TcpCandidate::address>("address"),
    json::member<&TcpCandidate::speed_mbps>("speed_mbps"),
    json::member<&TcpCandidate::source>("source"),
    json::member<&TcpCandidate::reachable>("reachable", json::kOptional),
    json::member<&TcpCandidate::selected>("selected"),
};
constexpr json::RecordSpec kTcpCandidate{"struct TcpCandidate", json::kOpen, kTcpCandidateMembers};

// Names are looked up by enumerator value, so each array must follow its enum's declaration order;
// to_json and write_debug_text index kTcpCandidateSourceNames directly with the cast value.
constexpr std::string_view kModeNames[] = {"ask", "always"};
constexpr json::EnumSpec kMode{kModeNames};
constexpr std::string_view kNotificationsNames[] = {"desktop", "off"};
constexpr json::EnumSpec kNotifications{kNotificationsNames};
constexpr std::string_view kTcpCandidateSourceNames[] = {"RemoteInterface", "SshTarget"};
constexpr json::EnumSpec kTcpCandidateSource{kTcpCandidateSourceNames};

}  // namespace

// The pointer argument only selects the overload and is never used, so a null pointer of the right
// type is enough.
const json::RecordSpec& json_record_spec(const ClientRequest*) { return kClientRequest; }
const json::RecordSpec& json_record_spec(const PoolReply*) { return kPoolReply; }
const json::RecordSpec& json_record_spec(const Settings*) { return kSettings; }
const json::RecordSpec& json_record_spec(const ReleaseFile*) { return kReleaseFile; }
const json::RecordSpec& json_record_spec(const ReleaseArtifact*) { return kReleaseArtifact; }
const json::RecordSpec& json_record_spec(const TcpCandidate*) { return kTcpCandidate; }
const json::EnumSpec& json_enum_spec(const Mode*) { return kMode; }
const json::EnumSpec& json_enum_spec(const Notifications*) { return kNotifications; }
const json::EnumSpec& json_enum_spec(const TcpCandidateSource*) { return kTcpCandidateSource; }

std::string to_json(const ClientRequest& request) {
  // ordered_json keeps insertion order, so keys come out in the same order as the member table.
  nlohmann::ordered_json j;
  j["identity"] = request.identity;
  // An empty program is written as JSON null rather than being left out.
  j["program"] = request.program ? nlohmann::ordered_json(*request.program) : nullptr;
  j["exit"] = request.exit;
  // An indent of -1 gives a single line; error_handler replace puts U+FFFD in place of invalid
  // UTF-8 instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_json(const PoolReply& reply) {
  nlohmann::ordered_json j;
  j["status"] = reply.status;
  j["identity"] = reply.identity;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_json(const std::vector<TcpCandidate>& candidates) {
  // Starting from an explicit array makes an empty input print as [] rather than null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const TcpCandidate& c : candidates) {
    nlohmann::ordered_json j;
    j["address"] = c.address;
    j["speed_mbps"] = c.speed_mbps;
    // The enum value indexes the name table directly, as in write_debug_text below.
    j["source"] = kTcpCandidateSourceNames[static_cast<size_t>(c.source)];
    // A reachable with no value is written as null, so every candidate has all five keys.
    j["reachable"] = c.reachable ? nlohmann::ordered_json(*c.reachable) : nullptr;
    j["selected"] = c.selected;
    list.push_back(std::move(j));
  }
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void write_debug_text(DebugText& t, TcpCandidateSource v) {
  // Writes the enumerator's name from the same table the JSON output uses.
  t.raw(kTcpCandidateSourceNames[static_cast<size_t>(v)]);
}

void write_debug_text(DebugText& t, const TcpCandidate& v) {
  // Fields follow the order of the JSON table; reachable goes through the overload for its
  // optional type.
  t.begin_record("TcpCandidate");
  t.field("address").text(v.address);
  t.field("speed_mbps").unsigned_integer(v.speed_mbps);
  t.field("source");
  write_debug_text(t, v.source);
  t.field("reachable");
  write_debug_text(t, v.reachable);
  t.field("selected").boolean(v.selected);
  t.end_record();
}

}  // namespace vez
