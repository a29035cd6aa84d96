/*
 * Tests the stream mapping manifest reader, which splits a manifest into stream entries (lines
 * with a `stream` callback on either side) and a pathname manifest that keeps the other lines as
 * written. The helpers below build JSON lines from path records and callback records, so each case
 * reads as a list of src/dst pairs. The tests check the accepted split, the refusals with their
 * one-based line numbers, that the pathname part reads back through parse_mapping_manifest, and
 * how describe_stream_mapping_endpoint renders each endpoint kind.
 */
#include "mapping/stream_mapping_manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "testing/test_util.h"

namespace vez {
namespace {

// Builds a UTF-8 path record; the value is spliced in unescaped, so callers pass only text that
// needs no JSON escaping.
std::string path(std::string_view value) {
  return "{\"encoding\":\"utf-8\",\"value\":\"" + std::string(value) + "\"}";
}
// Builds a callback record; `extra` is spliced before the closing brace and must start with a
// comma, e.g. callback(1, ",\"size\":0") gives {"stream":1,"size":0}.
std::string callback(uint64_t stream, std::string_view extra = "") {
  return "{\"stream\":" + std::to_string(stream) + std::string(extra) + "}";
}
// Joins two endpoint records into one manifest line; `extra` likewise carries further keys behind
// a leading comma.
std::string line(const std::string& src, const std::string& dst, std::string_view extra = "") {
  return "{\"src\":" + src + ",\"dst\":" + dst + std::string(extra) + "}";
}

TEST(ParseStreamMappingManifest, SplitsStreamEntriesFromPathnameLines) {
  const std::string text =
      "\n" + line(callback(1, ",\"size\":0"), path("out/a")) + "\r\n" +
      line(path("in/b"), path("out/b"), ",\"kind\":\"file\"") + "\r\n" + " \t\f\r\n" +
      line(
          path("in/c"), callback(4, ",\"size\":null"),
          ",\"expected_hash\":{\"algorithm\":\"md5\",\"value\":\"" + std::string(32, 'F') + "\"}") +
      "\n" + line(callback(5), callback(5)) + "\n" +
      line(path("in/d"), path("out/d"), ",\"kind\":\"dir\"");
  auto parsed = parse_stream_mapping_manifest(text);
  ASSERT_OK(parsed);
  const auto& entries = parsed->stream_entries;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (StreamMappingEntry{1, std::nullopt, StreamCallback{0}, "out/a", {}}));
  EXPECT_EQ(entries[1].index, 4u);
  EXPECT_EQ(entries[1].source, StreamEndpointSide("in/c"));
  // A destination callback with "size":null compares equal to a default callback.
  EXPECT_EQ(entries[1].destination, StreamEndpointSide(StreamCallback{}));
  ASSERT_TRUE(entries[1].expected_hash);
  // The uppercase MD5 digest in the input is stored in lowercase.
  EXPECT_EQ(entries[1].expected_hash->value, std::string(32, 'f'));
  // A line with callbacks on both sides is still a single stream entry.
  EXPECT_EQ(entries[2].source, StreamEndpointSide(StreamCallback{}));
  EXPECT_EQ(entries[2].destination, StreamEndpointSide(StreamCallback{}));

  // The pathname lines keep their text ("\r" included), one "\n" each,
  // numbered from 1.
  const MappingManifest& pathnames = *parsed->pathname_manifest;
  EXPECT_EQ(pathnames.bytes, line(path("in/b"), path("out/b"), ",\"kind\":\"file\"") + "\r\n" +
                                 line(path("in/d"), path("out/d"), ",\"kind\":\"dir\"") + "\n");
  ASSERT_EQ(pathnames.entries.size(), 2u);
  // Line numbers count through the whole stream manifest, not through the pathname part alone.
  EXPECT_EQ(pathnames.entries[0].line, 3u);
  EXPECT_EQ(pathnames.entries[1].line, 7u);
  // No pathname line here gives rise to a restriction note.
  EXPECT_FALSE(pathnames.restriction_note);
}

TEST(ParseStreamMappingManifest, RefusalsNameTheLineCountedFromOne) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string md5 =
      ",\"expected_hash\":{\"algorithm\":\"md5\",\"value\":\"" + std::string(32, '0') + "\"}";
  // For a dir kind together with expected_hash, the hash rule is reported rather than the
  // regular-file rule, so the hash check comes before the kind check.
  const Case cases[] = {
      {"\n" + line(callback(0), path("a")),
       "--mapping line 2: stream identity must match its mapping entry index"},
      {line(path("a"), callback(1)) + "\n",
       "--mapping line 1: stream identity must match its mapping entry index"},
      {line(path("a"), callback(0, ",\"size\":10")),
       "--mapping line 1: only stream sources may promise a size"},
      {line(callback(0), path("a"), ",\"kind\":\"dir\""),
       "--mapping line 1: stream mappings carry regular-file bytes"},
      {line(callback(0), path("a"), ",\"kind\":\"symlink\""),
       "--mapping line 1: stream mappings carry regular-file bytes"},
      {line(callback(0), path("a"), ",\"kind\":\"dir\"" + md5),
       "--mapping line 1: expected_hash requires a regular file"},
      {line(path("a"), callback(0), ",\"metadata\":{\"mode\":420}"),
       "--mapping line 1: destination metadata requires a pathname destination"},
      {line(callback(0), path("a"), ",\"metadata\":{\"mode\":4096}"),
       "--mapping line 1: metadata.mode must contain permission bits only (0..4095)"},
      {line(callback(0), path("../a")),
       "--mapping line 1: dst path \"../a\" contains an empty, `.`, or `..` component"},
      {line(path("a"), path("b")) + "\n" + line(path("c"), path("d")),
       "a stream mapping session requires at least one stream entry"},
      {"", "a stream mapping session requires at least one stream entry"},
      // A stream destination repeating a pathname one is named by its own
      // line, wherever it stands.
      {line(callback(0), path("a")) + "\n" + line(path("x"), path("a")),
       "--mapping line 1: duplicate destination a (duplicate entries are errors; deduplicate in "
       "the generator)"},
      {line(path("x"), path("a")) + "\n" + line(path("y"), path("a")) + "\n" +
           line(callback(2), callback(2)),
       "--mapping line 2: duplicate destination a (duplicate entries are errors; deduplicate in "
       "the generator)"},
      {line(path("x"), path("a"), ",\"kind\":\"file\"") + "\n" + line(callback(1), path("a/b")),
       "--mapping line 2: destination ancestor a of a/b is mapped with kind \"file\", not dir"},
      {line(callback(0), path("a")) + "\n" + line(path("x"), path("a/b")),
       "--mapping line 2: destination ancestor a of a/b is mapped with kind \"file\", not dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_ERROR_TEXT(parse_stream_mapping_manifest(c.text), c.message);
  }
  // A callback with a key it does not know is neither a path nor a
  // callback.
  auto extra = parse_stream_mapping_manifest(line(callback(0, ",\"sized\":1"), path("a")));
  // A key that callbacks do not know makes the record match neither endpoint form; the message
  // puts the line prefix in front of the JSON decoder's own position text.
  ASSERT_FALSE(extra);
  EXPECT_TRUE(extra.error().to_string().starts_with(
      "--mapping line 1: data did not match any variant of untagged enum WireEndpoint at line 1 "
      "column "))
      << extra.error().to_string();
}

// The pathname part of a stream manifest is what `--mapping` reads again:
// every line the stream reader accepts as a pathname line, "\r\n" endings
// included, reads back to the same entry, and a path record repeating a key
// is refused on either side as the mapping reader refuses it.
TEST(ParseStreamMappingManifest, PathnamePartReadsBackAsAMappingManifest) {
  const std::string text = line(callback(0), path("s")) + "\r\n" +
                           line(path("in/a"), path("out/a"), ",\"metadata\":{\"mode\":420}") +
                           "\r\r\n" + line(path("in/b"), path("out/b")) + "\r";
  auto parsed = parse_stream_mapping_manifest(text);
  ASSERT_OK(parsed);
  // Reads the kept bytes again with the ordinary `--mapping` reader.
  auto again = parse_mapping_manifest(parsed->pathname_manifest->bytes);
  ASSERT_OK(again);
  const auto& first = parsed->pathname_manifest->entries;
  const auto& second = (*again)->entries;
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  for (size_t i = 0; i < first.size(); ++i) {
    // Compares only src, dst, kind and metadata through std::tie, because line numbers differ
    // between the two readings (2 and 3 against 1 and 2).
    EXPECT_EQ(std::tie(first[i].src, first[i].dst, first[i].kind, first[i].metadata),
              std::tie(second[i].src, second[i].dst, second[i].kind, second[i].metadata));
  }

  // A path record that repeats its `value` key.
  const std::string repeated = "{\"encoding\":\"utf-8\",\"value\":\"a\",\"value\":\"b\"}";
  // The repeated record as a stream line's destination, as its source, and inside a pathname line
  // after a stream line; the stream reader refuses all three.
  for (const std::string& refused :
       {line(callback(0), repeated), line(repeated, callback(0)),
        line(callback(0), path("s")) + "\r\n" + line(path("x"), repeated) + "\r\n"}) {
    SCOPED_TRACE(refused);
    auto result = parse_stream_mapping_manifest(refused);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().to_string().find("did not match any variant"), std::string::npos)
        << result.error().to_string();
  }
  // The plain mapping reader refuses the same record as well, naming the duplicate field and its
  // position.
  EXPECT_ERROR_TEXT(parse_mapping_manifest(line(path("x"), repeated)),
                    "--mapping line 1: duplicate field `value` at line 1 column 85");
}

TEST(DescribeStreamMappingEndpoint, CallbacksAndPaths) {
  // A callback endpoint is described by its entry index in place of a path.
  EXPECT_EQ(describe_stream_mapping_endpoint(StreamCallback{}, 3).dump(),
            "{\"callback\":true,\"entry\":3}");
  EXPECT_EQ(describe_stream_mapping_endpoint(std::string("a/b"), 0).dump(),
            "{\"path\":{\"encoding\":\"utf-8\",\"value\":\"a/b\"}}");
  // A value that is not valid UTF-8 (a lone "\xe9") is carried as base64 rather than as utf-8.
  EXPECT_EQ(describe_stream_mapping_endpoint(std::string("caf\xe9"), 0).dump(),
            "{\"path\":{\"encoding\":\"base64\",\"value\":\"Y2Fm6Q==\"}}");
}

}  // namespace
}  // namespace vez
