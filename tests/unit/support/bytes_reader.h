#pragma once
// A content-search reader over bytes held in memory: reads past the end give nothing.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "carve/file_types.h"

namespace norvex::test {

// The bytes must outlive the reader.
inline carve::ReadAt bytes_reader(const std::vector<uint8_t>& data) {
  return [&data](uint64_t offset, std::span<uint8_t> out) -> std::size_t {
    if (offset >= data.size()) return 0;
    const std::size_t n = std::min<uint64_t>(out.size(), data.size() - offset);
    std::memcpy(out.data(), data.data() + offset, n);
    return n;
  };
}

}  // namespace norvex::test
