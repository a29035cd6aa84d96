/*
 * Exercises signed mapping admission, which receives a manifest of JSON lines in ordered chunks
 * and checks them against a commitment made of its byte length and digest. Lookups and path
 * authorization are refused until the last chunk has arrived and the whole text matches the
 * commitment. Any refusal closes the admission for good. The tests also cover the per-line rules
 * and the destination entry limit, with ancestors counted. They check that the result does not
 * depend on where chunks are cut, the JSON and binary forms of a commitment, and how
 * admit_mapping_manifest splits a manifest into chunks of kMappingChunkBytes and stops at the
 * first refusal.
 */
#include "mapping/signed_mapping.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testing/test_util.h"
#include "wire/body_codec.h"

namespace vez {
namespace {

// Builds one manifest line with a fixed source `s`, the given destination, and `extra` fields
// inserted just before the closing brace, ending in a newline.
std::string line_to(std::string_view dst, std::string_view extra = "") {
  return "{\"src\":{\"encoding\":\"utf-8\",\"value\":\"s\"},\"dst\":{\"encoding\":\"utf-8\","
         "\"value\":\"" +
         std::string(dst) + "\"}" + std::string(extra) + "}\n";
}

// A view over the text's bytes; the text must outlive the span.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Feeds `text` in chunks of the given sizes (the last one final).
Status feed(SignedMappingAdmission& admission, std::string_view text,
            const std::vector<size_t>& sizes) {
  // Each chunk starts where the previous one ended, and only the last size is flagged final.
  // VEZ_TRY returns at the first refusal, leaving the remaining chunks unsent.
  uint64_t offset = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    VEZ_TRY(admission.admit_chunk(offset, bytes_of(text.substr(offset, sizes[i])),
                                  i + 1 == sizes.size()));
    offset += sizes[i];
  }
  return {};
}

Status admit_whole(std::string_view text, uint64_t limit = 100) {
  // The commitment is made from the same text, so only the line rules and `limit`, the destination
  // entry limit, can cause a refusal.
  SignedMappingAdmission admission(commit_mapping_manifest(text), limit);
  return feed(admission, text, {text.size()});
}

TEST(SignedMappingAdmission, VerifiesAndAnswersOnlyAfterTheLastChunk) {
  // The expected hash is given in upper case hex, while the lookup below returns it in lower case.
  const std::string hash =
      ",\"expected_hash\":{\"algorithm\":\"sha256\",\"value\":\"" + std::string(64, 'B') + "\"}";
  // `d` is a directory, `d/e/f` carries an expected hash, and `d/e` appears only as an ancestor.
  std::string text = line_to("d", ",\"kind\":\"dir\"") + line_to("d/e/f", hash);
  text += line_to("g").substr(0, line_to("g").size() - 1);  // the last line has no "\n"
  SignedMappingAdmission admission(commit_mapping_manifest(text), 100);
  // A line split over two chunks is admitted when its "\n" arrives.
  ASSERT_OK(admission.admit_chunk(0, bytes_of(text.substr(0, 10)), false));
  EXPECT_ERROR_TEXT(admission.lookup_destination("d/e/f"),
                    "the signed mapping must be verified before filesystem access");
  EXPECT_FALSE(admission.authorizes_path("d", MappingRequestClass::kObservation));
  // The rest follows at offset ten as the final chunk, which completes verification.
  ASSERT_OK(admission.admit_chunk(10, bytes_of(text.substr(10)), true));
  EXPECT_TRUE(admission.verified());

  auto digest = admission.lookup_destination("d/e/f");
  ASSERT_OK(digest);
  ASSERT_TRUE(*digest);
  EXPECT_EQ((*digest)->value, std::string(64, 'b'));
  // `d` is admitted but has no expected hash, so the lookup succeeds with an empty result.
  auto none = admission.lookup_destination("d");
  ASSERT_OK(none);
  EXPECT_FALSE(*none);

  struct Ask {
    std::string path;
    MappingRequestClass request;
    bool authorized;
  };
  // `d/e` exists only as an ancestor, so it may be used as a directory or observed but not used as
  // a file. Nothing below the file `d/e/f` is authorized, and unlisted paths are refused.
  const Ask asks[] = {
      {"d", MappingRequestClass::kFile, true},
      {"g", MappingRequestClass::kFile, true},  // the unterminated last line
      {"d/e", MappingRequestClass::kFile, false},
      {"d/e", MappingRequestClass::kDirectory, true},
      {"d/e", MappingRequestClass::kObservation, true},
      {"d/e/f/x", MappingRequestClass::kObservation, false},
      {"other", MappingRequestClass::kDirectory, false},
  };
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.path);
    EXPECT_EQ(admission.authorizes_path(a.path, a.request), a.authorized);
  }
  // A verified admission is closed, so even an empty final chunk is refused.
  EXPECT_ERROR_TEXT(admission.admit_chunk(text.size(), {}, true),
                    "mapping admission is already closed");
}

TEST(SignedMappingAdmission, ChunkRefusalsCloseTheAdmission) {
  const std::string text = line_to("a") + line_to("b");
  const MappingCommitment commitment = commit_mapping_manifest(text);
  struct Case {
    std::string name;
    std::function<Status(SignedMappingAdmission&)> steps;
    std::string message;
  };
  // Each case runs on a fresh admission and must leave it closed and unverified.
  const Case cases[] = {
      {"repeated chunk",
       [&](SignedMappingAdmission& a) -> Status {
         VEZ_TRY(a.admit_chunk(0, bytes_of(line_to("a")), false));
         // The first chunk moved the expected offset to the length of the line, so offset zero is
         // now out of order.
         return a.admit_chunk(0, bytes_of(line_to("a")), false);
       },
       "mapping chunk is out of order"},
      {"gap", [&](SignedMappingAdmission& a) { return a.admit_chunk(1, {}, false); },
       "mapping chunk is out of order"},
      {"one byte short",
       [&](SignedMappingAdmission& a) {
         // The final chunk is one byte short, so the whole text fails against the commitment.
         return a.admit_chunk(0, bytes_of(std::string_view(text).substr(0, text.size() - 1)), true);
       },
       "mapping does not match the signed manifest"},
      {"other bytes of the same length",
       [&](SignedMappingAdmission& a) {
         // `c` has the same length as `a`, so only the digest can tell the texts apart.
         std::string other = line_to("c") + line_to("b");
         return a.admit_chunk(0, bytes_of(other), true);
       },
       "mapping does not match the signed manifest"},
      {"beyond the signed length",
       [&](SignedMappingAdmission& a) { return a.admit_chunk(0, bytes_of(text + "\n"), true); },
       "mapping exceeds its signed length"},
      {"over 1 MiB",
       [&](SignedMappingAdmission& a) {
         // The chunk is one byte over the limit; its content does not matter.
         std::string big(kMappingChunkBytes + 1, '\n');
         return a.admit_chunk(0, bytes_of(big), false);
       },
       "mapping chunk exceeds size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedMappingAdmission admission(commitment, 100);
    EXPECT_ERROR_TEXT(c.steps(admission), c.message);
    EXPECT_FALSE(admission.verified());
    // Once closed, even the exact committed text is refused.
    EXPECT_ERROR_TEXT(admission.admit_chunk(0, bytes_of(text), true),
                      "mapping admission is already closed");
    EXPECT_FALSE(admission.authorizes_path("a", MappingRequestClass::kFile));
  }
}

TEST(SignedMappingAdmission, LineRulesAndTheEntryLimit) {
  struct Case {
    std::string text;
    uint64_t limit;
    std::string message;  // empty: admitted
  };
  // Blank lines, including one holding only a carriage return, make no entries, so a limit of zero
  // passes. Ancestors count toward the limit: `a/b/c` makes three entries against a limit of two,
  // while `a/b` and `a/c` share `a` for three. A line `a` with no kind, like an explicit `dir`, is
  // admitted as the ancestor of `a/b` in either order. A `file` or `special` ancestor is refused.
  // Kinds are case-sensitive, and a line of spaces is parsed and fails as JSON.
  const Case cases[] = {
      {"", 0, ""},
      {"\n\r\n", 0, ""},
      {line_to("a/b/c"), 2, "mapping exceeds the signed destination entry limit"},
      {line_to("a", ",\"kind\":\"dir\"") + line_to("a/b"), 2, ""},
      {line_to("a/b") + line_to("a", ",\"kind\":\"dir\""), 2, ""},
      {line_to("a/b") + line_to("a"), 2, ""},
      {line_to("a/b") + line_to("a/c"), 2, "mapping exceeds the signed destination entry limit"},
      {line_to("a", ",\"kind\":\"file\"") + line_to("a/b"), 100,
       "mapping destination ancestor is not a directory"},
      {line_to("a/b") + line_to("a", ",\"kind\":\"file\""), 100,
       "mapping destination ancestor is not a directory"},
      {line_to("a/b/c") + line_to("a/b", ",\"kind\":\"special\""), 100,
       "mapping destination ancestor is not a directory"},
      {line_to("a") + line_to("a"), 100, "duplicate mapping destination a"},
      {line_to(std::string(4096, 'x')), 100, ""},
      {line_to(std::string(4097, 'x')), 100, "restricted mapping destination exceeds 4096 bytes"},
      {line_to("a", ",\"kind\":\"File\""), 100, "unknown kind \"File\""},
      {"  \n", 100, "EOF while parsing a value at line 1 column 2"},
      {"\xff\n", 100, "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 200));
    Status admitted = admit_whole(c.text, c.limit);
    if (c.message.empty()) {
      EXPECT_OK(admitted);
    } else {
      EXPECT_ERROR_TEXT(admitted, c.message);
    }
  }
}

TEST(SignedMappingAdmission, ALineOfOneMebibyteIsTheLongestAdmitted) {
  // A line padded with spaces inside its JSON to exactly 1 MiB with its
  // "\n"; one space more fails wherever the chunks are cut.
  const std::string base = line_to("x");
  // The base line minus its closing brace and newline, plus kMappingChunkBytes minus the base
  // length in spaces, plus the two bytes back, adds up to exactly kMappingChunkBytes.
  const std::string exact =
      base.substr(0, base.size() - 2) + std::string(kMappingChunkBytes - base.size(), ' ') + "}\n";
  ASSERT_EQ(exact.size(), kMappingChunkBytes);
  EXPECT_OK(admit_whole(exact));
  // One leading space makes the line one byte longer than kMappingChunkBytes. Fed as a full chunk
  // then a single byte, each chunk is within the chunk limit, yet the line is refused.
  const std::string over = " " + exact;
  SignedMappingAdmission admission(commit_mapping_manifest(over), 100);
  EXPECT_ERROR_TEXT(feed(admission, over, {kMappingChunkBytes, 1}),
                    "restricted mapping line exceeds 1 MiB");
}

// However a manifest is cut into chunks, admission ends the same way.
TEST(SignedMappingAdmission, EveryChunkingVerifiesAlike) {
  std::string body;
  // Forty files spread over seven directories `d0` to `d6` give 47 entries, well under the limit
  // of 1000 used below.
  for (int i = 0; i < 40; ++i) body += line_to("d" + std::to_string(i % 7) + "/f" + std::to_string(i));
  // A carriage return line, then a final line with no newline.
  const std::string tail = "\r\n" + line_to("tail").substr(0, line_to("tail").size() - 1);
  const std::string good = body + tail;
  // With i equal to ten, the loop above already made `d3/f10`, since ten modulo seven is three.
  const std::string bad = body + line_to("d3/f10") + tail;  // a duplicate near the end
  // A fixed seed makes every run cut the same chunks.
  std::mt19937 random(7);
  for (const std::string* text : {&good, &bad}) {
    for (int round = 0; round < 200; ++round) {
      std::vector<size_t> sizes;
      for (size_t left = text->size(); left > 0;) {
        // Sizes range from zero to 300 bytes and never exceed what is left, so empty chunks occur
        // in the middle too.
        size_t size = std::uniform_int_distribution<size_t>(0, std::min<size_t>(left, 300))(random);
        sizes.push_back(size);
        left -= size;
      }
      // The final flag always travels on an empty chunk after all the bytes.
      sizes.push_back(0);
      SignedMappingAdmission admission(commit_mapping_manifest(*text), 1000);
      Status fed = feed(admission, *text, sizes);
      if (text == &good) {
        ASSERT_OK(fed);
        ASSERT_TRUE(admission.authorizes_path("tail", MappingRequestClass::kFile));
      } else {
        EXPECT_ERROR_TEXT(fed, "duplicate mapping destination d3/f10");
      }
    }
  }
}

TEST(MappingCommitment, JsonForm) {
  std::string out;
  // The commitment of an empty manifest, with the byte count and each digest byte written as a
  // decimal number.
  encode_mapping_commitment_json(commit_mapping_manifest(""), out);
  // BLAKE3 of no bytes.
  EXPECT_EQ(out,
            "{\"bytes\":0,\"digest\":[175,19,73,185,245,249,161,166,160,64,77,234,54,220,201,73,"
            "155,203,37,201,173,193,18,183,204,154,147,202,228,31,50,98]}");
}

TEST(MappingCommitment, BinaryForm) {
  struct Case {
    uint64_t bytes;
    std::vector<uint8_t> varint;
  };
  // The length is a varint of seven bits per byte, low group first, with the high bit marking more
  // to come. For example, 128 becomes 0x80 0x01, and two to the twenty-first becomes three zero
  // groups then 0x01.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {2097152, {0x80, 0x80, 0x80, 0x01}},
      {UINT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    MappingCommitment commitment{c.bytes, {}};
    // A digest of distinct bytes, so any reordering would show in the comparison.
    for (size_t i = 0; i < 32; ++i) commitment.digest[i] = static_cast<unsigned char>(i * 7);
    std::vector<uint8_t> encoded;
    encode_mapping_commitment_binary(commitment, encoded);
    std::vector<uint8_t> expected = c.varint;
    expected.insert(expected.end(), commitment.digest.begin(), commitment.digest.end());
    EXPECT_EQ(encoded, expected);
    encoded.push_back(0xee);  // what follows stays for the next reader
    WireReader reader(encoded);
    auto decoded = decode_mapping_commitment(reader);
    ASSERT_OK(decoded);
    EXPECT_EQ(*decoded, commitment);
    // Decoding takes only the commitment's bytes and leaves the trailing one in the reader.
    EXPECT_EQ(reader.remaining(), 1u);
  }
  // The first varint sets a bit beyond sixty-four, and the second runs to eleven bytes; both are
  // refused as bad varints.
  const std::vector<std::vector<uint8_t>> too_long = {
      {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
  };
  for (const auto& bytes : too_long) {
    WireReader reader(bytes);
    EXPECT_ERROR_TEXT(decode_mapping_commitment(reader),
                      std::string(wire_codec_error_text(WireCodecError::kBadVarint)));
  }
  // Zero bytes hold no length, one byte holds a length but no digest, and thirty-two bytes hold a
  // one-byte length and thirty-one digest bytes, one short.
  for (size_t length : {0, 1, 32}) {
    std::vector<uint8_t> cut(length, 0x01);
    WireReader reader(cut);
    EXPECT_ERROR_TEXT(decode_mapping_commitment(reader),
                      std::string(wire_codec_error_text(WireCodecError::kUnexpectedEnd)));
  }
}

TEST(AdmitMappingManifest, SendsChunksOfOneMebibyteInOrder) {
  struct Case {
    size_t size;
    std::vector<std::pair<uint64_t, size_t>> chunks;  // offset, length
  };
  // Even an empty manifest sends one empty final chunk. 2097153 bytes become two full chunks of
  // 1048576 bytes and a third of one byte.
  const Case cases[] = {
      {0, {{0, 0}}},
      {5, {{0, 5}}},
      {2097152, {{0, 1048576}, {1048576, 1048576}}},
      {2097153, {{0, 1048576}, {1048576, 1048576}, {2097152, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text(c.size, 'm');
    // A distinct last byte shows whether the tail was lost or moved.
    if (!text.empty()) text.back() = 'z';
    std::vector<req::AdmitMapping> sent;
    ASSERT_OK(admit_mapping_manifest(text, [&](req::AdmitMapping chunk) -> Result<WireResponse> {
      sent.push_back(std::move(chunk));
      return WireResponse(resp::Ok{});
    }));
    ASSERT_EQ(sent.size(), c.chunks.size());
    std::string joined;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].offset, c.chunks[i].first);
      EXPECT_EQ(sent[i].chunk.size(), c.chunks[i].second);
      // Only the last chunk sent carries the final flag.
      EXPECT_EQ(sent[i].last, i + 1 == sent.size());
      joined.append(sent[i].chunk.begin(), sent[i].chunk.end());
    }
    EXPECT_EQ(joined, text);
  }
}

TEST(AdmitMappingManifest, ARefusalStopsTheSending) {
  // The receiving side's own admission answers each chunk.
  std::string text;
  while (text.size() < 3 * kMappingChunkBytes) text += line_to("f" + std::to_string(text.size()));
  text += line_to("f0");  // a duplicate in the last chunk
  SignedMappingAdmission receiver(commit_mapping_manifest(text), 1 << 20);
  int exchanges = 0;
  EXPECT_ERROR_TEXT(
      admit_mapping_manifest(text,
                             [&](req::AdmitMapping chunk) -> Result<WireResponse> {
                               ++exchanges;
                               Status admitted =
                                   receiver.admit_chunk(chunk.offset, chunk.chunk, chunk.last);
                               // The receiver's refusal text comes back as an error response,
                               // which admit_mapping_manifest reports after its own prefix.
                               if (!admitted)
                                 return WireResponse(resp::Err{admitted.error().to_string()});
                               return WireResponse(resp::Ok{});
                             }),
      "admit mapping manifest: duplicate mapping destination f0");
  // Three chunks were admitted and the fourth was refused.
  EXPECT_EQ(exchanges, 4);

  int calls = 0;
  EXPECT_ERROR_TEXT(admit_mapping_manifest(std::string(3 * kMappingChunkBytes, '\n'),
                                           [&](req::AdmitMapping) -> Result<WireResponse> {
                                             ++calls;
                                             return fail("connection closed");
                                           }),
                    "admit mapping manifest: connection closed");
  // A transport failure on the first chunk stops the sending, although three chunks were due.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vez
