#include "copy/packed_files.h"

#include <gtest/gtest.h>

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
  std::optional<std::string> mapped_source;
};

ScheduledFileRecord record_of(const Texts& t, uint64_t n) {
  ScheduledFileRecord r;
  r.source_path = t.source_path;
  r.source = RegisteredPath{n % 3 == 0 ? 7u : 9u, t.relative};
  r.destination_path = t.destination_path;
  r.key = t.key;
  r.display_name = t.display_name;
  r.mapped_source = t.mapped_source;
  r.kind = EntryKind::kFile;
  r.size = (uint64_t{1} << 40) + n;
  r.mtime = -1700000000 - static_cast<int64_t>(n);
  r.mtime_nsec = 999999999;
  r.mode = 0100640;
  r.uid = 4000000000u;
  r.gid = static_cast<uint32_t>(n);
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
    ScheduledFileRecord r = record_of(kCases[n % kCases.size()], n);
    if (n == 5) r.expected_digest = DigestInput{HashAlgorithm::kSha256, std::string(64, 'a')};
    if (n == 1500) r.expected_identity = ExistingPath{3, 4};
    if (n == 1501) r.destination_anchor = DirectoryAnchor{"/dst/a", 5, 6};
    if (n == 2099) r.attempts = 2;
    EXPECT_EQ(table.append(r), n);
    appended.push_back(std::move(r));
  }
  EXPECT_EQ(table.count(), 2100u);
  for (uint64_t n = 0; n < appended.size(); ++n) {
    SCOPED_TRACE(n);
    expect_same(table.unpack(n), appended[n]);
    EXPECT_EQ(table.size_of(n), appended[n].size);
  }
}

TEST(PackedFileTableTest, AFileOfATreeTakesAFewDozenBytes) {
  PackedFileTable table;
  constexpr uint64_t kFiles = 20000;
  for (uint64_t n = 0; n < kFiles; ++n) {
    std::string relative = "d" + std::to_string(n / 1000) + "/f" + std::to_string(n);
    ScheduledFileRecord r;
    r.source_path = "/var/tmp/some/source/" + relative;
    r.source.relative = "source/" + relative;
    r.destination_path = "/var/tmp/some/destination/" + relative;
    r.key = relative;
    r.display_name = relative;
    table.append(r);
  }
  EXPECT_LT(table.memory_bytes() / kFiles, 80u);
  EXPECT_EQ(table.unpack(12345).destination_path, "/var/tmp/some/destination/d12/f12345");
}

}  // namespace
}  // namespace vez
