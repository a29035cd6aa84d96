/*
 * Checks the per-path metadata comparison that decides whether a destination entry already matches
 * its source. entry_unchanged_by_size_and_mtime is the quick check on kind, size and modification
 * time. metadata_difference_bits reports which preserved metadata classes differ. Both read the
 * same options, so the preserve mask, the nanosecond setting and the per-path manifest overrides
 * shape each result.
 */
#include "copy/copy_options.h"

#include <gtest/gtest.h>

namespace vez {
namespace {

// Builds a regular-file entry; the default mode 0100644 is the regular-file type bits plus
// permissions 0644.
Entry file_entry(uint64_t size, int64_t mtime, uint32_t nsec, uint32_t mode = 0100644) {
  Entry e;
  e.kind = EntryKind::kFile;
  e.size = size;
  e.mtime = mtime;
  e.mtime_nsec = nsec;
  e.mode = mode;
  return e;
}

struct PrecisionCase {
  uint32_t source_nsec;
  uint32_t destination_nsec;
  bool compare_nanoseconds;
  bool unchanged;
};

TEST(MetadataCompareTest, TimesCompareAtTheDestinationsPrecision) {
  // The destination's nanoseconds set the precision: 123456000 ends in three zeros, so the
  // source's 123456789 is cut to 123456000 and matches, while 123457000 differs. A zero matches
  // any source value, and with compare_nanoseconds off only seconds count.
  const PrecisionCase cases[] = {
      {123456789, 123456000, true, true},   // microsecond destination
      {123456789, 123457000, true, false},  // another microsecond
      {123456789, 0, true, true},           // whole seconds match anything
      {123456789, 123000000, true, true},   // millisecond destination
      {123456789, 123456789, true, true},  {123456789, 123456788, true, false},
      {123456789, 999999999, false, true},  // rsync syntax: seconds only
  };
  for (const PrecisionCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.source_nsec << " vs " << c.destination_nsec);
    CopyWorkerOptions options;
    options.compare_nanoseconds = c.compare_nanoseconds;
    Entry source = file_entry(10, 1000, c.source_nsec);
    Entry destination = file_entry(10, 1000, c.destination_nsec);
    EXPECT_EQ(entry_unchanged_by_size_and_mtime(options, "f", source, destination), c.unchanged);
    // The kTimes bit must agree with the quick check in every case: it is set exactly when the
    // entry is not unchanged.
    EXPECT_EQ(metadata_difference_bits(options, "f", source, destination) & metadata_flag::kTimes,
              c.unchanged ? 0 : metadata_flag::kTimes);
  }
}

TEST(MetadataCompareTest, QuickCheckRefusals) {
  CopyWorkerOptions options;
  options.compare_nanoseconds = true;
  Entry source = file_entry(10, 1000, 5);
  // Only matching size, seconds, nanoseconds and kind pass; each later call changes one of them.
  EXPECT_TRUE(entry_unchanged_by_size_and_mtime(options, "f", source, file_entry(10, 1000, 5)));
  EXPECT_FALSE(entry_unchanged_by_size_and_mtime(options, "f", source, file_entry(11, 1000, 5)));
  EXPECT_FALSE(entry_unchanged_by_size_and_mtime(options, "f", source, file_entry(10, 1001, 5)));
  Entry link = file_entry(10, 1000, 5);
  link.kind = EntryKind::kSymlink;
  EXPECT_FALSE(entry_unchanged_by_size_and_mtime(options, "f", source, link));
  // Without time preservation a file is never taken as unchanged.
  options.preserve_mask = 0;
  EXPECT_FALSE(entry_unchanged_by_size_and_mtime(options, "f", source, file_entry(10, 1000, 5)));
}

TEST(MetadataCompareTest, ManifestOverrides) {
  CopyWorkerOptions options;
  options.preserve_mask = metadata_flag::kTimes;
  options.metadata_overrides["m"] = PathMetadataOverride{2000, 7, std::nullopt, 42, std::nullopt};
  options.metadata_overrides["n"] =
      PathMetadataOverride{std::nullopt, 9, std::nullopt, std::nullopt, std::nullopt};
  Entry source = file_entry(10, 1000, 5);
  // The override for m supplies seconds 2000, nanoseconds 7 and the fourth value 42, while the
  // mode 0100644 still comes from the source entry.
  WantedMetadata wanted = metadata_overrides_for_path(options, "m", source);
  EXPECT_EQ(wanted, (WantedMetadata{2000, 0100644, 42, 0, 7}));
  // Because m's override sets that fourth value, m's mask gains kOwner and kOwnerRequired on top
  // of the configured kTimes.
  EXPECT_EQ(metadata_preserve_mask_for_path(options, "m"),
            metadata_flag::kTimes | metadata_flag::kOwner | metadata_flag::kOwnerRequired);
  // Nanoseconds without seconds change nothing.
  EXPECT_EQ(metadata_overrides_for_path(options, "n", source).mtime_nsec, 5u);
  // A time override makes the quick check fail and any nanosecond count.
  Entry destination = file_entry(10, 2000, 0);
  EXPECT_FALSE(entry_unchanged_by_size_and_mtime(options, "m", source, destination));
  EXPECT_EQ(metadata_difference_bits(options, "m", source, destination),
            metadata_flag::kTimes | metadata_flag::kOwner | metadata_flag::kOwnerRequired);
}

TEST(MetadataCompareTest, PermissionBitsIgnoreTheFileType) {
  CopyWorkerOptions options;
  options.preserve_mask = metadata_flag::kPermissions;
  Entry source = file_entry(1, 1, 0, 0100644);
  // 0644 against 0755 differs in permission bits only, so kPermissions is reported.
  EXPECT_EQ(metadata_difference_bits(options, "f", source, file_entry(1, 1, 0, 0100755)),
            metadata_flag::kPermissions);
  Entry other_type = file_entry(1, 1, 0, 0120644);
  // 0120644 shares the permission bits 0644 with the source and differs only in the file type
  // bits, which the comparison leaves out.
  EXPECT_EQ(metadata_difference_bits(options, "f", source, other_type), 0);
}

TEST(MetadataCompareTest, ExpectedDigestsByPath) {
  CopyWorkerOptions options;
  // lookup_path_record returns a pointer into expected_hashes for the exact path, or nullptr when
  // that path has no entry.
  EXPECT_EQ(lookup_path_record(options, "a"), nullptr);
  options.expected_hashes["a"] = DigestInput{HashAlgorithm::kSha256, std::string(64, 'a')};
  ASSERT_NE(lookup_path_record(options, "a"), nullptr);
  EXPECT_EQ(lookup_path_record(options, "a")->algorithm, HashAlgorithm::kSha256);
  EXPECT_EQ(lookup_path_record(options, "b"), nullptr);
}

}  // namespace
}  // namespace vez
