/*
 * Checks that HeldBatches gives back each pushed DestinationBatch field for field, and that it
 * holds batches in little memory. entry_of fills every Entry field with values near the ends of
 * their types, and sample_batch adds awkward texts, links and flags. expect_same compares all
 * fields, comparing the shared source by pointer. Batches are addressed by push order through
 * count, has_claimed and unpack. unpack leaves a batch held, while release frees it, which
 * memory_bytes must show.
 */
#include "copy/held_batches.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vez {
namespace {

Entry entry_of(std::string path, EntryKind kind, uint64_t n) {
  Entry e;
  e.path = std::move(path);
  e.kind = kind;
  // Files get a size past 2^40, which no 32-bit field can hold: n = 1 gives 1099511627777. Other
  // kinds get 0.
  e.size = kind == EntryKind::kFile ? (uint64_t{1} << 40) + n : 0;
  // Even n gives a time before 1970 (n = 2 gives -1700000002) and odd n a positive one, so packed
  // times must keep their sign.
  e.mtime = n % 2 == 0 ? -1700000000 - static_cast<int64_t>(n) : 1700000000;
  e.mtime_nsec = 999999999;
  e.mode = kind == EntryKind::kDir ? 040755 : 0100640;
  // Above INT32_MAX, so reading the uid back as a signed 32-bit value would change it.
  e.uid = 4000000000u;
  e.gid = static_cast<uint32_t>(n);
  e.rdev = std::numeric_limits<uint64_t>::max() - n;  // a widened negative value
  e.dev = 64769;
  e.ino = 1000000 + n;
  // A change time at the bottom of the int64 range, far from any modification time set above.
  e.ctime = std::numeric_limits<int64_t>::min() + static_cast<int64_t>(n);
  e.ctime_nsec = static_cast<uint32_t>(n);
  return e;
}

// A batch with what packing must keep apart: texts that share a prefix with
// the one before, that do not, that are empty or longer than the one
// before; links, mapped sources and both flags.
DestinationBatch sample_batch() {
  DestinationBatch b;
  b.base = "/dst/root";
  // expect_same compares this shared_ptr by pointer, so unpack has to hand back this very
  // PlannedSource, not an equal copy.
  b.source = std::make_shared<PlannedSource>(PlannedSource{"src dir", RegisteredPath{3, "src"}});
  b.directories.push_back({"/dst/root", "", entry_of("", EntryKind::kDir, 0)});
  // The child "a/b" is pushed before its parent "a", so the round trip must keep the pushed order
  // rather than sort.
  b.directories.push_back({"/dst/root/a/b", "a/b", entry_of("a/b", EntryKind::kDir, 1)});
  b.directories.push_back({"/dst/root/a", "a", entry_of("a", EntryKind::kDir, 2)});
  // "f10" extends "f1", "f2" then shares only part of "f10", and the last name is empty.
  const char* names[] = {"a/b/f1", "a/b/f10", "a/b/f2", "z", "a/b/f2/../\xff\n name", ""};
  for (uint64_t n = 0; n < std::size(names); ++n) {
    PlannedLeaf leaf;
    leaf.relative = names[n];
    leaf.destination_path = "/dst/root/" + leaf.relative;
    // Leaf 3 ("z") is the one symlink, and also the only leaf whose regular flag is false.
    leaf.source = entry_of(names[n], n == 3 ? EntryKind::kSymlink : EntryKind::kFile, n);
    if (n == 3) leaf.source.link = "../target with space";
    if (n == 4) leaf.source.link = "";
    // Only leaves 2 and 5 set a mapped source, leaf 5 to empty text.
    if (n == 2 || n == 5) leaf.mapped_source = n == 2 ? "elsewhere/f2" : "";
    leaf.regular = n != 3;
    // Leaf 1 is the only claimed leaf, so has_claimed is true for any batch left as built here.
    leaf.claimed = n == 1;
    b.leaves.push_back(std::move(leaf));
  }
  return b;
}

void expect_same(const DestinationBatch& got, const DestinationBatch& want) {
  EXPECT_EQ(got.base, want.base);
  EXPECT_EQ(got.source, want.source);
  ASSERT_EQ(got.directories.size(), want.directories.size());
  for (size_t i = 0; i < want.directories.size(); ++i) {
    EXPECT_EQ(got.directories[i].destination_path, want.directories[i].destination_path);
    EXPECT_EQ(got.directories[i].relative, want.directories[i].relative);
    EXPECT_EQ(got.directories[i].source, want.directories[i].source) << i;
  }
  ASSERT_EQ(got.leaves.size(), want.leaves.size());
  for (size_t i = 0; i < want.leaves.size(); ++i) {
    const PlannedLeaf& g = got.leaves[i];
    const PlannedLeaf& w = want.leaves[i];
    EXPECT_EQ(g.destination_path, w.destination_path) << i;
    EXPECT_EQ(g.relative, w.relative) << i;
    EXPECT_EQ(g.mapped_source, w.mapped_source) << i;
    EXPECT_EQ(g.source, w.source) << i;
    EXPECT_EQ(g.regular, w.regular) << i;
    EXPECT_EQ(g.claimed, w.claimed) << i;
  }
  EXPECT_EQ(got.directory_states, want.directory_states);
  EXPECT_EQ(got.leaf_states, want.leaf_states);
}

TEST(HeldBatches, UnpacksEveryBatchAsPushed) {
  HeldBatches held;
  DestinationBatch first = sample_batch();
  DestinationBatch second = sample_batch();
  // Leaf 0 is already unclaimed, so clearing leaf 1 leaves no claimed leaf and has_claimed(1) is
  // false.
  second.leaves.front().claimed = false;
  second.leaves[1].claimed = false;
  DestinationBatch looked_up = sample_batch();
  // Three states for the three directories, only the middle one present, so present and absent
  // states must both round-trip.
  looked_up.directory_states = std::vector<std::optional<Entry>>{
      std::nullopt, entry_of("x", EntryKind::kDir, 9), std::nullopt};
  looked_up.leaf_states = std::vector<std::optional<Entry>>(looked_up.leaves.size());
  held.push(first);
  held.push(second);
  held.push(looked_up);
  held.push(DestinationBatch{});

  ASSERT_EQ(held.count(), 4u);
  EXPECT_TRUE(held.has_claimed(0));
  EXPECT_FALSE(held.has_claimed(1));
  expect_same(held.unpack(0), first);
  expect_same(held.unpack(0), first);  // unpacking leaves the batch held
  expect_same(held.unpack(1), second);
  expect_same(held.unpack(2), looked_up);
  expect_same(held.unpack(3), DestinationBatch{});
}

TEST(HeldBatches, HoldsSmallFilesInAFractionOfTheirStructs) {
  HeldBatches held;
  DestinationBatch batch;
  batch.base = "/var/tmp/destination";
  batch.source = std::make_shared<PlannedSource>();
  for (uint64_t n = 0; n < 2000; ++n) {
    PlannedLeaf leaf;
    leaf.relative = "d0001/f" + std::to_string(1000000 + n);
    leaf.destination_path = batch.base + "/" + leaf.relative;
    leaf.source = entry_of(leaf.relative, EntryKind::kFile, n);
    // Sizes rise by one per leaf, while the times and rdev set next are the same for all, giving
    // leaves that differ little.
    leaf.source.size = 1024 + n;
    leaf.source.mtime = 1760000000;
    leaf.source.rdev = 0;
    leaf.source.ctime = 1760000000;
    leaf.regular = true;
    batch.leaves.push_back(std::move(leaf));
  }
  DestinationBatch copy = batch;
  held.push(std::move(batch));
  // Below 64 bytes a leaf: under 128000 bytes for the 2000 leaves.
  EXPECT_LT(held.memory_bytes(), 2000u * 64);
  expect_same(held.unpack(0), copy);
  held.release(0);
  // After release the held bytes fall under 1 KiB, so release must free the batch's storage.
  EXPECT_LT(held.memory_bytes(), 1024u);
}

// A walk of a real tree: times a second or so apart with random
// nanoseconds, change times just after them, inode numbers in rising steps,
// one mode and owner with a few exceptions. Each leaf comes back exact in
// under 40 bytes.
TEST(HeldBatches, HoldsALeafOfARealTreeInUnderFortyBytes) {
  HeldBatches held;
  DestinationBatch batch;
  batch.base = "/var/tmp/vz.scale.Ab12Cd/dst";
  batch.source = std::make_shared<PlannedSource>();
  // A fixed seed and the shift-and-xor steps below give the same pseudo-random sequence on every
  // run.
  uint64_t random = 88172645463325252ull;
  for (uint64_t n = 0; n < 2000; ++n) {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    PlannedLeaf leaf;
    leaf.relative = "d0001/f" + std::to_string(1000000 + n);
    leaf.destination_path = batch.base + "/" + leaf.relative;
    Entry& e = leaf.source;
    e.path = leaf.relative;
    e.kind = EntryKind::kFile;
    e.size = 1024 + random % 3073;
    // The time advances one second every 300 leaves: leaves 0 to 299 share 1765843200, and leaf
    // 300 gets 1765843201.
    e.mtime = 1765843200 + static_cast<int64_t>(n / 300);
    e.mtime_nsec = static_cast<uint32_t>(random % 1000000000);
    e.ctime = e.mtime + static_cast<int64_t>(n % 3);
    e.ctime_nsec = static_cast<uint32_t>((random >> 30) % 1000000000);
    // Leaves 0, 500, 1000 and 1500 get mode 0755, and leaves 0, 700 and 1400 below get group 0.
    e.mode = n % 500 == 0 ? 0100755 : 0100644;
    e.uid = 1000;
    e.gid = n % 700 == 0 ? 0 : 1000;
    e.dev = 64769;
    // Inode numbers rise by 3 per leaf plus 0 to 2, so neighbouring gaps vary from 1 to 5.
    e.ino = 5000000 + n * 3 + random % 3;
    leaf.regular = true;
    batch.leaves.push_back(std::move(leaf));
  }
  DestinationBatch copy = batch;
  held.push(std::move(batch));
  EXPECT_LT(held.memory_bytes(), 2000u * 40);
  expect_same(held.unpack(0), copy);
}

}  // namespace
}  // namespace vez
