/*
 * Tests the mapping manifest parser and loader. parse_mapping_line turns one JSON object into an
 * entry: src and dst path objects plus optional kind, metadata and expected_hash.
 * parse_mapping_manifest applies it to each non-empty line and prefixes errors with "--mapping
 * line N". It also checks destinations across lines for duplicates and for ancestors not mapped as
 * dir. Manifests keep or drop their raw bytes according to MappingBytes, and they record as a
 * note, without failing, the first restricted-receiver limit passed. load_mapping_manifest reads a
 * named file, or returns an already loaded manifest unchanged.
 */
#include "mapping/mapping_manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// Builds one line with utf-8 src and dst; extra must begin with a comma, since it is spliced in
// just before the closing brace.
std::string line(std::string_view src, std::string_view dst, std::string_view extra = "") {
  return "{\"src\":{\"encoding\":\"utf-8\",\"value\":\"" + std::string(src) +
         "\"},\"dst\":{\"encoding\":\"utf-8\",\"value\":\"" + std::string(dst) + "\"}" +
         std::string(extra) + "}";
}

// 64 uppercase hex characters; the test below expects them back in lowercase.
const std::string kBlake3(64, 'A');

TEST(ParseMappingLine, AcceptsEveryField) {
  // Boundary values: mode 4095 is the highest allowed, uid 4294967294 is one below the reserved
  // ID, mtime may be negative, and mtime_nsec is at its top of 999999999.
  auto e = parse_mapping_line(line(
      "a/b", "c", ",\"kind\":\"file\",\"size\":5,\"mtime\":7,\"metadata\":{\"mode\":4095,"
                  "\"uid\":4294967294,\"mtime\":-3,\"mtime_nsec\":999999999},"
                  "\"expected_hash\":{\"algorithm\":\"blake3\",\"value\":\"" +
                      kBlake3 + "\"}"));
  ASSERT_OK(e);
  EXPECT_EQ(e->src, "a/b");
  EXPECT_EQ(e->dst, "c");
  EXPECT_EQ(e->kind, MappingKind::kFile);
  ASSERT_TRUE(e->metadata);
  EXPECT_EQ(e->metadata->mode, 4095u);
  EXPECT_EQ(e->metadata->uid, 4294967294u);
  EXPECT_EQ(e->metadata->mtime, -3);
  ASSERT_TRUE(e->expected_hash);
  EXPECT_EQ(e->expected_hash->value, std::string(64, 'a'));

  // A base64 path yields decoded bytes that need not be UTF-8; a display field is accepted, and a
  // null kind reads as undeclared.
  auto b64 = parse_mapping_line(
      "{\"src\":{\"encoding\":\"base64\",\"value\":\"Y2Fm6Q==\",\"display\":\"caf?\"},"
      "\"dst\":{\"encoding\":\"utf-8\",\"value\":\"x\"},\"kind\":null}");
  ASSERT_OK(b64);
  EXPECT_EQ(b64->src, "caf\xe9");
  EXPECT_EQ(b64->kind, MappingKind::kUndeclared);
}

TEST(ParseMappingLine, RefusalsInOrder) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {line("a", "b", ",\"kind\":\"File\""), "unknown kind \"File\""},
      {line("a", "b", ",\"metadata\":{\"mode\":4096}"),
       "metadata.mode must contain permission bits only (0..4095)"},
      {line("a", "b", ",\"metadata\":{\"uid\":4294967295}"),
       "metadata.uid cannot be the reserved ID 4294967295"},
      {line("a", "b", ",\"metadata\":{\"gid\":4294967295}"),
       "metadata.gid cannot be the reserved ID 4294967295"},
      {line("a", "b", ",\"metadata\":{\"mtime\":1,\"mtime_nsec\":1000000000}"),
       "metadata.mtime_nsec must be in 0..999999999"},
      {line("a", "b", ",\"metadata\":{\"mtime_nsec\":1}"),
       "metadata.mtime_nsec requires metadata.mtime"},
      {line("a", "b", ",\"kind\":\"symlink\",\"metadata\":{\"mode\":420}"),
       "metadata.mode cannot be applied to a symlink"},
      {line("a", "b",
            ",\"kind\":\"dir\",\"expected_hash\":{\"algorithm\":\"md5\",\"value\":\"" +
                std::string(32, '0') + "\"}"),
       "expected_hash requires a regular file"},
      {line("/a", "/b"), "src path \"/a\" is absolute; mapping entries are root-relative"},
      {line("a", "b/"), "dst path \"b/\" contains an empty, `.`, or `..` component"},
      {"{\"src\":{\"encoding\":\"utf-8\",\"value\":\"a\"},\"dst\":{\"encoding\":\"base64\","
       "\"value\":\"Yg\"}}",
       "dst: invalid base64 path: invalid base64 length 2"},
      {"{\"src\":{\"encoding\":\"UTF-8\",\"value\":\"a\"},\"dst\":{\"encoding\":\"utf-8\","
       "\"value\":\"b\"}}",
       "src: unknown path encoding \"UTF-8\""},
      // The longest path is 65536 bytes; a longer one is refused unshown,
      // before the rules that would quote it.
      {line(std::string(65536, 'a'), "/" + std::string(65536, 'b')),
       "dst path is longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    // Prints the offending input alongside any failure.
    SCOPED_TRACE(c.text);
    EXPECT_ERROR_TEXT(parse_mapping_line(c.text), c.message);
  }
  // Faults the JSON reader finds carry their position.
  auto digest = parse_mapping_line(line(
      "a", "b", ",\"expected_hash\":{\"algorithm\":\"blake3\",\"value\":\"" +
                    std::string(63, 'a') + "\"}"));
  ASSERT_FALSE(digest);
  // Only the prefix is compared, because the column depends on where the JSON reader stops.
  EXPECT_TRUE(digest.error().to_string().starts_with(
      "blake3 hash must contain exactly 64 hexadecimal characters at line 1 column "))
      << digest.error().to_string();
  auto unknown = parse_mapping_line(line("a", "b", ",\"Kind\":\"file\""));
  ASSERT_FALSE(unknown);
  // Field names are case-sensitive, and unknown fields are refused.
  EXPECT_TRUE(unknown.error().to_string().starts_with("unknown field `Kind`"));
}

TEST(ParseMappingManifest, LinesCountBlanksAndCheckDestinations) {
  // Lines holding nothing, or only \r, are skipped, so this gives zero entries and no error.
  auto empty = parse_mapping_manifest("\n\r\n\n");
  ASSERT_OK(empty);
  EXPECT_TRUE((*empty)->entries.empty());

  auto m = parse_mapping_manifest("\n" + line("a", "d") + "\r\n\n" + line("b", "d/x") + "\n" +
                                  line("c", "d/x/y"));
  ASSERT_OK(m);
  ASSERT_EQ((*m)->entries.size(), 3u);
  EXPECT_EQ((*m)->entries[0].line, 2u);
  EXPECT_EQ((*m)->entries[1].line, 4u);
  EXPECT_EQ((*m)->entries[2].line, 5u);
  // Holds each destination that is an ancestor of another one: d of d/x, and d/x of d/x/y; the
  // leaf d/x/y is not included.
  EXPECT_EQ((*m)->nested_destinations, (std::unordered_set<std::string>{"d", "d/x"}));
  EXPECT_FALSE((*m)->restriction_note);

  // A line of spaces is not skipped as blank; it is parsed and fails.
  EXPECT_ERROR_TEXT(parse_mapping_manifest(line("a", "d") + "\n  \n"),
                    "--mapping line 2: EOF while parsing a value at line 1 column 2");
  EXPECT_ERROR_TEXT(parse_mapping_manifest(line("a", "d") + "\n" + line("b", "d") + "\n"),
                    "--mapping line 2: duplicate destination d (duplicate entries are errors; "
                    "deduplicate in the generator)");
  // An ancestor mapped with any kind other than dir is refused, and the error is reported at the
  // descendant's line.
  EXPECT_ERROR_TEXT(
      parse_mapping_manifest(line("a", "d", ",\"kind\":\"special\"") + "\n" + line("b", "d/x")),
      "--mapping line 2: destination ancestor d of d/x is mapped with kind \"special\", not dir");
  // Of several faults, the earliest line is reported, whatever the order of
  // the destinations themselves.
  EXPECT_ERROR_TEXT(parse_mapping_manifest(line("a", "b") + "\n" + line("b", "a") + "\n" +
                                           line("c", "b") + "\n" + line("d", "a") + "\n"),
                    "--mapping line 3: duplicate destination b (duplicate entries are errors; "
                    "deduplicate in the generator)");
  EXPECT_ERROR_TEXT(
      parse_mapping_manifest(line("a", "z/x") + "\n" + line("b", "a/y") + "\n" +
                             line("c", "z", ",\"kind\":\"file\"") + "\n" +
                             line("d", "a", ",\"kind\":\"symlink\"")),
      "--mapping line 1: destination ancestor z of z/x is mapped with kind \"file\", not dir");
  // Invalid UTF-8 fails before any line is parsed, so no line number is given.
  EXPECT_ERROR_TEXT(parse_mapping_manifest("\xff\n"),
                    "--mapping: read: stream did not contain valid UTF-8");

  auto long_dst = parse_mapping_manifest(line("a", std::string(4097, 'x')) + "\n" +
                                         line("b", std::string(4098, 'y')));
  ASSERT_OK(long_dst);
  EXPECT_EQ((*long_dst)->restriction_note,
            "--mapping line 1: restricted mapping destination exceeds 4096 bytes");
}

// Limits of restricted receivers do not stop loading; the first one passed
// is noted with its line.
TEST(ParseMappingManifest, NotesTheFirstRestrictedLimitPassed) {
  // Padded with spaces inside the JSON to the length wanted, "\n" included.
  const auto padded = [](std::string dst, size_t total) {
    std::string text = line("a", dst);
    // Spaces go in before the closing brace so that the JSON is total-1 bytes and, with its
    // newline, exactly total.
    text.insert(text.size() - 1, total - 1 - text.size(), ' ');
    return text + "\n";
  };
  // Exactly 1 MiB, newline included.
  ASSERT_EQ(padded("x", 1048576).size(), 1048576u);
  struct Case {
    std::string text;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {padded("x", 1048576) + line("y", std::string(4096, 'y')), std::nullopt},
      {"\n" + padded("x", 1048577) + line("y", std::string(4097, 'y')),
       "--mapping line 2: restricted mapping line exceeds 1 MiB"},
      {line("y", std::string(4097, 'y')) + "\n" + padded("x", 1048577),
       "--mapping line 1: restricted mapping destination exceeds 4096 bytes"},
  };
  for (const Case& c : cases) {
    auto m = parse_mapping_manifest(c.text);
    ASSERT_OK(m);
    // Both entries load whether or not a limit was passed.
    EXPECT_EQ((*m)->entries.size(), 2u);
    EXPECT_EQ((*m)->restriction_note, c.note);
  }
}

// A manifest loaded for a copy that admits it nowhere keeps no bytes; what
// its lines say, their numbers, the checks across lines and the restricted
// limits noted are the same either way.
TEST(ParseMappingManifest, DroppedBytesChangeNothingTheLinesSay) {
  const std::string text = "\n" + line("a", "d") + "\n" + line("b", "d/x", ",\"kind\":\"file\"") +
                           "\n" + line("c", std::string(4097, 'x')) + "\n";
  auto kept = parse_mapping_manifest(text, MappingBytes::kKeep);
  auto dropped = parse_mapping_manifest(text, MappingBytes::kDrop);
  ASSERT_OK(kept);
  ASSERT_OK(dropped);
  EXPECT_EQ((*kept)->bytes, text);
  EXPECT_EQ((*dropped)->bytes, "");
  // Entries compare equal field by field, line numbers included, so dropping bytes changes no
  // entry.
  EXPECT_EQ((*dropped)->entries, (*kept)->entries);
  EXPECT_EQ((*dropped)->entries[1].line, 3u);
  EXPECT_EQ((*dropped)->nested_destinations, (std::unordered_set<std::string>{"d"}));
  EXPECT_EQ((*dropped)->restriction_note,
            "--mapping line 4: restricted mapping destination exceeds 4096 bytes");
  // Checks across lines still run when the bytes are dropped.
  EXPECT_ERROR_TEXT(
      parse_mapping_manifest(line("a", "d") + "\n" + line("b", "d") + "\n", MappingBytes::kDrop),
      "--mapping line 2: duplicate destination d (duplicate entries are errors; "
      "deduplicate in the generator)");

  testing::TempDir dir;
  dir.write("m", text);
  // No preloaded manifest is given (nullptr), so the file is read, and its bytes are dropped.
  auto read = load_mapping_manifest(std::optional<std::string>(dir.join("m")), false, nullptr,
                                    MappingBytes::kDrop);
  ASSERT_OK(read);
  EXPECT_EQ((*read)->bytes, "");
  EXPECT_EQ((*read)->entries, (*kept)->entries);
  // The default keeps them: a restricted receiver is handed exactly these.
  auto whole = load_mapping_manifest(dir.join("m"), false);
  ASSERT_OK(whole);
  EXPECT_EQ((*whole)->bytes, text);
}

// A manifest that cannot be opened is named in the failure, as one that
// cannot be read or parsed is.
TEST(LoadMappingManifest, NamesTheManifestItCannotOpen) {
  testing::TempDir dir;
  dir.write("m", line("a", "b") + "\n");
  auto loaded = load_mapping_manifest(dir.join("m"), false);
  ASSERT_OK(loaded);
  EXPECT_EQ((*loaded)->entries.size(), 1u);
  // The failure names the path and the failing inspection, with the errno text.
  EXPECT_ERROR_TEXT(
      load_mapping_manifest(dir.join("none"), false),
      "--mapping " + dir.join("none") +
          ": inspect operator path component: No such file or directory (os error 2)");
}

// A manifest already loaded for the invocation is the one used: nothing is
// read again (the named file does not even exist).
TEST(LoadMappingManifest, AnAlreadyLoadedManifestIsTakenAsItIs) {
  auto loaded = parse_mapping_manifest(line("a", "b") + "\n");
  ASSERT_OK(loaded);
  // A preloaded manifest comes back as the very same object, as the pointer check shows, and the
  // nonexistent path is never read.
  auto again = load_mapping_manifest(std::optional<std::string>("/nonexistent/m"), false, *loaded);
  ASSERT_OK(again);
  EXPECT_EQ(again->get(), loaded->get());
  // With neither a path nor a preloaded manifest, loading fails.
  EXPECT_ERROR_TEXT(load_mapping_manifest(std::optional<std::string>(), false, nullptr),
                    "missing mapping");
  testing::TempDir dir;
  dir.write("m", line("c", "d") + "\n");
  auto read = load_mapping_manifest(std::optional<std::string>(dir.join("m")), false, nullptr);
  ASSERT_OK(read);
  ASSERT_EQ((*read)->entries.size(), 1u);
  EXPECT_EQ((*read)->entries[0].dst, "d");
}

}  // namespace
}  // namespace vez
