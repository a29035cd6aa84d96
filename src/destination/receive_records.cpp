/*
 * Describes the JSON shape of each control-socket record as constant tables, hands them out
 * through overloads chosen by pointer type, and writes the one outgoing request by hand. A
 * RecordSpec pairs the name used in messages, whether undeclared members are refused (kClosed) or
 * skipped (kOpen), and its member list, where kDefaulted and kOptional mark members that may be
 * absent. The writer indexes kDecisionKindNames by the enum's value, so the order of those names
 * must follow DecisionKind's declaration.
 */
#include "destination/receive_records.h"

#include "base/json_reader.h"
#include "destination/json_writer.h"

namespace vez::destination {
namespace {

// Order follows DecisionKind: kCopy is 0 and reads or writes "copy", kStorage is 2 and "storage";
// reordering either side changes the wire text.
constexpr std::string_view kDecisionKindNames[] = {"copy", "command", "storage"};
constexpr json::EnumSpec kDecisionKind{kDecisionKindNames};
// Single-name enums: a "kind" member reads only as "storage" here and only as "command" below,
// which is what tells the two marked Details shapes apart.
constexpr std::string_view kStorageMarkerNames[] = {"storage"};
constexpr json::EnumSpec kStorageMarker{kStorageMarkerNames};
constexpr std::string_view kCommandMarkerNames[] = {"command"};
constexpr json::EnumSpec kCommandMarker{kCommandMarkerNames};

constexpr json::Member kDecisionMembers[] = {
    json::member<&Decision::id>("id"),
    json::member<&Decision::allow>("allow"),
    json::member<&Decision::kind>("kind", json::kDefaulted),
};
// Closed, so a decision with an extra member is refused; id and allow are required and kind may be
// absent.
constexpr json::RecordSpec kDecision{"struct Decision", json::kClosed, kDecisionMembers};

constexpr json::Member kLocalRequestMembers[] = {
    json::member<&LocalRequest::version>("version"),
    json::member<&LocalRequest::stop>("stop"),
    json::member<&LocalRequest::decision>("decision", json::kDefaulted),
    json::member<&LocalRequest::retry>("retry", json::kDefaulted),
};
constexpr json::RecordSpec kLocalRequest{"struct LocalRequest", json::kClosed,
                                         kLocalRequestMembers};

constexpr json::Member kConnectionStateMembers[] = {
    json::member<&ConnectionState::phase>("phase"),
    json::member<&ConnectionState::error>("error", json::kOptional),
    json::member<&ConnectionState::ssh_pid>("ssh_pid", json::kOptional),
};
// Open: members beyond these three are skipped; error and ssh_pid may be absent, leaving the
// optionals empty.
constexpr json::RecordSpec kConnectionState{"struct ConnectionState", json::kOpen,
                                            kConnectionStateMembers};

constexpr json::Member kStorageDetailsMembers[] = {
    json::member<&StorageDetails::kind>("kind"),
    json::member<&StorageDetails::description>("description"),
};
constexpr json::RecordSpec kStorageDetails{"struct Storage", json::kOpen, kStorageDetailsMembers};

constexpr json::Member kCommandDetailsMembers[] = {
    json::member<&CommandDetails::kind>("kind"),
    json::member<&CommandDetails::argv>("argv"),
    json::member<&CommandDetails::cwd>("cwd"),
    json::member<&CommandDetails::permission>("permission"),
};
constexpr json::RecordSpec kCommandDetails{"struct Command", json::kOpen, kCommandDetailsMembers};

constexpr json::Member kCopyDetailsMembers[] = {
    json::member<&CopyDetails::destination>("destination"),
    json::member<&CopyDetails::permission>("permission"),
    json::member<&CopyDetails::max_bytes>("max_bytes"),
    json::member<&CopyDetails::max_entries>("max_entries"),
    json::member<&CopyDetails::max_delete>("max_delete"),
    json::member<&CopyDetails::preserve_permissions>("preserve_permissions"),
};
constexpr json::RecordSpec kCopyDetails{"struct Copy", json::kOpen, kCopyDetailsMembers};

// One alternative per variant index in Details' order: storage, command, copy. The first two
// require a kind member whose enum accepts a single name, while CopyDetails has no marker member
// at all.
constexpr json::UntaggedAlternative kDetailsAlternatives[] = {
    json::untagged_alternative<Details, 0>(),
    json::untagged_alternative<Details, 1>(),
    json::untagged_alternative<Details, 2>(),
};
constexpr json::UntaggedSpec kDetails{"Details", kDetailsAlternatives};

constexpr json::Member kSummaryMembers[] = {
    json::member<&Summary::id>("id"),
    json::member<&Summary::from>("from"),
    json::member<&Summary::expires_at>("expires_at"),
    json::member<&Summary::notification>("notification"),
};
// read_rest_into hands the members beyond these four to details, so a summary carries its shape's
// members in the same object as id and from.
constexpr json::RecordSpec kSummary{"struct Summary", json::kOpen, kSummaryMembers,
                                    json::read_rest_into<&Summary::details>};

constexpr json::Member kProfileStatusMembers[] = {
    json::member<&ProfileStatus::settings>("settings"),
    json::member<&ProfileStatus::connection>("connection"),
    json::member<&ProfileStatus::pending>("pending"),
};
constexpr json::RecordSpec kProfileStatus{"struct ProfileStatus", json::kOpen,
                                          kProfileStatusMembers};

constexpr json::Member kStatusMembers[] = {
    json::member<&ReceiveStatus::version>("version"),
    json::member<&ReceiveStatus::identity>("identity"),
    json::member<&ReceiveStatus::pid>("pid"),
    json::member<&ReceiveStatus::endpoint>("endpoint"),
    json::member<&ReceiveStatus::name>("name"),
    json::member<&ReceiveStatus::connection>("connection"),
    json::member<&ReceiveStatus::approval>("approval", json::kDefaulted),
    json::member<&ReceiveStatus::pending>("pending", json::kDefaulted),
    json::member<&ReceiveStatus::decision_error>("decision_error", json::kDefaulted),
    json::member<&ReceiveStatus::profiles>("profiles", json::kDefaulted),
};
// Six members are required; approval, pending, decision_error and profiles may be absent.
constexpr json::RecordSpec kStatus{"struct Status", json::kOpen, kStatusMembers};

}  // namespace

// The pointer argument only selects the overload and is never read; each returns a namespace-scope
// constant, so the reference stays valid for the whole program.
const json::EnumSpec& json_enum_spec(const DecisionKind*) { return kDecisionKind; }
const json::EnumSpec& json_enum_spec(const StorageMarker*) { return kStorageMarker; }
const json::EnumSpec& json_enum_spec(const CommandMarker*) { return kCommandMarker; }
const json::RecordSpec& json_record_spec(const Decision*) { return kDecision; }
const json::RecordSpec& json_record_spec(const LocalRequest*) { return kLocalRequest; }
const json::RecordSpec& json_record_spec(const ConnectionState*) { return kConnectionState; }
const json::RecordSpec& json_record_spec(const StorageDetails*) { return kStorageDetails; }
const json::RecordSpec& json_record_spec(const CommandDetails*) { return kCommandDetails; }
const json::RecordSpec& json_record_spec(const CopyDetails*) { return kCopyDetails; }
const json::UntaggedSpec& json_untagged_spec(const Details*) { return kDetails; }
const json::RecordSpec& json_record_spec(const Summary*) { return kSummary; }
const json::RecordSpec& json_record_spec(const ProfileStatus*) { return kProfileStatus; }
const json::RecordSpec& json_record_spec(const ReceiveStatus*) { return kStatus; }

// Writes every member whatever its value, in a fixed order; the reserve lets a short request be
// built without growing the string.
std::string write_local_request(const LocalRequest& request) {
  std::string out;
  out.reserve(128);
  JsonWriter w(out);
  w.begin_object();
  w.key("version").unsigned_number(request.version);
  w.key("stop").boolean(request.stop);
  w.key("decision");
  if (request.decision) {
    w.begin_object();
    w.key("id").string(request.decision->id);
    w.key("allow").boolean(request.decision->allow);
    // The enum's value indexes the name table, e.g. kCommand, value 1, writes "command"; this
    // stays in range only while every DecisionKind has a name.
    w.key("kind").string(kDecisionKindNames[static_cast<size_t>(request.decision->kind)]);
    w.end_object();
  } else {
    // The key is already written, so an absent decision must still get a value: it goes out as
    // null rather than being omitted.
    w.null();
  }
  w.key("retry").boolean(request.retry);
  w.end_object();
  return out;
}

}  // namespace vez::destination
