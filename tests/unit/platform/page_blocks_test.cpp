#include "platform/page_blocks.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace vez::platform {
namespace {

size_t page_size() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

// Whether the page holding `at` is mapped in this process.
bool page_mapped(const void* at) {
  auto address = reinterpret_cast<uintptr_t>(at) & ~(uintptr_t{page_size()} - 1);
  unsigned char state = 0;
  errno = 0;
  int rc = ::mincore(reinterpret_cast<void*>(address), page_size(), &state);
  EXPECT_TRUE(rc == 0 || errno == ENOMEM) << "mincore: errno " << errno;
  return rc == 0;
}

TEST(PageBlocks, LargeBlocksAreWholeZeroedPagesGivenBackWhenFreed) {
  struct Case {
    size_t bytes;
  };
  for (Case c : {Case{kPageBlockMinBytes}, Case{kPageBlockMinBytes + 1},
                 Case{(size_t{1} << 20) + 3}}) {
    SCOPED_TRACE(c.bytes);
    PageAllocator<unsigned char> allocator;
    unsigned char* block = allocator.allocate(c.bytes);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % page_size(), 0u);
    // Zero-filled, and the block's last byte is writable up to the page end.
    size_t pages = (c.bytes + page_size() - 1) / page_size() * page_size();
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[c.bytes - 1], 0);
    block[pages - 1] = 0x5a;
    EXPECT_TRUE(page_mapped(block));
    EXPECT_TRUE(page_mapped(block + pages - 1));
    allocator.deallocate(block, c.bytes);
    EXPECT_FALSE(page_mapped(block));
    EXPECT_FALSE(page_mapped(block + pages - 1));
  }
}

// Containers over the allocator keep their bytes as they grow from heap
// memory into page blocks and shrink back, and a moved container hands its
// block over rather than copying or freeing it.
TEST(PageBlocks, ContainersKeepTheirContentsAcrossTheThreshold) {
  using Bytes = PageString;
  Bytes text;
  std::string expected;
  for (size_t i = 0; text.size() < 3 * kPageBlockMinBytes; ++i) {
    char c = static_cast<char>('a' + i % 26);
    text.push_back(c);
    expected.push_back(c);
  }
  EXPECT_EQ(std::string(text.begin(), text.end()), expected);
  const char* block = text.data();
  Bytes moved = std::move(text);
  EXPECT_EQ(moved.data(), block);
  EXPECT_TRUE(page_mapped(block));
  moved.resize(100);
  moved.shrink_to_fit();
  EXPECT_EQ(std::string(moved.begin(), moved.end()), expected.substr(0, 100));
  EXPECT_FALSE(page_mapped(block));

  std::vector<uint64_t, PageAllocator<uint64_t>> numbers;
  for (uint64_t i = 0; i < 3 * kPageBlockMinBytes / sizeof(uint64_t); ++i) {
    numbers.push_back(i * 0x9e3779b97f4a7c15u);
  }
  for (uint64_t i = 0; i < numbers.size(); ++i) {
    ASSERT_EQ(numbers[i], i * 0x9e3779b97f4a7c15u) << i;
  }
  const uint64_t* first = numbers.data();
  decltype(numbers)().swap(numbers);
  EXPECT_FALSE(page_mapped(first));
}

}  // namespace
}  // namespace vez::platform
