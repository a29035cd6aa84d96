/*
 * Checks that PackedFileTable gives back every field of each appended ScheduledFileRecord under
 * the index append returned, and that it keeps each file in few bytes. record_of fills the numeric
 * fields with values near the ends of their types and takes its texts from kCases. expect_same
 * compares every field and expects each unpacked record's completed counter at zero. The tests
 * cross into a second block, measure memory_bytes per file and check size_of against the appended
 * size.
 */
#include "copy/packed_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vez {
namespace {

struct Texts {
  std::string source_path;
  std::string relative;
  std::string destination_path;
  std::string key;
  std::string display_name;
  // The cases hold both an absent and an empty mapped source, which must come back distinct.
  std::optional<std::string> mapped_source;
};

ScheduledFileRecord record_of(const Texts& t, uint64_t n) {
  ScheduledFileRecord r;
  r.source_path = t.source_path;
  // The root id is 7 for every third record and 9 otherwise, so neighbouring records don't all
  // share it.
  r.source = RegisteredPath{n % 3 == 0 ? 7u : 9u, t.relative};
  r.destination_path = t.destination_path;
  r.key = t.key;
  r.display_name = t.display_name;
  r.mapped_source = t.mapped_source;
  r.kind = EntryKind::kFile;
  // Past 2^40: n = 3 gives 1099511627779.
  r.size = (uint64_t{1} << 40) + n;
  // Before 1970, and falling by one per record.
  r.mtime = -1700000000 - static_cast<int64_t>(n);
  r.mtime_nsec = 999999999;
  r.mode = 0100640;
  r.uid = 4000000000u;
  r.gid = static_cast<uint32_t>(n);
  // in_place is set for odd n, copy_alone for n = 2, 6, 10 and so on. Since copy_alone needs an
  // even n, no record has both.
  r.in_place = n % 2 == 1;
  r.copy_alone = n % 4 == 2;
  return r;
}

void expect_same(const ScheduledFileRecord& got, const ScheduledFileRecord& want) {
  EXPECT_EQ(got.source_path, want.source_path);
  EXPECT_EQ(got.source, want.source);
  EXPECT_EQ(got.destination_path, want.destination_path);
  EXPECT_EQ(got.key, want.key);
  EXPECT_EQ(got.display_name, want.display_name);
  EXPECT_EQ(got.mapped_source, want.mapped_source);
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.mtime, want.mtime);
  EXPECT_EQ(got.mtime_nsec, want.mtime_nsec);
  EXPECT_EQ(got.mode, want.mode);
  EXPECT_EQ(got.uid, want.uid);
  EXPECT_EQ(got.gid, want.gid);
  EXPECT_EQ(got.expected_digest, want.expected_digest);
  EXPECT_EQ(got.expected_identity, want.expected_identity);
  EXPECT_EQ(got.destination_anchor, want.destination_anchor);
  EXPECT_EQ(got.attempts, want.attempts);
  EXPECT_EQ(got.in_place, want.in_place);
  EXPECT_EQ(got.copy_alone, want.copy_alone);
  // Every unpacked record starts with a completed count of zero, whatever was appended.
  EXPECT_EQ(got.completed->load(), 0u);
}

// Texts whose last components repeat, differ, are empty, hold no '/',
// end in '/', carry bytes above 0x7f and names longer than one varint byte.
const std::vector<Texts> kCases = {
    {"/src/a/f1", "a/f1", "/dst/a/f1", "a/f1", "a/f1", std::nullopt},
    {"/src/a/f2", "a/f2", "/dst/a/f2", "a/f2", "a/f2", std::nullopt},
    {"/src/b/old", "b/old", "/dst/b/new", "b/new", "b/new", std::string("b/old")},
    {"f", "f", "g", "g", "g\\n", std::nullopt},
    {"/src/", "", "/dst/x", "", "src", std::nullopt},
    {"/src/\xc3\xa9t\xc3\xa9/\xff\x01", "\xc3\xa9t\xc3\xa9/\xff\x01", "/dst/\xff\x01", "\xff\x01",
     "\\xff\\x01", std::string("")},
    {"/src/a/" + std::string(300, 'n'), "a/" + std::string(300, 'n'),
     "/dst/a/" + std::string(300, 'n'), "a/" + std::string(300, 'n'),
     "a/" + std::string(300, 'n'), std::nullopt},
    {"", "", "", "", "", std::nullopt},
    {"/src/a/f1", "a/f1", "/dst/a/f1", "a/f1", "a/f1", std::nullopt},
};

TEST(PackedFileTableTest, EveryFieldComesBackAsAppended) {
  PackedFileTable table;
  std::vector<ScheduledFileRecord> appended;
  // Past one block of slots, so that a second block and arena are used.
  for (uint64_t n = 0; n < 2100; ++n) {
    // n % 9 cycles through the nine cases, and the last case repeats the first, so equal texts
    // recur at different distances.
    ScheduledFileRecord r = record_of(kCases[n % kCases.size()], n);
    // Each optional field is set on a single record, so each one is stored as the exception among
    // records that leave it empty.
    if (n == 5) r.expected_digest = DigestInput{HashAlgorithm::kSha256, std::string(64, 'a')};
    if (n == 1500) r.expected_identity = ExistingPath{3, 4};
    if (n == 1501) r.destination_anchor = DirectoryAnchor{"/dst/a", 5, 6};
    if (n == 2099) r.attempts = 2;
    // append returns the new record's index, counting from 0 in append order.
    EXPECT_EQ(table.append(r), n);
    appended.push_back(std::move(r));
  }
  EXPECT_EQ(table.count(), 2100u);
  for (uint64_t n = 0; n < appended.size(); ++n) {
    SCOPED_TRACE(n);
    expect_same(table.unpack(n), appended[n]);
    // size_of must agree with the size unpack restores.
    EXPECT_EQ(table.size_of(n), appended[n].size);
  }
}

TEST(PackedFileTableTest, AFileOfATreeTakesAFewDozenBytes) {
  PackedFileTable table;
  constexpr uint64_t kFiles = 20000;
  for (uint64_t n = 0; n < kFiles; ++n) {
    // Directories of 1000 files each: n = 12345 gives "d12/f12345", the path read back below.
    std::string relative = "d" + std::to_string(n / 1000) + "/f" + std::to_string(n);
    // Only the texts are set, so every numeric field keeps its default.
    ScheduledFileRecord r;
    r.source_path = "/var/tmp/some/source/" + relative;
    r.source.relative = "source/" + relative;
    r.destination_path = "/var/tmp/some/destination/" + relative;
    r.key = relative;
    r.display_name = relative;
    table.append(r);
  }
  // Under 80 bytes a file: below 1600000 bytes for the 20000 files.
  EXPECT_LT(table.memory_bytes() / kFiles, 80u);
  EXPECT_EQ(table.unpack(12345).destination_path, "/var/tmp/some/destination/d12/f12345");
}

// The files of a real tree differ in every field: times a few seconds
// apart with random nanoseconds, sizes of a few KiB, the usual mode and
// owner. Every field still comes back, at some 30 bytes a file.
TEST(PackedFileTableTest, AFileOfARealTreeTakesAboutThirtyBytes) {
  PackedFileTable table;
  std::vector<ScheduledFileRecord> appended;
  constexpr uint64_t kFiles = 20000;
  // A fixed seed and the shift-and-xor steps give the same pseudo-random sizes and nanoseconds on
  // every run.
  uint64_t random = 88172645463325252ull;
  for (uint64_t n = 0; n < kFiles; ++n) {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    char name[16];
    // Zero-padded to seven digits: n = 42 gives "f0000042". The 16-byte buffer holds these eight
    // characters and the terminator.
    std::snprintf(name, sizeof name, "f%07llu", static_cast<unsigned long long>(n));
    std::string relative = "d" + std::to_string(n / 1000) + "/" + name;
    ScheduledFileRecord r;
    r.source_path = "/var/tmp/vz.scale.Ab12Cd/small_files/" + relative;
    r.source = RegisteredPath{1, relative};
    r.destination_path = "/var/tmp/vz.scale.Ab12Cd/dst/" + relative;
    r.key = relative;
    r.display_name = relative;
    // Sizes fall between 1024 and 4096, and the time advances one second every 300 files.
    r.size = 1024 + random % 3073;
    r.mtime = 1765843200 + static_cast<int64_t>(n / 300);
    r.mtime_nsec = static_cast<uint32_t>(random % 1000000000);
    r.mode = n % 500 == 0 ? 0100755 : 0100644;
    r.uid = 1000;
    r.gid = n % 700 == 0 ? 0 : 1000;
    EXPECT_EQ(table.append(r), n);
    appended.push_back(std::move(r));
  }
  // Under 36 bytes a file: below 720000 bytes for the table.
  EXPECT_LT(table.memory_bytes() / kFiles, 36u);
  // Every seventh record is checked, which still covers records from all blocks.
  for (uint64_t n = 0; n < kFiles; n += 7) {
    SCOPED_TRACE(n);
    expect_same(table.unpack(n), appended[n]);
    EXPECT_EQ(table.size_of(n), appended[n].size);
  }
}

// Times before 1970 and far apart, the largest sizes and ids, and every
// entry kind: the block's first file sets the base the others differ from.
TEST(PackedFileTableTest, ExtremeFieldsComeBackExactly) {
  PackedFileTable table;
  std::vector<ScheduledFileRecord> appended;
  // Neighbouring records jump from INT64_MIN to INT64_MAX, a gap no int64 difference can hold. The
  // block's first record has time 0.
  const int64_t times[] = {0, INT64_MIN, INT64_MAX, -1, 1, -1700000000};
  const EntryKind kinds[] = {EntryKind::kDir,      EntryKind::kFile,   EntryKind::kSymlink,
                             EntryKind::kFifo,     EntryKind::kSocket, EntryKind::kCharDev,
                             EntryKind::kBlockDev, EntryKind::kOther};
  for (uint64_t n = 0; n < 3000; ++n) {
    ScheduledFileRecord r = record_of(kCases[n % kCases.size()], n);
    r.mtime = times[n % std::size(times)];
    // Every fifth size is UINT64_MAX and the others are small, so sizes can't be held as small
    // steps.
    r.size = n % 5 == 0 ? UINT64_MAX : n;
    // Nanoseconds, mode and uid switch between 0 and the largest uint32 value.
    r.mtime_nsec = n % 3 == 0 ? UINT32_MAX : 0;
    r.mode = n % 2 == 0 ? UINT32_MAX : 0;
    r.uid = n % 3 == 1 ? UINT32_MAX : 0;
    // The cast keeps the product's low 32 bits, so neighbouring group ids differ by large amounts.
    r.gid = static_cast<uint32_t>(n * 2654435761u);
    // The eight kinds cycle, so records other than regular files are packed as well.
    r.kind = kinds[n % std::size(kinds)];
    EXPECT_EQ(table.append(r), n);
    appended.push_back(std::move(r));
  }
  for (uint64_t n = 0; n < appended.size(); ++n) {
    SCOPED_TRACE(n);
    expect_same(table.unpack(n), appended[n]);
    EXPECT_EQ(table.size_of(n), appended[n].size);
  }
}

}  // namespace
}  // namespace vez
