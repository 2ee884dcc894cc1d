// Bounds-checked little-endian reads over a byte span. Every decoder of on-disk data goes
// through these; an out-of-range field reads as 0 (or fails `fits`) instead of touching
// memory outside the span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace norvex {

class ByteView {
 public:
  ByteView() = default;
  ByteView(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  explicit ByteView(std::span<const uint8_t> s) : data_(s.data()), size_(s.size()) {}

  std::size_t size() const { return size_; }
  const uint8_t* data() const { return data_; }

  // True when [offset, offset + length) lies inside the span; safe against wrap-around.
  bool fits(std::size_t offset, std::size_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  // The sub-span [offset, offset + length), or an empty view when it does not fit.
  ByteView sub(std::size_t offset, std::size_t length) const {
    return fits(offset, length) ? ByteView(data_ + offset, length) : ByteView();
  }

  uint8_t u8(std::size_t off) const { return fits(off, 1) ? data_[off] : 0; }
  uint16_t u16(std::size_t off) const { return static_cast<uint16_t>(le(off, 2)); }
  uint32_t u32(std::size_t off) const { return static_cast<uint32_t>(le(off, 4)); }
  uint64_t u64(std::size_t off) const { return le(off, 8); }
  int8_t i8(std::size_t off) const { return static_cast<int8_t>(u8(off)); }
  int16_t i16(std::size_t off) const { return static_cast<int16_t>(u16(off)); }
  int32_t i32(std::size_t off) const { return static_cast<int32_t>(u32(off)); }
  int64_t i64(std::size_t off) const { return static_cast<int64_t>(u64(off)); }

  // Unsigned little-endian value of `width` bytes (1 to 8) at off; 0 when out of range.
  uint64_t le(std::size_t off, std::size_t width) const {
    if (width == 0 || width > 8 || !fits(off, width)) return 0;
    uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | data_[off + i];
    return v;
  }
  // Sign-extended little-endian value of `width` bytes (1 to 8) at off; 0 when out of range.
  int64_t sle(std::size_t off, std::size_t width) const {
    const uint64_t v = le(off, width);
    if (width == 0 || width >= 8) return static_cast<int64_t>(v);
    const uint64_t sign = uint64_t{1} << (width * 8 - 1);
    return static_cast<int64_t>((v ^ sign) - sign);
  }

 private:
  const uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

inline void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace norvex
