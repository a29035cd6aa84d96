/*
 * Tests record-level encoding. For each record, expect_round_trip checks the exact bytes, the size
 * function and that decoding gives back an equal value. Further cases change single bytes and
 * check which error text the decode reports. The vectors show signed fields as zigzag varints (-1
 * as 01, 2 as 04), unsigned fields as plain varints, and options as a 0 or 1 byte before the
 * value.
 */
#include <gtest/gtest.h>

#include "testing/test_util.h"
#include "wire/message_codec.h"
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

// Opens a zero-sized reservation on the process budget and decodes one record of type T against
// it. A failure to open the reservation is returned as the error.
template <class T>
Result<T> decode(const std::vector<uint8_t>& bytes) {
  VEZ_TRY(DecodeReservation r, DecodeReservation::open(DecodeBudget::process(), 0));
  return decode_record<T>(bytes, r);
}

// Checks the encoder, the size function and the decoder against one byte vector.
template <class T>
void expect_round_trip(const T& value, const std::vector<uint8_t>& bytes) {
  EXPECT_EQ(encode_record(value), bytes);
  EXPECT_EQ(record_wire_size(value), bytes.size());
  auto back = decode<T>(bytes);
  ASSERT_OK(back);
  EXPECT_TRUE(*back == value);
}

TEST(RecordsTest, EntryByteVector) {
  Entry e{.path = "a/b",
          .kind = EntryKind::kFile,
          .size = 5,
          .mtime = 1'700'000'000,
          .mtime_nsec = 500'000'000,
          .mode = 0100644,
          .uid = 501,
          .gid = 20,
          .rdev = 0,
          .dev = 16'777'232,
          .ino = 123'456,
          .ctime = 1'700'000'001,
          .ctime_nsec = 0};
  expect_round_trip(e, bytes_of({0x03, 0x61, 0x2F, 0x62, 0x01, 0x05, 0x80, 0xC4, 0x9F, 0xD5,
                                 0x0C, 0x80, 0xCA, 0xB5, 0xEE, 0x01, 0xA4, 0x83, 0x02, 0xF5,
                                 0x03, 0x14, 0x00, 0x90, 0x80, 0x80, 0x08, 0xC0, 0xC4, 0x07,
                                 0x82, 0xC4, 0x9F, 0xD5, 0x0C, 0x00, 0x00}));

  Entry root;
  // A default Entry has an empty path, so its first byte is the zero length.
  EXPECT_EQ(encode_record(root)[0], 0x00);

  Entry negative{.mtime = -1, .dev = static_cast<uint64_t>(int64_t{-1})};
  auto bytes = encode_record(negative);
  // path, kind, size, then mtime -1 as the single byte 01.
  EXPECT_EQ(bytes[3], 0x01);
  // rdev, then dev of -1 widened with its sign: nine FF bytes and 01.
  const std::vector<uint8_t> dev(bytes.begin() + 9, bytes.begin() + 19);
  EXPECT_EQ(dev, bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  EXPECT_EQ(bytes.back(), 0x00);  // no link

  // A link target with invalid UTF-8 and a NUL byte round-trips unchanged.
  Entry link{.path = "l", .kind = EntryKind::kSymlink, .link = std::string("\xFF\xFE\0", 3)};
  expect_round_trip(link, encode_record(link));
}

TEST(RecordsTest, EntryDecodeFailures) {
  auto entry = encode_record(Entry{});
  auto bad_kind = entry;
  // Byte 1 holds the kind, and 8 is out of range.
  bad_kind[1] = 0x08;
  EXPECT_ERROR_TEXT(decode<Entry>(bad_kind), kInvalidValue);
  auto bad_link = entry;
  // The last byte is the link option, and 2 is neither absent nor present.
  bad_link.back() = 0x02;
  EXPECT_ERROR_TEXT(decode<Entry>(bad_link), kBadOption);
  EXPECT_ERROR_TEXT(decode<EntryKind>(bytes_of({0x08})), kInvalidValue);
  // The fifth byte 0x1F carries bits above the 32 that 0x0F would fill.
  EXPECT_ERROR_TEXT(decode<EntryKind>(bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0x1F})), kBadVarint);
  EXPECT_ERROR_TEXT(decode<EntryKind>({}), kUnexpectedEnd);
  // Meta whose input ends after gid.
  EXPECT_ERROR_TEXT(decode<Meta>(bytes_of({0x01, 0x02, 0x03})), kUnexpectedEnd);
}

TEST(RecordsTest, MetaAndAnchorByteVectors) {
  // mode 0644 is 420, encoded as A4 03, and mtime -1 is the single byte 01.
  expect_round_trip(Meta{.mode = 0644, .uid = 501, .gid = 20, .mtime = -1, .mtime_nsec = 999'999'999},
                    bytes_of({0xA4, 0x03, 0xF5, 0x03, 0x14, 0x01, 0xFF, 0x93, 0xEB, 0xDC, 0x03}));
  DirectoryAnchor anchor{.path = "/tmp/d", .dev = 16'777'232, .ino = 42};
  expect_round_trip(anchor, bytes_of({0x06, 0x2F, 0x74, 0x6D, 0x70, 0x2F, 0x64, 0x90, 0x80, 0x80,
                                      0x08, 0x2A}));
  // DirectorySelection carries an option byte 01 followed by the anchor record unchanged.
  auto selection = testing::encode(WireResponse(resp::DirectorySelection{anchor}));
  EXPECT_EQ(selection[1], 0x01);
  EXPECT_EQ(std::vector<uint8_t>(selection.begin() + 2, selection.end()), encode_record(anchor));
  expect_round_trip(ContainerGuard{.root = "r", .dev = 1, .ino = 2}, bytes_of({0x01, 'r', 1, 2}));
}

TEST(RecordsTest, RawPathBytesAreNotCheckedButTextIs) {
  // A raw path keeps bytes that are not UTF-8.
  expect_round_trip(DirectoryAnchor{.path = std::string("\xFF\xFE\0", 3)},
                    bytes_of({0x03, 0xFF, 0xFE, 0x00, 0x00, 0x00}));
  // The same bytes as the kind text of a FilesystemHint.
  auto info = bytes_of({0x01, 0x00, 0x03, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  EXPECT_ERROR_TEXT(decode<DestinationFilesystemInfo>(info), kBadUtf8);
  // empty: option present, bool byte 2.
  EXPECT_ERROR_TEXT(decode<DestinationFilesystemInfo>(bytes_of({0x00, 0x00, 0x00, 0x00, 0x01, 0x02})),
                    kBadBool);
}

TEST(RecordsTest, WireErrorByteVectors) {
  // The bytes are the message, the io_kind option and the raw_os_error option. raw_os_error 2
  // becomes 04, and -1 becomes 01.
  expect_round_trip(WireError{.message = "x"}, bytes_of({0x01, 0x78, 0x00, 0x00}));
  expect_round_trip(WireError{.message = "x", .raw_os_error = 2},
                    bytes_of({0x01, 0x78, 0x00, 0x01, 0x04}));
  expect_round_trip(WireError{.message = "x", .raw_os_error = -1},
                    bytes_of({0x01, 0x78, 0x00, 0x01, 0x01}));
  expect_round_trip(WireError{.message = "x", .io_kind = ErrorClass::kOther, .raw_os_error = 2},
                    bytes_of({0x01, 0x78, 0x01, 0x07, 0x01, 0x04}));
  // Zigzag maps INT32_MIN to 0xFFFFFFFF, which takes five varint bytes ending in 0F. Using 1F in
  // place of 0F goes past 32 bits.
  expect_round_trip(WireError{.message = "", .raw_os_error = INT32_MIN},
                    bytes_of({0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  EXPECT_ERROR_TEXT(decode<WireError>(bytes_of({0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F})),
                    kBadVarint);
  // io_kind 8 is past the last class; kOther above is 7.
  EXPECT_ERROR_TEXT(decode<WireError>(bytes_of({0x00, 0x01, 0x08, 0x00})), kInvalidValue);
  EXPECT_ERROR_TEXT(decode<WireError>(bytes_of({0x00, 0x02})), kBadOption);
  EXPECT_ERROR_TEXT(decode<WireError>(bytes_of({0x00, 0x00, 0x02})), kBadOption);
}

TEST(RecordsTest, NativeRemoveOutcomeByteVectors) {
  NativeRemoveOutcome o{.selector = 3,
                        .path = "a",
                        .kind = EntryKind::kFile,
                        .disposition = NativeRemoveDisposition::kRemoved,
                        .attempts = 1};
  // Layout: selector, path, kind option and kind, disposition, attempts option and value, failure
  // option.
  const auto bytes = bytes_of({0x03, 0x01, 0x61, 0x01, 0x01, 0x03, 0x01, 0x01, 0x00});
  expect_round_trip(o, bytes);

  auto bad = bytes;
  bad[5] = 0x06;  // disposition 6
  EXPECT_ERROR_TEXT(decode<NativeRemoveOutcome>(bad), kInvalidValue);
  // An index in a longer varint than needed is accepted.
  auto long_index = bytes_of({0x03, 0x01, 0x61, 0x01, 0x01, 0x83, 0x00, 0x01, 0x01, 0x00});
  auto decoded = decode<NativeRemoveOutcome>(long_index);
  ASSERT_OK(decoded);
  EXPECT_TRUE(*decoded == o);

  // Bytes 3, 6 and 8 are the kind, attempts and failure option bytes.
  for (size_t option_byte : {3u, 6u, 8u}) {
    auto b = bytes;
    b[option_byte] = 0x02;
    SCOPED_TRACE(option_byte);
    EXPECT_ERROR_TEXT(decode<NativeRemoveOutcome>(b), kBadOption);
  }
  // A failure whose class is 2.
  auto failure = bytes_of({0x03, 0x01, 0x61, 0x00, 0x05, 0x00, 0x01, 0x01, 0x78, 0x00, 0x00, 0x02});
  EXPECT_ERROR_TEXT(decode<NativeRemoveOutcome>(failure), kInvalidValue);
  failure.back() = 0x01;
  auto ok = decode<NativeRemoveOutcome>(failure);
  ASSERT_OK(ok);
  EXPECT_EQ(ok->failure->failure_class, NativeRemoveFailureClass::kConflict);
}

TEST(RecordsTest, RequestRecordByteVectors) {
  // The variant index comes first: 1 for NewPath, 2 for ExistingPath and 3 for UnchangedPath,
  // whose -1 is the zigzag byte 01.
  expect_round_trip(PathPrecondition(NewPath{}), bytes_of({0x01}));
  expect_round_trip(PathPrecondition(ExistingPath{1, 2}), bytes_of({0x02, 0x01, 0x02}));
  expect_round_trip(PathPrecondition(UnchangedPath{1, 2, -1, 3}),
                    bytes_of({0x03, 0x01, 0x02, 0x01, 0x03}));
  expect_round_trip(RegisteredPath{1, "a/b"}, bytes_of({0x01, 0x03, 0x61, 0x2F, 0x62}));
  expect_round_trip(MetadataOverrides{.mtime = 0}, bytes_of({0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
  StreamMetadataOptions meta_options{.overrides = MetadataOverrides{}};
  expect_round_trip(meta_options, bytes_of({0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
  expect_round_trip(HashPolicy{HashAlgorithm::kXxh3_128, true, HashAlgorithm::kSha256},
                    bytes_of({0x03, 0x01, 0x01, 0x01}));
  // Variants 3 and 4 of a mutation place their fields in different orders.
  expect_round_trip(DestinationMutation(mutation::SetMetadata{"p", Meta{}, 0x08, NewPath{}}),
                    bytes_of({0x03, 0x01, 'p', 0, 0, 0, 0, 0, 0x08, 0x01}));
  expect_round_trip(DestinationMutation(mutation::RepairFileMetadata{"p", NewPath{}, Meta{}, 0x08}),
                    bytes_of({0x04, 0x01, 'p', 0x01, 0, 0, 0, 0, 0, 0x08}));
}

TEST(RecordsTest, DescriptorTicketByteVectors) {
  DescriptorTicket t;
  // The secret bytes count up from 0xA0, so any shift in their position would change the vector.
  for (int i = 0; i < 32; ++i) t.secret[i] = static_cast<unsigned char>(0xA0 + i);
  t.root_id = 300;
  t.kind = DescriptorTicketKind::kStreamWrite;
  // Expected bytes: an empty socket path as length 0, the 32 secret bytes as they are, root id 300
  // as AC 02, and kind 3.
  std::vector<uint8_t> bytes = {0x00};
  bytes.insert(bytes.end(), t.secret.begin(), t.secret.end());
  bytes.insert(bytes.end(), {0xAC, 0x02, 0x03});
  expect_round_trip(t, bytes);
  bytes.back() = 0x04;
  EXPECT_ERROR_TEXT(decode<DescriptorTicket>(bytes), kInvalidValue);
  // Cutting the input at 10 bytes ends it inside the secret.
  bytes.resize(10);
  EXPECT_ERROR_TEXT(decode<DescriptorTicket>(bytes), kUnexpectedEnd);
}

TEST(RecordsTest, ServerSnapshotLeavesSocketStatisticsBehind) {
  ActorSnapshot actor{.role = "worker", .state = 16};
  actor.times[17] = 1'000;
  actor.bytes[0] = 7;
  // The top-level tcp survives decoding, but the snapshot's own tcp does not. It is reset before
  // the final compare so that everything else must match.
  TransportStatsReply reply{
      .tcp = TcpSocketStats{.congestion_control = "cubic", .rtt_us = 250},
      .observation = ServerSnapshot{.tcp = TcpSocketStats{.bytes_sent = 1},
                                    .actors = {actor},
                                    .process = "vez server",
                                    .at_ns = 5,
                                    .cpu = CpuTimes{1, 2}},
      .solicited = true};
  auto decoded = decode<TransportStatsReply>(encode_record(reply));
  ASSERT_OK(decoded);
  EXPECT_FALSE(decoded->observation->tcp.has_value());
  EXPECT_EQ(decoded->tcp, reply.tcp);
  EXPECT_EQ(decoded->observation->actors, reply.observation->actors);
  reply.observation->tcp.reset();
  EXPECT_TRUE(*decoded == reply);
}

TEST(RecordsTest, RegisteredSourceRootRoundTrips) {
  RegisteredSourceRoot root{
      .filesystem = FilesystemHint{std::string(64, 'a'), "ext4", 2049},
      .ticket = DescriptorTicket{.socket_path = "/run/b.sock", .root_id = 4},
      .leaf_ticket = DescriptorTicket{.socket_path = "/run/b.sock", .root_id = 4,
                                      .kind = DescriptorTicketKind::kSourceLeaf},
      .selection = RegisteredPath{4, "leaf"},
      .expected_leaf = SourceLeafIdentity{.dev = 1, .ino = 2, .file_type = 0100000},
      .allow_unconfined_paths = true};
  auto bytes = encode_record(root);
  auto back = decode<RegisteredSourceRoot>(bytes);
  ASSERT_OK(back);
  EXPECT_TRUE(*back == root);
}

}  // namespace
}  // namespace vez
