// The JSON forms of the named-destination records: writer goldens, round
// trips, and the readers' acceptances and refusals with their exact texts.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "destination/copy_request.h"
#include "destination/messages.h"
#include "destination/receive_records.h"
#include "testing/test_util.h"

namespace vez::destination {
namespace {

// Reads `text` as a T and turns the result into one string: "ok" on success, otherwise the
// reader's whole error text. A single string comparison can then check an acceptance or an exact
// refusal, and each instantiation fits the `Reader` function-pointer type used by `Case`.
template <typename T>
std::string outcome(std::string_view text) {
  Result<T> r = json::read_text<T>(text);
  // The error text includes the line and column where reading stopped, so any change to an input's
  // length or layout moves the expected column too.
  return r ? std::string("ok") : r.error().to_string();
}

using Reader = std::string (*)(std::string_view);

// A copy request with every optional member present.
CopyRequest full_request() {
  // Every member gets a value that differs from its default, so the round trip in
  // RoundTripsThroughEveryWriter catches any member that a writer drops or a reader fails to fill
  // back in.
  CopyRequest r;
  r.destination = "/tmp";
  // Byte 0xff is not valid UTF-8; the round-trip test expects this destination back unchanged, so
  // it must travel as raw bytes rather than as a JSON string.
  r.copy.destination = "\xff/d";
  // The second scope has an empty path, so an empty byte sequence must also survive the round
  // trip.
  r.copy.mutation_scopes = {{"d", true}, {"", false}};
  r.copy.policy = {CopyPlacement::kDirectoryAsChild, ExistingPolicy::kUpdateIfOlder,
                   DeletionPolicy::kDeleteDestinationOnly, PublicationMode::kInPlace};
  r.copy.options.recursive = true;
  r.copy.options.tcp_port_lo = 9000;
  // 65535 is the largest u16; the "port over u16" refusal case shows that 70000 in the same member
  // is rejected.
  r.copy.options.tcp_port_hi = 65535;
  // Six distinct numbers, so two limits written or read in swapped positions would break the
  // equality check.
  r.copy.limits = {1, 2, 3, 4, 5, 6};
  r.constraints.max_file_data_bytes_per_second = 7;
  // The ignore pattern contains a double quote, which the writer must escape and the reader must
  // restore.
  r.constraints.filters = {{"*.o", "a\"b"}, {"d"}, true};
  r.constraints.root_existence = RootExistence::kExisting;
  AttachedEncrypted sealed;
  sealed.recipient_public_key.fill(9);
  r.constraints.receipt_policy = {true, true, 10, 11, sealed};
  r.constraints.tcp_congestion = "bbr";
  MappingCommitment mapping;
  mapping.bytes = 12;
  // 255 is the largest u8, so every digest byte sits at the top of the accepted range.
  mapping.digest.fill(255);
  r.constraints.mapping = mapping;
  // The expected digest is 32 hex characters, the length of an MD5 digest; the "digest input with
  // short hex" case shows that a sha256 value needs exactly 64.
  r.constraints.hashing =
      CopyHashing{HashPolicy{HashAlgorithm::kSha256, true, HashAlgorithm::kXxh3_128},
                  DigestInput{HashAlgorithm::kMd5, std::string(32, 'a')}};
  return r;
}

// The exact compact text that `grant_constraints_json` writes for `plain_constraints()`, with its
// members in this order. `tcp_congestion` is written as null, but absent `mapping` and `hashing`
// are left out entirely. Several tests and refusal cases build on this text.
constexpr std::string_view kPlainConstraints =
    R"({"max_file_data_bytes_per_second":0,"filters":{"ignore":[],"destination_roots":[],)"
    R"("delete_excluded":false},"root_existence":"Any","receipt_policy":{"required":false,)"
    R"("hashed":false,"max_records":0,"max_plaintext_bytes":0,)"
    R"("delivery":"DetachedSignedPlaintext"},"tcp_congestion":null})";

// Constraints with every member at its zero value (a grant's own default
// asks for a receipt).
GrantConstraints plain_constraints() {
  GrantConstraints constraints;
  // Clearing `required` puts every member at its zero value, so the written text matches
  // `kPlainConstraints`.
  constraints.receipt_policy.required = false;
  return constraints;
}

// The writer's own text for a default request with plain constraints. `with` and `replaced` edit
// it to build refusal cases, so the error columns in those cases depend on its exact length: for
// example, column 514 in "port over u16".
std::string plain_request_text() {
  CopyRequest request;
  request.constraints = plain_constraints();
  return copy_request_json(request);
}

// `text` with `insert` placed right after the first occurrence of `after`.
std::string with(std::string text, std::string_view after, std::string_view insert) {
  // Only the first match is used. For example, `with(R"({"a":1})", "{", R"("x":1,)")` gives
  // `{"x":1,"a":1}`, and with "{" the key always lands in the outermost object.
  const size_t at = text.find(after);
  // A missing anchor is recorded as a test failure and the anchor is printed, which shows which
  // case's edit no longer applies.
  EXPECT_NE(at, std::string::npos) << after;
  text.insert(at + after.size(), insert);
  return text;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // As with `with`, only the first occurrence is replaced, so `from` must be unique enough to hit
  // the intended member.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  return text;
}

// Exact string comparisons pin down the compact form: no spaces, fixed member order, and how each
// kind of enum variant is written.
TEST(DestinationRecords, WrittenFormsAreCompactAndOrdered) {
  EXPECT_EQ(grant_constraints_json(plain_constraints()), kPlainConstraints);
  // A unit variant is written as a bare string, while variants that carry data become one-key
  // objects.
  EXPECT_EQ(write_message_json(Message{Ping{}}), R"("Ping")");
  EXPECT_EQ(write_message_json(Message{OpenChannel{"t", true}}),
            R"({"Open":{"token":"t","control":true}})");
  // Strings in `argv` and `cwd` are written as arrays of byte values: "ls" becomes [108,115], ""
  // becomes [], and "." becomes [46].
  EXPECT_EQ(write_message_json(Message{ExecRequest{{"ls", ""}, "."}}),
            R"({"Exec":{"argv":[[108,115],[]],"cwd":[46]}})");
  EXPECT_EQ(write_message_json(Message{ProbeRequest{"t", 1, {2, 3}, {{"::1", 10}}, {}}}),
            R"({"TcpProbe":{"token":"t","port":1,"ports":[2,3],"advertised":[["::1",10]],)"
            R"("congestion_control":null}})");
  EXPECT_EQ(write_destination_reply(DestinationReply{Ready{}}), R"("Ready")");
  EXPECT_EQ(write_destination_reply(DestinationReply{ReplyError{"a\nb\x01"}}),
            R"({"Error":"a\nb\u0001"})");
  // The empty optional `reachable` is written as null rather than left out.
  EXPECT_EQ(write_destination_reply(DestinationReply{TcpProbed{
                {{"10.0.0.1", 1000, TcpCandidateSource::kSshTarget, std::nullopt, true}}}}),
            R"({"TcpProbed":[{"address":"10.0.0.1","speed_mbps":1000,"source":"SshTarget",)"
            R"("reachable":null,"selected":true}]})");
  // An exit with no code but signal 9 writes `code` as null.
  EXPECT_EQ(write_exec_event(Event{Exited{std::nullopt, 9}}),
            R"({"Exited":{"code":null,"signal":9}})");
  EXPECT_EQ(write_storage_signing_request(StorageSigningRequest{Finish{}}), R"("Finish")");
  EXPECT_EQ(write_owner_json(Owner{1, "ssh-ed25519 AAAA x"}),
            R"({"version":1,"public_key":"ssh-ed25519 AAAA x"})");
  EXPECT_EQ(write_local_request(
                LocalRequest{2, true, Decision{"i", true, DecisionKind::kStorage}, false}),
            R"({"version":2,"stop":true,"decision":{"id":"i","allow":true,"kind":"storage"},)"
            R"("retry":false})");
  Registration reg{3, "v1", "/s", "k", "/p"};
  // The registration writer returns a Result. Here `socket` is written as a string while `program`
  // ("/p") is written as bytes [47,112].
  EXPECT_EQ(*write_registration_json(reg),
            R"({"version":3,"identity":"v1","socket":"/s","secret":"k","program":[47,112]})");
  // Appending 0xff makes the socket path invalid UTF-8, which the string form cannot hold. Both
  // writers refuse it, including the route writer, whose route embeds this registration.
  reg.socket = "/s\xff";
  EXPECT_ERROR_TEXT(write_registration_json(reg), "path contains invalid UTF-8 characters");
  EXPECT_ERROR_TEXT(write_route(Route{reg, "t"}), "path contains invalid UTF-8 characters");
}

TEST(DestinationRecords, ApprovedRoundTrip) {
  Approved a;
  a.token = "tok";
  a.destination = "/d";
  // `enrollment` holds 16 bytes: 0 through 15.
  for (size_t i = 0; i < 16; ++i) a.enrollment[i] = static_cast<unsigned char>(i);
  // `request` holds 32 bytes. Since i stays below 50, `i % 50` equals i, so the values run from
  // 200 to 231.
  for (size_t i = 0; i < 32; ++i) a.request[i] = static_cast<unsigned char>(200 + i % 50);
  a.digest.fill(0);
  // The digest is 32 bytes with only the last one set, so a reversed or shifted array would not
  // compare equal.
  a.digest[31] = 255;
  a.receipt_key = "ssh-ed25519 AAAA r";
  // Approved is a variant that carries data, so its record appears nested under the "Approved"
  // key.
  const std::string text = write_destination_reply(DestinationReply{a});
  EXPECT_EQ(text,
            R"({"Approved":{"token":"tok","destination":[47,100],)"
            R"("enrollment":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],)"
            R"("request":[200,201,202,203,204,205,206,207,208,209,210,211,212,213,214,215,216,)"
            R"(217,218,219,220,221,222,223,224,225,226,227,228,229,230,231],)"
            R"("digest":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255],)"
            R"("receipt_key":"ssh-ed25519 AAAA r"}})");
  Result<DestinationReply> back = json::read_text<DestinationReply>(text);
  ASSERT_OK(back);
  // `std::get` throws if the reader picked any other alternative, so this also checks which
  // variant was chosen.
  EXPECT_EQ(std::get<Approved>(*back), a);
}

TEST(DestinationRecords, RoundTripsThroughEveryWriter) {
  const CopyRequest request = full_request();
  const std::string text = copy_request_json(request);
  Result<CopyRequest> back = json::read_text<CopyRequest>(text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, request);
  // Writing the read-back value must reproduce the same text, showing the reader loses nothing the
  // writer emits.
  EXPECT_EQ(copy_request_json(*back), text);

  // One value for each of the nine variants named in the "unknown variant" refusal case.
  // 4294967295 is the largest u32, and "\xfe" is a non-UTF-8 argument that must survive as bytes.
  const Message messages[] = {
      ProbeRequest{"t", 9000, {9000, 9100}, {{"a", 1}, {"b", 4294967295}}, "cubic"},
      OpenRequest{"t", std::string(32, '\x07')},
      Ping{},
      Identify{"lap", std::string(43, 'c')},
      ExecRequest{{"/bin/echo", "\xfe"}, "sub"},
      StorageRequestText{R"({"bucket":"b","lifetime":5})"},
      request,
      Forward{"host:/x", request},
      OpenChannel{"t", false},
  };
  for (const Message& m : messages) {
    // The secret contains a quote that must be escaped inside the envelope. On failure, the
    // written text is printed.
    Envelope e{2, "v0.7.0", "s\"", m};
    const std::string written = write_envelope(e);
    Result<Envelope> read = json::read_text<Envelope>(written);
    ASSERT_OK(read);
    EXPECT_EQ(*read, e) << written;
  }
  // `Exited{0, std::nullopt}` checks that a code of zero is kept distinct from an absent code.
  const Event events[] = {StdoutPiece{"\x00\x01"}, StderrPiece{""}, Exited{0, std::nullopt},
                          ReplyError{"x"}};
  for (const Event& e : events) {
    Result<Event> read = json::read_text<Event>(write_exec_event(e));
    ASSERT_OK(read);
    EXPECT_EQ(*read, e);
  }
  // The configuration text and the signed entries are carried as plain strings, so their own JSON
  // must come back as the same characters.
  const StorageSigningReply replies[] = {SigningConfiguration{R"({"region":"r"})"},
                                         Signed{{"a", "b"}}, Finished{}, ReplyError{"e"}};
  for (const StorageSigningReply& r : replies) {
    Result<StorageSigningReply> read =
        json::read_text<StorageSigningReply>(write_storage_signing_reply(r));
    ASSERT_OK(read);
    EXPECT_EQ(*read, r);
  }
  const StorageSigningRequest sign = SignBatch{{R"({"k":[1,2]})", "3"}};
  Result<StorageSigningRequest> read_sign =
      json::read_text<StorageSigningRequest>(write_storage_signing_request(sign));
  ASSERT_OK(read_sign);
  EXPECT_EQ(*read_sign, sign);
  // The helper request wraps the same full copy request, repeating its round trip one level
  // deeper.
  const HelperRequest helper{1, "v0.7.0", request};
  Result<HelperRequest> read_helper = json::read_text<HelperRequest>(write_helper_request(helper));
  ASSERT_OK(read_helper);
  EXPECT_EQ(*read_helper, helper);
}

// Three inputs read to the same value: the golden text, the golden text with explicit nulls for
// `mapping` and `hashing`, and the golden text without `tcp_congestion`. All three must write back
// as the golden text, so null and an omitted member read alike.
TEST(DestinationRecords, ConstraintsWithoutExtensionsWriteBackIdentically) {
  const std::string with_nulls =
      replaced(std::string(kPlainConstraints), R"("tcp_congestion":null})",
               R"("tcp_congestion":null,"mapping":null,"hashing":null})");
  // The leading comma is removed along with the member, so the object stays valid JSON.
  const std::string without_congestion =
      replaced(std::string(kPlainConstraints), R"(,"tcp_congestion":null})", "}");
  for (const std::string& text : {std::string(kPlainConstraints), with_nulls, without_congestion}) {
    Result<GrantConstraints> read = json::read_text<GrantConstraints>(text);
    ASSERT_OK(read);
    EXPECT_FALSE(read->mapping.has_value());
    EXPECT_FALSE(read->hashing.has_value());
    EXPECT_FALSE(read->tcp_congestion.has_value());
    EXPECT_EQ(grant_constraints_json(*read), kPlainConstraints);
  }
}

// One reader check: the name is printed on failure, `read` picks the target type, and `input` is
// the text to read.
struct Case {
  const char* name;
  Reader read;
  std::string input;
  std::string expected;  // "ok" or the whole error text
};

std::vector<Case> refusal_cases() {
  // Both texts come from the writers, so cases built on them start from input that is known to be
  // accepted.
  const std::string request = plain_request_text();
  const std::string constraints(kPlainConstraints);
  // Its program is "/" as one byte, [47].
  const std::string registration =
      R"({"version":3,"identity":"v0.7.0","socket":"/s","secret":"k","program":[47]})";
  // Among the rules these cases show: a unit variant reads from a bare string or with null, but a
  // data-carrying variant refuses a bare string. A tagged object must hold exactly one key.
  // Records accept a positional array form, where trailing optional members may be left out but
  // required ones may not. Some records skip unknown keys while others refuse them. Duplicate keys
  // are refused. Nesting of 127 levels is accepted, but 128 is refused.
  return {
      // Message and reply enumerations.
      {"bare Ping", outcome<Message>, R"("Ping")", "ok"},
      {"Ping with null", outcome<Message>, R"({"Ping":null})", "ok"},
      {"Ping with a map", outcome<Message>, R"({"Ping":{}})",
       "invalid type: map, expected unit at line 1 column 8"},
      {"bare Exec", outcome<Message>, R"("Exec")",
       "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {"unknown variant", outcome<Message>, R"("Pong")",
       "unknown variant `Pong`, expected one of `TcpProbe`, `TcpOpen`, `Ping`, `Identify`, "
       "`Exec`, `Storage`, `Request`, `Forward`, `Open` at line 1 column 6"},
      {"second member after the variant", outcome<DestinationReply>,
       R"({"Ready":null,"Error":"x"})", "expected value at line 1 column 13"},
      {"storage request not an object", outcome<Message>, R"({"Storage":[1]})",
       "invalid type: sequence, expected struct StorageAuthorizationRequest at line 1 column 14"},
      // ExecRequest, ProbeRequest, OpenRequest.
      {"exec extra key", outcome<Message>, R"({"Exec":{"argv":[],"cwd":[],"x":1}})",
       "unknown field `x`, expected `argv` or `cwd` at line 1 column 31"},
      {"exec without cwd", outcome<ExecRequest>, R"({"argv":[[108,115]]})",
       "missing field `cwd` at line 1 column 20"},
      {"exec argument as string", outcome<ExecRequest>, R"({"argv":["ls"],"cwd":[]})",
       "invalid type: string \"ls\", expected a sequence at line 1 column 13"},
      {"probe without congestion, extra key", outcome<ProbeRequest>,
       R"({"token":"t","port":1,"ports":[1,2],"advertised":[],"foo":{"a":[]}})", "ok"},
      {"probe ports of one", outcome<ProbeRequest>,
       R"({"token":"t","port":1,"ports":[1],"advertised":[]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 33"},
      {"probe ports of three", outcome<ProbeRequest>,
       R"({"token":"t","port":1,"ports":[1,2,3],"advertised":[]})",
       "trailing characters at line 1 column 36"},
      {"advertised as object", outcome<ProbeRequest>,
       R"({"token":"t","port":1,"ports":[1,2],"advertised":[{"address":"a","speed":1}]})",
       "invalid type: map, expected a tuple of size 2 at line 1 column 50"},
      {"advertised speed over u32", outcome<ProbeRequest>,
       R"({"token":"t","port":1,"ports":[1,2],"advertised":[["a",5000000000]]})",
       "invalid value: integer `5000000000`, expected u32 at line 1 column 65"},
      {"open request extra key", outcome<OpenRequest>, R"({"token":"t","key":[1],"z":null})", "ok"},
      // Approved.
      {"approved request of 31", outcome<Approved>,
       R"({"token":"t","destination":[],"enrollment":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
       R"("request":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})",
       "invalid length 31, expected an array of length 32 at line 1 column 150"},
      {"approved byte 256", outcome<Approved>, R"({"token":"t","destination":[256]})",
       "invalid value: integer `256`, expected u8 at line 1 column 31"},
      {"approved extra key", outcome<Approved>, R"({"token":"t","x":1})",
       "unknown field `x`, expected one of `token`, `destination`, `enrollment`, `request`, "
       "`digest`, `receipt_key` at line 1 column 16"},
      // CopyRequest and its members.
      {"copy request as read", outcome<CopyRequest>, request, "ok"},
      {"empty copy request", outcome<CopyRequest>, "{}",
       "missing field `destination` at line 1 column 2"},
      {"copy request extra key", outcome<CopyRequest>, with(request, "{", R"("x":1,)"),
       "unknown field `x`, expected one of `destination`, `copy`, `constraints` at line 1 "
       "column 4"},
      {"extra key inside copy", outcome<CopyRequest>,
       with(request, R"("copy":{)", R"("x":[{"y":1}],)"), "ok"},
      {"extra key inside constraints, filters and receipt policy", outcome<CopyRequest>,
       with(with(with(request, R"("constraints":{)", R"("x":1,)"), R"("filters":{)", R"("x":1,)"),
            R"("receipt_policy":{)", R"("x":1,)"),
       "ok"},
      {"port over u16", outcome<CopyRequest>,
       replaced(request, R"("tcp_port_hi":0)", R"("tcp_port_hi":70000)"),
       "invalid value: integer `70000`, expected u16 at line 1 column 514"},
      {"port as fraction", outcome<CopyOptions>, R"({"recursive":true,"tcp_port_hi":8080.0})",
       "invalid type: floating point `8080.0`, expected u16 at line 1 column 38"},
      {"destination as string", outcome<CopyRequest>, R"({"destination":"/tmp"})",
       "invalid type: string \"/tmp\", expected a sequence at line 1 column 21"},
      {"policy in lower case", outcome<CopyPolicy>, R"({"existing":"replace"})",
       "unknown variant `replace`, expected one of `Replace`, `Skip`, `UpdateIfOlder`, "
       "`MustExist` at line 1 column 21"},
      {"policy variant as object", outcome<CopyPolicy>,
       R"({"placement":"ExactPath","existing":{"Replace":null},"deletion":"Forbid",)"
       R"("publication":"InPlace"})",
       "ok"},
      {"scope as array", outcome<MutationScope>, "[[47],true]", "ok"},
      {"scope array short", outcome<MutationScope>, "[[47]]",
       "invalid length 1, expected struct MutationScope with 2 elements at line 1 column 6"},
      // GrantConstraints.
      {"constraints of four values", outcome<GrantConstraints>,
       R"([0,{"ignore":[],"destination_roots":[],"delete_excluded":false},"Any",)"
       R"({"required":false,"hashed":false,"max_records":0,"max_plaintext_bytes":0,)"
       R"("delivery":"DetachedSignedPlaintext"}])",
       "invalid length 4, expected struct GrantConstraints with 7 elements at line 1 column 181"},
      {"constraints of five values", outcome<GrantConstraints>,
       R"([0,{"ignore":[],"destination_roots":[],"delete_excluded":false},"Any",)"
       R"({"required":false,"hashed":false,"max_records":0,"max_plaintext_bytes":0,)"
       R"("delivery":"DetachedSignedPlaintext"},null])",
       "ok"},
      {"constraints without receipt policy", outcome<GrantConstraints>,
       R"({"max_file_data_bytes_per_second":0,"filters":{"ignore":[],"destination_roots":[],)"
       R"("delete_excluded":false},"root_existence":"Any"})",
       "missing field `receipt_policy` at line 1 column 130"},
      {"root existence in lower case", outcome<RootExistence>, R"("new")",
       "unknown variant `new`, expected one of `Any`, `New`, `Existing` at line 1 column 5"},
      {"rate limit null", outcome<GrantConstraints>, R"({"max_file_data_bytes_per_second":null})",
       "invalid type: null, expected u64 at line 1 column 38"},
      {"rate limit negative", outcome<GrantConstraints>, R"({"max_file_data_bytes_per_second":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 36"},
      {"hash algorithm in capitals", outcome<HashPolicy>,
       R"({"algorithm":"SHA256","transfer_integrity":false})",
       "unknown variant `SHA256`, expected one of `blake3`, `sha256`, `md5`, `xxh3-128` at line "
       "1 column 21"},
      {"digest input with short hex", outcome<CopyHashing>,
       R"({"policy":{"algorithm":"md5","transfer_integrity":false},)"
       R"("expected_digest":{"algorithm":"sha256","value":"ab"}})",
       "sha256 hash must contain exactly 64 hexadecimal characters at line 1 column 111"},
      {"digest input extra key", outcome<CopyHashing>,
       R"({"policy":["md5",false],"expected_digest":{"algorithm":"md5","v":1}})",
       "unknown field `v`, expected `algorithm` or `value` at line 1 column 64"},
      {"mapping digest of 16", outcome<MappingCommitment>,
       R"({"bytes":1,"digest":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})",
       "invalid length 16, expected an array of length 32 at line 1 column 53"},
      {"mapping as string", outcome<MappingCommitment>, R"("x")",
       "invalid type: string \"x\", expected struct Authorization at line 1 column 3"},
      {"attached delivery as bare string", outcome<ReceiptDelivery>, R"("AttachedEncrypted")",
       "invalid type: unit variant, expected struct variant at line 1 column 19"},
      {"attached delivery with another suite", outcome<ReceiptDelivery>,
       R"({"AttachedEncrypted":{"suite":"X25519"}})",
       "unknown variant `X25519`, expected `X25519HkdfSha256HkdfSha256ChaCha20Poly1305` at line "
       "1 column 38"},
      {"candidate without selected", outcome<TcpCandidate>,
       R"({"address":"a","speed_mbps":1,"source":"SshTarget"})",
       "missing field `selected` at line 1 column 51"},
      {"candidate source in lower case", outcome<TcpCandidate>,
       R"({"address":"a","speed_mbps":1,"source":"sshTarget","selected":true})",
       "unknown variant `sshTarget`, expected `RemoteInterface` or `SshTarget` at line 1 column "
       "50"},
      // Registration, Route, Envelope, HelperRequest.
      {"registration socket as array", outcome<Registration>,
       R"({"version":3,"identity":"v","socket":[47]})",
       "invalid type: sequence, expected path string at line 1 column 37"},
      {"registration extra key", outcome<Registration>, with(registration, "{", R"("x":1,)"),
       "unknown field `x`, expected one of `version`, `identity`, `socket`, `secret`, `program` "
       "at line 1 column 4"},
      {"route skips its own extra key", outcome<Route>,
       R"({"x":[],"registration":)" + registration + R"(,"token":"t"})", "ok"},
      {"route whose registration has an extra key", outcome<Route>,
       R"({"registration":)" + with(registration, "{", R"("extra":1,)") + R"(,"token":"t"})",
       "unknown field `extra`, expected one of `version`, `identity`, `socket`, `secret`, "
       "`program` at line 1 column 24"},
      {"envelope with trace", outcome<Envelope>,
       R"({"version":2,"identity":"v","secret":"s","message":"Ping","trace":1})",
       "unknown field `trace`, expected one of `version`, `identity`, `secret`, `message` at "
       "line 1 column 65"},
      {"envelope version over u16", outcome<Envelope>, R"({"version":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 16"},
      {"envelope as array of three", outcome<Envelope>, R"([2,"v","s"])",
       "invalid length 3, expected struct Envelope with 4 elements at line 1 column 11"},
      {"envelope as array of four", outcome<Envelope>, R"([2,"v","s","Ping"])", "ok"},
      {"envelope followed by x", outcome<Envelope>, R"([2,"v","s","Ping"] x)",
       "trailing characters at line 1 column 20"},
      {"helper request extra key", outcome<HelperRequest>, R"({"version":1,"hint":0})",
       "unknown field `hint`, expected one of `version`, `identity`, `request` at line 1 column "
       "19"},
      // Exec output and storage signing.
      {"exited by signal only", outcome<Event>, R"({"Exited":{"signal":9,"x":0}})", "ok"},
      {"exited repeated code", outcome<Event>, R"({"Exited":{"code":1,"code":2}})",
       "duplicate field `code` at line 1 column 26"},
      {"finish as object", outcome<StorageSigningRequest>, R"({"Finish":null})", "ok"},
      {"bare Sign", outcome<StorageSigningRequest>, R"("Sign")",
       "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      // Proof and Owner.
      {"proof as array", outcome<Proof>, R"(["ssh-ed25519 AAAA","sig"])", "ok"},
      {"proof extra key", outcome<Proof>, R"({"public_key":"k","signature":"s","x":1})",
       "unknown field `x`, expected `public_key` or `signature` at line 1 column 37"},
      {"owner members swapped", outcome<Owner>, R"({"public_key":"k","version":1})", "ok"},
      {"owner extra key", outcome<Owner>, R"({"version":1,"public_key":"k","extra":1})",
       "unknown field `extra`, expected `version` or `public_key` at line 1 column 37"},
      // Receiving-service records.
      {"local request of two values", outcome<LocalRequest>, "[2,false]", "ok"},
      {"local request of one value", outcome<LocalRequest>, "[2]",
       "invalid length 1, expected struct LocalRequest with 4 elements at line 1 column 3"},
      {"local request of version only", outcome<LocalRequest>, R"({"version":2})",
       "missing field `stop` at line 1 column 13"},
      {"local request with force", outcome<LocalRequest>,
       R"({"version":2,"stop":false,"force":true})",
       "unknown field `force`, expected one of `version`, `stop`, `decision`, `retry` at line 1 "
       "column 33"},
      {"decision kind Storage", outcome<Decision>, R"({"id":"a","allow":true,"kind":"Storage"})",
       "unknown variant `Storage`, expected one of `copy`, `command`, `storage` at line 1 column "
       "39"},
      {"decision kind null", outcome<Decision>, R"({"id":"a","allow":true,"kind":null})",
       "expected value at line 1 column 31"},
      {"status pid over u32", outcome<ReceiveStatus>,
       R"({"version":2,"identity":"v","pid":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 44"},
      {"status without endpoint", outcome<ReceiveStatus>,
       R"({"version":2,"identity":"v","pid":1,"name":"n","connection":{"phase":"p"}})",
       "missing field `endpoint` at line 1 column 74"},
      {"status pending null", outcome<ReceiveStatus>,
       R"({"version":2,"identity":"v","pid":1,"endpoint":"e","name":"n",)"
       R"("connection":{"phase":"p"},"pending":null})",
       "invalid type: null, expected a sequence at line 1 column 103"},
      {"connection state of one value", outcome<ConnectionState>, R"(["p"])",
       "invalid length 1, expected struct ConnectionState with 3 elements at line 1 column 5"},
      {"summary of no known shape", outcome<Summary>,
       R"({"id":"i","from":"f","expires_at":1,"notification":"n","kind":"other"})",
       "data did not match any variant of untagged enum Details at line 1 column 70"},
      // Nesting.
      {"127 levels", outcome<json::Value>, std::string(127, '[') + std::string(127, ']'), "ok"},
      {"128 levels", outcome<json::Value>, std::string(128, '[') + std::string(128, ']'),
       "recursion limit exceeded at line 1 column 128"},
  };
}

TEST(DestinationRecords, ReadersAcceptAndRefuseWithExactTexts) {
  // Every case runs even after a mismatch, and the case name and its input are printed with each
  // failure.
  for (const Case& c : refusal_cases()) {
    EXPECT_EQ(c.read(c.input), c.expected) << c.name << "\n  input: " << c.input;
  }
}

// Checks the values that readers supply for members that are optional, defaulted, or absent from
// the input.
TEST(DestinationRecords, ReadValuesOfOptionalAndDefaultedMembers) {
  Result<LocalRequest> two = json::read_text<LocalRequest>("[2,false]");
  ASSERT_OK(two);
  // Positional input of two values: the missing `decision` reads as empty and the missing `retry`
  // as false.
  EXPECT_EQ(*two, (LocalRequest{2, false, std::nullopt, false}));
  Result<Decision> decision = json::read_text<Decision>(R"({"id":"a","allow":false})");
  ASSERT_OK(decision);
  // An omitted `kind` defaults to copy, while the "decision kind null" refusal case shows that an
  // explicit null is rejected.
  EXPECT_EQ(decision->kind, DecisionKind::kCopy);

  // The unknown key "other" is skipped, and `approval`, `decision_error` and `profiles` are
  // omitted. The three pending entries have different shapes: the first has kind "storage" with a
  // description, the second has argv and cwd, and the third has a destination and limits but no
  // kind.
  Result<ReceiveStatus> status = json::read_text<ReceiveStatus>(
      R"({"version":2,"identity":"v","pid":7,"endpoint":"u@h:22","name":"lap",)"
      R"("connection":{"phase":"up","ssh_pid":null},"other":[1],"pending":[)"
      R"({"id":"a","from":"f","expires_at":5,"notification":"n","kind":"storage","description":"d"},)"
      R"({"id":"b","from":"f","expires_at":6,"notification":"n","kind":{"command":null},)"
      R"("argv":["ls"],"cwd":".","permission":"p"},)"
      R"({"id":"c","from":"f","expires_at":7,"notification":"n","destination":"/d",)"
      R"("permission":"p","max_bytes":1,"max_entries":2,"max_delete":3,)"
      R"("preserve_permissions":true}]})");
  ASSERT_OK(status);
  // Omitted optional members read as empty, and the omitted `profiles` list reads as empty.
  EXPECT_FALSE(status->approval.has_value());
  EXPECT_FALSE(status->decision_error.has_value());
  EXPECT_TRUE(status->profiles.empty());
  EXPECT_FALSE(status->connection.ssh_pid.has_value());
  // The size check comes before the `std::get` calls so that indexing the three entries is valid.
  ASSERT_EQ(status->pending.size(), 3u);
  // Each entry's shape selects a different alternative of its `details` variant.
  EXPECT_EQ(std::get<StorageDetails>(status->pending[0].details).description, "d");
  EXPECT_EQ(std::get<CommandDetails>(status->pending[1].details).argv,
            std::vector<std::string>{"ls"});
  EXPECT_EQ(std::get<CopyDetails>(status->pending[2].details).max_delete, 3u);

  Result<ProbeRequest> probe =
      json::read_text<ProbeRequest>(R"({"token":"t","port":1,"ports":[1,2],"advertised":[]})");
  ASSERT_OK(probe);
  // An omitted `congestion_control` reads as empty, unlike the refusal of a missing required
  // member.
  EXPECT_FALSE(probe->congestion_control.has_value());

  Result<Event> exited = json::read_text<Event>(R"({"Exited":{"signal":9}})");
  ASSERT_OK(exited);
  // With only a signal given, `code` reads as empty, matching the null that the writer emits for
  // it.
  EXPECT_EQ(std::get<Exited>(*exited), (Exited{std::nullopt, 9}));
}

}  // namespace
}  // namespace vez::destination
