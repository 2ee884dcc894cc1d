#include "ntfs/lznt1.h"

#include <algorithm>
#include <cstring>

namespace norvex {

namespace {

constexpr std::size_t kChunkOutput = 4096;
constexpr uint16_t kChunkCompressed = 0x8000;
constexpr uint16_t kChunkSizeMask = 0x0FFF;

// Decodes one compressed chunk's data into dest (at most kChunkOutput bytes). Returns the
// bytes produced, or false in ok when a back reference points before the chunk's start.
std::size_t decode_chunk(std::span<const uint8_t> data, std::span<uint8_t> dest, bool& ok) {
  std::size_t in = 0;
  std::size_t out = 0;
  while (in < data.size() && out < dest.size()) {
    const uint8_t flags = data[in++];
    for (int bit = 0; bit < 8 && in < data.size() && out < dest.size(); ++bit) {
      if ((flags & (1u << bit)) == 0) {
        dest[out++] = data[in++];
        continue;
      }
      if (in + 2 > data.size()) {
        ok = false;
        return out;
      }
      const uint16_t token = static_cast<uint16_t>(data[in] | (data[in + 1] << 8));
      in += 2;
      if (out == 0) {  // nothing to refer back to yet
        ok = false;
        return out;
      }
      // The further into the chunk, the more bits the back offset needs: offset bits are the
      // bit length of (out - 1), at least 4; the rest of the 16 bits hold length - 3.
      unsigned length_bits = 12;
      for (std::size_t p = out - 1; p >= 0x10; p >>= 1) --length_bits;
      const std::size_t offset = (static_cast<std::size_t>(token) >> length_bits) + 1;
      std::size_t length = (token & ((1u << length_bits) - 1)) + 3;
      if (offset > out) {
        ok = false;
        return out;
      }
      length = std::min(length, dest.size() - out);
      // Byte by byte: a reference may overlap the bytes it produces (runs of a pattern).
      for (std::size_t i = 0; i < length; ++i, ++out) dest[out] = dest[out - offset];
    }
  }
  return out;
}

}  // namespace

Lznt1Result lznt1_decompress(std::span<const uint8_t> in, std::span<uint8_t> out) {
  Lznt1Result result;
  std::size_t pos = 0;
  std::size_t chunk_start = 0;  // output position of the current chunk
  while (pos + 2 <= in.size() && chunk_start < out.size()) {
    const uint16_t header = static_cast<uint16_t>(in[pos] | (in[pos + 1] << 8));
    if (header == 0) break;
    pos += 2;
    const std::size_t size = static_cast<std::size_t>(header & kChunkSizeMask) + 1;
    if (size > in.size() - pos) {
      result.ok = false;
      break;
    }
    const std::span<const uint8_t> data = in.subspan(pos, size);
    pos += size;
    const std::span<uint8_t> dest = out.subspan(chunk_start, std::min(kChunkOutput, out.size() - chunk_start));
    std::size_t made = 0;
    if (header & kChunkCompressed) {
      bool ok = true;
      made = decode_chunk(data, dest, ok);
      if (!ok) result.ok = false;
    } else {
      made = std::min(data.size(), dest.size());
      std::memcpy(dest.data(), data.data(), made);
    }
    result.produced = chunk_start + made;
    if (!result.ok) break;
    chunk_start += kChunkOutput;
  }
  return result;
}

}  // namespace norvex
