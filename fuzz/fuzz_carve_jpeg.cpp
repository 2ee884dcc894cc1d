// The walk of a JPEG's Huffman codes against libjpeg's decoding of the same bytes: wherever the
// walk answers by itself, libjpeg must give the same answer (the search takes the walk's
// word for whether a picture is whole).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "carve/jpeg_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const norvex::carve::ReadAt read = [data, size](uint64_t offset, std::span<uint8_t> out) -> std::size_t {
    if (offset > size) {
      std::fprintf(stderr, "fuzz check failed: read at %llu past the data\n", static_cast<unsigned long long>(offset));
      std::abort();
    }
    const std::size_t k = std::min<std::size_t>(out.size(), size - static_cast<std::size_t>(offset));
    std::memcpy(out.data(), data + offset, k);
    return k;
  };
  using norvex::carve::JpegDecode;
  norvex::carve::JpegWhole walked_part, decoded_part;
  const JpegDecode walked = norvex::carve::walk_jpeg_codes(read, size, &walked_part);
  if (walked_part.whole > walked_part.all) {
    std::fprintf(stderr, "fuzz check failed: the code walk has more whole MCUs than the picture\n");
    std::abort();
  }
  if (walked == JpegDecode::Unknown) return 0;
  const JpegDecode decoded = norvex::carve::decode_jpeg(read, size, &decoded_part);
  if (decoded_part.whole > decoded_part.all || (walked == JpegDecode::Clean && walked_part.whole != walked_part.all)) {
    std::fprintf(stderr, "fuzz check failed: a share past the whole, or a clean picture not all whole\n");
    std::abort();
  }
  if (walked != decoded) {
    std::fprintf(stderr, "fuzz check failed: the code walk says %d, libjpeg %d\n", static_cast<int>(walked),
                 static_cast<int>(decoded));
    std::abort();
  }
  return 0;
}
