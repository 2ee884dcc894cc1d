#include "base/large_buffer.h"

#include <sys/mman.h>

#include <new>

namespace norvex {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

void* allocate_large_raw(std::size_t n) {
  // From half a huge page up, one huge page costs less to fault in than the small pages it
  // replaces; below, the block is an ordinary allocation.
  if (n < kHugePage / 2) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  const std::size_t rounded = (n + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p == nullptr) throw std::bad_alloc();
  advise_huge_pages(p, rounded);
  return p;
}

void release_large(void* p, std::size_t) noexcept { std::free(p); }

LargeBuffer allocate_large(std::size_t n) { return LargeBuffer(static_cast<uint8_t*>(allocate_large_raw(n))); }

void advise_huge_pages(void* p, std::size_t n) {
#ifdef MADV_HUGEPAGE
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t last = (start + n) / kHugePage * kHugePage;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace norvex
