/*
 * Tests the parsing and writing of vez object metadata, a string map of "vez-*" entries stored
 * with an S3 object. base_map gives a valid format-1 file entry. Each table case changes or
 * removes one key and expects either success or an exact error text. The round-trip tests write
 * headers with s3_object_metadata_headers and parse them back. Format 1 carries an optional
 * vez-blake3 digest, and a digest under another algorithm switches the headers to format 2 with
 * vez-hash and vez-hash-algorithm. The overlay and kind-name tests cover partial updates and the
 * accepted kind spellings.
 */
#include "s3/object_metadata.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace vez {
namespace {

// Every key format 1 requires; numbers are decimal text, so mode 420 is octal 0644.
S3MetadataMap base_map() {
  return {{"vez-format", "1"}, {"vez-kind", "file"}, {"vez-mode", "420"}, {"vez-uid", "501"},
          {"vez-gid", "20"},   {"vez-mtime", "1700000000"}, {"vez-mtime-nsec", "5"}};
}

// A null map, an empty map or one without vez-format parses successfully to an empty optional: a
// foreign object, not an error. A vez-kind key alone does not make an object a vez object.
TEST(S3ObjectMetadata, ForeignObjects) {
  EXPECT_FALSE(parse_s3_object_metadata(nullptr)->has_value());
  S3MetadataMap empty;
  EXPECT_FALSE(parse_s3_object_metadata(&empty)->has_value());
  S3MetadataMap others = {{"owner", "x"}, {"vez-kind", "file"}};
  EXPECT_FALSE(parse_s3_object_metadata(&others)->has_value());
}

TEST(S3ObjectMetadata, ParseTable) {
  struct Case {
    std::string key;
    std::optional<std::string> value;  // nullopt removes the key
    std::string error;                 // empty: parses
  };
  const std::string bad_version =
      "; use a vez version that supports this format";
  // "01" is refused although it equals 1 numerically, so the version must match as text. Integers
  // allow a leading '+' or zeros, but not an empty string, a lone sign or trailing space. The uid
  // 4294967296 is 2^32 and overflows, and a negative gid is refused. mtime is signed: -1 passes,
  // while -9223372036854775809 is one below the 64-bit minimum. nsec must stay under one billion,
  // and the BLAKE3 digest must be exactly 64 hex characters in either case.
  const std::vector<Case> cases = {
      {"vez-format", "01", "unsupported vez object metadata version 01" + bad_version},
      {"vez-format", "3", "unsupported vez object metadata version 3" + bad_version},
      {"vez-format", "", "unsupported vez object metadata version " + bad_version},
      {"vez-kind", std::nullopt, "missing object metadata vez-kind"},
      {"vez-kind", "Dir", "unsupported vez object kind"},
      {"vez-mode", std::nullopt, "missing object metadata vez-mode"},
      {"vez-mode", "4096", "invalid vez object metadata"},
      {"vez-mode", "+493", ""},
      {"vez-mode", "0755", ""},
      {"vez-mode", "", "cannot parse integer from empty string"},
      {"vez-mode", "+", "invalid digit found in string"},
      {"vez-mode", "1 ", "invalid digit found in string"},
      {"vez-uid", "4294967296", "number too large to fit in target type"},
      {"vez-gid", "-1", "invalid digit found in string"},
      {"vez-mtime", "-1", ""},
      {"vez-mtime", "-9223372036854775809", "number too small to fit in target type"},
      {"vez-mtime", "-", "invalid digit found in string"},
      {"vez-mtime-nsec", "1000000000", "invalid vez object metadata"},
      {"vez-mtime-nsec", std::nullopt, "missing object metadata vez-mtime-nsec"},
      {"vez-blake3", std::string(64, 'A'), ""},
      {"vez-blake3", std::string(63, 'a'),
       "invalid vez object digest: blake3 hash must contain exactly 64 hexadecimal characters"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh base map, so only the one key under test differs.
    S3MetadataMap map = base_map();
    if (c.value) {
      map[c.key] = *c.value;
    } else {
      map.erase(c.key);
    }
    auto parsed = parse_s3_object_metadata(&map);
    if (c.error.empty()) {
      // On an unexpected failure, the message names the key, the value or "(none)" when the key
      // was removed, and the error text.
      ASSERT_TRUE(parsed.has_value()) << c.key << "=" << c.value.value_or("(none)") << ": "
                                      << parsed.error().to_string();
      ASSERT_TRUE(parsed->has_value());
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.key << "=" << c.value.value_or("(none)");
      EXPECT_EQ(parsed.error().to_string(), c.error) << c.key;
    }
  }
  // A leading zero does not make the mode octal: "0755" is read as decimal 755.
  S3MetadataMap octal_looking = base_map();
  octal_looking["vez-mode"] = "0755";
  EXPECT_EQ((*parse_s3_object_metadata(&octal_looking))->mode, 755u);
  S3MetadataMap upper = base_map();
  upper["vez-blake3"] = std::string(64, 'A');
  // An upper-case digest is kept as written, not lower-cased.
  EXPECT_EQ((*parse_s3_object_metadata(&upper))->hash, std::string(64, 'A'));
}

// In format 2, a missing vez-hash is reported before a missing vez-hash-algorithm, as adding the
// keys one at a time shows. Only the four listed algorithm names are accepted. A 32-character hash
// passes with md5, and the switch to blake3 comes with a 64-character hash.
TEST(S3ObjectMetadata, FormatTwo) {
  S3MetadataMap map = base_map();
  map["vez-format"] = "2";
  EXPECT_ERROR_TEXT(parse_s3_object_metadata(&map), "missing object metadata vez-hash");
  map["vez-hash"] = std::string(32, 'f');
  EXPECT_ERROR_TEXT(parse_s3_object_metadata(&map), "missing object metadata vez-hash-algorithm");
  map["vez-hash-algorithm"] = "crc32";
  EXPECT_ERROR_TEXT(parse_s3_object_metadata(&map),
                    "unknown variant `crc32`, expected one of `blake3`, `sha256`, `md5`, `xxh3-128`");
  map["vez-hash-algorithm"] = "md5";
  auto md5 = parse_s3_object_metadata(&map);
  ASSERT_OK(md5);
  EXPECT_EQ((*md5)->hash_algorithm, HashAlgorithm::kMd5);
  map["vez-hash-algorithm"] = "blake3";
  map["vez-hash"] = std::string(64, '0');
  EXPECT_OK(parse_s3_object_metadata(&map));
}

// Edge values survive the round trip: uid 0, the largest 32-bit gid, a negative mtime and nsec
// 999999999. Mode 0777 is written as decimal "511", and no digest means no vez-blake3 key.
TEST(S3ObjectMetadata, HeadersRoundTrip) {
  S3ObjectMetadata m;
  m.kind = S3ObjectKind::kSymlink;
  m.mode = 0777;
  m.uid = 0;
  m.gid = 4294967295u;
  m.mtime = -5;
  m.nsec = 999999999;
  S3MetadataMap headers = s3_object_metadata_headers(m);
  EXPECT_EQ(headers, (S3MetadataMap{{"vez-format", "1"}, {"vez-kind", "symlink"}, {"vez-mode", "511"},
                                    {"vez-uid", "0"}, {"vez-gid", "4294967295"}, {"vez-mtime", "-5"},
                                    {"vez-mtime-nsec", "999999999"}}));
  EXPECT_EQ(**parse_s3_object_metadata(&headers), m);
  // With a digest and the default algorithm, the format stays 1 and the digest goes under
  // vez-blake3.
  m.hash = std::string(64, 'c');
  headers = s3_object_metadata_headers(m);
  EXPECT_EQ(headers.at("vez-blake3"), m.hash);
  EXPECT_EQ(**parse_s3_object_metadata(&headers), m);
  // A digest under SHA-256 forces format 2 and names the algorithm.
  m.hash_algorithm = HashAlgorithm::kSha256;
  headers = s3_object_metadata_headers(m);
  EXPECT_EQ(headers.at("vez-format"), "2");
  EXPECT_EQ(headers.at("vez-hash-algorithm"), "sha256");
  EXPECT_EQ(**parse_s3_object_metadata(&headers), m);
  // Without a digest, an algorithm other than BLAKE3 is not written.
  m.hash.reset();
  m.hash_algorithm = HashAlgorithm::kMd5;
  headers = s3_object_metadata_headers(m);
  EXPECT_EQ(headers.at("vez-format"), "1");
  EXPECT_FALSE(headers.contains("vez-hash"));
  // The JSON form still shows the md5 algorithm, with a null hash, although the headers dropped
  // the algorithm.
  EXPECT_EQ(s3_object_metadata_json(m),
            "{\"kind\":\"symlink\",\"mode\":511,\"uid\":0,\"gid\":4294967295,\"mtime\":-5,"
            "\"nsec\":999999999,\"hash\":null,\"hash_algorithm\":\"md5\"}");
}

TEST(S3ObjectMetadata, Overlay) {
  S3ObjectMetadata m;
  m.mode = 0644;
  m.mtime = 10;
  m.nsec = 7;
  // mtime_nsec without mtime leaves nsec at 7, while mode is replaced.
  overlay_s3_object_metadata(m, {.mode = 0600, .mtime_nsec = 9});
  EXPECT_EQ(m.mode, 0600u);
  EXPECT_EQ(m.nsec, 7u);
  // Setting mtime without mtime_nsec resets nsec to 0, so a new mtime never keeps a stale
  // nanosecond part.
  overlay_s3_object_metadata(m, {.uid = 3, .gid = 4, .mtime = 20});
  EXPECT_EQ(m.uid, 3u);
  EXPECT_EQ(m.gid, 4u);
  EXPECT_EQ(m.mtime, 20);
  EXPECT_EQ(m.nsec, 0u);
}

TEST(S3ObjectMetadata, KindNames) {
  // Kind names must be lower case: "FILE" is refused like an unknown name.
  EXPECT_EQ(*parse_s3_object_kind("dir"), S3ObjectKind::kDir);
  EXPECT_ERROR_TEXT(parse_s3_object_kind("FILE"), "unsupported vez object kind");
  EXPECT_ERROR_TEXT(parse_s3_object_kind("special"), "unsupported vez object kind");
}

}  // namespace
}  // namespace vez
