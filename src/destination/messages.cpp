/*
 * Sets up the tables the json readers use to parse each protocol record, and the hand-written
 * writers that produce the matching compact JSON. On the reading side, member tables bind JSON
 * names to fields, with an optional codec override per member, and variant case tables bind
 * variant names to alternative indices. The json_record_spec and json_variant_spec overloads hand
 * these tables out. On the writing side, each public write_* function makes a buffer, wraps it in
 * a JsonWriter and either visits or switches on the variant. Case indices, kMessageNames and the
 * writers' switch cases must all follow the alternative order of the std::variant types in
 * messages.h.
 */
#include "destination/messages.h"

#include "base/json_reader.h"
#include "base/text.h"
#include "base/version.h"
#include "destination/json_writer.h"

namespace vez::destination {
namespace {

// A wrapper record whose one member is read by `Inner`.
template <typename T, auto Field, typename Inner>
struct WrapCodec {
  using value_type = T;
  // Reads straight into the member that Field points to, so the wrapper's JSON is exactly Inner's
  // JSON. For example, a StdoutPiece travels as a bare byte array, not as an object with a "bytes"
  // member.
  static bool read(json::Reader& r, T& out) { return Inner::read(r, out.*Field); }
  // The same unwrapping for a value that is already parsed; Inner reports any failure through e.
  static bool read(const json::Value& v, T& out, json::ValueError& e) {
    return Inner::read(v, out.*Field, e);
  }
};

// Any well-formed JSON value, kept as its compact text.
struct JsonTextCodec {
  using value_type = std::string;
  // Parses any value and writes it back compactly, so the stored text is the writer's form and not
  // the input bytes: whitespace is dropped. If the reader fails, false is returned and out is left
  // untouched.
  static bool read(json::Reader& r, std::string& out) {
    json::Value value;
    if (!r.read_value(value)) return false;
    out = compact(value);
    return true;
  }
  static bool read(const json::Value& v, std::string& out, json::ValueError&) {
    out = compact(v);
    return true;
  }
  // Object members come out in the parsed value's own order, as JsonWriter::value keeps them.
  static std::string compact(const json::Value& value) {
    std::string text;
    JsonWriter w(text);
    w.value(value);
    return text;
  }
};

// A JSON object kept as its compact text; another kind of value is refused
// as "invalid type: {}, expected {Expecting}".
template <const std::string_view& Expecting>
struct ObjectTextCodec {
  using value_type = std::string;
  // The whole value is consumed before its kind is checked, so a non-object is refused only after
  // it has been parsed. The error puts describe_value's text and Expecting into invalid_type.
  static bool read(json::Reader& r, std::string& out) {
    json::Value value;
    if (!r.read_value(value)) return false;
    if (value.kind != json::ValueKind::kObject)
      return r.fail_custom(json::invalid_type(json::describe_value(value), Expecting));
    out = JsonTextCodec::compact(value);
    return true;
  }
  static bool read(const json::Value& v, std::string& out, json::ValueError& e) {
    if (v.kind != json::ValueKind::kObject)
      return e.fail(json::invalid_type(json::describe_value(v), Expecting));
    out = JsonTextCodec::compact(v);
    return true;
  }
};

// These are bound to the reference template parameter of ObjectTextCodec, so they must be
// namespace-scope objects with static storage, not temporaries.
constexpr std::string_view kStorageRequestExpecting = "struct StorageAuthorizationRequest";
constexpr std::string_view kConfigurationExpecting = "struct Configuration";

using ByteStrings = json::ListCodec<json::BytesCodec>;
using AdvertisedCodec = json::ListCodec<json::PairCodec<json::StringCodec, json::Codec<uint32_t>>>;

// --- Message ---------------------------------------------------------------

constexpr json::Member kProbeRequestMembers[] = {
    json::member<&ProbeRequest::token>("token"),
    json::member<&ProbeRequest::port>("port"),
    json::member<&ProbeRequest::ports>("ports"),
    json::member<&ProbeRequest::advertised, AdvertisedCodec>("advertised"),
    json::member<&ProbeRequest::congestion_control>("congestion_control", json::kOptional),
};
// Open record: undeclared members are skipped. congestion_control is the only member in this file
// flagged kOptional.
constexpr json::RecordSpec kProbeRequest{"struct ProbeRequest", json::kOpen, kProbeRequestMembers};

constexpr json::Member kOpenRequestMembers[] = {
    json::member<&OpenRequest::token>("token"),
    json::member<&OpenRequest::key, json::BytesCodec>("key"),
};
constexpr json::RecordSpec kOpenRequest{"struct OpenRequest", json::kOpen, kOpenRequestMembers};

constexpr json::Member kIdentifyMembers[] = {
    json::member<&Identify::name>("name"),
    json::member<&Identify::challenge>("challenge"),
};
// The spec for the struct-shaped Identify variant, whose members sit directly inside the
// "Identify" object.
constexpr json::RecordSpec kIdentify{"struct variant Message::Identify", json::kOpen,
                                     kIdentifyMembers};

constexpr json::Member kExecRequestMembers[] = {
    json::member<&ExecRequest::argv, ByteStrings>("argv"),
    json::member<&ExecRequest::cwd, json::BytesCodec>("cwd"),
};
// Closed record: an ExecRequest object with an undeclared member is refused. argv uses the
// list-of-bytes codec, so each argument is an array of numbers.
constexpr json::RecordSpec kExecRequest{"struct ExecRequest", json::kClosed, kExecRequestMembers};

constexpr json::Member kForwardMembers[] = {
    json::member<&Forward::target>("target"),
    json::member<&Forward::request>("request"),
};
constexpr json::RecordSpec kForward{"struct variant Message::Forward", json::kOpen,
                                    kForwardMembers};

constexpr json::Member kOpenChannelMembers[] = {
    json::member<&OpenChannel::token>("token"),
    json::member<&OpenChannel::control>("control"),
};
constexpr json::RecordSpec kOpenChannel{"struct variant Message::Open", json::kOpen,
                                        kOpenChannelMembers};

using StorageRequestCodec = WrapCodec<StorageRequestText, &StorageRequestText::json,
                                      ObjectTextCodec<kStorageRequestExpecting>>;

// Each index must equal the alternative's position in Message, and each name must match
// kMessageNames and MessageWriter's tags. Storage is the only case with its own codec: its payload
// must be an object and is stored as compact text. Ping is the only unit case.
constexpr json::VariantCase kMessageCases[] = {
    json::variant_case<Message, 0>("TcpProbe", json::VariantShape::kNewtype),
    json::variant_case<Message, 1>("TcpOpen", json::VariantShape::kNewtype),
    json::variant_case<Message, 2>("Ping", json::VariantShape::kUnit),
    json::variant_case<Message, 3>("Identify", json::VariantShape::kStruct),
    json::variant_case<Message, 4>("Exec", json::VariantShape::kNewtype),
    json::variant_case<Message, 5, StorageRequestCodec>("Storage", json::VariantShape::kNewtype),
    json::variant_case<Message, 6>("Request", json::VariantShape::kNewtype),
    json::variant_case<Message, 7>("Forward", json::VariantShape::kStruct),
    json::variant_case<Message, 8>("Open", json::VariantShape::kStruct),
};
// Returned by json_variant_spec(const Message*) for reading Message values, including the one
// inside an Envelope.
constexpr json::VariantSpec kMessage{kMessageCases};

// --- DestinationReply ------------------------------------------------------

constexpr json::Member kProofMembers[] = {
    json::member<&Proof::public_key>("public_key"),
    json::member<&Proof::signature>("signature"),
};
// Closed. The same record is read as the "Identity" reply payload and as the standalone identity
// proof text.
constexpr json::RecordSpec kProof{"struct Proof", json::kClosed, kProofMembers};

constexpr json::Member kApprovedMembers[] = {
    json::member<&Approved::token>("token"),
    json::member<&Approved::destination, json::BytesCodec>("destination"),
    json::member<&Approved::enrollment>("enrollment"),
    json::member<&Approved::request>("request"),
    json::member<&Approved::digest>("digest"),
    json::member<&Approved::receipt_key>("receipt_key"),
};
// Only destination names BytesCodec explicitly. The fixed arrays enrollment (16), request (32) and
// digest (32) use the default codec for their type, while the writer emits all four as byte
// arrays.
constexpr json::RecordSpec kApproved{"struct Approved", json::kClosed, kApprovedMembers};

using TcpProbedCodec =
    WrapCodec<TcpProbed, &TcpProbed::candidates, json::ListCodec<json::Codec<TcpCandidate>>>;
using RejectedCodec =
    WrapCodec<TcpCongestionRejected, &TcpCongestionRejected::text, json::StringCodec>;
using ReplyErrorCodec = WrapCodec<ReplyError, &ReplyError::text, json::StringCodec>;

// TcpProbed reads as a bare array of candidates, and TcpCongestionRejected and Error as bare
// strings, through the wrappers above. Proof appears here under the tag "Identity".
constexpr json::VariantCase kReplyCases[] = {
    json::variant_case<DestinationReply, 0, TcpProbedCodec>("TcpProbed",
                                                            json::VariantShape::kNewtype),
    json::variant_case<DestinationReply, 1, RejectedCodec>("TcpCongestionRejected",
                                                           json::VariantShape::kNewtype),
    json::variant_case<DestinationReply, 2>("Ready", json::VariantShape::kUnit),
    json::variant_case<DestinationReply, 3>("Identity", json::VariantShape::kNewtype),
    json::variant_case<DestinationReply, 4>("Approved", json::VariantShape::kNewtype),
    json::variant_case<DestinationReply, 5, ReplyErrorCodec>("Error", json::VariantShape::kNewtype),
};
constexpr json::VariantSpec kReply{kReplyCases};

// --- Registration, Route, Envelope, HelperRequest --------------------------

constexpr json::Member kRegistrationMembers[] = {
    json::member<&Registration::version>("version"),
    json::member<&Registration::identity>("identity"),
    json::member<&Registration::socket, json::PathStringCodec>("socket"),
    json::member<&Registration::secret>("secret"),
    json::member<&Registration::program, json::BytesCodec>("program"),
};
// socket is read with PathStringCodec. On the writing side, write_registration_json refuses a
// socket that is not valid UTF-8.
constexpr json::RecordSpec kRegistration{"struct Registration", json::kClosed,
                                         kRegistrationMembers};

constexpr json::Member kRouteMembers[] = {
    json::member<&Route::registration>("registration"),
    json::member<&Route::token>("token"),
};
// Open at route level, so unknown route members are skipped, while the nested Registration stays
// closed and refuses its own unknown members.
constexpr json::RecordSpec kRoute{"struct Route", json::kOpen, kRouteMembers};

constexpr json::Member kEnvelopeMembers[] = {
    json::member<&Envelope::version>("version"),
    json::member<&Envelope::identity>("identity"),
    json::member<&Envelope::secret>("secret"),
    json::member<&Envelope::message>("message"),
};
// Closed. The nested message is read through kMessage.
constexpr json::RecordSpec kEnvelope{"struct Envelope", json::kClosed, kEnvelopeMembers};

constexpr json::Member kHelperRequestMembers[] = {
    json::member<&HelperRequest::version>("version"),
    json::member<&HelperRequest::identity>("identity"),
    json::member<&HelperRequest::request>("request"),
};
constexpr json::RecordSpec kHelperRequest{"struct HelperRequest", json::kClosed,
                                          kHelperRequestMembers};

// --- Event -----------------------------------------------------------------

constexpr json::Member kExitedMembers[] = {
    json::member<&Exited::code>("code", json::kDefaulted),
    json::member<&Exited::signal>("signal", json::kDefaulted),
};
// Both members are kDefaulted. The writer always emits both, as null when absent.
constexpr json::RecordSpec kExited{"struct variant Event::Exited", json::kOpen, kExitedMembers};

using StdoutCodec = WrapCodec<StdoutPiece, &StdoutPiece::bytes, json::BytesCodec>;
using StderrCodec = WrapCodec<StderrPiece, &StderrPiece::bytes, json::BytesCodec>;

// Stdout and Stderr payloads are bare byte arrays, and Error is a bare string.
constexpr json::VariantCase kEventCases[] = {
    json::variant_case<Event, 0, StdoutCodec>("Stdout", json::VariantShape::kNewtype),
    json::variant_case<Event, 1, StderrCodec>("Stderr", json::VariantShape::kNewtype),
    json::variant_case<Event, 2>("Exited", json::VariantShape::kStruct),
    json::variant_case<Event, 3, ReplyErrorCodec>("Error", json::VariantShape::kNewtype),
};
constexpr json::VariantSpec kEvent{kEventCases};

// --- Storage signing -------------------------------------------------------

using SignBatchCodec = WrapCodec<SignBatch, &SignBatch::requests, json::ListCodec<JsonTextCodec>>;
// Each Sign entry may be any well-formed JSON value and is kept as its compact text. Finish is a
// unit case.
constexpr json::VariantCase kSigningRequestCases[] = {
    json::variant_case<StorageSigningRequest, 0, SignBatchCodec>("Sign",
                                                                 json::VariantShape::kNewtype),
    json::variant_case<StorageSigningRequest, 1>("Finish", json::VariantShape::kUnit),
};
constexpr json::VariantSpec kSigningRequest{kSigningRequestCases};

using ConfigurationCodec = WrapCodec<SigningConfiguration, &SigningConfiguration::json,
                                     ObjectTextCodec<kConfigurationExpecting>>;
using SignedCodec = WrapCodec<Signed, &Signed::results, json::ListCodec<json::StringCodec>>;
// The Configuration payload must be an object, and is kept as compact text. Signed results are
// plain strings.
constexpr json::VariantCase kSigningReplyCases[] = {
    json::variant_case<StorageSigningReply, 0, ConfigurationCodec>("Configuration",
                                                                   json::VariantShape::kNewtype),
    json::variant_case<StorageSigningReply, 1, SignedCodec>("Signed", json::VariantShape::kNewtype),
    json::variant_case<StorageSigningReply, 2>("Finished", json::VariantShape::kUnit),
    json::variant_case<StorageSigningReply, 3, ReplyErrorCodec>("Error",
                                                                json::VariantShape::kNewtype),
};
constexpr json::VariantSpec kSigningReply{kSigningReplyCases};

// --- Owner -----------------------------------------------------------------

constexpr json::Member kOwnerMembers[] = {
    json::member<&Owner::version>("version"),
    json::member<&Owner::public_key>("public_key"),
};
// Closed, with the version and public_key members only.
constexpr json::RecordSpec kOwner{"struct Owner", json::kClosed, kOwnerMembers};

// --- Writing ---------------------------------------------------------------

constexpr std::string_view kMessageNames[] = {"TcpProbe", "TcpOpen", "Ping",    "Identify", "Exec",
                                              "Storage",  "Request", "Forward", "Open"};

// The 128 bytes are only a starting capacity; longer output grows the string as usual.
std::string new_buffer() {
  std::string out;
  out.reserve(128);
  return out;
}

// Writes one Message into a caller's writer, so the same visitor serves write_message_json and the
// message member of write_envelope. Data-carrying variants become an object whose only member is
// the tag; Ping becomes the bare string "Ping".
struct MessageWriter {
  JsonWriter& w;
  void operator()(const ProbeRequest& m) {
    w.begin_object().key("TcpProbe").begin_object();
    w.key("token").string(m.token);
    w.key("port").unsigned_number(m.port);
    // The port pair becomes a two-element array, for example {5000,5010} gives [5000,5010].
    w.key("ports").begin_array().unsigned_number(m.ports.first).unsigned_number(m.ports.second);
    w.end_array();
    w.key("advertised").begin_array();
    // Each advertised pair becomes its own two-element array, for example ("a",1000) gives
    // ["a",1000].
    for (const auto& [address, speed] : m.advertised)
      w.begin_array().string(address).unsigned_number(speed).end_array();
    w.end_array();
    // The key is always written; an absent value becomes null, never an omitted member.
    w.key("congestion_control");
    w.optional_string(m.congestion_control);
    w.end_object().end_object();
  }
  void operator()(const OpenRequest& m) {
    w.begin_object().key("TcpOpen").begin_object();
    w.key("token").string(m.token);
    w.key("key").bytes(m.key);
    w.end_object().end_object();
  }
  void operator()(const Ping&) { w.string("Ping"); }
  void operator()(const Identify& m) {
    w.begin_object().key("Identify").begin_object();
    w.key("name").string(m.name);
    w.key("challenge").string(m.challenge);
    w.end_object().end_object();
  }
  void operator()(const ExecRequest& m) {
    w.begin_object().key("Exec").begin_object();
    w.key("argv").begin_array();
    // Each argument is a byte array, so non-UTF-8 arguments survive. For example, "ls" gives
    // [108,115].
    for (const std::string& arg : m.argv) w.bytes(arg);
    w.end_array();
    w.key("cwd").bytes(m.cwd);
    w.end_object().end_object();
  }
  void operator()(const StorageRequestText& m) {
    w.begin_object().key("Storage");
    // Appended unchanged, so m.json must already hold compact JSON object text, as ObjectTextCodec
    // stores it.
    w.raw(m.json);
    w.end_object();
  }
  void operator()(const CopyRequest& m) {
    w.begin_object().key("Request");
    // The CopyRequest's JSON is written directly as the value of "Request", with no extra wrapper
    // object.
    write_copy_request_json(w, m);
    w.end_object();
  }
  void operator()(const Forward& m) {
    w.begin_object().key("Forward").begin_object();
    w.key("target").string(m.target);
    w.key("request");
    write_copy_request_json(w, m.request);
    w.end_object().end_object();
  }
  void operator()(const OpenChannel& m) {
    w.begin_object().key("Open").begin_object();
    w.key("token").string(m.token);
    w.key("control").boolean(m.control);
    w.end_object().end_object();
  }
};

void write_proof(JsonWriter& w, const Proof& proof) {
  w.begin_object();
  w.key("public_key").string(proof.public_key);
  w.key("signature").string(proof.signature);
  w.end_object();
}

void write_candidates(JsonWriter& w, const std::vector<TcpCandidate>& candidates) {
  w.begin_array();
  for (const TcpCandidate& c : candidates) {
    w.begin_object();
    w.key("address").string(c.address);
    w.key("speed_mbps").unsigned_number(c.speed_mbps);
    // kSshTarget gives "SshTarget"; every other source value gives "RemoteInterface".
    w.key("source").string(c.source == TcpCandidateSource::kSshTarget ? "SshTarget"
                                                                      : "RemoteInterface");
    // An unknown reachability is written as null, so the member is present for every candidate.
    w.key("reachable");
    if (c.reachable)
      w.boolean(*c.reachable);
    else
      w.null();
    w.key("selected").boolean(c.selected);
    w.end_object();
  }
  w.end_array();
}

// Writes one DestinationReply. The Proof alternative is tagged "Identity", not by its type name,
// to match kReplyCases.
struct ReplyWriter {
  JsonWriter& w;
  void operator()(const TcpProbed& r) {
    w.begin_object().key("TcpProbed");
    write_candidates(w, r.candidates);
    w.end_object();
  }
  void operator()(const TcpCongestionRejected& r) {
    // The rejection is written as the tag's value directly, as a string, matching RejectedCodec.
    w.begin_object().key("TcpCongestionRejected").string(r.text).end_object();
  }
  void operator()(const Ready&) { w.string("Ready"); }
  void operator()(const Proof& r) {
    w.begin_object().key("Identity");
    write_proof(w, r);
    w.end_object();
  }
  void operator()(const Approved& r) {
    w.begin_object().key("Approved").begin_object();
    w.key("token").string(r.token);
    w.key("destination").bytes(r.destination);
    // The fixed arrays go through the span overload of bytes: 16 numbers for enrollment and 32
    // each for request and digest.
    w.key("enrollment").bytes(r.enrollment);
    w.key("request").bytes(r.request);
    w.key("digest").bytes(r.digest);
    w.key("receipt_key").string(r.receipt_key);
    w.end_object().end_object();
  }
  void operator()(const ReplyError& r) {
    w.begin_object().key("Error").string(r.text).end_object();
  }
};

}  // namespace

// Hands out kBuildIdentity as a view.
std::string_view own_build_identity() { return kBuildIdentity; }

// Looks the name up by alternative index, so kMessageNames must list the tags in Message's
// alternative order; for example, index 5 gives "Storage".
std::string_view message_name(const Message& message) { return kMessageNames[message.index()]; }

// The pointer argument only selects the overload by type; it is never dereferenced, so a null
// pointer of the right type is enough.
const json::RecordSpec& json_record_spec(const ProbeRequest*) { return kProbeRequest; }
const json::RecordSpec& json_record_spec(const OpenRequest*) { return kOpenRequest; }
const json::RecordSpec& json_record_spec(const Identify*) { return kIdentify; }
const json::RecordSpec& json_record_spec(const ExecRequest*) { return kExecRequest; }
const json::RecordSpec& json_record_spec(const Forward*) { return kForward; }
const json::RecordSpec& json_record_spec(const OpenChannel*) { return kOpenChannel; }
const json::VariantSpec& json_variant_spec(const Message*) { return kMessage; }
const json::RecordSpec& json_record_spec(const Proof*) { return kProof; }
const json::RecordSpec& json_record_spec(const Approved*) { return kApproved; }
const json::VariantSpec& json_variant_spec(const DestinationReply*) { return kReply; }
const json::RecordSpec& json_record_spec(const Registration*) { return kRegistration; }
const json::RecordSpec& json_record_spec(const Route*) { return kRoute; }
const json::RecordSpec& json_record_spec(const Envelope*) { return kEnvelope; }
const json::RecordSpec& json_record_spec(const HelperRequest*) { return kHelperRequest; }
const json::RecordSpec& json_record_spec(const Exited*) { return kExited; }
const json::VariantSpec& json_variant_spec(const Event*) { return kEvent; }
const json::VariantSpec& json_variant_spec(const StorageSigningRequest*) { return kSigningRequest; }
const json::VariantSpec& json_variant_spec(const StorageSigningReply*) { return kSigningReply; }
const json::RecordSpec& json_record_spec(const Owner*) { return kOwner; }

// Appends to an existing writer, so the message can be nested as a member value.
void write_message_json(JsonWriter& w, const Message& message) {
  std::visit(MessageWriter{w}, message);
}

// Wraps the visitor with its own buffer and writer and returns the finished text.
std::string write_message_json(const Message& message) {
  std::string out = new_buffer();
  JsonWriter w(out);
  std::visit(MessageWriter{w}, message);
  return out;
}

std::string write_destination_reply(const DestinationReply& reply) {
  std::string out = new_buffer();
  JsonWriter w(out);
  std::visit(ReplyWriter{w}, reply);
  return out;
}

// The UTF-8 check runs before anything is appended, so on failure the writer's output is
// unchanged.
Status write_registration_json(JsonWriter& w, const Registration& r) {
  if (!is_valid_utf8(r.socket)) return fail("path contains invalid UTF-8 characters");
  w.begin_object();
  w.key("version").unsigned_number(r.version);
  w.key("identity").string(r.identity);
  w.key("socket").string(r.socket);
  w.key("secret").string(r.secret);
  w.key("program").bytes(r.program);
  w.end_object();
  return {};
}

Result<std::string> write_registration_json(const Registration& registration) {
  std::string out = new_buffer();
  JsonWriter w(out);
  VEZ_TRY(write_registration_json(w, registration));
  return out;
}

// The registration object is nested directly as the value of "registration", followed by the
// token.
Result<std::string> write_route(const Route& route) {
  std::string out = new_buffer();
  JsonWriter w(out);
  w.begin_object().key("registration");
  VEZ_TRY(write_registration_json(w, route.registration));
  w.key("token").string(route.token);
  w.end_object();
  return out;
}

// The message is nested with the same visitor. For example, a Ping envelope gives
// {"version":2,"identity":…,"secret":…,"message":"Ping"}.
std::string write_envelope(const Envelope& envelope) {
  std::string out = new_buffer();
  JsonWriter w(out);
  w.begin_object();
  w.key("version").unsigned_number(envelope.version);
  w.key("identity").string(envelope.identity);
  w.key("secret").string(envelope.secret);
  w.key("message");
  std::visit(MessageWriter{w}, envelope.message);
  w.end_object();
  return out;
}

std::string write_helper_request(const HelperRequest& request) {
  std::string out = new_buffer();
  JsonWriter w(out);
  w.begin_object();
  w.key("version").unsigned_number(request.version);
  w.key("identity").string(request.identity);
  w.key("request");
  // The helper's CopyRequest is written directly as the value of "request".
  write_copy_request_json(w, request.request);
  w.end_object();
  return out;
}

// Switches on the alternative index: 0 Stdout, 1 Stderr, 2 Exited, and the default case Error. For
// example, Exited with code 0 and no signal gives {"Exited":{"code":0,"signal":null}}.
std::string write_exec_event(const Event& event) {
  std::string out = new_buffer();
  JsonWriter w(out);
  switch (event.index()) {
    case 0:
      w.begin_object().key("Stdout").bytes(std::get<0>(event).bytes).end_object();
      break;
    case 1:
      w.begin_object().key("Stderr").bytes(std::get<1>(event).bytes).end_object();
      break;
    case 2: {
      const Exited& e = std::get<2>(event);
      w.begin_object().key("Exited").begin_object();
      w.key("code");
      if (e.code)
        w.signed_number(*e.code);
      else
        w.null();
      w.key("signal");
      if (e.signal)
        w.signed_number(*e.signal);
      else
        w.null();
      w.end_object().end_object();
      break;
    }
    // The Error alternative sits at index 3, which std::get<3> reads.
    default:
      w.begin_object().key("Error").string(std::get<3>(event).text).end_object();
  }
  return out;
}

std::string write_storage_signing_request(const StorageSigningRequest& request) {
  std::string out = new_buffer();
  JsonWriter w(out);
  // Finish is the only other alternative and becomes the bare string "Finish". Sign entries are
  // appended raw, since each already holds compact JSON text.
  if (const auto* batch = std::get_if<SignBatch>(&request)) {
    w.begin_object().key("Sign").begin_array();
    for (const std::string& entry : batch->requests) w.raw(entry);
    w.end_array().end_object();
  } else {
    w.string("Finish");
  }
  return out;
}

std::string write_storage_signing_reply(const StorageSigningReply& reply) {
  std::string out = new_buffer();
  JsonWriter w(out);
  // Same order as kSigningReplyCases: 0 Configuration, 1 Signed, 2 Finished, and the default case
  // Error at index 3.
  switch (reply.index()) {
    case 0:
      w.begin_object().key("Configuration");
      // The configuration text is appended unchanged, as the object kept by ConfigurationCodec.
      w.raw(std::get<0>(reply).json);
      w.end_object();
      break;
    case 1:
      w.begin_object().key("Signed").begin_array();
      // Unlike Sign entries, results are escaped JSON strings, not raw JSON.
      for (const std::string& result : std::get<1>(reply).results) w.string(result);
      w.end_array().end_object();
      break;
    case 2:
      w.string("Finished");
      break;
    default:
      w.begin_object().key("Error").string(std::get<3>(reply).text).end_object();
  }
  return out;
}

// The same object as the "Identity" reply payload, but with no tag around it.
std::string encode_identity_proof_json(const Proof& proof) {
  std::string out = new_buffer();
  JsonWriter w(out);
  write_proof(w, proof);
  return out;
}

// Members in the same order as kOwnerMembers: version, then public_key.
std::string write_owner_json(const Owner& owner) {
  std::string out = new_buffer();
  JsonWriter w(out);
  w.begin_object();
  w.key("version").unsigned_number(owner.version);
  w.key("public_key").string(owner.public_key);
  w.end_object();
  return out;
}

}  // namespace vez::destination
