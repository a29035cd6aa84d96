/*
 * Tests the request classification helpers over every request tag. It checks which tags are
 * control-only or source-worker requests, which carry container guard fields and how a grant can
 * rewrite them, how much data a request moves, and the limits for served hash blocks. Each request
 * is built by WireGenerator from its tag.
 */
#include <gtest/gtest.h>

#include <set>

#include "testing/test_util.h"
#include "wire/request_classes.h"
#include "wire/validators.h"
#include "wire_generators.h"

namespace vez {
namespace {

TEST(RequestClassesTest, ConnectionClasses) {
  std::set<uint32_t> control, source;
  for (uint32_t tag = 0; tag < kRequestVariantCount; ++tag) {
    if (is_control_only_request(tag)) control.insert(tag);
    if (is_source_worker_request(tag)) source.insert(tag);
  }
  EXPECT_EQ(control, (std::set<uint32_t>{1, 3, 4, 6, 7, 8, 9, 10, 30, 32, 33, 38, 39, 40, 43}));
  EXPECT_EQ(source, (std::set<uint32_t>{2, 5, 21, 22, 23, 27, 29, 31, 34, 35, 37, 41}));
}

TEST(RequestClassesTest, GuardFieldsFollowTheDescriptions) {
  std::set<uint32_t> guarded;
  for (uint32_t tag = 0; tag < kRequestVariantCount; ++tag) {
    WireRequest r;
    // The generator, seeded with the tag, fills that alternative.
    testing::WireGenerator(tag).fill_alternative(r, tag);
    // Two files ensure that WriteSmallFiles, which has a guard per file, shows guard fields even
    // if the generator left it empty.
    if (auto* files = std::get_if<req::WriteSmallFiles>(&r)) files->files.resize(2);
    auto fields = guard_fields(r);
    if (fields.empty()) continue;
    guarded.insert(tag);
    // A grant rewrites every guard to its root's.
    for (auto* g : fields) *g = ContainerGuard{"/granted", 1, 2};
    EXPECT_TRUE(carries_guard(r));
    for (auto* g : guard_fields(r)) EXPECT_EQ(**g, (ContainerGuard{"/granted", 1, 2}));
    // Clearing every guard must leave carries_guard false.
    for (auto* g : fields) g->reset();
    EXPECT_FALSE(carries_guard(r));
  }
  EXPECT_EQ(guarded, (std::set<uint32_t>{2, 5, 12, 13, 14, 15, 16, 17, 18, 19, 21, 24, 25, 26,
                                         27, 28, 40, 42}));
  WireRequest files = req::WriteSmallFiles{{SmallFileWrite{}, SmallFileWrite{}, SmallFileWrite{}}};
  EXPECT_EQ(guard_fields(files).size(), 3u);
}

TEST(RequestClassesTest, DataVolume) {
  // DataVolume is a count of operations and their total bytes; for example, two reads of 3 and 5
  // bytes give {2, 8}.
  EXPECT_EQ(request_data_volume(req::ReadBlock{.length = 4096}), (DataVolume{1, 4096}));
  EXPECT_EQ(request_data_volume(req::ReadSmallBlocks{{SmallBlockRead{.len = 3}, SmallBlockRead{.len = 5}}}),
            (DataVolume{2, 8}));
  EXPECT_EQ(request_data_volume(req::WriteRange{.data = PayloadWindow(std::vector<uint8_t>(10))}),
            (DataVolume{1, 10}));
  SmallFileWrite f;
  f.data.resize(7);
  EXPECT_EQ(request_data_volume(req::WriteSmallFiles{{f, f}}), (DataVolume{2, 14}));
  EXPECT_EQ(request_data_volume(req::Stat{}), (DataVolume{0, 0}));
}

TEST(RequestClassesTest, ServedHashBlockLimits) {
  const char* kRefused = "hash block size or response count is outside protocol limits";
  // Block sizes below 65,536 or above 67,108,864 are refused. At 65,536 the second argument may
  // reach 2,129,919 blocks' worth, and one more is refused.
  EXPECT_ERROR_TEXT(check_hash_block_limits(65'535, 1), kRefused);
  EXPECT_ERROR_TEXT(check_hash_block_limits(67'108'865, 1), kRefused);
  EXPECT_OK(check_hash_block_limits(65'536, 2'129'919ull * 65'536));
  EXPECT_ERROR_TEXT(check_hash_block_limits(65'536, 2'129'919ull * 65'536 + 1), kRefused);
  EXPECT_OK(check_hash_block_limits(67'108'864, 0));
}

}  // namespace
}  // namespace vez
