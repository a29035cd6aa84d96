/*
 * Tests the checks applied to requests, tickets and values that come over the wire: relative
 * registered paths and joining them, source bases, read-stream intervals and block sizes,
 * consistency of source-root tickets, SSH worker ticket parsing, conversion of link speeds, and
 * the limits on hash answers. Each check returns either success or an error whose text is compared
 * exactly, so rewording a message breaks these tests. The last test turns a peer's WireError into
 * a local Error and checks the class and OS code it keeps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/text.h"
#include "testing/test_util.h"
#include "wire/validators.h"
#include "wire/wire_error.h"

namespace vez {
namespace {

TEST(ValidatorsTest, RegisteredPaths) {
  // Accepted: the empty path, bytes that are not valid UTF-8, and names that only start or end
  // with dots. Refused: empty components (a//b, a/), a leading "./", and "." or ".." as a whole
  // component.
  for (std::string_view ok : {"", "a", "a/b", "\xFF\xFE/x", "..a/b.."}) {
    EXPECT_OK(check_registered_path(ok));
  }
  EXPECT_ERROR_TEXT(check_registered_path("/a"), "registered path must be relative");
  EXPECT_ERROR_TEXT(check_registered_path(std::string("a\0b", 3)), "registered path contains NUL");
  for (std::string_view bad : {"a//b", "a/", "./a", "a/..", ".", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_ERROR_TEXT(check_registered_path(bad), "registered path contains an unsafe component");
  }
}

TEST(ValidatorsTest, JoiningRegisteredPaths) {
  // The join keeps the root id and puts one slash between the two parts. An empty part on either
  // side gives the other part unchanged, and the suffix is checked with the same rules as a
  // registered path.
  auto joined = validate_registered_path_request(RegisteredPath{7, "a"}, "b/c");
  ASSERT_OK(joined);
  EXPECT_EQ(joined->root, 7u);
  EXPECT_EQ(joined->relative, "a/b/c");
  EXPECT_EQ(validate_registered_path_request(RegisteredPath{1, ""}, "x")->relative, "x");
  EXPECT_EQ(validate_registered_path_request(RegisteredPath{1, "a"}, "")->relative, "a");
  EXPECT_ERROR_TEXT(validate_registered_path_request(RegisteredPath{1, "a"}, "/b"),
                    "registered path must be relative");
  for (std::string_view bad : {"..", "b//c", "b/"}) {
    EXPECT_ERROR_TEXT(validate_registered_path_request(RegisteredPath{1, "a"}, bad),
                      "registered path contains an unsafe component");
  }
  EXPECT_ERROR_TEXT(validate_registered_path_request(RegisteredPath{1, "a"}, std::string("\0", 1)),
                    "registered path contains NUL");
}

TEST(ValidatorsTest, ConfinedSourceBase) {
  // A missing base is allowed only when the source is not confined. An empty string or one
  // containing NUL is refused in both cases.
  EXPECT_ERROR_TEXT(check_confined_source_base(std::nullopt, true),
                    "a confined source base requires an explicit path");
  EXPECT_OK(check_confined_source_base(std::nullopt, false));
  EXPECT_ERROR_TEXT(check_confined_source_base(std::string(), true), "source base may not be empty");
  EXPECT_ERROR_TEXT(check_confined_source_base(std::string(), false), "source base may not be empty");
  EXPECT_ERROR_TEXT(check_confined_source_base(std::string("a\0", 2), false),
                    "source base contains NUL");
  EXPECT_OK(check_confined_source_base(std::string("/abs"), true));
}

TEST(ValidatorsTest, ReadStreamRequests) {
  auto stream = [](uint64_t start, uint64_t end, uint32_t block) {
    return req::ReadStream{.path = "f", .start = start, .end = end, .block_size = block};
  };
  const char* kInterval = "read stream requires a nonempty increasing interval";
  const char* kOffset = "read stream offset exceeds the file offset limit";
  const char* kBlock = "read stream block must be between 512 bytes and 64 MiB";
  // The interval is start to end and must have start < end. end must stay below 2^63. The block
  // size may be 512 bytes to 64 MiB (67108864) inclusive.
  EXPECT_ERROR_TEXT(check_read_stream_request(stream(5, 5, 512)), kInterval);
  EXPECT_ERROR_TEXT(check_read_stream_request(stream(9, 5, 0)), kInterval);
  EXPECT_ERROR_TEXT(check_read_stream_request(stream(0, uint64_t{1} << 63, 512)), kOffset);
  EXPECT_OK(check_read_stream_request(stream(0, (uint64_t{1} << 63) - 1, 512)));
  for (uint32_t bad : {0u, 511u, 67'108'865u, UINT32_MAX}) {
    EXPECT_ERROR_TEXT(check_read_stream_request(stream(0, 1, bad)), kBlock);
  }
  for (uint32_t good : {512u, 67'108'864u}) EXPECT_OK(check_read_stream_request(stream(0, 1, good)));

  req::ReadStream s = stream(0, 1'000, 512);
  s.source = RegisteredPath{3, "x"};
  s.file_tag = 9;
  req::ReadBlock first = read_stream_block_request(s);
  EXPECT_EQ(first.offset, 0u);
  EXPECT_EQ(first.length, 512u);
  EXPECT_EQ(first.path, "f");
  EXPECT_EQ(first.source, s.source);
  EXPECT_EQ(first.file_tag, 9u);
  s.start = 512;
  // The block starts at s.start and is at most one block long: from 512 with an end of 1000, that
  // leaves 1000 − 512 = 488 bytes.
  req::ReadBlock second = read_stream_block_request(s);
  EXPECT_EQ(second.offset, 512u);
  EXPECT_EQ(second.length, 488u);
}

// Builds a root that passes the check: a directory ticket, a leaf ticket for the same socket and
// root, a selection of one component, and an expected identity. The file type is an octal st_mode
// type: 0100000 is a regular file, 0010000 a FIFO, 0120000 a symlink. Each case below changes one
// field of it.
RegisteredSourceRoot root_with_leaf(uint32_t file_type) {
  DescriptorTicket dir{.socket_path = "/s", .root_id = 4, .kind = DescriptorTicketKind::kDirectory};
  DescriptorTicket leaf = dir;
  leaf.kind = DescriptorTicketKind::kSourceLeaf;
  return RegisteredSourceRoot{
      .ticket = dir,
      .leaf_ticket = leaf,
      .selection = RegisteredPath{4, "leaf"},
      .expected_leaf = SourceLeafIdentity{.dev = 1, .ino = 2, .file_type = file_type}};
}

TEST(ValidatorsTest, SourceRootTickets) {
  const char* kDisagree = "source root leaf selection and expected identity disagree";
  // With an empty selection and no leaf ticket or identity the root passes; adding an identity
  // without a leaf ticket makes them disagree.
  RegisteredSourceRoot root{.ticket = DescriptorTicket{.root_id = 4},
                            .selection = RegisteredPath{4, ""}};
  EXPECT_OK(check_source_root_ticket(root));
  root.expected_leaf = SourceLeafIdentity{};
  EXPECT_ERROR_TEXT(check_source_root_ticket(root), kDisagree);

  auto r = root_with_leaf(0100000);
  EXPECT_OK(check_source_root_ticket(r));
  r.ticket.kind = DescriptorTicketKind::kSourceLeaf;
  EXPECT_ERROR_TEXT(check_source_root_ticket(r), "source root requires a directory descriptor ticket");
  r = root_with_leaf(0100000);
  r.selection.root = 5;
  EXPECT_ERROR_TEXT(check_source_root_ticket(r),
                    "source root ticket and registered path identify different roots");
  r = root_with_leaf(0100000);
  r.selection.relative = "a/b";
  EXPECT_ERROR_TEXT(check_source_root_ticket(r),
                    "exact source leaf selection must be one literal component");
  r = root_with_leaf(0100000);
  r.leaf_ticket.reset();
  EXPECT_ERROR_TEXT(check_source_root_ticket(r), kDisagree);
  // For a FIFO the leaf ticket may be present or missing. For a regular file, a missing leaf
  // ticket is refused.
  r = root_with_leaf(0010000);  // a FIFO leaf may come without its ticket
  EXPECT_OK(check_source_root_ticket(r));
  r.leaf_ticket.reset();
  EXPECT_OK(check_source_root_ticket(r));

  // A symlink leaf needs a target: 2048 bytes pass and 2049 are too long.
  r = root_with_leaf(0120000);
  EXPECT_ERROR_TEXT(check_source_root_ticket(r), "source leaf type and symlink target disagree");
  r.expected_leaf->symlink_target = std::string(2048, 't');
  EXPECT_OK(check_source_root_ticket(r));
  r.expected_leaf->symlink_target = std::string(2049, 't');
  EXPECT_ERROR_TEXT(check_source_root_ticket(r), "registered source symlink target is too long");

  r = root_with_leaf(0100000);
  r.leaf_ticket->kind = DescriptorTicketKind::kDirectory;
  EXPECT_ERROR_TEXT(check_source_root_ticket(r),
                    "source leaf requires an exact-object descriptor ticket");
  r = root_with_leaf(0100000);
  r.leaf_ticket->root_id = 5;
  EXPECT_ERROR_TEXT(check_source_root_ticket(r),
                    "source leaf ticket and registered path identify different roots");
  r = root_with_leaf(0100000);
  r.leaf_ticket->socket_path = "/other";
  EXPECT_ERROR_TEXT(check_source_root_ticket(r),
                    "source parent and leaf tickets belong to different endpoint sessions");
  r = root_with_leaf(0100000);
  // Tickets from the same socket path still count as different sessions when the secrets differ,
  // even in the last byte.
  r.leaf_ticket->secret[31] = 1;
  EXPECT_ERROR_TEXT(check_source_root_ticket(r),
                    "source parent and leaf tickets belong to different endpoint sessions");
}

TEST(ValidatorsTest, SshWorkerTickets) {
  std::array<uint8_t, 32> secret{};
  // The secret bytes are i*7, so the hex starts 00 07 0e. A ticket is "w-", a name, ":", and 64
  // lowercase hex digits.
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(i * 7);
  const std::string hex = encode_hex_lowercase(secret);
  EXPECT_EQ(hex.substr(0, 6), "00070e");
  auto parsed = parse_ssh_worker_ticket("w-Ab9-:" + hex);
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->name, "w-Ab9-");
  EXPECT_EQ(parsed->secret, secret);
  EXPECT_OK(parse_ssh_worker_ticket("w-:" + hex));

  std::string upper = hex;
  upper[0] = 'A';
  upper[1] = 'B';
  for (const std::string& bad :
       {"w-x:" + hex.substr(1), "w-x:" + hex + "0", "w-x:" + upper, "x-y:" + hex, "w:" + hex,
        "w-" + std::string(31, 'a') + ":" + hex, "w-a_b:" + hex, "w-x" + hex, "w-x:" + hex.substr(0, 62) + "g0"}) {
    SCOPED_TRACE(bad);
    EXPECT_ERROR_TEXT(parse_ssh_worker_ticket(bad), "invalid SSH worker ticket");
  }
}

TEST(ValidatorsTest, AdvertisedLinkSpeeds) {
  // Fractions are dropped (1000.9 gives 1000). Anything negative, above 4294967295, infinite or
  // NaN gives 0.
  EXPECT_EQ(advertised_link_speed_mbps(1000.9), 1000u);
  EXPECT_EQ(advertised_link_speed_mbps(0), 0u);
  EXPECT_EQ(advertised_link_speed_mbps(4'294'967'295.0), 4'294'967'295u);
  EXPECT_EQ(advertised_link_speed_mbps(4'294'967'296.0), 0u);
  EXPECT_EQ(advertised_link_speed_mbps(-1), 0u);
  EXPECT_EQ(advertised_link_speed_mbps(std::numeric_limits<double>::infinity()), 0u);
  EXPECT_EQ(advertised_link_speed_mbps(std::nan("")), 0u);
}

TEST(ValidatorsTest, ClientAsksOnlyForHashAnswersItCanDecode) {
  req::HashBlocks hb{.path = "f", .block_size = 65'536,
                     .length = kMaxHashBlocksPerAnswer * 65'536};
  EXPECT_EQ(requested_hash_blocks(hb), kMaxHashBlocksPerAnswer);
  EXPECT_OK(check_hash_answer_fits_client(hb));
  hb.length += 1;
  EXPECT_ERROR_TEXT(check_hash_answer_fits_client(hb),
                    "hash request needs 262145 blocks; a client decodes at most 262144 per answer");

  // 1 TiB in 64 KiB blocks is 16777216 blocks, too many for one answer. hash_block_size_for picks
  // 4 MiB, and 2^40 / 2^22 = 262144 blocks, which fits exactly.
  req::HoldBasis hold{.path = "f", .block_size = 65'536, .length = uint64_t{1} << 40};
  EXPECT_FALSE(check_hash_answer_fits_client(hold).has_value());
  hold.block_size = hash_block_size_for(hold.length, 65'536);
  EXPECT_EQ(hold.block_size, 4u * 1'048'576);
  EXPECT_OK(check_hash_answer_fits_client(hold));

  req::SeedBasis seed{.path = "f", .size = uint64_t{1} << 40, .block_size = 65'536};
  EXPECT_EQ(requested_hash_blocks(seed), 0u);
  // Only the reuse ranges are hashed: one full 64 KiB block, plus one block for the single byte at
  // 131072, makes 2. Adding a 1 TiB range makes the count too large for one answer.
  seed.reuse_ranges = std::vector<BlockRange>{{0, 65'536}, {131'072, 131'073}};
  EXPECT_EQ(requested_hash_blocks(seed), 2u);
  seed.reuse_ranges->push_back({0, uint64_t{1} << 40});
  EXPECT_FALSE(check_hash_answer_fits_client(seed).has_value());

  // A request that asks for no hashes has no count at all. hash_block_size_for never returns less
  // than kMinHashBlockSize or more than kMaxHashBlockSize.
  EXPECT_FALSE(requested_hash_blocks(req::Shutdown{}).has_value());
  EXPECT_EQ(hash_block_size_for(1000, 1), kMinHashBlockSize);
  EXPECT_EQ(hash_block_size_for(UINT64_MAX, 65'536), kMaxHashBlockSize);
}

TEST(WireErrorTest, PeerErrorKeepsClassAndCode) {
  Error e = error_from_wire(WireError{.message = "open a: No such file or directory (os error 2)",
                                      .io_kind = ErrorClass::kNotFound,
                                      .raw_os_error = 2});
  // context adds a "copy: " prefix to the text. The peer's class and OS code stay on the last
  // cause in the chain, marked as coming from the peer.
  e.context("copy");
  EXPECT_EQ(e.to_string(), "copy: open a: No such file or directory (os error 2)");
  const ErrorCause& cause = e.chain().back();
  EXPECT_EQ(cause.type, ErrorCause::Type::kPeer);
  EXPECT_TRUE(cause.has_class);
  EXPECT_EQ(cause.peer_class, ErrorClass::kNotFound);
  EXPECT_TRUE(cause.has_os_code);
  EXPECT_EQ(cause.os_code, 2);

  // A WireError that carries only a message gives a cause with neither a class nor an OS code.
  Error plain = error_from_wire(WireError{.message = "unexpected request"});
  EXPECT_FALSE(plain.chain().back().has_class);
  EXPECT_FALSE(plain.chain().back().has_os_code);
}

}  // namespace
}  // namespace vez
