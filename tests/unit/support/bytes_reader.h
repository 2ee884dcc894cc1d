#pragma once
// Bytes in memory for the content-search tests: a reader over them, and noise.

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

// n pseudo-random bytes from a fixed seed (a linear congruential generator).
inline std::vector<uint8_t> noise_bytes(std::size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return v;
}

}  // namespace norvex::test
