// Memory for large working buffers (reader windows, result tables). Touching fresh memory
// costs a page fault per 4 KiB page, which on some virtual machines outweighs the copy that
// fills it; buffers of megabytes are therefore asked to be backed by huge pages where the
// kernel allows it. The advice changes nothing but speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace norvex {

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using LargeBuffer = std::unique_ptr<uint8_t[], FreeDeleter>;

// n bytes, uninitialised; huge-page aligned and advised from 1 MiB up. Throws
// std::bad_alloc when the memory cannot be had.
LargeBuffer allocate_large(std::size_t n);

// Asks that the whole huge pages inside [p, p + n) be backed by huge pages.
void advise_huge_pages(void* p, std::size_t n);

// Raw storage as allocate_large gives it, released with release_large(p, n) for the same n.
void* allocate_large_raw(std::size_t n);
void release_large(void* p, std::size_t n) noexcept;

// An allocator for containers that grow to megabytes (the result table): blocks from 1 MiB up
// are advised onto huge pages before anything is written to them.
template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_large_raw(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { release_large(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

// A vector whose storage, from 1 MiB up, lies on huge pages: for per-file tables of a scan.
template <typename T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

}  // namespace norvex
