// The content search over arbitrary bytes, with the join of files split in two: the first
// byte picks the positions tested (every 512 bytes, every 1 KiB, or a block size found from
// the headers), the rest is the source. Every file found must lie inside the source, its
// second piece after its first, and the source is only ever read inside its bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "carve/join.h"
#include "carve/search.h"

namespace {

[[noreturn]] void fail(const char* what, const norvex::carve::Find& f) {
  std::fprintf(stderr, "fuzz check failed: %s (offset %llu size %llu split %llu resume %llu)\n", what,
               static_cast<unsigned long long>(f.offset), static_cast<unsigned long long>(f.size),
               static_cast<unsigned long long>(f.split), static_cast<unsigned long long>(f.resume));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const uint8_t* bytes = data + 1;
  const uint64_t n = size - 1;
  const norvex::carve::ReadAt read = [bytes, n](uint64_t offset, std::span<uint8_t> out) -> std::size_t {
    if (offset > n) {
      std::fprintf(stderr, "fuzz check failed: read at %llu past the source\n", static_cast<unsigned long long>(offset));
      std::abort();
    }
    const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(out.size(), n - offset));
    std::memcpy(out.data(), bytes + offset, k);
    return k;
  };
  norvex::carve::SearchOptions options;
  options.step = (mode & 1) ? 1024 : 512;
  options.find_block = (mode & 2) != 0;
  options.max_file = 1 << 20;
  options.max_reads = (mode & 4) ? 4 : 256;
  const auto found = [&](const norvex::carve::Find& f) {
    if (f.size == 0 || f.type == nullptr) fail("empty find", f);
    if (f.split == 0) {
      if (f.offset > n || f.size > n - f.offset) fail("find past the source", f);
      return;
    }
    if (!f.whole) fail("a joined file that is not whole", f);
    if (f.split >= f.size || f.resume < f.offset + f.split || f.resume > n || f.size - f.split > n - f.resume)
      fail("pieces out of place", f);
    // The joined bytes read back through the pieces.
    const norvex::carve::ReadAt joined = norvex::carve::piece_reader(read, {f.offset, f.split, f.resume});
    uint8_t buf[4096];
    for (uint64_t at = 0; at < f.size; at += sizeof buf) {
      const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(sizeof buf, f.size - at));
      if (joined(at, std::span<uint8_t>(buf, want)) != want) fail("pieces do not read back", f);
    }
  };
  norvex::carve::ContentSearch search(read, n, options, found, nullptr);
  search.search(0, n);
  return 0;
}
