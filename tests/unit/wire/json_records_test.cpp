/*
 * Checks how record types are read from JSON text or from an already parsed value, written back
 * with to_json, and printed with debug_text. Records are read from either object or array form,
 * and enums from a plain string or, for some types, a single-key map. For text input, each error
 * message ends with the line and column where reading stopped; errors from a parsed value carry no
 * position. Unknown members are skipped for some records (ClientRequest, TcpCandidate) and refused
 * for others (Settings, ReleaseArtifact).
 */
#include "wire/json_records.h"

#include <gtest/gtest.h>

#include "base/debug_text.h"
#include "base/hash_algorithm.h"
#include "base/json_reader.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// The key list the reader quotes when it refuses an unknown Settings member. There are fourteen
// keys, matching "with 14 elements" in the array-length errors below.
constexpr std::string_view kSettingsKeys =
    "one of `version`, `revision`, `enabled`, `name`, `cwd`, `cwd_explicit`, `root`, "
    "`auto_approve_root`, `servers`, `max_bytes`, `max_entries`, `max_delete`, `approval`, "
    "`notifications`";

// The extra text goes in just before the closing brace, so it must start with a comma, as in
// settings_with(R"(,"extra":1)"). An empty argument gives the minimal object the default checks
// use.
std::string settings_with(std::string_view extra) {
  return R"({"version":5,"enabled":true,"name":"desk","cwd":"/home/u","max_bytes":1,)"
         R"("max_entries":2,"max_delete":3)" +
         std::string(extra) + "}";
}

TEST(JsonRecords, ClientRequestAndPoolReply) {
  // Only identity is given; program comes back absent and exit false.
  auto r = json::read_text<ClientRequest>(R"({"identity":"v0.7.0"})");
  ASSERT_OK(r);
  EXPECT_EQ(*r, (ClientRequest{"v0.7.0", std::nullopt, false}));
  // The unknown member "later", with its nested arrays and objects, is skipped whole and does not
  // change the result.
  r = json::read_text<ClientRequest>(
      R"({"identity":"v0.7.0","program":null,"exit":true,"later":[{"a":[1,{"b":null}]},{}]})");
  ASSERT_OK(r);
  EXPECT_EQ(*r, (ClientRequest{"v0.7.0", std::nullopt, true}));
  // In array form a single element fills identity; the two missing trailing slots take their
  // defaults.
  r = json::read_text<ClientRequest>(R"(["v0.7.0"])");
  ASSERT_OK(r);
  EXPECT_EQ(*r, (ClientRequest{"v0.7.0", std::nullopt, false}));

  // Column 26 is the closing quote of the second "identity" name, so a duplicate is refused as
  // soon as its name is read.
  EXPECT_ERROR_TEXT(json::read_text<ClientRequest>(R"({"identity":"a","identity":"a"})"),
                    "duplicate field `identity` at line 1 column 26");
  // An empty array is refused even though one element was enough above, so identity must always
  // have its slot.
  EXPECT_ERROR_TEXT(
      json::read_text<ClientRequest>("[]"),
      "invalid length 0, expected struct ClientRequest with 3 elements at line 1 column 2");
  // A fourth element is refused. Column 17 is where the 1 begins.
  EXPECT_ERROR_TEXT(json::read_text<ClientRequest>(R"(["a",null,false,1])"),
                    "trailing characters at line 1 column 17");
  EXPECT_ERROR_TEXT(json::read_text<PoolReply>("{}"), "missing field `status` at line 1 column 2");
  EXPECT_ERROR_TEXT(json::read_text<PoolReply>(R"({"status":"ok"})"),
                    "missing field `identity` at line 1 column 15");
  // PoolReply needs both elements in array form, just as both members are required in object form.
  EXPECT_ERROR_TEXT(
      json::read_text<PoolReply>(R"(["ok"])"),
      "invalid length 1, expected struct PoolReply with 2 elements at line 1 column 6");

  // What the pool writes, it reads back.
  const ClientRequest request{"v0.7.0", "/usr/bin/vez", true};
  // Members are written in field order, and an absent program is written as null, never left out,
  // as the next check shows.
  EXPECT_EQ(to_json(request), R"({"identity":"v0.7.0","program":"/usr/bin/vez","exit":true})");
  EXPECT_EQ(json::read_text<ClientRequest>(to_json(request)), request);
  EXPECT_EQ(to_json(ClientRequest{"v", std::nullopt, false}),
            R"({"identity":"v","program":null,"exit":false})");
  const PoolReply reply{"ready", "v0.7.0"};
  EXPECT_EQ(to_json(reply), R"({"status":"ready","identity":"v0.7.0"})");
  EXPECT_EQ(json::read_text<PoolReply>(to_json(reply)), reply);
}

TEST(JsonRecords, SettingsDefaultsAndRefusals) {
  auto s = json::read_text<Settings>(settings_with(""));
  ASSERT_OK(s);
  EXPECT_EQ(s->revision, 0u);
  EXPECT_FALSE(s->cwd_explicit);
  EXPECT_FALSE(s->root.has_value());
  EXPECT_FALSE(s->auto_approve_root.has_value());
  EXPECT_TRUE(s->servers.empty());
  EXPECT_EQ(s->approval, Mode::kAsk);
  EXPECT_EQ(s->notifications, Notifications::kDesktop);

  s = json::read_text<Settings>(settings_with(
      R"(,"root":"/r","servers":["a","b"],"approval":{"always":null},"notifications":"off")"));
  ASSERT_OK(s);
  EXPECT_EQ(s->root, "/r");
  EXPECT_EQ(s->servers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->approval, Mode::kAlways);
  EXPECT_EQ(s->notifications, Notifications::kOff);

  // Each refusal is reported where reading stopped: after the offending
  // member's name or value, or at the character that cannot start a value.
  struct Case {
    std::string input;
    std::string message;
    // Worked example: for {"version":70000} with "70000", find gives 11, plus 5 makes column 16,
    // the last digit.
    std::string stop_after;  // the column is the end of its first occurrence
  };
  // Kept so the replace cases below can edit a copy of the minimal object in place.
  std::string base = settings_with("");
  // The 13 characters replaced are exactly "max_bytes":1, so only that member's value changes.
  const Case cases[] = {
      {settings_with(R"(,"extra":1)"),
       "unknown field `extra`, expected " + std::string(kSettingsKeys), R"("extra")"},
      {"[1]", "invalid length 2, expected struct Settings with 14 elements", "[1]"},
      {R"([1,2,true,"n","/c",false])",
       "invalid length 6, expected struct Settings with 14 elements", "false]"},
      {R"({"version":70000})", "invalid value: integer `70000`, expected u16", "70000"},
      {std::string(base).replace(base.find("\"max_bytes\":1"), 13, "\"max_bytes\":-1"),
       "invalid value: integer `-1`, expected u64", "-1"},
      {std::string(base).replace(base.find("\"max_bytes\":1"), 13, "\"max_bytes\":1.0"),
       "invalid type: floating point `1.0`, expected u64", "1.0"},
      {settings_with(R"(,"servers":null)"), "invalid type: null, expected a sequence",
       R"("servers":null)"},
      {settings_with(R"(,"approval":"never")"),
       "unknown variant `never`, expected `ask` or `always`", R"("never")"},
      {settings_with(R"(,"approval":null)"), "expected value", R"("approval":n)"},
      {settings_with(R"(,"notifications":"stream")"),
       "unknown variant `stream`, expected `desktop` or `off`", R"("stream")"},
  };
  for (const Case& c : cases) {
    // Adds the length of the first match to its index, so the column is the last character of the
    // matched text. For input "[1]" that gives 0 + 3 = 3.
    const size_t column = c.input.find(c.stop_after) + c.stop_after.size();
    EXPECT_ERROR_TEXT(json::read_text<Settings>(c.input),
                      c.message + " at line 1 column " + std::to_string(column));
  }
  // In the array form `root` needs its slot, `auto_approve_root` does not.
  s = json::read_text<Settings>(R"([5,0,true,"n","/c",false,null,null,[],1,2,3])");
  ASSERT_OK(s);
  EXPECT_EQ(s->max_delete, 3u);
}

TEST(JsonRecords, HashAlgorithmNames) {
  using OptionalAlgorithm = std::optional<HashAlgorithm>;
  // Names are lowercase and may contain a hyphen.
  EXPECT_EQ(json::read_text<HashAlgorithm>(R"("xxh3-128")"), HashAlgorithm::kXxh3_128);
  auto none = json::read_text<OptionalAlgorithm>("null");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  auto some = json::read_text<OptionalAlgorithm>(R"( "blake3" )");
  ASSERT_OK(some);
  EXPECT_EQ(*some, HashAlgorithm::kBlake3);
  // Matching is case-sensitive, so "SHA256" is refused even though "sha256" is listed.
  EXPECT_ERROR_TEXT(
      json::read_text<HashAlgorithm>(R"("SHA256")"),
      "unknown variant `SHA256`, expected one of `blake3`, `sha256`, `md5`, `xxh3-128` at line 1 "
      "column 8");
  // When read from a parsed value, a single-key map with a null value picks the variant by its
  // key.
  auto value = json::parse_value(R"({"md5":null})");
  ASSERT_OK(value);
  EXPECT_EQ(json::read_from_value<HashAlgorithm>(*value), HashAlgorithm::kMd5);
  value = json::parse_value("3");
  ASSERT_OK(value);
  EXPECT_ERROR_TEXT(json::read_from_value<HashAlgorithm>(*value),
                    "invalid type: integer `3`, expected string or map");
  // This enum's names are matched exactly in their capitalized form; "sshTarget" is refused at
  // column 11, after its closing quote.
  EXPECT_EQ(json::read_text<TcpCandidateSource>(R"("SshTarget")"), TcpCandidateSource::kSshTarget);
  EXPECT_ERROR_TEXT(json::read_text<TcpCandidateSource>(R"("sshTarget")"),
                    "unknown variant `sshTarget`, expected `RemoteInterface` or `SshTarget` at "
                    "line 1 column 11");
}

TEST(JsonRecords, ReleaseArtifactFromParsedValue) {
  // Parses first and then reads from the value, so the messages below carry no line and column.
  auto read = [](std::string_view text) -> Result<ReleaseArtifact> {
    VEZ_TRY(json::Value v, json::parse_value(text));
    return json::read_from_value<ReleaseArtifact>(v);
  };
  const std::string file = R"({"name":"vez","sha256":"ab","size":10})";
  auto artifact = read(R"({"binary":)" + file + R"(,"archive":["vez.gz","cd",4]})");
  ASSERT_OK(artifact);
  EXPECT_EQ(artifact->binary.size, 10u);
  EXPECT_EQ(artifact->archive.name, "vez.gz");
  EXPECT_ERROR_TEXT(read(R"({"binary":)" + file + R"(,"archive":)" + file + R"(,"debug":1})"),
                    "unknown field `debug`, expected `binary` or `archive`");
  EXPECT_ERROR_TEXT(read("[" + file + "]"),
                    "invalid length 1, expected struct ReleaseArtifact with 2 elements");
  // With more than the two slots, the error names the surplus instead of the struct's expected
  // count.
  EXPECT_ERROR_TEXT(read("[" + file + "," + file + "," + file + "]"),
                    "invalid length 3, expected fewer elements in array");
  EXPECT_ERROR_TEXT(read(R"({"binary":{"name":"vez","sha256":"ab"},"archive":)" + file + "}"),
                    "missing field `size`");
  // Members of a parsed object are taken in name order.
  EXPECT_ERROR_TEXT(read(R"({"binary":{"name":"vez","sha256":"ab"},"archive":1})"),
                    "invalid type: integer `1`, expected struct ReleaseFile");
}

TEST(JsonRecords, TcpCandidateReadWriteAndTextForm) {
  const std::vector<TcpCandidate> candidates = {
      {"10.0.0.2:9000", 1000, TcpCandidateSource::kRemoteInterface, true, true},
      {"[::1]:9000", 0, TcpCandidateSource::kSshTarget, std::nullopt, false},
  };
  // An absent reachable is written as null, not left out.
  const std::string text = to_json(candidates);
  EXPECT_EQ(text, R"([{"address":"10.0.0.2:9000","speed_mbps":1000,"source":"RemoteInterface",)"
                  R"("reachable":true,"selected":true},{"address":"[::1]:9000","speed_mbps":0,)"
                  R"("source":"SshTarget","reachable":null,"selected":false}])");
  EXPECT_EQ(json::read_text<std::vector<TcpCandidate>>(text), candidates);

  // The unknown member rtt is skipped, and a missing reachable reads as absent, while a missing
  // selected is an error (next check).
  auto c = json::read_text<TcpCandidate>(
      R"({"address":"a","speed_mbps":1,"source":"SshTarget","selected":false,"rtt":3})");
  ASSERT_OK(c);
  EXPECT_FALSE(c->reachable.has_value());
  EXPECT_ERROR_TEXT(
      json::read_text<TcpCandidate>(R"({"address":"a","speed_mbps":1,"source":"SshTarget"})"),
      "missing field `selected` at line 1 column 51");
  // 5000000000 is too large for a u32; column 24 is its last digit.
  EXPECT_ERROR_TEXT(json::read_text<TcpCandidate>(R"({"speed_mbps":5000000000})"),
                    "invalid value: integer `5000000000`, expected u32 at line 1 column 24");
  // Four elements fall one short, because the array form needs a slot for reachable too.
  EXPECT_ERROR_TEXT(
      json::read_text<TcpCandidate>(R"(["a",1,"SshTarget",false])"),
      "invalid length 4, expected struct TcpCandidate with 5 elements at line 1 column 25");

  // Uses a struct-like debug form: an absent optional prints as None and a present one as
  // Some(...).
  EXPECT_EQ(
      debug_text(candidates),
      R"([TcpCandidate { address: "10.0.0.2:9000", speed_mbps: 1000, source: RemoteInterface, )"
      R"(reachable: Some(true), selected: true }, TcpCandidate { address: "[::1]:9000", )"
      R"(speed_mbps: 0, source: SshTarget, reachable: None, selected: false }])");
}

}  // namespace
}  // namespace vez
