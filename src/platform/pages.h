// Memory in whole pages of the system's own, for the few large arrays whose
// size follows the work (the scans' listing of a folder, one entry a file):
// a block goes back to the system the moment it is freed. The C library's
// allocator would keep it: glibc keeps a thread's free memory below a
// threshold that grows with the largest block freed, so after a peak the
// process would stay as large.
//
// Thread-safety: any thread; a container with a PageAllocator is as
// thread-safe as with the standard allocator.
#pragma once

#include <cstddef>
#include <new>

namespace platform {

// `bytes` of memory in pages of its own, or nullptr when the system has
// none to give.
void* map_pages(size_t bytes);
// Gives back the pages that map_pages(bytes) returned.
void unmap_pages(void* pages, size_t bytes);

// Blocks of this size and more are pages of their own; smaller ones come
// from operator new, as pages would waste most of themselves.
inline constexpr size_t kPagedFrom = 64 * 1024;

// An allocator for standard containers: large blocks through map_pages.
template <typename T>
struct PageAllocator {
  using value_type = T;

  PageAllocator() = default;
  template <typename U>
  PageAllocator(const PageAllocator<U>&) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kPagedFrom) return static_cast<T*>(::operator new(bytes));
    void* pages = map_pages(bytes);
    if (!pages) throw std::bad_alloc();
    return static_cast<T*>(pages);
  }
  void deallocate(T* block, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kPagedFrom) {
      ::operator delete(block);
    } else {
      unmap_pages(block, bytes);
    }
  }

  friend bool operator==(const PageAllocator&, const PageAllocator&) { return true; }
};

}  // namespace platform
