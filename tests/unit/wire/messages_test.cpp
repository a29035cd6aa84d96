/*
 * Checks the wire codec for requests and responses against several kinds of evidence. Every
 * generated variant must encode with a first byte equal to its tag, agree with the size function
 * and the bounded encoder, and decode back to an equal value. Fixed byte vectors pin selected
 * encodings, and malformed payloads must fail with set error texts. Decode charges against a
 * DecodeBudget must match set numbers and be released once the decoded message is gone. Decode
 * calls without an explicit budget share the process-wide budget, so several tests end by checking
 * that its use is back to zero.
 */
#include <gtest/gtest.h>

#include "testing/test_util.h"
#include "wire/message_codec.h"
#include "wire_generators.h"
#include "wire_test_util.h"

namespace vez {
namespace {

using testing::bytes_of;
using testing::kBadBool;
using testing::kBadOption;
using testing::kBadUtf8;
using testing::kBadVarint;
using testing::kInvalidValue;
using testing::kUnexpectedEnd;
using testing::encode;
using testing::encode_bounded;
using testing::WireGenerator;

// Error text the bounded encoder reports when the length it is given differs from the number of
// bytes it writes.
constexpr const char* kLengthChanged = "serialized message length changed";

// For each tag below variant_count, fills twelve seeded messages of that alternative and checks
// them. The first-byte compare works only because every tag is below 128 and so fits a one-byte
// varint.
template <class Message>
void check_generated_variants(size_t variant_count) {
  for (size_t tag = 0; tag < variant_count; ++tag) {
    for (uint64_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE("tag " + std::to_string(tag) + " seed " + std::to_string(seed));
      Message m;
      // seed * 1000 + tag gives each tag and seed pair its own generator seed; for example, tag 3
      // with seed 2 gives 2003.
      WireGenerator gen(seed * 1000 + tag);
      gen.fill_alternative(m, tag);

      const std::vector<uint8_t> bytes = encode(m);
      ASSERT_FALSE(bytes.empty());
      EXPECT_EQ(bytes[0], tag);
      const uint64_t size = testing::wire_size(m);
      ASSERT_EQ(size, bytes.size());

      auto exact = encode_bounded(m, size);
      EXPECT_EQ(exact.error, "");
      EXPECT_EQ(exact.bytes, bytes);

      // With one byte too few, the encoder stops early with an error, and whatever it did write
      // must be a prefix of the full encoding.
      auto short_by_one = encode_bounded(m, size - 1);
      EXPECT_EQ(short_by_one.error, kLengthChanged);
      EXPECT_LT(short_by_one.bytes.size(), bytes.size());
      EXPECT_TRUE(std::equal(short_by_one.bytes.begin(), short_by_one.bytes.end(), bytes.begin()));

      // With one byte too many, all bytes are written, but the unused room is still reported as an
      // error.
      auto long_by_one = encode_bounded(m, size + 1);
      EXPECT_EQ(long_by_one.error, kLengthChanged);
      EXPECT_EQ(long_by_one.bytes, bytes);

      auto decoded = testing::decode_as<Message>(bytes);
      ASSERT_OK(decoded);
      EXPECT_TRUE(decoded->message == m);
    }
  }
  // The decoded messages went out of scope above, so any reservation still held on the process
  // budget would show up here.
  EXPECT_EQ(DecodeBudget::process().used(), 0u);
}

TEST(MessagesTest, EveryRequestVariantAgreesAcrossEncodersAndRoundTrips) {
  check_generated_variants<WireRequest>(kRequestVariantCount);
}

TEST(MessagesTest, EveryResponseVariantAgreesAcrossEncodersAndRoundTrips) {
  check_generated_variants<WireResponse>(kResponseVariantCount);
}

// Tags are positions in the variant lists. Request tags run to 44 and response tags to 40, which
// is why tag 45 and tag 41 are refused in the failure tests below.
TEST(MessagesTest, TagsAreVariantIndices) {
  EXPECT_EQ(kRequestTag<req::Hello>, 0u);
  EXPECT_EQ(kRequestTag<req::WriteRange>, 24u);
  EXPECT_EQ(kRequestTag<req::SmallCopy>, 32u);
  EXPECT_EQ(kRequestTag<req::BindStreamEntry>, 44u);
  EXPECT_EQ(kResponseTag<resp::Block>, 23u);
  EXPECT_EQ(kResponseTag<resp::Ok>, 29u);
  EXPECT_EQ(kResponseTag<resp::DescriptorInspected>, 40u);
  EXPECT_EQ(request_name(WireRequest(req::ShrinkReadStream{})), "ShrinkReadStream");
  EXPECT_EQ(response_name(WireResponse(resp::EndpointError{})), "EndpointError");
}

TEST(MessagesTest, LargeBlockStaysBelowTheBulkLimit) {
  resp::Block block;
  // 67,108,864 is 2^26 bytes. The 38 extra bytes are the tag, off 0 as one byte, a 32-byte hash
  // and the data length, which needs four varint bytes for its 27 bits.
  block.data.assign(67'108'864, 0x5A);
  EXPECT_EQ(response_wire_size(block), 67'108'902u);
}

TEST(MessagesTest, ListOf128ElementsBeginsWithTwoByteCount) {
  resp::Hashes hashes;
  hashes.hashes.resize(128);
  auto bytes = encode(WireResponse(hashes));
  ASSERT_GE(bytes.size(), 3u);
  // Count 128 as a varint: the low seven bits are 0, and with the continuation bit set that gives
  // 0x80, followed by 0x01. Each of the 128 digests then adds 32 bytes.
  EXPECT_EQ(bytes[1], 0x80);
  EXPECT_EQ(bytes[2], 0x01);
  EXPECT_EQ(bytes.size(), 3u + 128 * 32);
}

TEST(MessagesTest, RequestByteVectors) {
  // Unit variants encode as their tag byte alone.
  EXPECT_EQ(encode(WireRequest(req::GetTransportStats{})), bytes_of({29}));
  EXPECT_EQ(encode(WireRequest(req::IssueReceipt{})), bytes_of({30}));
  EXPECT_EQ(encode(WireRequest(req::Shutdown{})), bytes_of({31}));
  EXPECT_EQ(encode(WireRequest(req::StopReadStream{})), bytes_of({35}));
  EXPECT_EQ(encode(WireRequest(req::FenceWriteStream{})), bytes_of({36}));
  // 300 as a varint: 300 & 0x7F is 0x2C, which becomes 0xAC with the continuation bit, followed by
  // 300 >> 7, which is 2.
  EXPECT_EQ(encode(WireRequest(req::ShrinkReadStream{300})), bytes_of({0x25, 0xAC, 0x02}));
  // The nested DescriptorStream value carries its own variant index before its fields: 2 for Abort
  // and 0 for Open.
  EXPECT_EQ(encode(WireRequest(req::DescriptorStream{DescriptorStreamAbort{5}})),
            bytes_of({0x2B, 0x02, 0x05}));
  auto open = encode(WireRequest(req::DescriptorStream{DescriptorStreamOpen{}}));
  EXPECT_EQ(std::vector<uint8_t>(open.begin(), open.begin() + 2), bytes_of({0x2B, 0x00}));

  // WriteRange with empty data: ... digest, then 00 for the data, then the
  // absent guard.
  auto wr = encode(WireRequest(req::WriteRange{.path = "f"}));
  ASSERT_GE(wr.size(), 2u);
  EXPECT_EQ(wr[wr.size() - 2], 0x00);
  EXPECT_EQ(wr[wr.size() - 1], 0x00);
  // tag, path, in_place, copy id, file tag, offset, digest, data, guard
  EXPECT_EQ(wr.size(), 1u + 2 + 1 + 16 + 1 + 1 + 32 + 1 + 1);

  // Expected bytes: tag 2, root "r" with length 1, source option present, root id 1, relative
  // "a/b" with length 3, then four zero bytes for the remaining fields.
  req::Scan scan{.root = "r", .source = RegisteredPath{1, "a/b"}};
  EXPECT_EQ(encode(WireRequest(scan)),
            bytes_of({0x02, 0x01, 'r', 0x01, 0x01, 0x03, 'a', '/', 'b', 0x00, 0x00, 0x00, 0x00}));
}

// One malformed payload, with a name for the trace and the error text it must produce.
struct DecodeFailure {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* error;
};

TEST(MessagesTest, ResponseDecodeFailures) {
  // C0 84 3D is the varint 1,000,000, yet only two entries follow, so the decoder must stop at the
  // end of input instead of trusting the count.
  std::vector<uint8_t> scan_batch = {0x03, 0xC0, 0x84, 0x3D};  // 1,000,000 entries
  for (int i = 0; i < 2; ++i) {
    auto entry = encode_record(Entry{.path = "a", .kind = EntryKind::kFile});
    scan_batch.insert(scan_batch.end(), entry.begin(), entry.end());
  }
  // Tag 41 is one past the last response tag. In the overlong tag, the fifth byte 0x10 carries bit
  // 32, which is past a 32-bit value.
  const DecodeFailure cases[] = {
      {"empty payload", {}, kUnexpectedEnd},
      {"tag 41", bytes_of({41}), kInvalidValue},
      {"overlong tag", bytes_of({0x80, 0x80, 0x80, 0x80, 0x10}), kBadVarint},
      {"HelloOk bool 2", bytes_of({0x00, 0x00, 0x00, 0x02}), kBadBool},
      {"HelloOk ticket index 2", bytes_of({0x00, 0x00, 0x00, 0x00, 0x01, 0x02}), kInvalidValue},
      {"HelloOk bad utf-8", bytes_of({0x00, 0x02, 0xC3, 0x28}), kBadUtf8},
      {"relation 5", bytes_of({0x0D, 0x01, 0x01, 0x05}), kInvalidValue},
      {"EndpointError io_kind option 2", bytes_of({0x1E, 0x00, 0x02}), kBadOption},
      {"EndpointError io_kind 8", bytes_of({0x1E, 0x00, 0x01, 0x08}), kInvalidValue},
      {"ScanBatch shorter than its count", scan_batch, kUnexpectedEnd},
      {"PathResults index 2", bytes_of({0x11, 0x01, 0x02}), kInvalidValue},
      {"solicited 2", bytes_of({0x1B, 0x00, 0x00, 0x02}), kBadBool},
      {"SmallCopyOutcome 4", bytes_of({0x21, 0x00, 0x00, 0x00, 0x04}), kInvalidValue},
      {"disposition 3",
       bytes_of({0x21, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00}), kInvalidValue},
      {"text longer than the payload", bytes_of({0x1F, 0x05, 'a'}), kUnexpectedEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_response_payload(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().to_string(), c.error);
    // Every failure here, whatever its text, has kind kInvalidData.
    EXPECT_EQ(decoded.error().kind(), ErrorKind::kInvalidData);
  }
  // Failed decodes must not leave any charge on the process budget.
  EXPECT_EQ(DecodeBudget::process().used(), 0u);
}

TEST(MessagesTest, ResponseDecodeAcceptsLongTagsAndTrailingBytes) {
  // 0x1D is tag 29 (Ok). 0x9D 0x00 is the same tag written as a longer varint, and bytes after a
  // unit variant are ignored.
  for (const auto& bytes : {bytes_of({0x1D}), bytes_of({0x9D, 0x00}), bytes_of({0x1D, 0xFF, 0x07})}) {
    auto decoded = decode_response_payload(bytes);
    ASSERT_OK(decoded);
    EXPECT_TRUE(std::holds_alternative<resp::Ok>(decoded->message));
  }
  // A zero option byte for the last field leaves the ticket absent.
  auto absent_ticket = decode_response_payload(bytes_of({0x00, 0x00, 0x00, 0x00, 0x00}));
  ASSERT_OK(absent_ticket);
  EXPECT_FALSE(std::get<resp::HelloOk>(absent_ticket->message).ssh_worker_ticket.has_value());
}

TEST(MessagesTest, RequestDecodeFailures) {
  const DecodeFailure cases[] = {
      {"tag 45", bytes_of({45}), kInvalidValue},
      {"bool 2", bytes_of({0x09, 0x00, 0x02}), kBadBool},
      {"option 2", bytes_of({0x28, 0x00, 0x02}), kBadOption},
      {"symlink policy 3", bytes_of({0x06, 0x00, 0x00, 0x03}), kInvalidValue},
      {"unsafe registered path",
       bytes_of({0x02, 0x00, 0x01, 0x01, 0x04, 'a', '/', '/', 'b', 0x00, 0x00, 0x00, 0x00}),
       kInvalidValue},
      {"absolute registered path",
       bytes_of({0x02, 0x00, 0x01, 0x01, 0x02, '/', 'a', 0x00, 0x00, 0x00, 0x00}), kInvalidValue},
      {"mutation 8", bytes_of({0x0D, 0x01, 0x08}), kInvalidValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_request_bytes(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().to_string(), c.error);
  }

  // 44 is the last request tag, and the trailing byte after it is accepted.
  auto bind = decode_request_bytes(bytes_of({44, 0x00}));
  ASSERT_OK(bind);
  EXPECT_TRUE(std::holds_alternative<req::BindStreamEntry>(bind->message));

  // An empty relative path is accepted, while "a//b" and "/a" above are refused.
  auto root_path = decode_request_bytes(
      bytes_of({0x02, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
  ASSERT_OK(root_path);
  EXPECT_EQ(std::get<req::Scan>(root_path->message).source->relative, "");

  // A digest text must have exactly the algorithm's length: md5 takes 32
  // hexadecimal digits, not 64.
  req::ExpectFileHash expect{.path = "f",
                             .expected = DigestInput{HashAlgorithm::kMd5, std::string(64, 'a')}};
  EXPECT_ERROR_TEXT(decode_request_bytes(encode(WireRequest(expect))), kInvalidValue);
  // A final uppercase F is accepted and stored as lowercase f, while g is refused because it is
  // not a hex digit.
  expect.expected.value = std::string(31, 'a') + "F";
  auto upper = decode_request_bytes(encode(WireRequest(expect)));
  ASSERT_OK(upper);
  EXPECT_EQ(std::get<req::ExpectFileHash>(upper->message).expected.value,
            std::string(31, 'a') + "f");
  expect.expected.value = std::string(31, 'a') + "g";
  EXPECT_ERROR_TEXT(decode_request_bytes(encode(WireRequest(expect))), kInvalidValue);
}

// ---------------------------------------------------------------------------
// Decode charges.

TEST(MessagesTest, HashesResponseChargesByTheRule) {
  // Uses a budget of its own so these counts are not mixed with the process-wide budget.
  DecodeBudget budget;
  resp::Hashes hashes;
  hashes.hashes.resize(1000);
  auto bytes = encode(WireResponse(hashes));
  {
    auto decoded = decode_response_payload(bytes, budget);
    ASSERT_OK(decoded);
    // 1,001 element slots of 256 units and 32,000 digest bytes at 8.
    EXPECT_EQ(decoded->reservation.accounted(), kResponseBaseCharge + 1001 * 256 + 1000 * 256);
    // accounted is the base charge plus 512,256 units. The reservation taken from the budget is
    // the larger 524,288, and the budget shows that amount in use.
    EXPECT_EQ(decoded->reservation.reserved(), 524'288u);
    EXPECT_EQ(budget.used(), 524'288u);
    // take() moves the message out and gives the reservation back, so use drops to zero at once
    // rather than at the end of the scope.
    WireResponse taken = std::move(*decoded).take();
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_TRUE(taken == WireResponse(hashes));
  }
  EXPECT_EQ(budget.used(), 0u);
}

TEST(MessagesTest, HashesResponseRefusedWhenTheBudgetIsNearlyFull) {
  DecodeBudget budget;
  // Fills the budget so that the 524,288 units the 1000-hash answer reserves no longer fit.
  ASSERT_TRUE(budget.try_reserve(536'500'000));
  resp::Hashes hashes;
  hashes.hashes.resize(1000);
  EXPECT_ERROR_TEXT(
      decode_response_payload(encode(WireResponse(hashes)), budget),
      "decoded collection memory budget exhausted; reduce connections or pipeline depth");
  // A refused decode leaves the budget as it found it. The release afterwards returns the manual
  // reservation.
  EXPECT_EQ(budget.used(), 536'500'000u);
  budget.release(536'500'000);
}

TEST(MessagesTest, LargestDecodableHashesAnswer) {
  DecodeBudget budget;
  resp::Hashes hashes;
  // The charge is 512n + 256 units for n hashes, so 512 × 1,048,575 + 256 = 536,870,656. One more
  // hash adds 512 units, which the default budget refuses with kind kDecodeBudget.
  hashes.hashes.resize(1'048'575);
  auto bytes = encode(WireResponse(hashes));
  {
    auto decoded = decode_response_payload(bytes, budget);
    ASSERT_OK(decoded);
    EXPECT_EQ(decoded->reservation.accounted(), kResponseBaseCharge + 536'870'656u);
  }
  EXPECT_EQ(budget.used(), 0u);

  hashes.hashes.resize(1'048'576);
  auto decoded = decode_response_payload(encode(WireResponse(hashes)), budget);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind(), ErrorKind::kDecodeBudget);
  EXPECT_EQ(budget.used(), 0u);
}

TEST(MessagesTest, BulkDataIsChargedByItsSize) {
  DecodeBudget budget;
  resp::Block block{.off = 7};
  block.data.assign(1'000'000, 1);
  auto decoded = decode_response_payload(encode(WireResponse(block)), budget);
  ASSERT_OK(decoded);
  // off 64, hash 256 + 32 x 8, data slot 8 x sizeof(vector), then a unit per
  // data byte.
  EXPECT_EQ(decoded->reservation.accounted(),
            kResponseBaseCharge + 64 + 512 + 8 * sizeof(std::vector<uint8_t>) + 1'000'000);

  // A budget that holds a few such blocks refuses the next one instead of
  // letting decoded-but-unexecuted data grow without bound.
  DecodeBudget small(4'000'000);
  // Holding each decoded response keeps its reservation alive. Each one charges just over
  // 1,000,000 units, so three fit in 4,000,000 and the fourth is refused.
  std::vector<DecodedResponse> held;
  for (;;) {
    auto next = decode_response_payload(encode(WireResponse(block)), small);
    if (!next) {
      EXPECT_EQ(next.error().kind(), ErrorKind::kDecodeBudget);
      break;
    }
    held.push_back(std::move(*next));
    // Bounds the loop in case the budget never refuses.
    ASSERT_LT(held.size(), 10u);
  }
  EXPECT_EQ(held.size(), 3u);
  // Destroying the held responses releases their reservations.
  held.clear();
  EXPECT_EQ(small.used(), 0u);
}

TEST(MessagesTest, SequenceChargesEachElementAndItsEnd) {
  DecodeBudget budget;
  // A DirectoryRelations answer with one inner list of three relations:
  // outer slots 2 x 24 x 8, inner slots 4 x 1 x 8.
  resp::DirectoryRelations rel{{{DirectoryRelation::kSame, DirectoryRelation::kAncestor,
                                 DirectoryRelation::kSeparate}}};
  // A list of n elements is charged n + 1 slots, each 8 units per byte of element size. Here one
  // inner list gives 2 outer slots, and three one-byte relations give 4 inner slots.
  auto decoded = decode_response_payload(encode(WireResponse(rel)), budget);
  ASSERT_OK(decoded);
  EXPECT_EQ(decoded->reservation.accounted(),
            kResponseBaseCharge + 2 * 8 * sizeof(std::vector<DirectoryRelation>) + 4 * 8);
}

}  // namespace
}  // namespace vez
