/*
 * Tests the schema-driven JSON reader. Each record, enum, tagged variant and untagged variant is
 * described by a constexpr spec tied to its C++ type, and read_text parses text straight into that
 * type. Refusals have exact messages that end in a line and column. parse_value builds a generic
 * Value tree instead, and read_from_value reads a type from that tree, with messages that carry no
 * position. Records come as objects or as arrays in member order; open records skip unknown
 * members, closed ones refuse them, and nesting stops at 127 levels.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/test_util.h"

namespace vez {
namespace {

// Records shaped like the program's own, declared the way their owners do.

struct ExecRequest {
  std::vector<std::string> argv;
  std::string cwd;
};
// The member list fixes each member's JSON name and its place in the array form; BytesCodec reads
// a string as an array of byte values, and ListCodec applies it to each element.
constexpr json::Member kExecRequestMembers[] = {
    json::member<&ExecRequest::argv, json::ListCodec<json::BytesCodec>>("argv"),
    json::member<&ExecRequest::cwd, json::BytesCodec>("cwd"),
};
// kClosed makes an unknown member an error; the quoted name is how messages refer to the record.
constexpr json::RecordSpec kExecRequest{"struct ExecRequest", json::kClosed, kExecRequestMembers};
// The unnamed pointer only selects this overload and so ties ExecRequest to its spec; every type
// below is linked the same way.
const json::RecordSpec& json_record_spec(const ExecRequest*) { return kExecRequest; }

struct Registration {
  uint16_t version = 0;
  std::string identity;
  std::string socket;
  std::string secret;
  std::string program;
};
// Five members in this order give the five-element array form, such as [3,"i","/s","k",[1]], used
// below.
constexpr json::Member kRegistrationMembers[] = {
    json::member<&Registration::version>("version"),
    json::member<&Registration::identity>("identity"),
    json::member<&Registration::socket, json::PathStringCodec>("socket"),
    json::member<&Registration::secret>("secret"),
    json::member<&Registration::program, json::BytesCodec>("program"),
};
constexpr json::RecordSpec kRegistration{"struct Registration", json::kClosed,
                                         kRegistrationMembers};
const json::RecordSpec& json_record_spec(const Registration*) { return kRegistration; }

struct Route {
  Registration registration;
  std::string token;
};
constexpr json::Member kRouteMembers[] = {
    json::member<&Route::registration>("registration"),
    json::member<&Route::token>("token"),
};
// kOpen skips unknown members such as 'extra', but the nested closed Registration still refuses
// its own unknown members.
constexpr json::RecordSpec kRoute{"struct Route", json::kOpen, kRouteMembers};
const json::RecordSpec& json_record_spec(const Route*) { return kRoute; }

enum class Mode : unsigned char { kAsk, kAlways };
// The names are listed in enumerator order; a value reads either as a bare name string or as a
// single-key map whose value is null.
constexpr std::string_view kModeNames[] = {"ask", "always"};
constexpr json::EnumSpec kMode{kModeNames};
const json::EnumSpec& json_enum_spec(const Mode*) { return kMode; }

// Every kind of member in one open record.
struct Kinds {
  uint64_t n = 0;
  uint8_t small = 0;
  int32_t delta = 0;
  std::optional<std::string> o;
  bool flag = false;
  Mode m = Mode::kAsk;
  std::string t;
  // Read as exactly 32 integers: shorter arrays and strings are refused, and an extra value counts
  // as trailing characters.
  std::array<unsigned char, 32> digest{};
  std::pair<uint16_t, uint16_t> ports{};
  // The non-zero initializer shows that an absent kDefaulted member keeps its in-class value.
  uint64_t defaulted = 7;
};
// kDefaulted keeps the in-class initializer when the member is absent; kOptional leaves the
// optional empty.
constexpr json::Member kKindsMembers[] = {
    json::member<&Kinds::n>("n", json::kDefaulted),
    json::member<&Kinds::small>("small", json::kDefaulted),
    json::member<&Kinds::delta>("delta", json::kDefaulted),
    json::member<&Kinds::o>("o", json::kOptional),
    json::member<&Kinds::flag>("flag", json::kDefaulted),
    json::member<&Kinds::m>("m", json::kDefaulted),
    json::member<&Kinds::t>("t", json::kDefaulted),
    json::member<&Kinds::digest>("digest", json::kDefaulted),
    json::member<&Kinds::ports>("ports", json::kDefaulted),
    json::member<&Kinds::defaulted>("defaulted", json::kDefaulted),
};
constexpr json::RecordSpec kKinds{"struct Kinds", json::kOpen, kKindsMembers};
const json::RecordSpec& json_record_spec(const Kinds*) { return kKinds; }

// An enumeration with data: a unit, a newtype and a struct variant.
struct Ping {};
struct Identify {
  std::string name;
  std::optional<std::string> challenge;
};
constexpr json::Member kIdentifyMembers[] = {
    json::member<&Identify::name>("name"),
    json::member<&Identify::challenge>("challenge", json::kOptional),
};
constexpr json::RecordSpec kIdentify{"struct variant Message::Identify", json::kOpen,
                                     kIdentifyMembers};
const json::RecordSpec& json_record_spec(const Identify*) { return kIdentify; }

using Message = std::variant<Ping, ExecRequest, Identify>;
// The index ties each case name to its alternative in Message, and the shape decides what may
// follow the name: nothing or null for a unit, one value for a newtype, a record for a struct.
constexpr json::VariantCase kMessageCases[] = {
    json::variant_case<Message, 0>("Ping", json::VariantShape::kUnit),
    json::variant_case<Message, 1>("Exec", json::VariantShape::kNewtype),
    json::variant_case<Message, 2>("Identify", json::VariantShape::kStruct),
};
constexpr json::VariantSpec kMessage{kMessageCases};
const json::VariantSpec& json_variant_spec(const Message*) { return kMessage; }

struct NoFields {};
// An empty member list makes every member unknown, and the message then says there are no fields.
constexpr json::RecordSpec kNoFields{"struct NoFields", json::kClosed, {}};
const json::RecordSpec& json_record_spec(const NoFields*) { return kNoFields; }

// A record that carries an untagged enumeration's members at its own level.
enum class CommandKind : unsigned char { kCommand };
constexpr std::string_view kCommandKindNames[] = {"command"};
constexpr json::EnumSpec kCommandKind{kCommandKindNames};
// A one-name enum used as CommandDetails' `kind` member, so a document with any other kind string
// fails that alternative.
const json::EnumSpec& json_enum_spec(const CommandKind*) { return kCommandKind; }

struct CopyDetails {
  std::string destination;
  uint64_t max_bytes = 0;
};
constexpr json::Member kCopyDetailsMembers[] = {
    json::member<&CopyDetails::destination>("destination"),
    json::member<&CopyDetails::max_bytes>("max_bytes"),
};
constexpr json::RecordSpec kCopyDetails{"struct variant Details::Copy", json::kOpen,
                                        kCopyDetailsMembers};
const json::RecordSpec& json_record_spec(const CopyDetails*) { return kCopyDetails; }

struct CommandDetails {
  CommandKind kind = CommandKind::kCommand;
  std::vector<std::string> argv;
};
constexpr json::Member kCommandDetailsMembers[] = {
    json::member<&CommandDetails::kind>("kind"),
    json::member<&CommandDetails::argv>("argv"),
};
constexpr json::RecordSpec kCommandDetails{"struct variant Details::Command", json::kOpen,
                                           kCommandDetailsMembers};
const json::RecordSpec& json_record_spec(const CommandDetails*) { return kCommandDetails; }

using Details = std::variant<CopyDetails, CommandDetails>;
// Alternatives are tried in this order, and the first that reads wins.
constexpr json::UntaggedAlternative kDetailsAlternatives[] = {
    json::untagged_alternative<Details, 0>(),
    json::untagged_alternative<Details, 1>(),
};
constexpr json::UntaggedSpec kDetails{"Details", kDetailsAlternatives};
const json::UntaggedSpec& json_untagged_spec(const Details*) { return kDetails; }

struct Summary {
  std::string id;
  uint64_t expires_at = 0;
  Details details;
};
constexpr json::Member kSummaryMembers[] = {
    json::member<&Summary::id>("id"),
    json::member<&Summary::expires_at>("expires_at"),
};
// read_rest_into hands the members other than id and expires_at to the untagged Details, so
// Details' members sit at Summary's own level.
constexpr json::RecordSpec kSummary{"struct Summary", json::kOpen, kSummaryMembers,
                                    json::read_rest_into<&Summary::details>};
const json::RecordSpec& json_record_spec(const Summary*) { return kSummary; }

struct RefusalCase {
  std::string input;
  std::string expected;
};

using TextReader = std::function<Status(std::string_view)>;

template <typename T>
TextReader reader_of() {
  // Drops the value and keeps only the status, so refusal cases for any type share one function
  // type.
  return [](std::string_view text) -> Status {
    auto r = json::read_text<T>(text);
    if (!r) return std::unexpected(r.error());
    return {};
  };
}

void expect_refusals(const TextReader& read, std::initializer_list<RefusalCase> cases) {
  for (const auto& c : cases) {
    Status s = read(c.input);
    ASSERT_FALSE(s.has_value()) << "accepted: " << c.input;
    EXPECT_EQ(s.error().to_string(), c.expected) << "input: " << c.input;
    // Every refusal also carries the InvalidData kind.
    EXPECT_TRUE(s.error().is(ErrorKind::kInvalidData));
  }
}

TEST(JsonReader, ReadsObjectAndArrayForms) {
  ASSERT_OK(json::read_text<Route>(
      R"({"token":"t","registration":{"version":3,"identity":"v0.7.0","socket":"/run/s",)"
      R"("secret":"k","program":[47,98]},"extra":[{"deep":[1,2,{"x":null}]},-1.5e3,"s"]})"));
  // Array form: Route's two members by position, the first itself a Registration array; program's
  // [47,98] reads as the bytes of "/b".
  auto route = json::read_text<Route>(R"([[3,"v0.7.0","/run/s","k",[47,98]],"t"])");
  ASSERT_OK(route);
  EXPECT_EQ(route->registration.version, 3);
  EXPECT_EQ(route->registration.socket, "/run/s");
  EXPECT_EQ(route->registration.program, "/b");
  EXPECT_EQ(route->token, "t");

  // Names match after unescaping; whitespace is space, tab, LF and CR.
  auto exec =
      json::read_text<ExecRequest>(" \t\r\n{\"\\u0061rgv\" : [[108,115],[255]] ,\n\"cwd\":[]}\n ");
  ASSERT_OK(exec);
  // The escaped name still matches argv, and [255] gives one byte that is not valid UTF-8, which
  // byte strings accept.
  EXPECT_EQ(exec->argv, (std::vector<std::string>{"ls", "\xff"}));
  EXPECT_EQ(exec->cwd, "");
}

TEST(JsonReader, AbsentMembersTakeNoneOrDefault) {
  // With every member defaulted or optional, an empty object reads.
  auto k = json::read_text<Kinds>("{}");
  ASSERT_OK(k);
  EXPECT_EQ(k->defaulted, 7u);
  EXPECT_FALSE(k->o.has_value());
  EXPECT_EQ(k->m, Mode::kAsk);

  // o:null leaves the optional empty, the extremes of u64, u8 and i32 are accepted, the enum reads
  // from a single-key map, and the string escapes, including a surrogate pair, become UTF-8 bytes.
  k = json::read_text<Kinds>(
      R"({"o":null,"n":18446744073709551615,"small":255,"delta":-2147483648,"flag":true,)"
      R"("m":{"always":null},"t":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","ports":[1,65535]})");
  ASSERT_OK(k);
  EXPECT_FALSE(k->o.has_value());
  EXPECT_EQ(k->n, UINT64_MAX);
  EXPECT_EQ(k->small, 255);
  EXPECT_EQ(k->delta, INT32_MIN);
  EXPECT_TRUE(k->flag);
  EXPECT_EQ(k->m, Mode::kAlways);
  EXPECT_EQ(k->t, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(k->ports, (std::pair<uint16_t, uint16_t>{1, 65535}));

  // The array form may leave defaulted members off the end; an optional
  // member without a default needs its slot.
  EXPECT_ERROR_TEXT(json::read_text<Kinds>("[1,2,3]"),
                    "invalid length 3, expected struct Kinds with 10 elements at line 1 column 7");
  // [1,2,3] was refused because o, kOptional without a default, still needs its slot; once it is
  // filled, the remaining members take their defaults.
  k = json::read_text<Kinds>(R"([1,2,3,"x"])");
  ASSERT_OK(k);
  EXPECT_EQ(k->o, "x");
  EXPECT_EQ(k->defaulted, 7u);
}

TEST(JsonReader, RefusesWithExactTexts) {
  // Positions count the characters read on the current line, 1-based, and give the column of the
  // last one read, or 0 when none has been read on that line. In the first case the unknown `x` is
  // named at its closing quote, column 23; a duplicate `cwd` is named at its second closing quote,
  // 15; a missing member is named at the closing brace; and empty input is at column 0. Messages
  // join two names with 'or' and list three or more as 'one of'.
  expect_refusals(
      reader_of<ExecRequest>(),
      {
          {R"({"argv":[],"cwd":[],"x":1})",
           "unknown field `x`, expected `argv` or `cwd` at line 1 column 23"},
          {"{\n  \"argv\": [],\n  \"x\" : 1\n}",
           "unknown field `x`, expected `argv` or `cwd` at line 3 column 6"},
          {R"({"cwd":[],"cwd":[]})", "duplicate field `cwd` at line 1 column 15"},
          {"{}", "missing field `argv` at line 1 column 2"},
          {R"({"argv":[]})", "missing field `cwd` at line 1 column 11"},
          {R"({"argv":["ls"],"cwd":[]})",
           "invalid type: string \"ls\", expected a sequence at line 1 column 13"},
          {R"({"argv":[[256]],"cwd":[]})",
           "invalid value: integer `256`, expected u8 at line 1 column 13"},
          {R"({"argv":{},"cwd":[]})", "invalid type: map, expected a sequence at line 1 column 8"},
          {R"({"argv":[[1],],"cwd":[]})", "trailing comma at line 1 column 14"},
          {R"({"argv":[],"cwd":[],})", "trailing comma at line 1 column 21"},
          {R"({"argv":[] "cwd":[]})", "expected `,` or `}` at line 1 column 12"},
          {R"({"argv":[[1 2]],"cwd":[]})", "expected `,` or `]` at line 1 column 13"},
          {R"({"argv" []})", "expected `:` at line 1 column 9"},
          {R"({"argv":[],"cwd":[]} {})", "trailing characters at line 1 column 22"},
          {"[[],[],[]]", "trailing characters at line 1 column 8"},
          {"[[],[],]", "trailing comma at line 1 column 8"},
          {"[[]]",
           "invalid length 1, expected struct ExecRequest with 2 elements at line 1 column 4"},
          {"[]",
           "invalid length 0, expected struct ExecRequest with 2 elements at line 1 column 2"},
          {"\"x\"", "invalid type: string \"x\", expected struct ExecRequest at line 1 column 3"},
          {"7", "invalid type: integer `7`, expected struct ExecRequest at line 1 column 1"},
          {"null", "invalid type: null, expected struct ExecRequest at line 1 column 4"},
          {"{1:2}", "key must be a string at line 1 column 2"},
          {"{,}", "key must be a string at line 1 column 2"},
          {R"({"argv":[])", "EOF while parsing an object at line 1 column 10"},
          {R"({"argv":[[1)", "EOF while parsing a list at line 1 column 11"},
          {R"({"argv)", "EOF while parsing a string at line 1 column 6"},
          {R"({"argv":)", "EOF while parsing a value at line 1 column 8"},
          {"", "EOF while parsing a value at line 1 column 0"},
          {"{\"a\x01\":1}",
           "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
          {"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
          {R"({"\q":1})", "invalid escape at line 1 column 4"},
          {R"({"\u12g4":1})", "invalid escape at line 1 column 8"},
          {R"({"\udc00":1})", "lone leading surrogate in hex escape at line 1 column 8"},
          {R"({"\ud800\u0041":1})", "lone leading surrogate in hex escape at line 1 column 14"},
          {R"({"\ud800x":1})", "unexpected end of hex escape at line 1 column 9"},
          {R"({"\u12)", "EOF while parsing a string at line 1 column 6"},
          {"]", "expected value at line 1 column 1"},
          {"x", "expected value at line 1 column 1"},
          {"tru", "EOF while parsing a value at line 1 column 3"},
          {"trux", "expected ident at line 1 column 4"},
      });
}

TEST(JsonReader, RefusesValuesOfMembers) {
  expect_refusals(
      reader_of<Kinds>(),
      {
          {R"({"n":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 8"},
          {R"({"n":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
          {R"({"n":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 7"},
          {R"({"n":null})", "invalid type: null, expected u64 at line 1 column 9"},
          {R"({"n":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 8"},
          {R"({"n":true})", "invalid type: boolean `true`, expected u64 at line 1 column 9"},
          {R"({"n":18446744073709551616})",
           "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column "
           "25"},
          {R"({"n":1e400})", "number out of range at line 1 column 10"},
          {R"({"n":0.5e1221})", "number out of range at line 1 column 13"},
          {R"({"n":-12.5e308})", "number out of range at line 1 column 14"},
          // Exponents at the ends of int64 (the magnitude sum must not overflow).
          {R"({"n":55e9223372036854775807})", "number out of range at line 1 column 27"},
          {R"({"n":-55e9223372036854775807})", "number out of range at line 1 column 28"},
          {R"({"n":0.5e-9223372036854775808})",
           "invalid type: floating point `0.0`, expected u64 at line 1 column 29"},
          {R"({"n":1e-400})",
           "invalid type: floating point `0.0`, expected u64 at line 1 column 11"},
          {R"({"n":-0.0005e-400})",
           "invalid type: floating point `-0.0`, expected u64 at line 1 column 17"},
          {R"({"n":01})", "invalid number at line 1 column 7"},
          {R"({"n":1.})", "invalid number at line 1 column 8"},
          {R"({"n":1e})", "invalid number at line 1 column 8"},
          {R"({"n":-})", "invalid number at line 1 column 7"},
          {R"({"small":256})", "invalid value: integer `256`, expected u8 at line 1 column 12"},
          {R"({"delta":2147483648})",
           "invalid value: integer `2147483648`, expected i32 at line 1 column 19"},
          {R"({"delta":0.5})",
           "invalid type: floating point `0.5`, expected i32 at line 1 column 12"},
          {R"({"n":1e-7})", "invalid type: floating point `1e-7`, expected u64 at line 1 column 9"},
          {R"({"n":123456789012345678901})",
           "invalid type: floating point `1.2345678901234568e20`, expected u64 at line 1 column "
           "26"},
          {R"({"n":0.000125})",
           "invalid type: floating point `0.000125`, expected u64 at line 1 column 13"},
          {R"({"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
          {R"({"flag":null})", "invalid type: null, expected a boolean at line 1 column 12"},
          {R"({"o":nul})", "expected ident at line 1 column 9"},
          {R"({"o":5})", "invalid type: integer `5`, expected a string at line 1 column 6"},
          {"{\"t\":\"a\nb\"}",
           "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
          {R"({"t":["a\u001b"]})", "invalid type: sequence, expected a string at line 1 column 5"},
          {R"({"m":"sometimes"})",
           "unknown variant `sometimes`, expected `ask` or `always` at line 1 column 16"},
          {R"({"m":"Ask"})",
           "unknown variant `Ask`, expected `ask` or `always` at line 1 column 10"},
          {R"({"m":null})", "expected value at line 1 column 6"},
          {R"({"m":3})", "expected value at line 1 column 6"},
          {R"({"m":{}})", "expected value at line 1 column 7"},
          {R"({"m":{"ask":null,"always":null}})", "expected value at line 1 column 16"},
          {R"({"m":{"ask":1}})", "invalid type: integer `1`, expected unit at line 1 column 13"},
          {R"({"m":{1:null}})",
           "invalid type: integer `1`, expected variant identifier at line 1 column 7"},
          {R"({"digest":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]})",
           "invalid length 16, expected an array of length 32 at line 1 column 50"},
          {R"({"digest":"00"})",
           "invalid type: string \"00\", expected an array of length 32 at line 1 column 14"},
          {R"({"ports":[9000]})",
           "invalid length 1, expected a tuple of size 2 at line 1 column 15"},
          {R"({"ports":[9000,9100,9200]})", "trailing characters at line 1 column 21"},
          {R"({"ports":{"a":1}})",
           "invalid type: map, expected a tuple of size 2 at line 1 column 9"},
          {R"({"x":[1,]})", "expected value at line 1 column 9"},
          {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
          {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
          {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
          {R"({"x":[})", "expected value at line 1 column 7"},
          {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
          {R"({"x":["\xff"]})", "invalid escape at line 1 column 9"},
      });
  // A 33-byte digest: the extra value is trailing.
  std::string digest = R"({"digest":[)";
  // Builds 33 zeros: one '0', then 32 ',0'.
  for (int i = 0; i < 33; ++i) digest += i == 0 ? "0" : ",0";
  digest += "]}";
  // The text before the values has 11 characters and the 33 values take 65, so the 33rd zero sits
  // at column 76, where the reader meets it after taking 32.
  EXPECT_ERROR_TEXT(json::read_text<Kinds>(digest), "trailing characters at line 1 column 76");
}

TEST(JsonReader, ReadsAndRefusesVariantsWithData) {
  // A unit case reads from its bare name; the next read takes the same case from a single-key map
  // with null.
  auto m = json::read_text<Message>(R"("Ping")");
  ASSERT_OK(m);
  EXPECT_EQ(m->index(), 0u);
  ASSERT_OK(json::read_text<Message>(R"({"Ping":null})"));
  m = json::read_text<Message>(R"({"Exec":{"argv":[[108,115]],"cwd":[47]}})");
  ASSERT_OK(m);
  ASSERT_EQ(m->index(), 1u);
  EXPECT_EQ(std::get<1>(*m).cwd, "/");
  // A struct case also takes the array form of its record: the name, then the optional challenge
  // as null.
  m = json::read_text<Message>(R"({"Identify":["me",null]})");
  ASSERT_OK(m);
  EXPECT_EQ(std::get<2>(*m).name, "me");

  // A newtype or struct case cannot be a bare name. A tagged map holds one key only, so anything
  // but the closing brace after its value is refused at column 28, where that value ends. Unknown
  // case names are listed in spec order.
  expect_refusals(
      reader_of<Message>(),
      {
          {R"("Exec")", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
          {R"("Identify")",
           "invalid type: unit variant, expected struct variant at line 1 column 10"},
          {R"({"Ping":{}})", "invalid type: map, expected unit at line 1 column 8"},
          {R"({"Identify":["me"]})",
           "invalid length 1, expected struct variant Message::Identify with 2 elements at line 1 "
           "column 18"},
          {R"({"Identify":7})",
           "invalid type: integer `7`, expected struct variant Message::Identify at line 1 column "
           "13"},
          {R"("Pong")",
           "unknown variant `Pong`, expected one of `Ping`, `Exec`, `Identify` at line 1 column 6"},
          {R"({"Exec":{"argv":[],"cwd":[]},"Ping":null})", "expected value at line 1 column 28"},
          {R"({"Exec":{"argv":[],"cwd":[]})", "EOF while parsing an object at line 1 column 28"},
      });
}

TEST(JsonReader, RecordWithoutFieldsAndNestedClosedRecord) {
  // The refusal comes at the name's closing quote, column 4, before the value.
  EXPECT_ERROR_TEXT(json::read_text<NoFields>(R"({"a":1})"),
                    "unknown field `a`, there are no fields at line 1 column 4");
  ASSERT_OK(json::read_text<NoFields>("{}"));
  // The open Route skips its own extras but its closed Registration does not.
  EXPECT_ERROR_TEXT(
      json::read_text<Route>(R"({"registration":{"version":3,"trace":1},"token":"t","more":1})"),
      "unknown field `trace`, expected one of `version`, `identity`, `socket`, `secret`, "
      "`program` at line 1 column 36");
  // The nested PathStringCodec member refuses the array [47] that BytesCodec members accept.
  EXPECT_ERROR_TEXT(json::read_text<Route>(R"({"registration":{"socket":[47]}})"),
                    "invalid type: sequence, expected path string at line 1 column 26");
}

// Builds depth opening brackets followed by as many closing ones; depth 2 gives [[]].
std::string nested_arrays(int depth) {
  return std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']');
}

TEST(JsonReader, NestingIsLimitedTo127Levels) {
  // Each array is one level: 127 nested arrays parse, and with 128 the 128th '[' at column 128 is
  // refused.
  ASSERT_OK(json::parse_value(nested_arrays(127)));
  EXPECT_ERROR_TEXT(json::parse_value(nested_arrays(128)),
                    "recursion limit exceeded at line 1 column 128");
  // The record is the first level, also for values that are skipped.
  const std::string deep = nested_arrays(126);
  // `{"x":` takes 5 columns, and the record is level 1, so 126 arrays under the skipped member
  // reach 127 levels and pass. With 127 arrays the last '[' lands at column 132 and is refused.
  // 100000 brackets are refused at the same column 128, at the bracket that crosses the limit.
  ASSERT_OK(json::read_text<Route>(R"({"x":)" + deep +
                                   R"(,"registration":[3,"i","/s","k",[]],"token":"t"})"));
  EXPECT_ERROR_TEXT(json::read_text<Route>(R"({"x":[)" + deep + "]}"),
                    "recursion limit exceeded at line 1 column 132");
  // A deep document does not exhaust the stack when it is refused.
  EXPECT_ERROR_TEXT(json::parse_value(std::string(100000, '[')),
                    "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, ParsedValuesKeepTheLastOfRepeatedNames) {
  auto v = json::parse_value(R"({"b":1,"a":[true,null,-2,2.5,"s"],"b":{"c":"d"}})");
  ASSERT_OK(v);
  // Two entries: the repeated b keeps its last value, placed where its last occurrence was, which
  // is why a comes first.
  ASSERT_EQ(v->object.size(), 2u);
  EXPECT_EQ(v->object[0].name, "a");
  const json::Value* b = v->find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->kind, json::ValueKind::kObject);
  const json::Value& a = *v->find("a");
  // describe_value gives the type word and value text used in refusal messages.
  EXPECT_EQ(json::describe_value(a.array[0]), "boolean `true`");
  EXPECT_EQ(json::describe_value(a.array[1]), "null");
  EXPECT_EQ(json::describe_value(a.array[2]), "integer `-2`");
  EXPECT_EQ(json::describe_value(a.array[3]), "floating point `2.5`");
  EXPECT_EQ(json::describe_value(a.array[4]), "string \"s\"");
}

// Parses `text`, then reads a T from the parsed value.
template <typename T>
Result<T> from_value(std::string_view text) {
  VEZ_TRY(json::Value v, json::parse_value(text));
  // Values from the tree carry no positions, so the messages below end without line and column.
  return json::read_from_value<T>(v);
}

TEST(JsonReader, ReadsRecordsFromParsedValuesWithoutPositions) {
  const auto read = from_value<Route>;
  ASSERT_OK(read(R"([[3,"i","/s","k",[1]],"t"])"));
  // From a tree, the open Route still skips the unknown x.
  ASSERT_OK(read(R"({"registration":[3,"i","/s","k",[1]],"token":"t","x":1})"));
  // The tree reader reports extra array elements as 'expected fewer elements', where read_text
  // says 'trailing characters'.
  EXPECT_ERROR_TEXT(read(R"([[3,"i","/s","k",[1]],"t",3])"),
                    "invalid length 3, expected fewer elements in array");
  EXPECT_ERROR_TEXT(read(R"(["t"])"), "invalid type: string \"t\", expected struct Registration");
  // A four-element Registration array is one element short of its five members.
  EXPECT_ERROR_TEXT(read(R"([[3,"i","/s","k"]])"),
                    "invalid length 4, expected struct Registration with 5 elements");
  EXPECT_ERROR_TEXT(read(R"({"registration":[3,"i","/s","k",[1]]})"), "missing field `token`");
  EXPECT_ERROR_TEXT(read("7"), "invalid type: integer `7`, expected struct Route");

  const auto mode = from_value<Mode>;
  ASSERT_OK(mode(R"("always")"));
  ASSERT_OK(mode(R"({"ask":null})"));
  // From a tree, an enum map with any number of keys other than one gets its own message.
  EXPECT_ERROR_TEXT(mode(R"({"ask":null,"always":null})"),
                    "invalid value: map, expected map with a single key");
  EXPECT_ERROR_TEXT(mode("{}"), "invalid value: map, expected map with a single key");
  EXPECT_ERROR_TEXT(mode(R"({"ask":1})"), "invalid type: integer `1`, expected unit");
  // null is neither a name string nor a map.
  EXPECT_ERROR_TEXT(mode("null"), "invalid type: null, expected string or map");
  EXPECT_ERROR_TEXT(mode(R"("never")"), "unknown variant `never`, expected `ask` or `always`");
}

// Within a text read, an untagged alternative refuses a repeated member as
// the direct reader does, so it cannot take what the direct reader refuses.
// A document parsed whole (a stored file) keeps the last value of a repeated
// name, and records read from it take that value.
TEST(JsonReader, RepeatedMembersInsideATextReadAreRefusedByUntaggedAlternatives) {
  // Within a text read, a repeated member is refused even when it belongs to an untagged
  // alternative: the repeated argv makes both alternatives fail, reported at the closing brace,
  // column 62.
  EXPECT_ERROR_TEXT(json::read_text<ExecRequest>(R"({"argv":[],"cwd":[],"cwd":[]})"),
                    "duplicate field `cwd` at line 1 column 25");
  EXPECT_ERROR_TEXT(json::read_text<Summary>(
                        R"({"id":"a","expires_at":5,"kind":"command","argv":[],"argv":[]})"),
                    "data did not match any variant of untagged enum Details at line 1 column 62");
  auto document = from_value<Summary>(
      R"({"id":"a","expires_at":5,"kind":"command","argv":["x"],"argv":["y"]})");
  ASSERT_OK(document);
  ASSERT_EQ(document->details.index(), 1u);
  // In the parsed tree the repeated argv has already collapsed to its last value, so the command
  // alternative reads ["y"].
  EXPECT_EQ(std::get<1>(document->details).argv, std::vector<std::string>{"y"});
  // A repeated name that no member reads stays an unknown member's affair.
  auto open = from_value<CopyDetails>(R"({"destination":"/d","max_bytes":1,"x":1,"x":2})");
  // The open record accepts the repeated unknown x.
  ASSERT_OK(open);
  EXPECT_EQ(open->destination, "/d");
}

TEST(JsonReader, UntaggedMembersAtTheRecordsOwnLevel) {
  auto s =
      json::read_text<Summary>(R"({"destination":"/d","id":"a","max_bytes":1,"expires_at":5})");
  // Details' members mix freely with Summary's own; with destination and max_bytes present, the
  // copy alternative reads.
  ASSERT_OK(s);
  ASSERT_EQ(s->details.index(), 0u);
  EXPECT_EQ(std::get<0>(s->details).destination, "/d");
  s = json::read_text<Summary>(R"({"id":"a","expires_at":5,"kind":"command","argv":["ls"]})");
  ASSERT_OK(s);
  ASSERT_EQ(s->details.index(), 1u);
  EXPECT_EQ(std::get<1>(s->details).argv, std::vector<std::string>{"ls"});
  // The same own-level layout also reads from a parsed tree.
  auto from_tree = from_value<Summary>(R"({"id":"a","expires_at":5,"kind":"command","argv":[]})");
  ASSERT_OK(from_tree);
  EXPECT_EQ(from_tree->details.index(), 1u);

  // `storage` is not CommandKind's one name, and copy lacks destination, so neither alternative
  // reads.
  EXPECT_ERROR_TEXT(json::read_text<Summary>(R"({"id":"a","expires_at":5,"kind":"storage"})"),
                    "data did not match any variant of untagged enum Details at line 1 column 42");
  EXPECT_ERROR_TEXT(from_value<Summary>(R"({"id":"a","expires_at":5,"kind":"storage"})"),
                    "data did not match any variant of untagged enum Details");
  // Summary's own missing member is reported at the closing brace, column 49.
  EXPECT_ERROR_TEXT(
      json::read_text<Summary>(R"({"expires_at":5,"destination":"/d","max_bytes":1})"),
      "missing field `id` at line 1 column 49");
  // A record with read_rest_into refuses the array form; this refusal is expected at column 0.
  EXPECT_ERROR_TEXT(json::read_text<Summary>(R"(["a",5])"),
                    "invalid type: sequence, expected struct Summary at line 1 column 0");
  // Untagged on its own: the first alternative that reads wins.
  auto d = json::read_text<Details>(
      R"( {"kind":"command","argv":[],"destination":"/x","max_bytes":2} )");
  ASSERT_OK(d);
  // Both alternatives could read this document; CopyDetails is open and comes first, so index 0
  // wins.
  EXPECT_EQ(d->index(), 0u);
  // An array matches neither record alternative; column 3 is the closing bracket.
  EXPECT_ERROR_TEXT(json::read_text<Details>("[1]"),
                    "data did not match any variant of untagged enum Details at line 1 column 3");
}

TEST(JsonReader, StringsInMessagesAreEscaped) {
  EXPECT_ERROR_TEXT(
      json::read_text<Kinds>(R"({"n":"a\"b\\c\u001b\n"})"),
      "invalid type: string \"a\\\"b\\\\c\\u{1b}\\n\", expected u64 at line 1 column 22");
}

}  // namespace
}  // namespace vez
