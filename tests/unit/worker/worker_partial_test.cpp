// Partial files, block digests, the retained basis and held descriptors,
// request by request.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "fsops/hashing.h"
#include "fsops/partial_names.h"
#include "testing/test_util.h"
#include "worker/destination_inspect.h"
#include "worker_fixture.h"

namespace vez {
namespace {

using testing::identity_of;
using testing::read_file;
using testing::register_destination_root;
using testing::Reply;
using testing::send;
using testing::TempDir;
using testing::write_file;

// Each test gets a fresh temporary directory whose "dst" subdirectory is registered as the
// session's destination root. `copy_id_` is the current run's id, and every partial and request
// below is keyed by it.
class WorkerPartialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dst().c_str(), 0755), 0);
    register_destination_root(state_, dst());
    // Ids built by the tests for other runs start with bytes 2 to 5, so setting the first byte to
    // 1 keeps this run's partial names apart from theirs.
    copy_id_[0] = 1;
  }
  std::string dst() const { return tmp_.join("dst"); }
  std::string at(const std::string& rel) const { return dst() + "/" + rel; }
  // Returns the partial path that `build_partial_path` derives from the target under dst and this
  // id's partial identity. When no path can be built it returns an empty string, so later file
  // calls on it fail instead of throwing.
  std::string partial_of(const std::string& rel, const CopyId& id) {
    auto p = build_partial_path(at(rel), partial_identity_of(id), 255);
    return p ? *p : std::string();
  }
  // Every preparation asks for mode 0640, file tag 2 and a candidate search. Later WriteRange,
  // SeedBasis and HashBlocks requests repeat tag 2 so they address the same prepared file.
  Reply prepare(const std::string& rel, uint64_t size, bool in_place = false) {
    return send(state_, req::PrepareFile{.path = at(rel),
                                         .size = size,
                                         .in_place = in_place,
                                         .copy_id = copy_id_,
                                         .mode = 0640,
                                         .file_tag = 2,
                                         .candidate_search = true});
  }

  TempDir tmp_;
  WorkerSessionState state_ = testing::new_worker_state();
  CopyId copy_id_{};
};
TEST_F(WorkerPartialTest, PreparationReusesRepairsOrReportsPartials) {
  // Listings of a directory are cached for the session: the partials are
  // there before the first preparation looks.
  CopyId earlier{};
  earlier[0] = 2;
  // A partial under another run's id (first byte 2) for target "h" is written now, before any
  // preparation lists the directory.
  write_file(partial_of("h", earlier), "earlier");
  std::string partial = partial_of("f", copy_id_);
  // Ten bytes with group and other read bits make a reusable partial that is both too long and not
  // private.
  write_file(partial, "0123456789");
  ASSERT_EQ(::chmod(partial.c_str(), 0644), 0);
  // Preparing for 4 bytes reports the size found (10) and then truncates the partial to the
  // requested size, leaving "0123".
  auto reopened = prepare("f", 4);
  ASSERT_NE(reopened.as<resp::Prepared>(), nullptr) << reopened.describe();
  EXPECT_EQ(reopened.as<resp::Prepared>()->preparation.partial_size, std::optional<uint64_t>(10));
  EXPECT_EQ(read_file(partial), "0123");
  struct stat st;
  ASSERT_EQ(::stat(partial.c_str(), &st), 0);
  // The reused partial's mode is reduced to owner read and write, whatever it was before.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Something that is not a private file under the partial name is replaced.
  std::string link_partial = partial_of("g", copy_id_);
  // A symlink under our partial name is not a private regular file, so preparation must replace it
  // rather than follow it.
  ASSERT_EQ(::symlink("/etc/passwd", link_partial.c_str()), 0);
  auto fresh = prepare("g", 3);
  ASSERT_NE(fresh.as<resp::Prepared>(), nullptr) << fresh.describe();
  // A default Preparation reports no partial size and no candidates.
  EXPECT_EQ(fresh.as<resp::Prepared>()->preparation, Preparation{});
  // lstat checks the name itself, so this sees that the link was replaced by a regular file sized
  // to the requested 3 bytes.
  ASSERT_EQ(::lstat(link_partial.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 3);

  // A partial of an earlier run is a seeding candidate; nothing is created.
  auto candidates = prepare("h", 7);
  ASSERT_NE(candidates.as<resp::Prepared>(), nullptr);
  EXPECT_TRUE(candidates.as<resp::Prepared>()->preparation.has_candidates);
  // While candidates exist, preparation creates no partial of its own for "h".
  EXPECT_NE(::access(partial_of("h", copy_id_).c_str(), F_OK), 0);

  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  // An in-place preparation on a directory is refused with the directory named.
  EXPECT_ENDPOINT_ERROR(prepare("dir", 1, true),
                        fmt::format("destination {} is a directory", at("dir")));
}

// Other runs' partials of one target: only a stale, private, non-empty one
// counts as a candidate and seeds ours; once the target is published every
// stale one goes, while a live one (its writer still holds it) and one with
// a second link stay.
TEST_F(WorkerPartialTest, OnlyStalePartialsSeedAndAllStaleOnesGoOncePublished) {
  // Builds the partial path of target "f" under another run's id whose first byte is n.
  auto other = [&](unsigned char n) {
    CopyId id{};
    id[0] = n;
    return partial_of("f", id);
  };
  const std::string content(70'000, 'c');
  struct Candidate {
    std::string path;
    std::string bytes;
    bool kept;
  };
  // The four cases are: an empty partial, which does not count as a candidate and goes; a locked
  // partial, which stays; one with a second hard link, which stays; and a stale 65,536-byte prefix
  // of the content, which seeds ours and goes.
  std::vector<Candidate> all = {{other(2), "", false},
                                {other(3), content, true},  // live
                                {other(4), content, true},  // a second link
                                {other(5), content.substr(0, 65'536), false}};
  for (const auto& c : all) write_file(c.path, c.bytes);
  // The hard link raises the third partial's link count to two.
  ASSERT_EQ(::link(all[2].path.c_str(), at("linked").c_str()), 0);
  // An open file description lock marks this partial as held by a live writer. The lock is dropped
  // only at the final close.
  int live = ::open(all[1].path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(live, 0);
  // With the lock zero-initialised, `l_start` and `l_len` are 0, so the read lock covers the whole
  // file.
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(live, F_OFD_SETLK, &lock), 0);

  // The 70,000 bytes form one whole 65,536-byte block plus a 4,464-byte tail.
  auto prepared = prepare("f", content.size());
  ASSERT_NE(prepared.as<resp::Prepared>(), nullptr) << prepared.describe();
  EXPECT_TRUE(prepared.as<resp::Prepared>()->preparation.has_candidates);
  auto seeded = send(state_, req::SeedBasis{.path = at("f"),
                                            .copy_id = copy_id_,
                                            .size = content.size(),
                                            .block_size = 65'536,
                                            .file_tag = 2});
  auto* basis = seeded.as<resp::SeededBasis>();
  ASSERT_NE(basis, nullptr) << seeded.describe();
  // The stale partial holds exactly one whole block, so the seeded basis carries a single digest.
  ASSERT_EQ(basis->basis.hashes.size(), 1u) << "seeded from the short stale partial";
  EXPECT_EQ(basis->basis.hashes[0], digest_bytes(HashAlgorithm::kBlake3, content.substr(0, 65'536)));
  // Seeding has already removed the empty and the seeding partial, while the live and doubly
  // linked ones remain.
  for (const auto& c : all) EXPECT_EQ(::access(c.path.c_str(), F_OK) == 0, c.kept) << c.path;

  // Only the 4,464-byte tail is sent, at offset 65,536, with its own digest.
  std::string tail = content.substr(65'536);
  req::WriteRange write{.path = at("f"),
                        .copy_id = copy_id_,
                        .file_tag = 2,
                        .offset = 65'536,
                        .digest = digest_bytes(HashAlgorithm::kBlake3, tail)};
  write.data = PayloadWindow(std::vector<uint8_t>(tail.begin(), tail.end()));
  ASSERT_NE(send(state_, write).as<resp::Ok>(), nullptr);
  auto published = send(state_, req::FinalizeFile{.path = at("f"), .copy_id = copy_id_});
  ASSERT_NE(published.as<resp::Ok>(), nullptr) << published.describe();
  EXPECT_EQ(read_file(at("f")), content);
  // Publishing leaves the same two partials in place.
  for (const auto& c : all) EXPECT_EQ(::access(c.path.c_str(), F_OK) == 0, c.kept) << c.path;
  ::close(live);
}

TEST_F(WorkerPartialTest, RangesAreCheckedAndWrittenThroughTheHeldPartial) {
  // Preparing for 10 bytes creates a partial of ten zero bytes.
  ASSERT_NE(prepare("f", 10).as<resp::Prepared>(), nullptr);
  std::string payload = "abcde";
  req::WriteRange write{.path = at("f"),
                        .copy_id = copy_id_,
                        .file_tag = 2,
                        .offset = 5,
                        .digest = digest_bytes(HashAlgorithm::kBlake3, "other")};
  write.data = PayloadWindow(std::vector<uint8_t>(payload.begin(), payload.end()));
  // The digest of "other" does not match the payload, so nothing is written and the error names
  // offset 5.
  EXPECT_ENDPOINT_ERROR(send(state_, write), "block hash mismatch on receive @5");
  // The partial is still all zeros after the rejected write.
  EXPECT_EQ(read_file(partial_of("f", copy_id_)), std::string(10, '\0'));
  write.digest = digest_bytes(HashAlgorithm::kBlake3, payload);
  write.data = PayloadWindow(std::vector<uint8_t>(payload.begin(), payload.end()));
  // With the payload's own digest the write lands at offset 5.
  ASSERT_NE(send(state_, write).as<resp::Ok>(), nullptr);
  // The result is five zero bytes followed by "abcde", and the partial's size stays at 10.
  EXPECT_EQ(read_file(partial_of("f", copy_id_)), std::string(5, '\0') + "abcde");
  auto size = send(state_, req::QueryPartialSize{.path = at("f"), .copy_id = copy_id_});
  EXPECT_EQ(size.as<resp::PartialSize>()->size, std::optional<uint64_t>(10));

  // Block digests of the partial: a length beyond its end gives digests of
  // empty input for the missing blocks.
  auto hashes = send(state_, req::HashBlocks{.path = at("f"),
                                             .file = FileSelector::kPartial,
                                             .copy_id = copy_id_,
                                             .block_size = 65536,
                                             .length = 65536 * 3,
                                             .file_tag = 2});
  // A length of three 65,536-byte blocks yields three digests even though the partial holds only
  // 10 bytes.
  auto* h = hashes.as<resp::Hashes>();
  ASSERT_NE(h, nullptr) << hashes.describe();
  ASSERT_EQ(h->hashes.size(), 3u);
  // The first block covers the whole 10-byte partial, and the third lies wholly past its end, so
  // it gets the digest of empty input.
  EXPECT_EQ(h->hashes[0], digest_bytes(HashAlgorithm::kBlake3, std::string(5, '\0') + "abcde"));
  EXPECT_EQ(h->hashes[2], digest_bytes(HashAlgorithm::kBlake3, ""));
  EXPECT_ENDPOINT_ERROR(
      send(state_, req::HashBlocks{.path = at("f"), .block_size = 65535, .length = 1}),
      "hash block size or response count is outside protocol limits");
  // At block size 65,536 this length asks for 2,129,920 digests, which is rejected with the same
  // limit message as the block size of 65,535 above.
  EXPECT_ENDPOINT_ERROR(
      send(state_,
           req::HashBlocks{.path = at("f"), .block_size = 65536, .length = 65536ull * 2'129'920}),
      "hash block size or response count is outside protocol limits");
}

TEST_F(WorkerPartialTest, TheRetainedBasisBelongsToOneFile) {
  // With nothing held, a commit fails.
  EXPECT_ENDPOINT_ERROR(send(state_, req::CommitBasis{.path = at("f"), .copy_id = copy_id_}),
                        "no retained destination basis");
  DigestInput digest = digest_bytes_hex(HashAlgorithm::kBlake3, "same");
  // When an expected digest is given and nothing is retained, the error text differs from the one
  // above.
  EXPECT_ENDPOINT_ERROR(
      send(state_,
           req::CommitBasis{.expected_digest = digest, .path = at("f"), .copy_id = copy_id_}),
      "no retained basis");
  write_file(at("f"), "same");
  write_file(at("g"), "other");
  // f's device and inode serve as the existing-path precondition for holding and committing.
  auto id = identity_of(at("f"));
  req::HoldBasis hold{.path = at("f"),
                      .copy_id = copy_id_,
                      .block_size = 65536,
                      .length = 4,
                      .precondition = ExistingPath{id.dev, id.ino}};
  // Holding computes the basis over the 4 requested bytes and reports that length back.
  auto held = send(state_, hold);
  ASSERT_NE(held.as<resp::HeldHashes>(), nullptr) << held.describe();
  EXPECT_EQ(held.as<resp::HeldHashes>()->len, 4u);
  EXPECT_ENDPOINT_ERROR(send(state_, req::CommitBasis{.path = at("g"), .copy_id = copy_id_}),
                        "retained destination basis does not match requested file");
  // The mismatch used the basis up.
  EXPECT_ENDPOINT_ERROR(send(state_, req::CommitBasis{.path = at("f"), .copy_id = copy_id_}),
                        "no retained destination basis");

  // A fresh hold of f replaces the basis that the mismatch consumed.
  ASSERT_NE(send(state_, hold).as<resp::HeldHashes>(), nullptr);
  // The commit checks the digest of "same", applies mode 0600 and leaves the inode unchanged, so
  // the file is updated where it is and not replaced.
  auto committed = send(state_, req::CommitBasis{.expected_digest = digest,
                                                 .path = at("f"),
                                                 .copy_id = copy_id_,
                                                 .meta = Meta{.mode = 0600},
                                                 .flags = metadata_flag::kPermissions,
                                                 .precondition = ExistingPath{id.dev, id.ino}});
  ASSERT_NE(committed.as<resp::Ok>(), nullptr) << committed.describe();
  struct stat st;
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(identity_of(at("f")).ino, id.ino);

  // A basis whose precondition fails leaves the previous one retained.
  ASSERT_NE(send(state_, hold).as<resp::HeldHashes>(), nullptr);
  // Same request for g but with f's identity as precondition, so the identity check fails.
  req::HoldBasis stale = hold;
  stale.path = at("g");
  EXPECT_ENDPOINT_ERROR(
      send(state_, stale),
      fmt::format("destination {} changed after the existing-path precondition was checked",
                  at("g")));
  // The earlier basis of f survived the failed hold and can still be committed.
  EXPECT_NE(send(state_, req::CommitBasis{.path = at("f"),
                                          .copy_id = copy_id_,
                                          .precondition = ExistingPath{id.dev, id.ino}})
                .as<resp::Ok>(),
            nullptr);
}

// Digesting the retained basis fills the prepared partial with its whole
// blocks; the seeding that follows answers for them without copying again,
// and the file ends up equal to the new content whatever changed.
TEST_F(WorkerPartialTest, HoldingTheBasisFillsThePreparedPartialForTheSeedThatFollows) {
  constexpr uint64_t bs = 65'536;
  // Fills `size` bytes with 13-byte records: the salt, an 11-digit index and ';'. For example
  // "o00000000000;" starts old, so every block's content differs from every other block's.
  auto blocks = [&](size_t size, char salt) {
    std::string out;
    for (size_t i = 0; out.size() < size; ++i) out += fmt::format("{}{:011d};", salt, i);
    out.resize(size);
    return out;
  };
  // Five whole blocks plus a 100-byte tail, six blocks in all.
  const std::string old = blocks(5 * bs + 100, 'o');
  // XOR with 0x5a always alters the byte, so exactly the block containing `at` changes.
  auto changed = [&](size_t at) {
    std::string s = old;
    s[at] = static_cast<char>(s[at] ^ 0x5a);
    return s;
  };
  struct Case {
    const char* name;
    std::string now;
    size_t sent_blocks;
    bool partial_replaced;  // someone else's file takes the partial's name in between
  };
  // The expected sent counts follow from the block layout. "last" alters only the 100-byte tail
  // block. "grown" (397,780 bytes, 7 blocks) differs in block 5, which old ends inside, and block
  // 6, which is new. "shrunk" (3*bs+5) is a prefix of old, so all of its 4 blocks match.
  const std::vector<Case> cases = {
      {"first", changed(0), 1, false},
      {"middle", changed(2 * bs + 7), 1, false},
      {"last", changed(old.size() - 1), 1, false},
      {"grown", old + blocks(70'000, 'g'), 2, false},
      {"shrunk", old.substr(0, 3 * bs + 5), 0, false},
      {"replaced", changed(3 * bs), 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const std::string& now = c.now;
    write_file(at(name), old);
    auto id = identity_of(at(name));
    ASSERT_NE(prepare(name, now.size()).as<resp::Prepared>(), nullptr);
    auto held = send(state_, req::HoldBasis{.path = at(name),
                                            .copy_id = copy_id_,
                                            .block_size = bs,
                                            .length = now.size(),
                                            .precondition = ExistingPath{id.dev, id.ino}});
    auto* hashes = held.as<resp::HeldHashes>();
    ASSERT_NE(hashes, nullptr) << held.describe();
    // The partial holds the old whole blocks, the rest of it still empty.
    const size_t fill = old.size() >= now.size() ? now.size() : old.size() / bs * bs;
    std::string filled = old.substr(0, fill) + std::string(now.size() - fill, '\0');
    EXPECT_EQ(read_file(partial_of(name, copy_id_)), filled);

    std::vector<BlockRange> reuse;
    std::vector<uint64_t> differing;
    // Rounds up, so a partial last block counts. For example, 327,780 bytes give 6 blocks.
    const uint64_t count = (now.size() + bs - 1) / bs;
    ASSERT_EQ(hashes->hashes.size(), count);
    // Blocks of now whose digest matches the held one are reused, with adjacent ones merged. For
    // "middle" this gives reuse [0, 2bs) and [3bs, end), with block 2 sent.
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t start = i * bs, end = std::min<uint64_t>(now.size(), start + bs);
      if (digest_bytes(HashAlgorithm::kBlake3, now.substr(start, end - start)) !=
          hashes->hashes[i]) {
        differing.push_back(i);
      } else if (!reuse.empty() && reuse.back().end == start) {
        reuse.back().end = end;
      } else {
        reuse.push_back(BlockRange{start, end});
      }
    }
    EXPECT_EQ(differing.size(), c.sent_blocks);
    // The intruder is private, regular and of the right size but holds 'x' bytes. The file must
    // still end up equal to now.
    if (c.partial_replaced) {
      ASSERT_EQ(::unlink(partial_of(name, copy_id_).c_str()), 0);
      write_file(partial_of(name, copy_id_), std::string(now.size(), 'x'));
      ASSERT_EQ(::chmod(partial_of(name, copy_id_).c_str(), 0600), 0);
    }
    auto seeded = send(state_, req::SeedBasis{.path = at(name),
                                              .copy_id = copy_id_,
                                              .size = now.size(),
                                              .reuse_ranges = reuse,
                                              .block_size = bs,
                                              .file_tag = 2});
    auto* basis = seeded.as<resp::SeededBasis>();
    ASSERT_NE(basis, nullptr) << seeded.describe();
    EXPECT_TRUE(basis->basis.selected_final);
    // Seeding answers one digest per block inside each reuse range, so a two-block range yields
    // two digests.
    std::vector<Digest32> expected;
    for (const auto& r : reuse) {
      for (uint64_t at = r.start; at < r.end; at += bs) {
        expected.push_back(digest_bytes(HashAlgorithm::kBlake3,
                                        now.substr(at, std::min<uint64_t>(bs, r.end - at))));
      }
    }
    EXPECT_EQ(basis->basis.hashes, expected);

    for (uint64_t i : differing) {
      // substr clamps at the end of now, so the last block is sent at its shorter length.
      std::string block = now.substr(i * bs, bs);
      req::WriteRange write{.path = at(name),
                            .copy_id = copy_id_,
                            .file_tag = 2,
                            .offset = i * bs,
                            .digest = digest_bytes(HashAlgorithm::kBlake3, block)};
      write.data = PayloadWindow(std::vector<uint8_t>(block.begin(), block.end()));
      ASSERT_NE(send(state_, write).as<resp::Ok>(), nullptr);
    }
    auto published = send(state_, req::FinalizeFile{.path = at(name), .copy_id = copy_id_});
    ASSERT_NE(published.as<resp::Ok>(), nullptr) << published.describe();
    EXPECT_EQ(read_file(at(name)), now);
    // Publication removes the partial.
    EXPECT_NE(::access(partial_of(name, copy_id_).c_str(), F_OK), 0);
  }
}

TEST_F(WorkerPartialTest, HeldDescriptorsAreEvictedOldestFirst) {
  // A separate session state serves as the reading side, so its held descriptors do not mix with
  // the destination session's.
  WorkerSessionState source = testing::new_worker_state();
  std::string dir = tmp_.join("src");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  for (int i = 0; i < 17; ++i)
    write_file(dir + "/f" + std::to_string(i), "content" + std::to_string(i));
  for (int i = 0; i < 17; ++i) {
    // The first file is read again before the last is opened: a lookup
    // does not keep an entry.
    if (i == 16) {
      // Reading f0 again before f16 leaves f0 the oldest entry, so opening the seventeenth file
      // evicts it.
      ASSERT_NE(send(source, req::ReadBlock{.path = dir + "/f0", .length = 1}).as<resp::Block>(),
                nullptr);
    }
    auto block = send(source, req::ReadBlock{.path = dir + "/f" + std::to_string(i), .length = 1});
    ASSERT_NE(block.as<resp::Block>(), nullptr) << block.describe();
  }
  // After the unlinks only a descriptor that is still held can read a file.
  ASSERT_EQ(::unlink((dir + "/f0").c_str()), 0);
  ASSERT_EQ(::unlink((dir + "/f1").c_str()), 0);
  // f1 is still held; f0 was closed when f16 was opened.
  EXPECT_NE(send(source, req::ReadBlock{.path = dir + "/f1", .length = 8}).as<resp::Block>(),
            nullptr);
  // f0 has to be reopened by path, which fails now that it is gone.
  EXPECT_ENDPOINT_ERROR(send(source, req::ReadBlock{.path = dir + "/f0", .length = 1}),
                        fmt::format("open {}/f0: No such file or directory (os error 2)", dir));
  // Reading past the end fails, and the file stays held.
  EXPECT_ENDPOINT_ERROR(send(source, req::ReadBlock{.path = dir + "/f1", .offset = 5, .length = 8}),
                        fmt::format("read {}/f1 @5+8: failed to fill whole buffer", dir));
}

}  // namespace
}  // namespace vez
