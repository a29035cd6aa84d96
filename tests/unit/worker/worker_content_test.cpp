// The content path end to end through two worker sessions, as a copy drives
// it: ranges read from a registered source, written into a partial file at
// the destination, published with an expected digest and metadata; block
// seeding of an existing destination; and the finishing rules that keep an
// interrupted update from ever mixing old and new content.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "fsops/hashing.h"
#include "fsops/partial_names.h"
#include "testing/root_fixture.h"
#include "testing/test_util.h"
#include "worker/destination_inspect.h"
#include "worker_fixture.h"

namespace vez {
namespace {

using testing::read_file;
using testing::register_destination_root;
using testing::register_sources;
using testing::Reply;
using testing::send;
using testing::TempDir;

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return out;
}

// Writes `data` at `offset` of `path` (created when missing).
void write_at(const std::string& path, const std::string& data, off_t offset) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

DigestInput file_digest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  ContentHasher hasher(HashAlgorithm::kBlake3);
  std::vector<unsigned char> buffer(8 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    hasher.update(std::span<const unsigned char>(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return digest_to_hex(HashAlgorithm::kBlake3, std::move(hasher).finish());
}

bool same_bytes(const std::string& a, const std::string& b) {
  int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> ba(8 << 20), bb(8 << 20);
  bool same = fa >= 0 && fb >= 0;
  while (same) {
    ssize_t na = ::read(fa, ba.data(), ba.size());
    ssize_t nb = ::read(fb, bb.data(), bb.size());
    same = na == nb && na >= 0 &&
           std::equal(ba.begin(), ba.begin() + std::max<ssize_t>(na, 0), bb.begin());
    if (na <= 0) break;
  }
  ::close(fa);
  ::close(fb);
  return same;
}

class WorkerContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(src().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dst().c_str(), 0755), 0);
    copy_id_[0] = 0x5a;
    copy_id_[15] = 0xa5;
  }
  std::string src() const { return tmp_.join("src"); }
  std::string dst() const { return tmp_.join("dst"); }
  std::string partial_name(const std::string& target) {
    auto p = build_partial_path(dst() + "/" + target, partial_identity_of(copy_id_), 255);
    EXPECT_TRUE(p.has_value());
    return p->substr(p->rfind('/') + 1);
  }

  // SeedBasis for the destination's f in this copy, with `reuse` ranges.
  Reply seed_f(uint64_t size, uint64_t block,
               std::optional<std::vector<BlockRange>> reuse = std::nullopt) {
    return send(destination_, req::SeedBasis{.path = dst() + "/f",
                                             .copy_id = copy_id_,
                                             .size = size,
                                             .reuse_ranges = std::move(reuse),
                                             .block_size = block,
                                             .file_tag = 1});
  }
  // HoldBasis of the destination's f as it stands now, in this copy.
  Reply hold_f(uint64_t block, uint64_t length) {
    auto before = testing::identity_of(dst() + "/f");
    return send(destination_, req::HoldBasis{.path = dst() + "/f",
                                             .copy_id = copy_id_,
                                             .block_size = block,
                                             .length = length,
                                             .precondition = ExistingPath{before.dev, before.ino}});
  }
  // HashBlocks of the first `length` bytes of the source's f.
  Reply hash_source_f(RegisteredRootId root, uint64_t block, uint64_t length) {
    return send(source_, req::HashBlocks{.path = "f",
                                         .source = RegisteredPath{root, "f"},
                                         .block_size = block,
                                         .length = length});
  }

  // Reads `length` bytes of the source's `relative` in ranges of `range`
  // and writes each into the destination's partial file of `target`.
  void transfer(RegisteredRootId root, const std::string& relative, const std::string& target,
                uint64_t offset, uint64_t length, uint32_t range) {
    for (uint64_t at = offset; at < offset + length; at += range) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(range, offset + length - at));
      auto block = send(source_, req::ReadBlock{.path = relative,
                                                .source = RegisteredPath{root, relative},
                                                .file_tag = 1,
                                                .offset = at,
                                                .length = n});
      auto* b = block.as<resp::Block>();
      ASSERT_NE(b, nullptr) << block.describe();
      req::WriteRange write{
          .path = target, .copy_id = copy_id_, .file_tag = 1, .offset = at, .digest = b->hash};
      write.data = PayloadWindow(std::move(const_cast<resp::Block*>(b)->data));
      auto written = send(destination_, std::move(write));
      ASSERT_NE(written.as<resp::Ok>(), nullptr) << written.describe();
    }
  }

  TempDir tmp_;
  // Sessions whose actors count the bytes they read and write.
  static WorkerSessionState observed_state() {
    WorkerSessionState state = testing::new_worker_state();
    enable_observation(*state.observations);
    return state;
  }
  WorkerSessionState source_ = observed_state();
  WorkerSessionState destination_ = observed_state();
  CopyId copy_id_{};
};

TEST_F(WorkerContentTest, OneGibibyteFileByRangesIsPublishedWithItsDigestAndMetadata) {
  constexpr uint64_t kSize = 1ull << 30;
  std::string source_file = src() + "/big";
  // A sparse file with data at its start, in its middle and at its end.
  write_at(source_file, random_bytes(1 << 20, 1), 0);
  write_at(source_file, random_bytes(3 << 20, 2), 600 << 20);
  write_at(source_file, random_bytes(12345, 3), kSize - 12345);
  ASSERT_EQ(::truncate(source_file.c_str(), kSize), 0);
  DigestInput digest = file_digest(source_file);

  auto roots = register_sources(source_, {src()});
  ASSERT_EQ(roots.size(), 1u);
  register_destination_root(destination_, dst());

  auto prepared = send(destination_, req::PrepareFile{.path = dst() + "/big",
                                                      .size = kSize,
                                                      .copy_id = copy_id_,
                                                      .file_tag = 1,
                                                      .candidate_search = true});
  ASSERT_NE(prepared.as<resp::Prepared>(), nullptr) << prepared.describe();
  EXPECT_EQ(prepared.as<resp::Prepared>()->preparation, Preparation{});
  transfer(roots[0].selection.root, "big", dst() + "/big", 0, kSize, 32 << 20);
  EXPECT_EQ(destination_.actor->bytes(ActorState::kDestinationWrite), kSize);
  EXPECT_EQ(source_.actor->bytes(ActorState::kSourceRead), kSize);

  Meta meta{.mode = 0100640, .mtime = 1'600'000'000, .mtime_nsec = 123'456'789};
  auto finished = send(
      destination_, req::FinalizeFile{.expected_digest = digest,
                                      .path = dst() + "/big",
                                      .copy_id = copy_id_,
                                      .meta = meta,
                                      .flags = metadata_flag::kPermissions | metadata_flag::kTimes,
                                      .precondition = NewPath{}});
  ASSERT_NE(finished.as<resp::Ok>(), nullptr) << finished.describe();

  EXPECT_EQ(testing::list_names(dst()), std::vector<std::string>{"big"});
  EXPECT_TRUE(same_bytes(source_file, dst() + "/big"));
  struct stat st;
  ASSERT_EQ(::stat((dst() + "/big").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST_F(WorkerContentTest, WrongDigestLeavesTheTargetUntouched) {
  std::string content = random_bytes(3 << 20, 7);
  testing::write_file(src() + "/f", content);
  testing::write_file(dst() + "/f", "old content");
  auto before = testing::identity_of(dst() + "/f");
  auto roots = register_sources(source_, {src()});
  register_destination_root(destination_, dst());
  ASSERT_NE(
      send(destination_,
           req::PrepareFile{
               .path = dst() + "/f", .size = content.size(), .copy_id = copy_id_, .file_tag = 1})
          .as<resp::Prepared>(),
      nullptr);
  transfer(roots[0].selection.root, "f", dst() + "/f", 0, content.size(), 1 << 20);

  DigestInput wrong = digest_bytes_hex(HashAlgorithm::kBlake3, "something else");
  DigestInput right = digest_bytes_hex(HashAlgorithm::kBlake3, content);
  auto refused =
      send(destination_, req::FinalizeFile{.expected_digest = wrong,
                                           .path = dst() + "/f",
                                           .copy_id = copy_id_,
                                           .meta = Meta{.mode = 0600},
                                           .flags = metadata_flag::kPermissions,
                                           .precondition = ExistingPath{before.dev, before.ino}});
  EXPECT_ENDPOINT_ERROR(refused, fmt::format("expected file digest mismatch: expected blake3 hash "
                                             "{}, got {}",
                                             wrong.value, right.value));
  EXPECT_EQ(read_file(dst() + "/f"), "old content");
  EXPECT_EQ(testing::identity_of(dst() + "/f").ino, before.ino);
  struct stat st;
  ASSERT_EQ(::stat((dst() + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The partial stays for a later attempt, complete.
  EXPECT_EQ(read_file(dst() + "/" + partial_name("f")), content);
}

TEST_F(WorkerContentTest, SeedingRepairsOnlyTheDifferingBlock) {
  constexpr uint64_t kBlock = 4 << 20;
  constexpr uint64_t kSize = 16 * kBlock;
  std::string content = random_bytes(kSize, 11);
  testing::write_file(src() + "/f", content);
  std::string old = content;
  std::string changed_block = random_bytes(kBlock, 12);
  std::copy(changed_block.begin(), changed_block.end(), old.begin() + 7 * kBlock);
  testing::write_file(dst() + "/f", old);
  auto before = testing::identity_of(dst() + "/f");
  auto roots = register_sources(source_, {src()});
  register_destination_root(destination_, dst());
  RegisteredRootId root = roots[0].selection.root;
  PathPrecondition existing = ExistingPath{before.dev, before.ino};

  auto held = hold_f(kBlock, kSize);
  auto* held_hashes = held.as<resp::HeldHashes>();
  ASSERT_NE(held_hashes, nullptr) << held.describe();
  EXPECT_EQ(held_hashes->len, kSize);
  auto source_hashes = hash_source_f(root, kBlock, kSize);
  auto* sh = source_hashes.as<resp::Hashes>();
  ASSERT_NE(sh, nullptr) << source_hashes.describe();
  ASSERT_EQ(sh->hashes.size(), 16u);
  ASSERT_EQ(held_hashes->hashes.size(), 16u);
  std::vector<size_t> differing;
  for (size_t i = 0; i < 16; ++i) {
    if (sh->hashes[i] != held_hashes->hashes[i]) differing.push_back(i);
  }
  ASSERT_EQ(differing, std::vector<size_t>{7});

  // Every block but the seventh is seeded from the existing file.
  std::vector<BlockRange> reuse{{0, 7 * kBlock}, {8 * kBlock, kSize}};
  auto seeded = seed_f(kSize, kBlock, reuse);
  auto* basis = seeded.as<resp::SeededBasis>();
  ASSERT_NE(basis, nullptr) << seeded.describe();
  EXPECT_TRUE(basis->basis.selected_final);
  std::vector<Digest32> expected_seeded(sh->hashes.begin(), sh->hashes.end());
  expected_seeded.erase(expected_seeded.begin() + 7);
  EXPECT_EQ(basis->basis.hashes, expected_seeded);

  transfer(root, "f", dst() + "/f", 7 * kBlock, kBlock, 1 << 20);
  auto finished =
      send(destination_,
           req::FinalizeFile{.expected_digest = digest_bytes_hex(HashAlgorithm::kBlake3, content),
                             .path = dst() + "/f",
                             .copy_id = copy_id_,
                             .precondition = existing});
  ASSERT_NE(finished.as<resp::Ok>(), nullptr) << finished.describe();
  // Only the differing block crossed the connection.
  EXPECT_EQ(destination_.actor->bytes(ActorState::kDestinationWrite), kBlock);
  EXPECT_EQ(source_.actor->bytes(ActorState::kSourceRead), kSize + kBlock);
  EXPECT_EQ(read_file(dst() + "/f"), content);
  EXPECT_EQ(testing::list_names(dst()), std::vector<std::string>{"f"});
}

// A run killed while writing leaves its partial; the next run (another copy
// id) is told of it when preparing, seeds its own partial from it, sends
// only what the old partial lacked, and leaves no partial behind.
TEST_F(WorkerContentTest, AKilledRunsPartialSeedsTheNextRunAndIsThenRemoved) {
  constexpr uint64_t kBlock = 65'536;
  constexpr uint64_t kSize = 8 * kBlock;
  std::string content = random_bytes(kSize, 21);
  testing::write_file(src() + "/f", content);
  testing::write_file(dst() + "/f", random_bytes(kSize, 22));  // the old file: nothing in common
  CopyId killed{};
  killed[0] = 0x11;
  auto stale = build_partial_path(dst() + "/f", partial_identity_of(killed), 255);
  ASSERT_TRUE(stale.has_value());
  std::string half = content.substr(0, kSize / 2) + std::string(kSize / 2, '\0');
  testing::write_file(*stale, half);
  ASSERT_EQ(::chmod(stale->c_str(), 0600), 0);
  auto before = testing::identity_of(dst() + "/f");
  auto roots = register_sources(source_, {src()});
  register_destination_root(destination_, dst());
  RegisteredRootId root = roots[0].selection.root;

  auto prepared = send(destination_, req::PrepareFile{.path = dst() + "/f",
                                                      .size = kSize,
                                                      .copy_id = copy_id_,
                                                      .mode = 0644,
                                                      .file_tag = 1,
                                                      .candidate_search = true});
  auto* preparation = prepared.as<resp::Prepared>();
  ASSERT_NE(preparation, nullptr) << prepared.describe();
  EXPECT_TRUE(preparation->preparation.has_candidates);
  EXPECT_EQ(testing::list_names(dst()).size(), 2u) << "preparing created nothing";

  // Every block of the old file differs: no range of it is reused, and the
  // seed request is what creates this run's partial.
  auto seeded = seed_f(kSize, kBlock, std::vector<BlockRange>{});
  auto* basis = seeded.as<resp::SeededBasis>();
  ASSERT_NE(basis, nullptr) << seeded.describe();
  EXPECT_FALSE(basis->basis.selected_final);
  ASSERT_EQ(basis->basis.hashes.size(), 8u);
  auto source_hashes = hash_source_f(root, kBlock, kSize);
  auto* sh = source_hashes.as<resp::Hashes>();
  ASSERT_NE(sh, nullptr) << source_hashes.describe();
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(basis->basis.hashes[i] == sh->hashes[i], i < 4) << i;
  EXPECT_EQ(testing::list_names(dst()), (std::vector<std::string>{partial_name("f"), "f"}))
      << "the killed run's partial is gone once its content was carried over";

  transfer(root, "f", dst() + "/f", kSize / 2, kSize / 2, kBlock);
  auto finished =
      send(destination_,
           req::FinalizeFile{.expected_digest = digest_bytes_hex(HashAlgorithm::kBlake3, content),
                             .path = dst() + "/f",
                             .copy_id = copy_id_,
                             .precondition = ExistingPath{before.dev, before.ino}});
  ASSERT_NE(finished.as<resp::Ok>(), nullptr) << finished.describe();
  EXPECT_EQ(read_file(dst() + "/f"), content);
  EXPECT_EQ(testing::list_names(dst()), std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace vez

namespace vez {
namespace {

// The digest of each `block`-sized piece of `bytes`, padded with digests of
// empty input up to `count` blocks.
std::vector<Digest32> block_digests(const std::string& bytes, uint64_t block, size_t count) {
  std::vector<Digest32> out;
  for (size_t i = 0; i < count; ++i) {
    uint64_t begin = std::min<uint64_t>(bytes.size(), i * block);
    uint64_t end = std::min<uint64_t>(bytes.size(), begin + block);
    out.push_back(
        digest_bytes(HashAlgorithm::kBlake3, std::string_view(bytes).substr(begin, end - begin)));
  }
  return out;
}

TEST_F(WorkerContentTest, BlockDigestsOfManyBlocksKeepBlockOrderAndPadAFileThatEndsEarly) {
  // Blocks are hashed in stretches on several threads; the answer must still
  // be in block order, with the short last block and empty-input digests for
  // blocks past the end, whichever stretch reads them.
  constexpr uint64_t kBlock = 65536;
  struct Case {
    const char* name;
    uint64_t file_bytes;
    uint64_t length;
  };
  const Case cases[] = {
      {"exact", 37 * kBlock, 37 * kBlock},
      {"short last block", 37 * kBlock + 1000, 38 * kBlock},
      {"file ends early", 10 * kBlock + 5, 37 * kBlock},
      {"one block", 100, kBlock},
  };
  auto roots = register_sources(source_, {src()});
  RegisteredRootId root = roots[0].selection.root;
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = random_bytes(c.file_bytes, ++seed);
    testing::write_file(src() + "/f", content);
    size_t count = static_cast<size_t>((c.length + kBlock - 1) / kBlock);
    uint64_t read_before = source_.actor->bytes(ActorState::kSourceRead);
    auto answer = hash_source_f(root, kBlock, c.length);
    auto* hashes = answer.as<resp::Hashes>();
    ASSERT_NE(hashes, nullptr) << answer.describe();
    EXPECT_EQ(hashes->hashes, block_digests(content, kBlock, count));
    EXPECT_EQ(source_.actor->bytes(ActorState::kSourceRead) - read_before,
              std::min(c.file_bytes, c.length));
  }
}

TEST_F(WorkerContentTest, SeedingFromAShortBasisReportsOnlyTheBlocksItFilled) {
  // The existing file is shorter than the new size: blocks up to its last
  // whole block are seeded and reported, in order; the block it cannot fill
  // and every later one are left for the client to send.
  constexpr uint64_t kBlock = 65536;
  constexpr uint64_t kSize = 40 * kBlock;
  std::string old = random_bytes(25 * kBlock + 777, 51);
  testing::write_file(dst() + "/f", old);
  register_destination_root(destination_, dst());

  auto seeded = seed_f(kSize, kBlock);
  auto* basis = seeded.as<resp::SeededBasis>();
  ASSERT_NE(basis, nullptr) << seeded.describe();
  EXPECT_FALSE(basis->basis.selected_final);
  EXPECT_EQ(basis->basis.hashes, block_digests(old, kBlock, 25));
  std::string partial = read_file(dst() + "/" + partial_name("f"));
  ASSERT_EQ(partial.size(), kSize);
  EXPECT_EQ(partial.substr(0, 25 * kBlock), old.substr(0, 25 * kBlock));
  EXPECT_EQ(read_file(dst() + "/f"), old);
}

TEST_F(WorkerContentTest, SeedingManyRangesCopiesExactlyTheReusedBlocks) {
  // Several reuse ranges over more blocks than one thread takes: each
  // reused block is copied into the partial and reported in order; the gaps
  // stay zero for the client's writes.
  constexpr uint64_t kBlock = 65536;
  constexpr uint64_t kSize = 45 * kBlock + 100;
  std::string old = random_bytes(kSize, 61);
  testing::write_file(dst() + "/f", old);
  register_destination_root(destination_, dst());
  auto held = hold_f(kBlock, kSize);
  auto* held_hashes = held.as<resp::HeldHashes>();
  ASSERT_NE(held_hashes, nullptr) << held.describe();
  EXPECT_EQ(held_hashes->hashes, block_digests(old, kBlock, 46));

  std::vector<BlockRange> reuse{
      {0, 3 * kBlock}, {4 * kBlock, 20 * kBlock}, {21 * kBlock, 22 * kBlock}, {30 * kBlock, kSize}};
  auto seeded = seed_f(kSize, kBlock, reuse);
  auto* basis = seeded.as<resp::SeededBasis>();
  ASSERT_NE(basis, nullptr) << seeded.describe();
  EXPECT_TRUE(basis->basis.selected_final);
  std::vector<Digest32> expected;
  std::string want(kSize, '\0');
  for (const auto& r : reuse) {
    for (uint64_t at = r.start; at < r.end; at += kBlock) {
      uint64_t n = std::min(kBlock, kSize - at);
      expected.push_back(digest_bytes(HashAlgorithm::kBlake3, std::string_view(old).substr(at, n)));
      std::copy_n(old.begin() + static_cast<ptrdiff_t>(at), n,
                  want.begin() + static_cast<ptrdiff_t>(at));
    }
  }
  EXPECT_EQ(basis->basis.hashes, expected);
  EXPECT_EQ(read_file(dst() + "/" + partial_name("f")), want);
  // Seeding is no destination write of the client's bytes.
  EXPECT_EQ(destination_.actor->bytes(ActorState::kDestinationWrite), 0u);
}

TEST_F(WorkerContentTest, AnUpdateSeedsTheUnchangedBlocksAndEndsEqualToTheSource) {
  // The update as a copy drives it: the old file is held and hashed, the
  // blocks whose digests match the source's are seeded, the client checks
  // the seeded digests and sends every other block, and the published file
  // holds exactly the source's bytes. Only the blocks that differ cross.
  constexpr uint64_t kBlock = 65536;
  struct Case {
    const char* name;
    uint64_t old_size;
    uint64_t new_size;
    uint64_t change_at;     // where 4 KiB of the new file differ from the old
    uint64_t change_bytes;  // 0: no change inside the common part
  };
  const Case cases[] = {
      {"first block", 20 * kBlock + 300, 20 * kBlock + 300, 0, 4096},
      {"middle, across two blocks", 20 * kBlock + 300, 20 * kBlock + 300, 10 * kBlock - 2048, 4096},
      {"short last block", 20 * kBlock + 300, 20 * kBlock + 300, 20 * kBlock + 100, 100},
      {"grew by blocks", 12 * kBlock + 5, 20 * kBlock + 300, 0, 0},
      {"shrank into a block", 20 * kBlock + 300, 12 * kBlock + 5, 0, 0},
      {"shrank, one block changed", 20 * kBlock, 9 * kBlock, 3 * kBlock + 10, 4096},
  };
  auto roots = register_sources(source_, {src()});
  RegisteredRootId root = roots[0].selection.root;
  register_destination_root(destination_, dst());
  uint32_t seed = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string old = random_bytes(c.old_size, ++seed);
    std::string content = old.substr(0, std::min(c.old_size, c.new_size));
    content += random_bytes(c.new_size - content.size(), ++seed);
    if (c.change_bytes > 0) {
      std::string change = random_bytes(c.change_bytes, ++seed);
      std::copy(change.begin(), change.end(),
                content.begin() + static_cast<ptrdiff_t>(c.change_at));
    }
    testing::write_file(src() + "/f", content);
    testing::write_file(dst() + "/f", old);
    auto before = testing::identity_of(dst() + "/f");
    PathPrecondition existing = ExistingPath{before.dev, before.ino};
    const uint64_t size = c.new_size;
    const size_t count = static_cast<size_t>((size + kBlock - 1) / kBlock);

    auto held = hold_f(kBlock, size);
    auto* held_hashes = held.as<resp::HeldHashes>();
    ASSERT_NE(held_hashes, nullptr) << held.describe();
    auto source_hashes = hash_source_f(root, kBlock, size);
    auto* sh = source_hashes.as<resp::Hashes>();
    ASSERT_NE(sh, nullptr) << source_hashes.describe();
    ASSERT_EQ(sh->hashes.size(), count);

    // The matching blocks, as reuse ranges, and the differing ones.
    std::vector<BlockRange> reuse;
    std::vector<uint64_t> differing;
    for (size_t i = 0; i < count; ++i) {
      const uint64_t start = i * kBlock;
      const uint64_t end = std::min(size, start + kBlock);
      if (sh->hashes[i] != held_hashes->hashes[i]) {
        differing.push_back(start);
      } else if (!reuse.empty() && reuse.back().end == start) {
        reuse.back().end = end;
      } else {
        reuse.push_back(BlockRange{start, end});
      }
    }
    ASSERT_FALSE(reuse.empty());
    auto seeded = seed_f(size, kBlock, reuse);
    auto* basis = seeded.as<resp::SeededBasis>();
    ASSERT_NE(basis, nullptr) << seeded.describe();
    EXPECT_TRUE(basis->basis.selected_final);
    std::vector<Digest32> expected;
    for (const auto& r : reuse) {
      for (uint64_t at = r.start; at < r.end; at += kBlock) {
        expected.push_back(sh->hashes[at / kBlock]);
      }
    }
    EXPECT_EQ(basis->basis.hashes, expected);

    const uint64_t written_before = destination_.actor->bytes(ActorState::kDestinationWrite);
    uint64_t sent = 0;
    for (uint64_t start : differing) {
      const uint64_t n = std::min(kBlock, size - start);
      transfer(root, "f", dst() + "/f", start, n, 1 << 20);
      sent += n;
    }
    auto finished = send(
        destination_,
        req::FinalizeFile{.expected_digest = digest_bytes_hex(HashAlgorithm::kBlake3, content),
                          .path = dst() + "/f",
                          .copy_id = copy_id_,
                          .precondition = existing});
    ASSERT_NE(finished.as<resp::Ok>(), nullptr) << finished.describe();
    EXPECT_EQ(destination_.actor->bytes(ActorState::kDestinationWrite) - written_before, sent);
    EXPECT_LT(sent, size);
    EXPECT_TRUE(read_file(dst() + "/f") == content);
    EXPECT_EQ(testing::list_names(dst()), std::vector<std::string>{"f"});
  }
}

TEST_F(WorkerContentTest, SeedingReportsTheDigestOfWhatThePartialHoldsWhenTheBasisChangedMeanwhile) {
  // The old file is written to by someone else between its hashing and the
  // seeding: the digest of the block that changed is that of the bytes the
  // partial now holds, not the one the held hashes promised, so the client
  // sends that block instead of publishing bytes it never saw.
  constexpr uint64_t kBlock = 65536;
  constexpr uint64_t kSize = 16 * kBlock;
  std::string old = random_bytes(kSize, 91);
  testing::write_file(dst() + "/f", old);
  register_destination_root(destination_, dst());
  auto held = hold_f(kBlock, kSize);
  auto* held_hashes = held.as<resp::HeldHashes>();
  ASSERT_NE(held_hashes, nullptr) << held.describe();
  ASSERT_EQ(held_hashes->hashes, block_digests(old, kBlock, 16));

  std::string meddled = random_bytes(4096, 92);
  write_at(dst() + "/f", meddled, 5 * kBlock + 100);
  std::string now = old;
  std::copy(meddled.begin(), meddled.end(), now.begin() + 5 * kBlock + 100);

  auto seeded = seed_f(kSize, kBlock, std::vector<BlockRange>{{0, kSize}});
  auto* basis = seeded.as<resp::SeededBasis>();
  ASSERT_NE(basis, nullptr) << seeded.describe();
  ASSERT_EQ(basis->basis.hashes.size(), 16u);
  std::string partial = read_file(dst() + "/" + partial_name("f"));
  EXPECT_EQ(partial, now);
  EXPECT_EQ(basis->basis.hashes, block_digests(partial, kBlock, 16));
  EXPECT_NE(basis->basis.hashes[5], held_hashes->hashes[5]);
  for (size_t i = 0; i < 16; ++i) {
    if (i != 5) {
      EXPECT_EQ(basis->basis.hashes[i], held_hashes->hashes[i]) << i;
    }
  }
}

}  // namespace
}  // namespace vez
