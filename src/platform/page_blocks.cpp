/*
 * Maps and unmaps anonymous blocks in whole pages for PageAllocator; both calls round the same
 * way, so unmapping with the allocated byte count releases exactly the mapped range.
 */
#include "platform/page_blocks.h"

#include <sys/mman.h>
#include <unistd.h>

namespace vez::platform {
namespace {

size_t whole_pages(size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* map_page_block(size_t bytes) noexcept {
  size_t length = whole_pages(bytes);
  // Rounding a count near SIZE_MAX wraps to a smaller length, and that case gives nullptr.
  if (length < bytes) return nullptr;
  void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void unmap_page_block(void* block, size_t bytes) noexcept {
  if (block != nullptr) (void)::munmap(block, whole_pages(bytes));
}

}  // namespace vez::platform
