// One byte row per request and per response, fixed by hand: the bytes a
// peer of this version sends and expects. Top-level fields carry distinct
// values, so two fields that trade places in a message description change
// the row; every row also decodes back to its message.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <variant>

#include "testing/test_util.h"
#include "wire/message_codec.h"
#include "wire_test_util.h"

namespace vez {
namespace {

using testing::encode;

// Each row pairs one message with the exact bytes it must encode to; the name labels failures
// through SCOPED_TRACE and need not be unique to a tag, as the two PartialSize rows show.
struct GoldenRow {
  const char* name;
  // Holding either kind lets requests and responses share one table; the alternative held decides
  // which decoder and which tag set the test uses.
  std::variant<WireRequest, WireResponse> message;
  std::string hex;  // bytes, two hex digits each, spaces ignored
};

// Drops every space first, so rows may be split or spaced freely, then reads digits in pairs as
// base-16 bytes: "0A 1B" becomes {0x0A, 0x1B}. The loop stops while i + 1 < size, so an odd
// trailing digit is ignored: "ABC" gives only {0xAB}.
std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Writes each byte as two uppercase hex digits with single spaces between, so {0x0A, 0x1B} gives
// "0A 1B". The test runs both the encoded bytes and the parsed row through it, so spacing in a row
// never matters and a mismatch prints as readable hex.
std::string to_hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

// Concatenates text the given number of times; zero or a negative count gives an empty string.
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Zero-fills the id, then sets the first byte to the caller's marker and the last byte (index 15)
// to 0xEE. Each row passes a different marker, and the fixed last byte makes both ends of the id
// recognizable in the row.
CopyId copy_id(uint8_t first) {
  CopyId id{};
  id[0] = first;
  id[15] = 0xEE;
  return id;
}

// Built like copy_id, but over 32 bytes: the first byte is the caller's marker and byte 31 is
// fixed at 0xDD, so both ends of the digest show in a row.
Digest32 digest(uint8_t first) {
  Digest32 d{};
  d[0] = first;
  d[31] = 0xDD;
  return d;
}

// Every guarded request below uses this same value, so identical bytes recur in each of those
// rows.
ContainerGuard guard() { return ContainerGuard{"/g", 3, 4}; }

// Builds the whole table in one pass: requests first, then responses, each block in tag order.
std::vector<GoldenRow> rows() {
  // Shared by every row that carries metadata, so the same metadata bytes recur in each of them.
  Meta meta{.mode = 0100644, .uid = 5, .gid = 6, .mtime = 7, .mtime_nsec = 8};
  std::vector<GoldenRow> r;
  // The parameter type is WireRequest, so each req:: value converts into that variant before it is
  // stored. The row then holds the WireRequest alternative, not the bare request type, which is
  // what lets the test's visit tell requests from responses.
  auto q = [&](const char* name, WireRequest m, std::string hex) {
    r.push_back({name, std::move(m), hex});
  };
  // Identical to q except that the parameter is WireResponse, so response values land in the other
  // alternative of GoldenRow::message.
  auto a = [&](const char* name, WireResponse m, std::string hex) {
    r.push_back({name, std::move(m), hex});
  };

  // ---- Requests, in tag order ----
  q("Hello", req::Hello{vez::Hello{.build_identity = "v", .transport_compression = true}},
    "00 01 76 01 00 00 00");
  // Each field is given a different value, so if two fields swap places in the message
  // description, the bytes of this row change.
  q("TcpListen", req::TcpListen{.first_port = 2, .last_port = 3, .congestion_control = "c"},
    "01 00 00 02 03 01 01 63");
  q("Scan",
    req::Scan{.root = "r",
              .follow_root_symlink = true,
              .ignore_patterns = {"i"},
              .report_ignored = false,
              .guard = guard()},
    "02 01 72 00 01 01 01 69 00 01 02 2F 67 03 04");
  q("CompleteDirectory",
    req::CompleteDirectory{.directory = "d", .root = "r", .prefix = "p", .limit = 9},
    "03 01 64 01 01 72 01 70 09 00");
  q("NativeRemove",
    req::NativeRemove{
        .working_directory = "w", .root = "r", .follow = true, .dry_run = false, .workers = 4},
    "04 01 01 77 01 01 72 00 01 00 04");
  q("Stat", req::Stat{.paths = {"a", "b"}, .follow_symlinks = true}, "05 02 01 61 01 62 00 01 00");
  q("SelectDirectory", req::SelectDirectory{.path = "s", .allow_missing = true}, "06 01 73 01 00");
  // A single source with a single path. Everything else in it keeps its default value and shows up
  // in the row as zero bytes.
  q("InspectDirectoryRelations",
    req::InspectDirectoryRelations{
        .sources = {RelationSource{.exact_relations = true, .paths = {"x"}}}},
    "07 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 00 00 00 00 01 01 01 78");
  q("RegisterSourceRoots",
    req::RegisterSourceRoots{.base = SourceBase{"b"},
                             .selections = {SourceSelection{"s", true}},
                             .allow_unconfined_paths = true,
                             .shared_workers = 2,
                             .independent_workers = 3},
    "08 01 01 62 00 01 01 73 01 00 01 02 03");
  q("CreateDestinationDirectory",
    req::CreateDestinationDirectory{.mode = 0755, .require_new = true}, "09 ED 03 01");
  q("RegisterDestination", req::RegisterDestination{.dev = 1, .ino = 2, .path = "p"},
    "0A 01 02 01 70");
  q("InspectDestinationFilesystem", req::InspectDestinationFilesystem{.want_empty = true},
    "0B 01 00");
  q("CheckPaths", req::CheckPaths{.paths = {"c"}, .copy_id = copy_id(1)},
    "0C 01 01 63 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 EE 00");
  // The mutation's precondition is NoPrecondition, unlike the ExistingPath, NewPath and
  // UnchangedPath preconditions used further down, so between them the rows show several
  // precondition forms.
  q("ApplyMutations",
    req::ApplyMutations{.mutations = {mutation::CreateDirectory{"d", 0700, NoPrecondition{}}},
                        .guard = guard()},
    "0D 01 00 01 64 C0 03 00 01 02 2F 67 03 04");
  q("PlanBatch",
    req::PlanBatch{.partial_paths = {"p"},
                   .copy_id = copy_id(2),
                   .directory_paths = {"d"},
                   .other_paths = {"o"}},
    "0E 01 01 70 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 EE 01 01 64 01 01 6F "
    "00");
  q("QueryPartialSize", req::QueryPartialSize{.path = "q", .copy_id = copy_id(3)},
    "0F 01 71 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 EE 00");
  q("PrepareFile",
    req::PrepareFile{.path = "f",
                     .size = 300,
                     .in_place = true,
                     .copy_id = copy_id(4),
                     .mode = 0644,
                     .file_tag = 9,
                     .candidate_search = true,
                     .guard = guard()},
    "10 01 66 AC 02 01 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 EE A4 03 09 01 "
    "01 02 2F 67 03 04");
  // Uses the ExistingPath precondition; CommitBasis below uses NewPath and FinalizeFile uses
  // UnchangedPath.
  q("HoldBasis",
    req::HoldBasis{.path = "h",
                   .copy_id = copy_id(5),
                   .block_size = 6,
                   .length = 7,
                   .precondition = ExistingPath{1, 2}},
    "11 01 68 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 EE 06 07 02 01 02 00");
  q("CommitBasis",
    req::CommitBasis{
        .path = "c", .copy_id = copy_id(6), .meta = meta, .flags = 3, .precondition = NewPath{}},
    "12 00 01 63 06 00 00 00 00 00 00 00 00 00 00 00 00 00 00 EE A4 83 02 05 06 0E "
    "08 03 01 00");
  q("SeedBasis",
    req::SeedBasis{.path = "s",
                   .copy_id = copy_id(7),
                   .size = 8,
                   .reuse_ranges = std::vector<BlockRange>{{1, 2}},
                   .block_size = 9,
                   .file_tag = 10},
    "13 01 73 07 00 00 00 00 00 00 00 00 00 00 00 00 00 00 EE 08 01 01 01 02 09 0A "
    "00");
  q("CopyLocal",
    req::CopyLocal{.source = RegisteredPath{1, "s"},
                   .destination = "d",
                   .skip = true,
                   .copy_id = copy_id(8),
                   .byte_count = 11},
    "14 01 01 73 01 64 01 00 00 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 EE 0B "
    "00");
  // FileSelector::kPartial is the one enum choice this table covers for the file field.
  q("HashBlocks",
    req::HashBlocks{.path = "h",
                    .file = FileSelector::kPartial,
                    .copy_id = copy_id(9),
                    .block_size = 12,
                    .length = 13,
                    .file_tag = 14},
    "15 01 68 00 01 09 00 00 00 00 00 00 00 00 00 00 00 00 00 00 EE 0C 0D 0E 00");
  q("ReadBlock", req::ReadBlock{.path = "r", .file_tag = 15, .offset = 16, .length = 17},
    "16 01 72 00 0F 10 11");
  q("ReadSmallBlocks",
    req::ReadSmallBlocks{.reads = {SmallBlockRead{.path = "r", .file_tag = 18, .len = 19}}},
    "17 01 01 72 00 12 13");
  {
    // Scoped in its own block so that w lives only until it is moved into the table. data is
    // filled in after construction because it is a PayloadWindow wrapping an owned byte vector.
    req::WriteRange w{
        .path = "w", .in_place = true, .copy_id = copy_id(10), .file_tag = 20, .offset = 21};
    w.data = PayloadWindow(std::vector<uint8_t>{0xAB, 0xCD});
    q("WriteRange", std::move(w),
      "18 01 77 01 0A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 EE 14 15 00 00 00 00 "
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
      "00 00 02 AB CD 00");
  }
  q("FinalizeFile",
    req::FinalizeFile{.path = "f",
                      .in_place = true,
                      .copy_id = copy_id(11),
                      .meta = meta,
                      .flags = 5,
                      .precondition = UnchangedPath{1, 2, 3, 4}},
    "19 00 01 66 01 0B 00 00 00 00 00 00 00 00 00 00 00 00 00 00 EE A4 83 02 05 06 "
    "0E 08 05 03 01 02 06 04 00");
  q("WriteSmallFiles",
    req::WriteSmallFiles{.files = {SmallFileWrite{.path = "s",
                                                  .copy_id = copy_id(12),
                                                  .data = {0x61},
                                                  .hash = digest(1),
                                                  .meta = meta,
                                                  .flags = 2,
                                                  .in_place = true}}},
    "1A 01 01 73 0C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 EE 01 61 01 00 00 00 "
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 DD A4 83 02 05 06 0E 08 02 01 00 00");
  q("HashFile", req::HashFile{.path = "h", .source = RegisteredPath{2, "x"}},
    "1B 01 68 01 02 01 78 00");
  q("Canonicalize", req::Canonicalize{.path = "c", .guard = guard()}, "1C 01 63 01 02 2F 67 03 04");
  // Requests with no fields encode to their tag byte alone.
  q("GetTransportStats", req::GetTransportStats{}, "1D");
  q("IssueReceipt", req::IssueReceipt{}, "1E");
  q("Shutdown", req::Shutdown{}, "1F");
  q("SmallCopy",
    req::SmallCopy{vez::SmallCopy{
        .directory = "d", .prefix = "p", .copy_id = copy_id(13), .leaf = "l", .flags = 4}},
    "20 01 64 00 01 70 0D 00 00 00 00 00 00 00 00 00 00 00 00 00 00 EE 01 01 6C 04 "
    "00");
  q("CompleteDirectoryDetails",
    req::CompleteDirectoryDetails{.directory = "d", .prefix = "p", .limit = 22},
    "21 01 64 00 01 70 16 00");
  q("ReadStream", req::ReadStream{.path = "r", .file_tag = 23, .block_size = 24},
    "22 01 72 00 17 00 00 18");
  q("StopReadStream", req::StopReadStream{}, "23");
  q("FenceWriteStream", req::FenceWriteStream{}, "24");
  q("ShrinkReadStream", req::ShrinkReadStream{.new_end = 25}, "25 19");
  q("CompleteDirectoryFiltered",
    req::CompleteDirectoryFiltered{.directory = "d", .prefix = "p", .limit = 26, .details = true},
    "26 01 64 00 01 70 1A 00 01");
  q("AdmitMapping", req::AdmitMapping{.offset = 27, .chunk = {0x01, 0x02}, .last = true},
    "27 1B 02 01 02 01");
  q("StatGuarded", req::StatGuarded{.paths = {"s"}, .guard = guard()},
    "28 01 01 73 01 02 2F 67 03 04");
  q("SetHashPolicy",
    req::SetHashPolicy{
        HashPolicy{.transfer_integrity = true, .transfer_hash_type = HashAlgorithm::kBlake3}},
    "29 00 01 01 00");
  // The 64 repeated bytes come from repeated() rather than being typed out, and the expected value
  // is a 64-character string of 'a'.
  q("ExpectFileHash",
    req::ExpectFileHash{.path = "e", .expected = DigestInput{.value = std::string(64, 'a')}},
    "2A 01 65 00 40" + repeated(" 61", 64) + " 00");
  q("DescriptorStream",
    req::DescriptorStream{DescriptorStreamComplete{.entry_id = 28, .length = 29}}, "2B 01 1C 1D");
  // Unlike the field-free requests just above, this one encodes to two bytes, not its tag byte
  // alone.
  q("BindStreamEntry", req::BindStreamEntry{}, "2C 00");

  // ---- Responses, in tag order ----
  a("HelloOk",
    resp::HelloOk{.identity = "i", .platform = "p", .supports_confined_socket_nodes = true},
    "00 01 69 01 70 01 00");
  // The port is the only field whose value exceeds one byte, so it exercises a multi-byte integer
  // in a response.
  a("TcpListening", resp::TcpListening{.port = 47600}, "01 F0 F3 02 00 00");
  a("TcpCongestionRejected", resp::TcpCongestionRejected{"no"}, "02 02 6E 6F");
  a("ScanBatch", resp::ScanBatch{}, "03 00");
  a("ScanWarn", resp::ScanWarn{"w"}, "04 01 77");
  a("ScanIgnored", resp::ScanIgnored{{"a", "b"}}, "05 02 01 61 01 62");
  a("ScanDone", resp::ScanDone{}, "06");
  a("DirectoryEntries", resp::DirectoryEntries{.truncated = true}, "07 00 01");
  a("NativeRemoveTrace", resp::NativeRemoveTrace{{"t"}}, "08 01 01 74");
  a("empty NativeRemoveBatch", resp::NativeRemoveBatch{}, "09 00");
  a("NativeRemoveDone", resp::NativeRemoveDone{}, "0A");
  // The list holds one absent entry, so the row checks how an empty optional is written inside a
  // sequence.
  a("Stats", resp::Stats{{std::nullopt}}, "0B 01 00");
  a("DirectorySelection(None)", resp::DirectorySelection{}, "0C 00");
  a("DirectoryRelations", resp::DirectoryRelations{}, "0D 00");
  a("DestinationRegistered", resp::DestinationRegistered{},
    "0E 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 00 00 00");
  a("SourceRootsRegistered", resp::SourceRootsRegistered{}, "0F 00");
  a("DestinationFilesystemInfo",
    resp::DestinationFilesystemInfo{vez::DestinationFilesystemInfo{
        .device = 1, .available_bytes = 2, .available_inodes = 3, .empty = true}},
    "10 00 01 02 01 03 01 01");
  a("PathResults", resp::PathResults{}, "11 00");
  a("BatchPlan", resp::BatchPlan{.directories = {std::nullopt}}, "12 00 01 00 00");
  // Mixes an absent entry and a present error in one list, so both branches of the optional show
  // up in a single row.
  a("Applied", resp::Applied{{std::nullopt, WireError{.message = "x"}}}, "13 02 00 01 01 78 00 00");
  // Paired with the next row: the same tag with and without a value, which is why row names are
  // not one-to-one with tags.
  a("PartialSize(None)", resp::PartialSize{}, "14 00");
  a("PartialSize(300)", resp::PartialSize{300}, "14 01 AC 02");
  a("Hashes", resp::Hashes{{digest(2)}},
    "15 01 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 DD");
  a("HeldHashes", resp::HeldHashes{.hashes = {digest(3)}, .len = 30},
    "16 01 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 DD 1E");
  {
    resp::Block block{.off = 0, .data = {0xAB}};
    // Fills the hash with the values 0 to 31, so every byte position is distinct. Unlike digest(),
    // a shifted or reordered byte would show here.
    for (int i = 0; i < 32; ++i) block.hash[i] = static_cast<uint8_t>(i);
    a("Block", block,
      "17 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B "
      "1C 1D 1E 1F 01 AB");
  }
  a("SmallBlocks", resp::SmallBlocks{}, "18 00");
  a("FileHash", resp::FileHash{.size = 31, .hash = digest(4)},
    "19 1F 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 DD");
  a("Path", resp::Path{"p"}, "1A 01 70");
  // The name marks this as the form in which only the solicited flag is set.
  a("TransportStats without socket", resp::TransportStats{TransportStatsReply{.solicited = true}},
    "1B 00 00 01");
  a("Receipt", resp::Receipt{{0x01, 0x02}}, "1C 02 01 02");
  a("Ok", resp::Ok{}, "1D");
  a("EndpointError", resp::EndpointError{WireError{.message = "x", .raw_os_error = 2}},
    "1E 01 78 00 01 04");
  a("Err x", resp::Err{"x"}, "1F 01 78");
  a("CopyLocalUnsupported", resp::CopyLocalUnsupported{}, "20");
  a("SmallFilesCopied", resp::SmallFilesCopied{}, "21 00 00 00 00 00");
  a("DetailedDirectoryEntries", resp::DetailedDirectoryEntries{.details = {"d"}, .truncated = true},
    "22 00 01 01 64 01");
  a("ReadStreamDone", resp::ReadStreamDone{}, "23");
  a("WriteStreamDone", resp::WriteStreamDone{}, "24");
  a("Prepared", resp::Prepared{Preparation{.partial_size = 32, .has_candidates = true}},
    "25 01 20 01");
  a("SeededBasis", resp::SeededBasis{vez::SeededBasis{{digest(5)}, true}},
    "26 01 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 DD 01");
  a("DescriptorOpened", resp::DescriptorOpened{.size = 33, .metadata = meta},
    "27 01 21 01 A4 83 02 05 06 0E 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  a("DescriptorInspected", resp::DescriptorInspected{.skipped = true, .size = 34, .metadata = meta},
    "28 01 01 22 01 A4 83 02 05 06 0E 08");
  return r;
}

// If a row fails to decode, ASSERT_OK returns from the lambda before the tag is recorded. That
// row's tag then also counts as missing in the coverage check, unless another row shares the tag.
TEST(GoldenRowsTest, EveryMessageEncodesToItsRowAndDecodesBack) {
  std::set<uint32_t> requests, responses;
  for (const GoldenRow& row : rows()) {
    SCOPED_TRACE(row.name);
    // Parsed once per row and used both as the expected encoding and as the decoder's input.
    std::vector<uint8_t> expected = from_hex(row.hex);
    std::visit(
        [&](const auto& message) {
          std::vector<uint8_t> bytes = encode(message);
          // Comparing hex strings rather than raw vectors makes a failure print both sides as
          // spaced hex.
          EXPECT_EQ(to_hex(bytes), to_hex(expected));
          // Checks the size calculation separately, so wire_size must agree with what the encoder
          // actually writes.
          EXPECT_EQ(testing::wire_size(message), expected.size());
          using Message = std::decay_t<decltype(message)>;
          // Decodes the hand-written bytes, not the encoder's output, so the decoder is checked
          // against the row even when the encoder is wrong.
          auto decoded = testing::decode_as<Message>(expected);
          ASSERT_OK(decoded);
          EXPECT_TRUE(decoded->message == message);
          // Chosen at compile time, so each set collects only tags of its own message kind;
          // request and response tags overlap in number.
          if constexpr (std::is_same_v<Message, WireRequest>) {
            requests.insert(wire_tag(message));
          } else {
            responses.insert(wire_tag(message));
          }
        },
        row.message);
  }
  // The table has a row for every message of both sets.
  for (uint32_t tag = 0; tag < kRequestVariantCount; ++tag) {
    EXPECT_TRUE(requests.contains(tag)) << "no row for request tag " << tag;
  }
  for (uint32_t tag = 0; tag < kResponseVariantCount; ++tag) {
    EXPECT_TRUE(responses.contains(tag)) << "no row for response tag " << tag;
  }
}

}  // namespace
}  // namespace vez
