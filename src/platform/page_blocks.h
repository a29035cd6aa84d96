// Large blocks taken straight from the kernel in whole pages and given back
// the moment they are freed.
//
// The allocator keeps freed memory on purpose (keep_freed_heap_memory), and
// every thread that allocates gets an arena of its own whose touched pages
// stay with the process for good. A table that one thread builds over a
// whole phase (the planner's held batches and sidecar reservations) would
// leave that thread's arena at the table's size long after the table is
// gone. Blocks of at least kPageBlockMinBytes are therefore mapped on their
// own and unmapped when freed; smaller ones come from the heap as usual.
//
// PageAllocator<T> is a standard allocator over these blocks; every
// instance is interchangeable. An allocation that cannot be mapped throws
// std::bad_alloc, exactly as operator new would.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <string>

namespace vez::platform {

inline constexpr size_t kPageBlockMinBytes = 32 * 1024;

// `bytes` rounded up to whole pages and mapped private and zero-filled;
// nullptr when the kernel refuses.
void* map_page_block(size_t bytes) noexcept;
// Gives back a block of map_page_block(bytes).
void unmap_page_block(void* block, size_t bytes) noexcept;

template <class T>
struct PageAllocator {
  using value_type = T;

  PageAllocator() noexcept = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
    size_t bytes = n * sizeof(T);
    if (bytes < kPageBlockMinBytes) return static_cast<T*>(::operator new(bytes));
    void* block = map_page_block(bytes);
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  void deallocate(T* p, size_t n) noexcept {
    size_t bytes = n * sizeof(T);
    if (bytes < kPageBlockMinBytes) {
      ::operator delete(p);
    } else {
      unmap_page_block(p, bytes);
    }
  }

  template <class U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

// A byte string whose large buffers are page blocks.
using PageString = std::basic_string<char, std::char_traits<char>, PageAllocator<char>>;

}  // namespace vez::platform
