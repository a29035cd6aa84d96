#include "base/debug_text.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace vez {
namespace {

TEST(DebugText, TextEscapes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"say \"hi\"\\now\n", R"("say \"hi\"\\now\n")"},
      {"tab\there\r", R"("tab\there\r")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x1b[31mred", R"("\u{1b}[31mred")"},
      {"it's", R"("it's")"},
      {"caf\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x98\x80\""},
      // A combining acute accent, a no-break space, a soft hyphen, a
      // right-to-left override, a private-use and an unassigned code point.
      {"e\xcc\x81", R"("e\u{301}")"},
      {"a\xc2\xa0"
       "b",
       R"("a\u{a0}b")"},
      {"\xc2\xad", R"("\u{ad}")"},
      {"\xe2\x80\xae", R"("\u{202e}")"},
      {"\xee\x80\x80", R"("\u{e000}")"},
      {"\xf0\x90\x87\xbe", R"("\u{101fe}")"},
      {"\x7f\xc2\x85", R"("\u{7f}\u{85}")"},
  };
  for (const Case& c : cases) {
    std::string out;
    DebugText(out).text(c.input);
    EXPECT_EQ(out, c.expected) << c.input;
  }
  // Invalid UTF-8 in text is replaced; in a path it shows byte by byte.
  EXPECT_EQ(debug_quote("a\xff"), "\"a\xef\xbf\xbd\"");
  std::string path;
  DebugText(path).path("/tmp/it's\xff\xe2\x82\x1b");
  EXPECT_EQ(path, R"("/tmp/it's\xFF\xE2\x82\u{1b}")");
}

TEST(DebugText, ScalarsListsAndOptions) {
  EXPECT_EQ(debug_text(int64_t{-1}), "-1");
  EXPECT_EQ(debug_text(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(debug_text(true), "true");
  EXPECT_EQ(debug_text(std::optional<uint64_t>()), "None");
  EXPECT_EQ(debug_text(std::optional<uint64_t>(4096)), "Some(4096)");
  EXPECT_EQ(debug_text(std::vector<std::string>{}), "[]");
  EXPECT_EQ(debug_text(std::vector<std::string>{"a", "b\""}), R"(["a", "b\""])");
  EXPECT_EQ(debug_text(std::pair<std::string, uint32_t>{"10.0.0.1", 1000}),
            R"(("10.0.0.1", 1000))");
  std::string out;
  DebugText(out).bytes(std::string_view("hi"));
  EXPECT_EQ(out, "[104, 105]");
  out.clear();
  DebugText(out).bytes(std::string_view());
  EXPECT_EQ(out, "[]");
  out.clear();
  std::array<unsigned char, 32> zeros{};
  // A record is written in steps: begin_record opens it with its name, field() writes the
  // separator and name for the value written next, and end_record closes the brace.
  DebugText t(out);
  t.begin_record("FileHash");
  t.field("size").unsigned_integer(0);
  t.field("hash").bytes(zeros);
  t.end_record();
  EXPECT_EQ(out,
            "FileHash { size: 0, hash: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
            "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] }");
  // Enums print their display names, which can differ from the enumerator, as Xxh3 does for
  // kXxh3_128.
  EXPECT_EQ(debug_text(HashAlgorithm::kXxh3_128), "Xxh3");
  EXPECT_EQ(debug_text(std::optional<HashAlgorithm>(HashAlgorithm::kSha256)), "Some(Sha256)");
  EXPECT_EQ(debug_text(ErrorClass::kNotFound), "NotFound");
}

TEST(DebugText, DescriptorTicketNeverShowsItsSecret) {
  DescriptorTicket ticket;
  ticket.socket_path = "/run/vez-broker/it's\xff/s";
  ticket.root_id = 1;
  ticket.kind = DescriptorTicketKind::kStreamRead;
  ticket.secret.fill(0xAB);
  const std::string text = debug_text(ticket);
  EXPECT_EQ(text, R"(DescriptorTicket { socket_path: "/run/vez-broker/it's\xFF/s", root_id: )"
                  R"(RegisteredRootId(1), kind: StreamRead, .. })");
  // 171 is 0xAB in decimal, so its absence shows that no byte of the secret was listed.
  EXPECT_EQ(text.find("171"), std::string::npos);
  // Nested in another record, the outer record closes normally.
  std::string out;
  DebugText t(out);
  t.begin_record("DescriptorOpened");
  t.field("size");
  write_debug_text(t, std::optional<uint64_t>(10));
  t.field("ticket");
  write_debug_text(t, ticket);
  t.end_record();
  // Only the ends are compared: 36 characters reach into the ticket's field name, and the last 18
  // show the ticket's '..' and brace followed by the outer record's brace.
  EXPECT_EQ(out.substr(0, 36), "DescriptorOpened { size: Some(10), t");
  EXPECT_EQ(out.substr(out.size() - 18), "StreamRead, .. } }");
}

}  // namespace
}  // namespace vez
