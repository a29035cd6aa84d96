/*
 * Checks the descriptor-count formula, its refusal text and its two overflow guards, then that the
 * live descriptor count rises by exactly one when one descriptor is opened.
 */
#include "fsops/descriptor_budget.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>

#include "testing/test_util.h"

namespace vez {
namespace {

TEST(DescriptorBudgetTest, TheRequirementCountsRootsWorkersAndAReserve) {
  // 20 open + 2·10·(8+2) + 22·8 + 3·0 + 32 = 428.
  EXPECT_OK(check_descriptor_requirement(428, 20, 10, 8, 0));
  EXPECT_ERROR_TEXT(
      check_descriptor_requirement(427, 20, 10, 8, 0),
      "source setup needs about 428 open-file slots (20 currently open) for 10 roots, "
      "8 shared workers, and 0 independent workers, but this endpoint permits 427; "
      "reduce the number of source selectors or use a smaller performance-tuning "
      "workers value");
  // By the formula above: 0 + 2·1·(0+2) + 0 + 3·100 + 32 = 336 fits within 1000, while 3·323 makes
  // 4 + 969 + 32 = 1005 and is refused.
  EXPECT_OK(check_descriptor_requirement(1000, 0, 1, 0, 100));
  EXPECT_FALSE(check_descriptor_requirement(1000, 0, 1, 0, 323).has_value());
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Shared workers kMax-1 plus 2 cannot be represented, so the worker sum fails before the total
  // is formed.
  EXPECT_ERROR_TEXT(check_descriptor_requirement(kMax, 0, 1, kMax - 1, 0),
                    "source worker count overflow");
  // The worker sum 1+2 is fine here, but 2·(kMax/2)·3 exceeds 64 bits, so the total overflows
  // instead.
  EXPECT_ERROR_TEXT(check_descriptor_requirement(kMax, 0, kMax / 2, 1, 0),
                    "source descriptor requirement overflow");
}

TEST(DescriptorBudgetTest, OpenDescriptorsAreCounted) {
  auto before = count_open_descriptors(1024);
  ASSERT_OK(before);
  int fd = ::open("/", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto after = count_open_descriptors(1024);
  ::close(fd);
  // The descriptor is closed before this check, so a failed count still leaves no descriptor open.
  ASSERT_OK(after);
  EXPECT_EQ(*after, *before + 1);
}

}  // namespace
}  // namespace vez
