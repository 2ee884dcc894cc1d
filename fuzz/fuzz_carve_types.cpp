// The file type tests over arbitrary bytes: every start test on the input's head, and every
// structure walk over the input as a candidate file, with few reads and with many. A walk must
// stay inside its limit, say where a whole file ends or how much of a broken one is good
// within that limit (and of what it was meant to hold, never more than that), and never read
// past what it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "carve/file_types.h"

using norvex::ByteView;
using norvex::carve::WalkResult;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const ByteView head(data, std::min(size, norvex::carve::kHeadBytes));
  (void)norvex::carve::type_for_head(head);
  const norvex::carve::ReadAt read = [&](uint64_t offset, std::span<uint8_t> out) -> std::size_t {
    if (offset >= size) return 0;
    const std::size_t n = std::min<uint64_t>(out.size(), size - offset);
    std::memcpy(out.data(), data + offset, n);
    return n;
  };
  // A limit inside the data as well as the whole data.
  const uint64_t limits[] = {size, size / 2 + 1};
  for (const auto& type : norvex::carve::file_types()) {
    (void)type.starts(head);
    if (!type.walk) continue;
    for (uint64_t limit : limits) {
      for (unsigned reads : {2u, 64u}) {
        const WalkResult r = type.walk(read, limit, reads);
        if ((r.outcome == WalkResult::Outcome::Whole && (r.end > limit || r.end == 0)) ||
            (r.outcome == WalkResult::Outcome::Broken && r.good > limit) || r.meant_whole > r.meant ||
            (r.meant != 0 && r.outcome != WalkResult::Outcome::Broken)) {
          std::fprintf(stderr, "%.*s: walk beyond its limit %llu (end %llu, good %llu) or share past whole (%llu of %llu)\n",
                       static_cast<int>(type.name.size()), type.name.data(),
                       static_cast<unsigned long long>(limit), static_cast<unsigned long long>(r.end),
                       static_cast<unsigned long long>(r.good), static_cast<unsigned long long>(r.meant_whole),
                       static_cast<unsigned long long>(r.meant));
          std::abort();
        }
      }
    }
  }
  return 0;
}
