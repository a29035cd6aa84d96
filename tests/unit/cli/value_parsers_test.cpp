/*
 * Tests for the command-line value parsers, each table pairing input text with the exact result or
 * error text expected. parse_endpoint_arg turns endpoint text into host, user and port, or into a
 * named destination starting with "@". split_rsync_operand splits rsync-style operands into a path
 * and an optional endpoint, and same_rsync_remote compares the endpoints of two operands.
 * operand_spells_directory, path_text_basename and split_rsh_command read path text and the -e
 * command. Any change to a message wording must be mirrored in these strings.
 */
#include "cli/value_parsers.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace vez {
namespace {

// Named destinations keep the whole text as the host, with no user or port. Ports accept a leading
// plus and leading zeros, so "q4.local:022" gives 22. Bracketed IPv6 hosts lose their brackets.
TEST(ParseEndpointArg, Accepted) {
  const struct {
    std::string text;
    ParsedEndpoint endpoint;
  } cases[] = {
      {"@build-01", {"@build-01", std::nullopt, std::nullopt}},
      {"@" + std::string(64, 'a'), {"@" + std::string(64, 'a'), std::nullopt, std::nullopt}},
      {"@A_b-9", {"@A_b-9", std::nullopt, std::nullopt}},
      {"alice@host:2222", {"host", "alice", 2222}},
      {"[fe80::1]:22", {"fe80::1", std::nullopt, 22}},
      {"[fe80::1]", {"fe80::1", std::nullopt, std::nullopt}},
      {"bob@[::1]:+65535", {"::1", "bob", 65535}},
      {"nas", {"nas", std::nullopt, std::nullopt}},
      {"q4.local:022", {"q4.local", std::nullopt, 22}},
  };
  for (const auto& c : cases) {
    auto got = parse_endpoint_arg(c.text);
    ASSERT_OK(got);
    // The outer result carries success or error, and the inner optional says whether an endpoint
    // was given. An absent argument succeeds with no value, as checked below.
    ASSERT_TRUE(got->has_value()) << c.text;
    EXPECT_EQ(**got, c.endpoint) << c.text;
    // is_named_destination is expected true exactly for the cases whose text begins with "@".
    EXPECT_EQ((*got)->is_named_destination(), c.text.starts_with("@"));
  }
  auto absent = parse_endpoint_arg(std::nullopt);
  ASSERT_OK(absent);
  EXPECT_FALSE(absent->has_value());
}

// Names after "@" must be 1 to 64 allowed characters, so 65 characters, a dot or non-ASCII bytes
// all fail. Port text that is empty, signed negative, non-digit or above 65535 gets the "invalid"
// message with the path hint. A port that parses to 0 gets the range message instead.
TEST(ParseEndpointArg, Refusals) {
  const std::string name_message =
      "destination name must contain 1\xe2\x80\x93"
      "64 letters, digits, hyphens, or underscores";
  // Suffix appended to the port and host syntax messages, as the expected strings below show.
  const std::string paths = "; pass paths separately with --cwd and source/placement arguments";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"@", name_message},
      {"@" + std::string(65, 'a'), name_message},
      {"@a.b", name_message},
      {"@caf\xc3\xa9", name_message},
      {"fe80::1", "IPv6 host in endpoint fe80::1 must be enclosed in brackets"},
      {"host:", "invalid SSH port in endpoint host:" + paths},
      {"host:/tmp", "invalid SSH port in endpoint host:/tmp" + paths},
      {"host:+", "invalid SSH port in endpoint host:+" + paths},
      {"host:-1", "invalid SSH port in endpoint host:-1" + paths},
      {"host:65536", "invalid SSH port in endpoint host:65536" + paths},
      {"host:0", "SSH port in endpoint host:0 must be between 1 and 65535"},
      {"host/x", "invalid host in endpoint host/x" + paths},
      {"ho st", "invalid host in endpoint ho st" + paths},
      {"-oProxy", "host in endpoint -oProxy must not start with a dash"},
      {"a@b@host", "invalid user in endpoint a@b@host"},
      {"a b@host", "invalid user in endpoint a b@host"},
      {"u@", "empty host in endpoint u@"},
      {":22", "empty host in endpoint :22"},
      {"[::1", "mismatched brackets in endpoint [::1"},
      {"[::1]x", "unexpected text after bracketed host in endpoint [::1]x"},
      {"[::1]:0", "SSH port in endpoint [::1]:0 must be between 1 and 65535"},
      {"[]:22", "empty host in endpoint []:22"},
      // The user is judged before the port, the port before the host.
      {"a/b@-h:x", "invalid user in endpoint a/b@-h:x"},
      {"-h:x", "invalid SSH port in endpoint -h:x" + paths},
  };
  for (const auto& c : cases) {
    EXPECT_ERROR_TEXT(parse_endpoint_arg(c.text), c.message);
  }
}

// Text with a slash before its first colon, or with no colon, stays local and whole. Otherwise the
// first colon ends the host, so "h:a:b" gives path "a:b", and an empty path becomes ".". The colon
// ends the host even inside brackets: "[h:1]:p" gives host "h" and path "1]:p". Unlike
// parse_endpoint_arg, "a@b@host" is accepted here with user "a@b".
TEST(SplitRsyncOperand, LocalAndRemote) {
  const struct {
    std::string text;
    std::string path;
    std::optional<ParsedEndpoint> endpoint;
  } cases[] = {
      {"./a:b", "./a:b", std::nullopt},
      {"dir/a:b", "dir/a:b", std::nullopt},
      {"/abs:x", "/abs:x", std::nullopt},
      {"../up:x", "../up:x", std::nullopt},
      {"plain/", "plain/", std::nullopt},
      {"host:", ".", ParsedEndpoint{"host", std::nullopt, std::nullopt}},
      {"u@[h]:p", "p", ParsedEndpoint{"h", "u", std::nullopt}},
      {"a@b@host:x/y", "x/y", ParsedEndpoint{"host", "a@b", std::nullopt}},
      {"[h:1]:p", "1]:p", ParsedEndpoint{"h", std::nullopt, std::nullopt}},
      {"h:a:b", "a:b", ParsedEndpoint{"h", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto got = split_rsync_operand(c.text);
    ASSERT_OK(got);
    EXPECT_EQ(got->path, c.path) << c.text;
    EXPECT_EQ(got->endpoint, c.endpoint) << c.text;
    EXPECT_EQ(got->kind, SelectorKind::kRsyncOperand);
  }
  // A double colon is refused as daemon syntax, including one inside brackets as in "[fe80::1]:p".
  EXPECT_ERROR_TEXT(split_rsync_operand("host::module"),
                    "rsync daemon syntax (host::module) is not supported");
  EXPECT_ERROR_TEXT(split_rsync_operand("[fe80::1]:p"),
                    "rsync daemon syntax ([fe80::1]:p) is not supported");
  // Operand errors name the text as "in <text>", without the word "endpoint".
  EXPECT_ERROR_TEXT(split_rsync_operand(":x"), "empty host in :x");
  EXPECT_ERROR_TEXT(split_rsync_operand("u@[]:x"), "empty host in u@[]:x");
  EXPECT_ERROR_TEXT(split_rsync_operand("-e:x"), "host in -e:x must not start with a dash");
}

// Two local operands count as the same remote. Remotes match only when user, host and port agree,
// so setting a port on one side only makes them differ.
TEST(SameRsyncRemote, ComparesUserHostAndPort) {
  const SourceSelector local1 = *split_rsync_operand("a");
  const SourceSelector local2 = *split_rsync_operand("b/");
  const SourceSelector remote = *split_rsync_operand("u@h:x");
  const SourceSelector same = *split_rsync_operand("u@h:y");
  const SourceSelector other_user = *split_rsync_operand("h:x");
  EXPECT_TRUE(same_rsync_remote(local1, local2));
  EXPECT_TRUE(same_rsync_remote(remote, same));
  EXPECT_FALSE(same_rsync_remote(remote, other_user));
  EXPECT_FALSE(same_rsync_remote(local1, remote));
  SourceSelector with_port = remote;
  with_port.endpoint->port = 22;
  EXPECT_FALSE(same_rsync_remote(remote, with_port));
}

// For rsync operands, a trailing slash or a last component of "." or ".." spells a directory
// whatever the second argument is; "..." and ".b" do not. For other kinds, kAnyType with true
// gives true, and kDirectory with "a/" and false gives false.
TEST(OperandSpellsDirectory, Forms) {
  for (const char* yes : {"a/", ".", "..", "a/.", "a/..", "/"}) {
    EXPECT_TRUE(
        operand_spells_directory(SourceSelector{yes, {}, {}, SelectorKind::kRsyncOperand}, false))
        << yes;
  }
  for (const char* no : {"a", "", "a/.b", "...", "a/b"}) {
    EXPECT_FALSE(
        operand_spells_directory(SourceSelector{no, {}, {}, SelectorKind::kRsyncOperand}, true))
        << no;
  }
  EXPECT_TRUE(operand_spells_directory(SourceSelector{"a", {}, {}, SelectorKind::kAnyType}, true));
  EXPECT_FALSE(
      operand_spells_directory(SourceSelector{"a/", {}, {}, SelectorKind::kDirectory}, false));
}

// Trailing slashes are ignored before taking the last component, so "a/b/" gives "b". All-slash or
// empty text gives an empty name.
TEST(PathTextBasename, Forms) {
  EXPECT_EQ(path_text_basename("a/b/"), "b");
  EXPECT_EQ(path_text_basename("///"), "");
  EXPECT_EQ(path_text_basename(""), "");
  EXPECT_EQ(path_text_basename("name"), "name");
  EXPECT_EQ(path_text_basename("/x/y.txt"), "y.txt");
}

// With no -e value the command is just "ssh". Single quotes group a word and are removed. Blank
// text or an unclosed quote is refused.
TEST(SplitRshCommand, Words) {
  EXPECT_EQ(*split_rsh_command(std::nullopt), std::vector<std::string>{"ssh"});
  EXPECT_EQ(*split_rsh_command("ssh -p 2222 -o 'User=a b'"),
            (std::vector<std::string>{"ssh", "-p", "2222", "-o", "User=a b"}));
  EXPECT_ERROR_TEXT(split_rsh_command("   "), "empty -e command");
  EXPECT_ERROR_TEXT(split_rsh_command("ssh 'x"), "missing closing quote");
}

}  // namespace
}  // namespace vez
