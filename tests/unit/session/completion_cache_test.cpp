/*
 * Checks the completion cache document. render_completion_cache writes JSON with two-space
 * indentation, null for a missing user or port, and escaped quotes in strings.
 * parse_completion_cache reads it back strictly: it refuses unknown or duplicate keys, missing
 * required fields, out-of-range ports and trailing text, and it keeps at most 100 entries.
 * same_endpoint compares user, host and port and ignores last_success.
 */
#include "session/completion_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vez {
namespace {

TEST(CompletionCacheDocument, RendersPrettyAndReadsBack) {
  const std::vector<CachedEndpoint> entries = {{"deploy", "fe80::1", 2222, 9},
                                               {std::nullopt, "we\"b", std::nullopt, 0}};
  const std::string text = render_completion_cache(entries);
  EXPECT_EQ(text,
            "{\n"
            "  \"endpoints\": [\n"
            "    {\n"
            "      \"user\": \"deploy\",\n"
            "      \"host\": \"fe80::1\",\n"
            "      \"port\": 2222,\n"
            "      \"last_success\": 9\n"
            "    },\n"
            "    {\n"
            "      \"user\": null,\n"
            "      \"host\": \"we\\\"b\",\n"
            "      \"port\": null,\n"
            "      \"last_success\": 0\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // An empty list still renders its key with an empty array.
  EXPECT_EQ(render_completion_cache({}), "{\n  \"endpoints\": []\n}\n");
  auto parsed = parse_completion_cache(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_TRUE((*parsed)[0].same_endpoint(entries[0]));
  EXPECT_EQ((*parsed)[0].last_success, 9u);
  EXPECT_TRUE((*parsed)[1].same_endpoint(entries[1]));
}

TEST(CompletionCacheDocument, StrictReading) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Trailing whitespace and explicit nulls are accepted; an extra key, a missing host or
  // last_success, port 70000 or text after the document are each refused.
  const std::vector<Case> cases = {
      {R"({"endpoints":[{"host":"a","last_success":1}]})", true},
      {R"({"endpoints":[{"host":"a","last_success":1,"user":null,"port":null}]}  )", true},
      {R"({"endpoints":[{"host":"a","last_success":1,"extra":1}]})", false},
      {R"({"endpoints":[],"more":1})", false},
      {R"({})", false},
      {R"({"endpoints":[{"last_success":1}]})", false},
      {R"({"endpoints":[{"host":"a"}]})", false},
      {R"({"endpoints":[{"host":"a","last_success":1,"port":70000}]})", false},
      {R"({"endpoints":[]} x)", false},
      {R"({"endpoints":[{"host":"a","host":"b","last_success":1}]})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_completion_cache(c.text).has_value(), c.ok) << c.text;
  }
  std::string many = R"({"endpoints":[)";
  for (int i = 0; i < 150; ++i) {
    if (i) many += ",";
    many += R"({"host":"h)" + std::to_string(i) + R"(","last_success":1})";
  }
  many += "]}";
  auto parsed = parse_completion_cache(many);
  ASSERT_TRUE(parsed.has_value());
  // 150 entries are read as the first 100, so the last one kept is h99.
  ASSERT_EQ(parsed->size(), 100u);
  EXPECT_EQ(parsed->back().host, "h99");
}

TEST(CompletionCacheEndpoint, IdentityIgnoresTheTime) {
  const CachedEndpoint a{std::nullopt, "web", std::nullopt, 1};
  EXPECT_TRUE(a.same_endpoint({std::nullopt, "web", std::nullopt, 2}));
  EXPECT_FALSE(a.same_endpoint({"u", "web", std::nullopt, 1}));
  EXPECT_FALSE(a.same_endpoint({std::nullopt, "web", 22, 1}));
  // Host comparison is case-sensitive.
  EXPECT_FALSE(a.same_endpoint({std::nullopt, "Web", std::nullopt, 1}));
}

}  // namespace
}  // namespace vez
