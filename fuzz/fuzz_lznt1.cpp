// LZNT1 decompression of arbitrary bytes. The first input byte picks the output size (1 to 16
// chunks of 4096 bytes, plus an odd remainder), so the end of the output area is reached at
// every kind of place; the buffer is exactly that size, so any write past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "ntfs/lznt1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t out_size = (static_cast<std::size_t>(data[0] & 0x0F) + 1) * 4096 - (data[0] >> 4) * 37;
  std::vector<uint8_t> out(out_size, 0xA5);
  const auto r = norvex::lznt1_decompress(std::span<const uint8_t>(data + 1, size - 1), out);
  if (r.produced > out.size()) {
    std::fprintf(stderr, "produced %zu bytes into an area of %zu\n", r.produced, out.size());
    std::abort();
  }
  return 0;
}
