// LZNT1 decompression, the format NTFS uses for compressed data units.
//
// The input is a sequence of chunks, each a 16-bit header followed by its data; every chunk
// stands for 4096 bytes of output (the last one may be shorter). Decoding is a pure function
// over byte spans: it never reads outside `in` nor writes outside `out`, whatever `in` holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace norvex {

struct Lznt1Result {
  std::size_t produced = 0;  // bytes of `out` written, counted up to the end of the last data
  bool ok = true;            // false when the input ended inside a chunk or held a bad token
};

// Decompresses `in` into `out`. Output beyond what the chunks produce is left as it was; a
// chunk that decodes to less than 4096 bytes leaves its remainder untouched too, and the next
// chunk starts at the next 4096-byte boundary. Decoding stops at a header of 0, at the end of
// `in`, at the end of `out` or at the first malformed token.
Lznt1Result lznt1_decompress(std::span<const uint8_t> in, std::span<uint8_t> out);

}  // namespace norvex
