#include "carve/file_types.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace norvex::carve {

// In flac_walk.cpp: the walk decodes the stream with libFLAC.
WalkResult flac_walk(const ReadAt& read, uint64_t limit, unsigned max_reads);

namespace {

using Outcome = WalkResult::Outcome;

// ---------------------------------------------------------------------------------------------
// Byte helpers over a ByteView (big-endian fields and text comparisons, all bounds-checked).

uint32_t be16(ByteView v, std::size_t off) {
  return v.fits(off, 2) ? (uint32_t{v.u8(off)} << 8) | v.u8(off + 1) : 0;
}
uint32_t be32(ByteView v, std::size_t off) {
  return v.fits(off, 4) ? (be16(v, off) << 16) | be16(v, off + 2) : 0;
}
uint64_t be64(ByteView v, std::size_t off) {
  return v.fits(off, 8) ? (uint64_t{be32(v, off)} << 32) | be32(v, off + 4) : 0;
}
bool has(ByteView v, std::size_t off, std::string_view text) {
  return v.fits(off, text.size()) && std::memcmp(v.data() + off, text.data(), text.size()) == 0;
}
// Position of `text` in v at or after `from`; v.size() when absent.
std::size_t find(ByteView v, std::string_view text, std::size_t from = 0) {
  if (text.empty() || v.size() < text.size() || from > v.size() - text.size()) return v.size();
  const auto* begin = v.data() + from;
  const auto* end = v.data() + v.size();
  const auto* it = std::search(begin, end, text.begin(), text.end(),
                               [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
  return it == end ? v.size() : static_cast<std::size_t>(it - v.data());
}

// ---------------------------------------------------------------------------------------------
// A window over the candidate, refilled through ReadAt with growing reads, that counts its
// reads and knows where the data ends (the limit, or where a read came back short).

class Stream {
 public:
  Stream(const ReadAt& read, uint64_t limit, unsigned max_reads)
      : read_(read), end_(limit), max_reads_(max_reads) {}

  // A view that starts at `pos` and holds at least `n` bytes (more when the window has them);
  // empty when they are not all there. `n` is at most kMaxChunk.
  ByteView at(uint64_t pos, std::size_t n) {
    if (pos > end_ || n > end_ - pos) return {};
    if (pos >= start_ && pos - start_ <= len_ && n <= len_ - (pos - start_)) {
      return ByteView(buf_.data() + (pos - start_), len_ - static_cast<std::size_t>(pos - start_));
    }
    if (reads_ >= max_reads_) {
      out_of_reads_ = true;
      return {};
    }
    std::size_t want = std::max(n, chunk_);
    chunk_ = std::min(chunk_ * 2, kMaxChunk);
    want = static_cast<std::size_t>(std::min<uint64_t>(want, end_ - pos));
    if (buf_.size() < want) buf_.resize(want);
    ++reads_;
    std::size_t got = want == 0 ? 0 : read_(pos, std::span<uint8_t>(buf_.data(), want));
    got = std::min(got, want);
    start_ = pos;
    len_ = got;
    if (got < want) end_ = pos + got;
    if (got < n) return {};
    return ByteView(buf_.data(), got);
  }
  bool out_of_reads() const { return out_of_reads_; }
  uint64_t end() const { return end_; }

  // The outcome when the structure cannot be followed past `good`: undecided when the reads
  // ran out, broken at `good` when the data did.
  WalkResult stop(uint64_t good) const {
    if (out_of_reads_) return {Outcome::Unknown, 0, 0};
    return {Outcome::Broken, 0, std::min(good, end_)};
  }

  static constexpr std::size_t kMaxChunk = 1 << 20;

 private:
  const ReadAt& read_;
  uint64_t end_;
  unsigned max_reads_;
  unsigned reads_ = 0;
  std::vector<uint8_t> buf_;
  uint64_t start_ = 0;
  std::size_t len_ = 0;
  std::size_t chunk_ = 64 * 1024;
  bool out_of_reads_ = false;
};

WalkResult whole(uint64_t end) { return {Outcome::Whole, end, end}; }
WalkResult broken(uint64_t good) { return {Outcome::Broken, 0, good}; }

// `r` told, when broken, that `whole` of the `meant` its structure states are whole.
WalkResult meaning(WalkResult r, uint64_t whole, uint64_t meant) {
  if (r.outcome == Outcome::Broken && meant > 0) {
    r.meant = meant;
    r.meant_whole = std::min(whole, meant);
  }
  return r;
}

// a + b, or UINT64_MAX where that does not fit.
uint64_t add_capped(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// ---------------------------------------------------------------------------------------------
// JPEG: markers and their segments up to EOI; after each SOS the entropy-coded data runs to
// the next marker that is neither a stuffed 0xFF00 nor a restart marker. Segments are skipped
// by their lengths, so a thumbnail inside APP1 (with its own EOI) is never mistaken for the end.

bool jpeg_starts(ByteView h) {
  return h.u8(0) == 0xFF && h.u8(1) == 0xD8 && h.u8(2) == 0xFF && h.u8(3) >= 0xC0 && h.u8(3) != 0xFF;
}

WalkResult jpeg_walk(const ReadAt& read, uint64_t limit, unsigned max_reads) {
  Stream s(read, limit, max_reads);
  ByteView v = s.at(0, 2);
  if (v.size() < 2) return s.stop(0);
  if (v.u8(0) != 0xFF || v.u8(1) != 0xD8) return broken(0);
  uint64_t pos = 2;
  bool frame = false, scan = false;
  for (;;) {
    v = s.at(pos, 2);
    if (v.size() < 2) return s.stop(pos);
    if (v.u8(0) != 0xFF) return broken(pos);
    const uint8_t m = v.u8(1);
    if (m == 0xFF) {  // fill byte before a marker
      ++pos;
      continue;
    }
    const uint64_t marker_at = pos;
    pos += 2;
    if (m == 0xD9) return frame && scan ? whole(pos) : broken(marker_at);
    if (m == 0xD8 || m == 0x00 || (m >= 0xD0 && m <= 0xD7) || m < 0xC0) {
      if (m == 0x01) continue;  // TEM: no length
      return broken(marker_at);
    }
    ByteView l = s.at(pos, 2);
    if (l.size() < 2) return s.stop(marker_at);
    const uint32_t length = be16(l, 0);
    if (length < 2) return broken(marker_at);
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) frame = true;
    pos += length;
    if (m != 0xDA) continue;
    if (!frame) return broken(marker_at);
    scan = true;
    // Entropy-coded data up to the next real marker.
    for (;;) {
      ByteView d = s.at(pos, 1);
      if (d.size() == 0) return s.stop(pos);
      const auto* ff = static_cast<const uint8_t*>(std::memchr(d.data(), 0xFF, d.size()));
      if (!ff) {
        pos += d.size();
        continue;
      }
      pos += static_cast<uint64_t>(ff - d.data());
      ByteView pair = s.at(pos, 2);
      if (pair.size() < 2) return s.stop(pos);
      const uint8_t next = pair.u8(1);
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        pos += 2;
      } else if (next == 0xFF) {
        ++pos;
      } else {
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// PNG: chunks (length, type, data, CRC over type and data) from IHDR to IEND.

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

bool png_starts(ByteView h) {
  return has(h, 0, kPngSignature) && be32(h, 8) == 13 && has(h, 12, "IHDR");
}

bool chunk_letters(ByteView v, std::size_t off) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (!std::isalpha(v.u8(off + i))) return false;
  }
  return true;
}

// Of a PNG whose chunks break at `good`: the bytes of its filtered pixel rows (each row's
// filter byte and pixels, IHDR's height of them) and how many of those, in whole rows, the
// IDAT chunks before `good` inflate to. False for an interlaced picture (its passes do not
// fill the picture from the top) or a header that does not say.
bool png_rows(Stream& s, uint64_t good, uint64_t& whole, uint64_t& meant) {
  ByteView h = s.at(8, 25);
  if (h.size() < 25 || !has(h, 4, "IHDR")) return false;
  const uint64_t width = be32(h, 8), height = be32(h, 12);
  const uint8_t depth = h.u8(16), colour = h.u8(17), interlace = h.u8(20);
  const int channels = colour == 0 || colour == 3 ? 1 : colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 0;
  if (width == 0 || height == 0 || channels == 0 || interlace != 0 || depth == 0 || depth > 16) return false;
  const uint64_t row = (width * static_cast<uint64_t>(channels) * depth + 7) / 8 + 1;  // < 2^35
  if (height > UINT64_MAX / row) return false;
  meant = height * row;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  std::vector<uint8_t> out(64 * 1024);
  uint64_t inflated = 0;
  bool going = true;
  for (uint64_t pos = 8; going && pos + 12 <= good;) {
    ByteView c = s.at(pos, 8);
    if (c.size() < 8) break;
    const uint64_t length = be32(c, 0);
    const bool idat = has(c, 4, "IDAT");
    uint64_t p = pos + 8;
    const uint64_t end = p + length;
    if (end + 4 > good) break;
    while (idat && going && p < end) {
      ByteView d = s.at(p, 1);
      if (d.size() == 0) {
        going = false;
        break;
      }
      const auto take = static_cast<std::size_t>(std::min<uint64_t>(end - p, d.size()));
      z.next_in = const_cast<Bytef*>(d.data());
      z.avail_in = static_cast<uInt>(take);
      while (z.avail_in > 0 && going) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        inflated += out.size() - z.avail_out;
        if (rc != Z_OK || inflated >= meant) going = false;
      }
      p += take;
    }
    pos = end + 4;
  }
  inflateEnd(&z);
  if (s.out_of_reads()) return false;  // not all read: the count would fall short
  whole = std::min(inflated / row * row, meant);
  return true;
}

WalkResult png_chunks(Stream& s);

WalkResult png_walk(const ReadAt& read, uint64_t limit, unsigned max_reads) {
  Stream s(read, limit, max_reads);
  const WalkResult r = png_chunks(s);
  uint64_t whole = 0, meant = 0;
  if (r.outcome == Outcome::Broken && r.good > 8 && png_rows(s, r.good, whole, meant)) return meaning(r, whole, meant);
  return r;
}

// The chunks from the signature to IEND.
WalkResult png_chunks(Stream& s) {
  ByteView v = s.at(0, 8);
  if (v.size() < 8) return s.stop(0);
  if (!has(v, 0, kPngSignature)) return broken(0);
  uint64_t pos = 8;
  bool first = true;
  for (;;) {
    ByteView h = s.at(pos, 8);
    if (h.size() < 8) return s.stop(pos);
    const uint32_t length = be32(h, 0);
    if (length > 0x7FFFFFFFu || !chunk_letters(h, 4)) return broken(pos);
    const bool ihdr = has(h, 4, "IHDR"), iend = has(h, 4, "IEND");
    if (first != ihdr) return broken(pos);
    first = false;
    uLong crc = crc32(0L, h.data() + 4, 4);
    uint64_t p = pos + 8, left = length;
    while (left > 0) {
      ByteView d = s.at(p, 1);
      if (d.size() == 0) return s.stop(pos);
      const auto take = static_cast<std::size_t>(std::min<uint64_t>(left, d.size()));
      crc = crc32(crc, d.data(), static_cast<uInt>(take));
      p += take;
      left -= take;
    }
    ByteView c = s.at(p, 4);
    if (c.size() < 4) return s.stop(pos);
    if (be32(c, 0) != static_cast<uint32_t>(crc)) return broken(pos);
    pos = p + 4;
    if (iend) return whole(pos);
  }
}

// ---------------------------------------------------------------------------------------------
// GIF: header, logical screen and colour table, then extension and image blocks (each a chain
// of sub-blocks) up to the trailer.

bool gif_starts(ByteView h) {
  return (has(h, 0, "GIF87a") || has(h, 0, "GIF89a")) && h.size() >= 13 && be16(h, 6) != 0;
}

// Skips a chain of data sub-blocks; false when the data ends first.
bool skip_sub_blocks(Stream& s, uint64_t& pos) {
  for (;;) {
    ByteView b = s.at(pos, 1);
    if (b.size() == 0) return false;
    // Walk the sub-blocks that lie inside this window without another call.
    std::size_t i = 0;
    while (i < b.size()) {
      const uint8_t n = b.u8(i);
      if (n == 0) {
        pos += i + 1;
        return true;
      }
      i += std::size_t{n} + 1;
    }
    pos += i;
  }
}

WalkResult gif_walk(const ReadAt& read, uint64_t limit, unsigned max_reads) {
  Stream s(read, limit, max_reads);
  ByteView h = s.at(0, 13);
  if (h.size() < 13) return s.stop(0);
  if (!gif_starts(h)) return broken(0);
  uint64_t pos = 13;
  const uint8_t flags = h.u8(10);
  if (flags & 0x80) pos += 3u * (2u << (flags & 7));
  bool image = false;
  for (;;) {
    ByteView b = s.at(pos, 1);
    if (b.size() == 0) return s.stop(pos);
    const uint64_t block = pos;
    switch (b.u8(0)) {
      case 0x3B:
        return image ? whole(pos + 1) : broken(block);
      case 0x21: {
        ByteView e = s.at(pos, 2);
        if (e.size() < 2) return s.stop(block);
        pos += 2;
        if (!skip_sub_blocks(s, pos)) return s.stop(block);
        break;
      }
      case 0x2C: {
        ByteView d = s.at(pos, 11);
        if (d.size() < 11) return s.stop(block);
        const uint8_t local = d.u8(9);
        pos += 10;
        if (local & 0x80) pos += 3u * (2u << (local & 7));
        ByteView c = s.at(pos, 1);
        if (c.size() == 0) return s.stop(block);
        if (c.u8(0) < 1 || c.u8(0) > 12) return broken(block);
        ++pos;
        if (!skip_sub_blocks(s, pos)) return s.stop(block);
        image = true;
        break;
      }
      default:
        return broken(block);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// ZIP: local headers with their data (sizes from the header, the ZIP64 extra field or the data
// descriptor), then the central directory, the ZIP64 end records and the end of central
// directory with its comment.

constexpr uint32_t kZipLocal = 0x04034b50, kZipCentral = 0x02014b50, kZipEnd = 0x06054b50,
                   kZipDescriptor = 0x08074b50, kZip64End = 0x06064b50, kZip64Locator = 0x07064b50;

bool zip_local_header(ByteView h, std::size_t off) {
  return h.u32(off) == kZipLocal && h.u16(off + 4) <= 100 && h.u16(off + 26) >= 1 && h.u16(off + 26) <= 1024;
}

bool zip_starts(ByteView h) { return zip_local_header(h, 0); }

// Compressed size from a ZIP64 extra field (tag 1: uncompressed size, then compressed size).
bool zip64_sizes(ByteView extra, bool need_usize, uint64_t& csize) {
  std::size_t i = 0;
  while (extra.fits(i, 4)) {
    const uint16_t tag = extra.u16(i), len = extra.u16(i + 2);
    if (!extra.fits(i + 4, len)) return false;
    if (tag == 1) {
      const std::size_t at = i + 4 + (need_usize ? 8 : 0);
      if (at + 8 > i + 4 + len) return false;
      csize = extra.u64(at);
      return true;
    }
    i += 4 + std::size_t{len};
  }
  return false;
}

// Finds the end of an entry whose sizes follow its data: the descriptor whose compressed size
// matches the distance from `data`, or the next header right after an unsigned descriptor.
bool find_descriptor(Stream& s, uint64_t data, uint64_t& next, uint32_t& crc, uint64_t& csize) {
  uint64_t pos = data;
  for (;;) {
    ByteView v = s.at(pos, 4);
    if (v.size() < 4) return false;
    std::size_t i = 0;
    for (; i + 4 <= v.size(); ++i) {
      if (v.u8(i) != 'P' || v.u8(i + 1) != 'K') continue;
      const uint64_t at = pos + i;
      const uint32_t sig = v.u32(i);
      if (sig == kZipDescriptor) {
        ByteView d = s.at(at, 24);
        if (d.size() >= 16 && d.u32(8) == at - data) {
          next = at + 16;
          crc = d.u32(4);
          csize = at - data;
          return true;
        }
        if (d.size() >= 24 && d.u64(8) == at - data) {
          next = at + 24;
          crc = d.u32(4);
          csize = at - data;
          return true;
        }
        v = s.at(pos, 4);
        if (v.size() < i + 4) return false;
      } else if ((sig == kZipLocal || sig == kZipCentral) && at >= data + 12) {
        ByteView d = s.at(at - 12, 16);
        if (d.size() >= 16 && d.u32(4) == at - 12 - data) {
          next = at;
          crc = d.u32(0);
          csize = at - 12 - data;
          return true;
        }
        v = s.at(pos, 4);
        if (v.size() < i + 4) return false;
      }
    }
    pos += i;
  }
}

// True when the entry's data [data, data + csize) stored (method 0) or deflated (method 8)
// gives the CRC; other methods are taken on trust. Sets `stopped` when the data ran out.
bool zip_entry_checks(Stream& s, uint64_t data, uint64_t csize, uint16_t method, uint32_t crc, bool& stopped) {
  if (method != 0 && method != 8) return true;
  uLong sum = crc32(0L, nullptr, 0);
  z_stream z{};
  if (method == 8 && inflateInit2(&z, -15) != Z_OK) return true;
  std::vector<uint8_t> out(method == 8 ? 64 * 1024 : 0);
  uint64_t pos = data, left = csize;
  bool ok = true, ended = method == 0;
  while (left > 0 && ok) {
    ByteView v = s.at(pos, 1);
    if (v.size() == 0) {
      stopped = true;
      ok = false;
      break;
    }
    const auto take = static_cast<std::size_t>(std::min<uint64_t>(left, v.size()));
    if (method == 0) {
      sum = crc32(sum, v.data(), static_cast<uInt>(take));
    } else {
      z.next_in = const_cast<Bytef*>(v.data());
      z.avail_in = static_cast<uInt>(take);
      while (z.avail_in > 0 && !ended) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        sum = crc32(sum, out.data(), static_cast<uInt>(out.size() - z.avail_out));
        if (rc == Z_STREAM_END) {
          ended = true;
        } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z.avail_out != 0)) {
          ok = false;
          break;
        }
        if (rc == Z_BUF_ERROR) break;
      }
    }
    pos += take;
    left -= take;
  }
  if (method == 8) inflateEnd(&z);
  return ok && ended && static_cast<uint32_t>(sum) == crc;
}

// The central directory at `central` and the end records after it. `foreign`: it names a
// local header that is not among `local_at` (it belongs to other bytes).
WalkResult zip_directory(Stream& s, uint64_t central, const std::vector<uint64_t>& local_at, std::size_t max_checked,
                         bool& foreign);

WalkResult zip_walk(const ReadAt& read, uint64_t limit, unsigned max_reads) {
  Stream s(read, limit, max_reads);
  uint64_t pos = 0;
  unsigned locals = 0;
  // Where the local headers are, for the central directory's offsets to be checked against.
  constexpr std::size_t kMaxChecked = 1 << 16;
  std::vector<uint64_t> local_at;
  for (;;) {
    ByteView h = s.at(pos, 4);
    if (h.size() < 4) return s.stop(pos);
    const uint32_t sig = h.u32(0);
    if (sig == kZipCentral) break;
    if (sig == kZipLocal && local_at.size() <= kMaxChecked) local_at.push_back(pos);
    if (sig != kZipLocal) return broken(pos);
    h = s.at(pos, 30);
    if (h.size() < 30 || !zip_local_header(h, 0)) return h.size() < 30 ? s.stop(pos) : broken(pos);
    const uint16_t flags = h.u16(6);
    uint64_t csize = h.u32(18);
    const uint32_t usize = h.u32(22);
    const uint16_t name_len = h.u16(26), extra_len = h.u16(28);
    const uint64_t data = pos + 30 + name_len + extra_len;
    if (csize == 0xFFFFFFFFu) {
      ByteView e = s.at(pos + 30 + name_len, extra_len);
      if (e.size() < extra_len) return s.stop(pos);
      if (!zip64_sizes(e.sub(0, extra_len), usize == 0xFFFFFFFFu, csize)) return broken(pos);
    }
    uint64_t next = 0;
    uint32_t crc = h.u32(14);
    const uint16_t method = h.u16(8);
    if ((flags & 8) && csize == 0) {
      if (!find_descriptor(s, data, next, crc, csize)) return s.stop(pos);
    } else {
      next = data + csize;
      if (next < data || next > s.end()) return s.stop(pos);
      if (flags & 8) {
        ByteView d = s.at(next, 4);
        if (d.size() < 4) return s.stop(pos);
        if (d.u32(0) == kZipDescriptor) {
          ByteView dd = s.at(next, 24);
          if (dd.size() >= 8) crc = dd.u32(4);
          next += (dd.size() >= 16 && dd.u32(8) == csize) ? 16 : 24;
        } else {
          ByteView dd = s.at(next, 4);
          crc = dd.u32(0);
          next += 12;
        }
      }
    }
    if (!(flags & 1)) {  // encrypted entries cannot be checked
      bool stopped = false;
      if (!zip_entry_checks(s, data, csize, method, crc, stopped)) return stopped ? s.stop(pos) : broken(pos);
    }
    pos = next;
    ++locals;
  }
  if (locals == 0) return broken(0);
  const uint64_t central = pos;
  // Past here every entry's data has passed its check. A directory of these entries that
  // breaks leaves every entry whole; one of other bytes says nothing of the entries lost.
  bool foreign = false;
  const WalkResult r = zip_directory(s, central, local_at, kMaxChecked, foreign);
  return foreign ? r : meaning(r, locals, locals);
}

WalkResult zip_directory(Stream& s, uint64_t central, const std::vector<uint64_t>& local_at, std::size_t max_checked,
                         bool& foreign) {
  uint64_t pos = central;
  unsigned entries = 0;
  for (;;) {
    ByteView c = s.at(pos, 4);
    if (c.size() < 4) return s.stop(central);
    if (c.u32(0) != kZipCentral) break;
    c = s.at(pos, 46);
    if (c.size() < 46) return s.stop(central);
    // Each entry names where its local header is: a directory that points elsewhere belongs
    // to other bytes than the entries walked (ZIP64 offsets stand in an extra field).
    const uint32_t local = c.u32(42);
    if (local != 0xFFFFFFFFu && local_at.size() <= max_checked &&
        !std::binary_search(local_at.begin(), local_at.end(), uint64_t{local})) {
      foreign = true;
      return broken(central);
    }
    pos += 46 + uint64_t{c.u16(28)} + c.u16(30) + c.u16(32);
    ++entries;
  }
  ByteView e = s.at(pos, 4);
  if (e.size() < 4) return s.stop(central);
  if (e.u32(0) == kZip64End) {
    ByteView z = s.at(pos, 12);
    if (z.size() < 12) return s.stop(central);
    const uint64_t size = z.u64(4);
    if (size > (uint64_t{1} << 20)) return broken(central);
    pos += 12 + size;
    ByteView l = s.at(pos, 20);
    if (l.size() < 20) return s.stop(central);
    if (l.u32(0) != kZip64Locator) return broken(central);
    pos += 20;
  }
  e = s.at(pos, 22);
  if (e.size() < 22) return s.stop(central);
  if (e.u32(0) != kZipEnd) return broken(central);
  const uint16_t total = e.u16(10);
  if (total != 0xFFFF && total != (entries & 0xFFFF)) return broken(central);
  const uint64_t end = pos + 22 + e.u16(20);
  if (end > s.end()) return s.stop(central);
  return whole(end);
}

// Names of the local headers that lie wholly inside the head, in order.
std::vector<std::string_view> zip_head_names(ByteView h) {
  std::vector<std::string_view> names;
  std::size_t pos = 0;
  while (names.size() < 16 && zip_local_header(h, pos) && h.fits(pos, 30)) {
    const uint16_t name_len = h.u16(pos + 26), extra_len = h.u16(pos + 28);
    if (!h.fits(pos + 30, name_len)) break;
    names.emplace_back(reinterpret_cast<const char*>(h.data() + pos + 30), name_len);
    const uint16_t flags = h.u16(pos + 6);
    const uint64_t csize = h.u32(pos + 18);
    if ((flags & 8) || csize == 0xFFFFFFFFu) break;
    const uint64_t next = pos + 30 + uint64_t{name_len} + extra_len + csize;
    if (next > h.size()) break;
    pos = static_cast<std::size_t>(next);
  }
  return names;
}

// The content of a first "mimetype" entry stored without compression, as ODF and EPUB have.
std::string_view zip_mimetype(ByteView h) {
  if (!zip_local_header(h, 0) || h.u16(8) != 0 || h.u16(26) != 8 || !has(h, 30, "mimetype")) return {};
  const std::size_t data = 38 + h.u16(28);
  const uint32_t size = h.u32(18);
  if (size > 128 || !h.fits(data, size)) return {};
  return {reinterpret_cast<const char*>(h.data() + data), size};
}

// An OOXML package: a ZIP whose first entries name the given part folder.
bool ooxml_with(ByteView h, std::string_view folder) {
  if (!zip_local_header(h, 0)) return false;
  for (std::string_view n : zip_head_names(h)) {
    if (n.substr(0, folder.size()) == folder) return true;
  }
  return false;
}
bool docx_starts(ByteView h) { return ooxml_with(h, "word/"); }
bool xlsx_starts(ByteView h) { return ooxml_with(h, "xl/"); }
bool pptx_starts(ByteView h) { return ooxml_with(h, "ppt/"); }
bool odt_starts(ByteView h) { return zip_mimetype(h) == "application/vnd.oasis.opendocument.text"; }
bool ods_starts(ByteView h) { return zip_mimetype(h) == "application/vnd.oasis.opendocument.spreadsheet"; }
bool odp_starts(ByteView h) { return zip_mimetype(h) == "application/vnd.oasis.opendocument.presentation"; }
bool epub_starts(ByteView h) { return zip_mimetype(h) == "application/epub+zip"; }

// ---------------------------------------------------------------------------------------------
// ISO base media (MP4, MOV, 3GP, M4A, HEIC, AVIF): top-level boxes (32-bit or 64-bit sizes)
// from ftyp on. The file ends where the next bytes are no top-level box; it is whole when it
// holds its movie (moov) or item (meta) box by then.

bool known_top_box(ByteView h, std::size_t off) {
  static constexpr std::array<std::string_view, 20> kTop = {
      "ftyp", "moov", "mdat", "free", "skip", "wide", "uuid", "meta", "pdin", "moof",
      "mfra", "sidx", "styp", "ssix", "prft", "emsg", "pnot", "PICT", "junk", "udta"};
  for (std::string_view t : kTop) {
    if (has(h, off, t)) return true;
  }
  return false;
}

std::string_view ftyp_brand(ByteView h) {
  const uint32_t size = be32(h, 0);
  if (!has(h, 4, "ftyp") || size < 16 || size > 512 || size % 4 != 0) return {};
  for (std::size_t i = 8; i < 12; ++i) {
    const uint8_t c = h.u8(i);
    if (c < 0x20 || c > 0x7E) return {};
  }
  return {reinterpret_cast<const char*>(h.data() + 8), 4};
}
bool ftyp_lists(ByteView h, std::string_view brand) {
  const uint32_t size = std::min<uint32_t>(be32(h, 0), static_cast<uint32_t>(h.size()));
  for (std::size_t i = 16; i + 4 <= size; i += 4) {
    if (has(h, i, brand)) return true;
  }
  return false;
}

bool heic_brand(std::string_view b) {
  return b == "heic" || b == "heix" || b == "heim" || b == "heis" || b == "hevc" || b == "hevx" ||
         b == "msf1";
}
bool heic_starts(ByteView h) {
  const std::string_view b = ftyp_brand(h);
  return heic_brand(b) || (b == "mif1" && !ftyp_lists(h, "avif"));
}
bool avif_starts(ByteView h) {
  const std::string_view b = ftyp_brand(h);
  return b == "avif" || b == "avis" || (b == "mif1" && ftyp_lists(h, "avif"));
}
bool mov_starts(ByteView h) {
  if (ftyp_brand(h) == "qt  ") return true;
  // Older QuickTime files start with the movie box or a "wide" placeholder before mdat.
  const uint32_t size = be32(h, 0);
  if (has(h, 4, "moov") && size >= 16) return has(h, 12, "mvhd") || has(h, 12, "cmov") || has(h, 12, "prfl");
  return has(h, 4, "wide") && size == 8 && has(h, 12, "mdat");
}
bool gp3_starts(ByteView h) {
  const std::string_view b = ftyp_brand(h);
  return b.substr(0, 3) == "3gp" || b.substr(0, 3) == "3g2";
}
bool m4a_starts(ByteView h) {
  const std::string_view b = ftyp_brand(h);
  return b == "M4A " || b == "M4B " || b == "M4P ";
}
bool mp4_starts(ByteView h) {
  const std::string_view b = ftyp_brand(h);
  return !b.empty() && !heic_starts(h) && !avif_starts(h) && b != "qt  " && b.substr(0, 3) != "crx";
}

WalkResult iso_walk(const ReadAt& read, uint64_t limit, unsigned max_reads) {
  Stream s(read, limit, max_reads);
  uint64_t pos = 0, box = 0;
  bool movie = false, first = true;
  for (;;) {
    ByteView h = s.at(pos, 8);
    if (h.size() < 8) {
      if (s.out_of_reads()) return {Outcome::Unknown, 0, 0};
      // The last box runs past the data: the boxes' sizes say how long the file was meant to be.
      if (pos > s.end()) return meaning(broken(box), box, pos);
      return movie ? whole(pos) : broken(pos);
    }
    if (!known_top_box(h, 4)) {
      if (first) return broken(0);
      return movie ? whole(pos) : broken(pos);
    }
    if (first && !has(h, 4, "ftyp") && !has(h, 4, "moov") && !has(h, 4, "wide")) return broken(0);
    first = false;
    uint64_t size = be32(h, 0), header = 8;
    if (size == 1) {
      ByteView l = s.at(pos, 16);
      if (l.size() < 16) return s.stop(pos);
      size = be64(l, 8);
      header = 16;
    } else if (size == 0) {
      // A box that runs to the end of the file: the structure cannot say where that is.
      return {Outcome::Unknown, 0, pos};
    }
    if (size < header) return movie ? whole(pos) : broken(pos);
    if (has(h, 4, "moov") || has(h, 4, "meta")) movie = true;
    if (size > s.end() - pos) return meaning(broken(pos), pos, add_capped(pos, size));
    box = pos;
    pos += size;
  }
}

// ---------------------------------------------------------------------------------------------
// PDF: the document ends at its last "%%EOF" (with its end of line) that is followed by no
// incremental update.

bool pdf_starts(ByteView h) { return has(h, 0, "%PDF-") && std::isdigit(h.u8(5)); }

// True when the bytes at `v` continue a PDF body: an object, a cross-reference section or
// table, a trailer or a comment.
bool pdf_continues(ByteView v) {
  std::size_t i = 0;
  while (i < v.size() && i < 64 && (v.u8(i) == '\r' || v.u8(i) == '\n' || v.u8(i) == ' ' || v.u8(i) == '\t')) ++i;
  if (has(v, i, "xref") || has(v, i, "trailer") || has(v, i, "startxref")) return true;
  if (has(v, i, "%") && !has(v, i, "%PDF-")) return true;
  std::size_t j = i;
  while (j < v.size() && std::isdigit(v.u8(j))) ++j;
  if (j == i || v.u8(j) != ' ') return false;
  std::size_t k = ++j;
  while (k < v.size() && std::isdigit(v.u8(k))) ++k;
  return k > j && has(v, k, " obj");
}

WalkResult pdf_walk(const ReadAt& read, uint64_t limit, unsigned max_reads) {
  Stream s(read, limit, max_reads);
  ByteView h = s.at(0, 6);
  if (h.size() < 6) return s.stop(0);
  if (!pdf_starts(h)) return broken(0);
  uint64_t pos = 5, last_end = 0;
  constexpr std::string_view kEof = "%%EOF";
  for (;;) {
    ByteView v = s.at(pos, kEof.size());
    if (v.size() < kEof.size()) {
      if (s.out_of_reads()) return {Outcome::Unknown, 0, 0};
      return last_end ? whole(last_end) : broken(0);
    }
    const std::size_t at = find(v, kEof);
    if (at == v.size()) {
      pos += v.size() - (kEof.size() - 1);
      continue;
    }
    uint64_t end = pos + at + kEof.size();
    ByteView after = s.at(end, 1);
    if (after.size() >= 1 && after.u8(0) == '\r') {
      ++end;
      after = s.at(end, 1);
    }
    if (after.size() >= 1 && after.u8(0) == '\n') ++end;
    last_end = end;
    ByteView next = s.at(end, 1);
    if (next.size() == 0) {
      if (s.out_of_reads()) return {Outcome::Unknown, 0, 0};
      return whole(last_end);
    }
    ByteView peek = s.at(end, std::min<uint64_t>(80, s.end() - end));
    if (!pdf_continues(peek.size() ? peek : next)) return whole(last_end);
    pos = end;
  }
}

// ---------------------------------------------------------------------------------------------
// Start tests of the types without a walk yet.

bool tiff_header(ByteView h) {
  return (has(h, 0, "II*\0") && h.u32(4) >= 8) || (has(h, 0, "MM\0*") && be32(h, 4) >= 8);
}
// The IFD0 entry with `tag` (value/offset field and count), when IFD0 lies inside the head.
bool ifd0_entry(ByteView h, uint16_t tag, uint32_t& value, uint32_t& count) {
  const bool little = h.u8(0) == 'I';
  auto u16 = [&](std::size_t o) { return little ? uint32_t{h.u16(o)} : be16(h, o); };
  auto u32 = [&](std::size_t o) { return little ? h.u32(o) : be32(h, o); };
  const uint32_t ifd = u32(4);
  if (!h.fits(ifd, 2)) return false;
  const uint32_t n = u16(ifd);
  for (uint32_t i = 0; i < n && i < 512; ++i) {
    const std::size_t e = ifd + 2 + std::size_t{i} * 12;
    if (!h.fits(e, 12)) return false;
    if (u16(e) == tag) {
      count = u32(e + 4);
      value = u32(e + 8);
      return true;
    }
  }
  return false;
}
bool tiff_make_is(ByteView h, std::string_view make) {
  uint32_t value = 0, count = 0;
  if (!ifd0_entry(h, 0x010F, value, count)) return false;
  const std::size_t at = count <= 4 ? 0 : value;  // short makes are stored in the entry itself
  return count > 4 && has(h, at, make);
}
bool cr2_starts(ByteView h) { return has(h, 0, "II*\0") && has(h, 8, "CR\x02\0"); }
bool nef_starts(ByteView h) { return tiff_header(h) && tiff_make_is(h, "NIKON"); }
bool arw_starts(ByteView h) { return tiff_header(h) && tiff_make_is(h, "SONY"); }
bool dng_starts(ByteView h) {
  uint32_t value = 0, count = 0;
  return tiff_header(h) && ifd0_entry(h, 0xC612, value, count);
}
bool orf_starts(ByteView h) { return has(h, 0, "IIRO") || has(h, 0, "IIRS") || has(h, 0, "MMOR"); }
bool rw2_starts(ByteView h) { return has(h, 0, "IIU\0") && h.u32(4) >= 8; }
bool tiff_starts(ByteView h) { return tiff_header(h) && !cr2_starts(h); }

bool bmp_starts(ByteView h) {
  if (!has(h, 0, "BM")) return false;
  const uint32_t size = h.u32(2), data = h.u32(10), dib = h.u32(14);
  if (dib != 12 && dib != 40 && dib != 52 && dib != 56 && dib != 64 && dib != 108 && dib != 124) return false;
  if (size < 14 + dib || data < 14 + dib || data >= size) return false;
  const uint32_t planes = dib == 12 ? h.u16(22) : h.u16(26);
  const uint32_t bpp = dib == 12 ? h.u16(24) : h.u16(28);
  return planes == 1 && (bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32);
}

bool riff_of(ByteView h, std::string_view form) { return has(h, 0, "RIFF") && has(h, 8, form) && h.u32(4) >= 4; }
bool webp_starts(ByteView h) { return riff_of(h, "WEBPVP8"); }
bool avi_starts(ByteView h) { return riff_of(h, "AVI "); }
bool wav_starts(ByteView h) { return riff_of(h, "WAVEfmt "); }

// The DocType of an EBML header inside the head.
std::string_view ebml_doctype(ByteView h) {
  if (!has(h, 0, "\x1a\x45\xdf\xa3")) return {};
  const std::size_t at = find(h.sub(0, std::min<std::size_t>(h.size(), 64)), "\x42\x82");
  if (at >= h.size()) return {};
  const uint8_t len = h.u8(at + 2);
  if ((len & 0x80) == 0) return {};
  const std::size_t n = len & 0x7F;
  if (!h.fits(at + 3, n)) return {};
  return {reinterpret_cast<const char*>(h.data() + at + 3), n};
}
bool mkv_starts(ByteView h) { return ebml_doctype(h) == "matroska"; }
bool webm_starts(ByteView h) { return ebml_doctype(h) == "webm"; }

// Length in bytes of the MPEG audio frame whose header is at `off`; 0 when it is no header.
std::size_t mp3_frame_length(ByteView h, std::size_t off) {
  if (!h.fits(off, 4) || h.u8(off) != 0xFF || (h.u8(off + 1) & 0xE0) != 0xE0) return 0;
  const uint8_t b1 = h.u8(off + 1), b2 = h.u8(off + 2);
  const int version = (b1 >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
  const int layer = (b1 >> 1) & 3;    // 1: III
  const int bitrate_index = b2 >> 4, rate_index = (b2 >> 2) & 3, padding = (b2 >> 1) & 1;
  if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return 0;
  static constexpr int kV1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static constexpr int kV2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static constexpr int kRates[3][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}};
  static constexpr int kRates1[] = {44100, 48000, 32000};
  const int bitrate = (version == 3 ? kV1 : kV2)[bitrate_index] * 1000;
  const int rate = version == 3 ? kRates1[rate_index] : kRates[version][rate_index];
  const int per = version == 3 ? 144 : 72;
  return static_cast<std::size_t>(per * bitrate / rate + padding);
}
bool mp3_starts(ByteView h) {
  if (has(h, 0, "ID3") && h.u8(3) >= 2 && h.u8(3) <= 4 && h.u8(4) != 0xFF) {
    for (std::size_t i = 6; i < 10; ++i) {
      if (h.u8(i) & 0x80) return false;
    }
    return true;
  }
  // Bare frames: three headers in a row, each where the one before says.
  std::size_t off = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t len = mp3_frame_length(h, off);
    if (len < 24) return false;
    off += len;
  }
  return true;
}
bool flac_starts(ByteView h) { return has(h, 0, "fLaC") && (h.u8(4) & 0x7F) == 0 && be32(h, 4) == 34; }
bool ogg_starts(ByteView h) { return has(h, 0, "OggS") && h.u8(4) == 0 && (h.u8(5) & 0x02) != 0; }

constexpr std::string_view kOleSignature("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8);
bool ole_starts(ByteView h) {
  const uint16_t shift = h.u16(30);
  return has(h, 0, kOleSignature) && h.u16(28) == 0xFFFE && (shift == 9 || shift == 12);
}
bool rtf_starts(ByteView h) { return has(h, 0, "{\\rtf"); }
bool sqlite_starts(ByteView h) {
  if (!has(h, 0, std::string_view("SQLite format 3\0", 16))) return false;
  const uint32_t page = be16(h, 16);
  return page == 1 || (page >= 512 && (page & (page - 1)) == 0);
}

// ---------------------------------------------------------------------------------------------
// Walks of the formats that say their own length.

// A BMP is as long as its header says, when the pixel rows it describes fit in that length.
WalkResult bmp_walk(const ReadAt& read, uint64_t limit, unsigned max_reads) {
  Stream s(read, limit, max_reads);
  ByteView h = s.at(0, 54);
  if (h.size() < 30) return s.stop(0);
  if (!bmp_starts(h)) return broken(0);
  const uint64_t size = h.u32(2), data = h.u32(10);
  if (h.u32(14) >= 40 && h.u32(30) == 0) {  // uncompressed: rows of whole 32-bit words
    const uint64_t width = static_cast<uint32_t>(std::abs(h.i32(18)));
    const uint64_t height = static_cast<uint32_t>(std::abs(h.i32(22)));
    const uint64_t row = (width * h.u16(28) + 31) / 32 * 4;
    if (data + row * height > size) return broken(0);
  }
  if (size > s.end()) return meaning(s.stop(0), 0, size);
  ByteView last = s.at(size - 1, 1);
  if (last.size() == 0) return meaning(s.stop(0), 0, size);
  return whole(size);
}

// RIFF (WebP, AVI, WAV): the form's length, checked by walking its chunks to exactly that end.
WalkResult riff_walk(const ReadAt& read, uint64_t limit, unsigned max_reads) {
  Stream s(read, limit, max_reads);
  ByteView h = s.at(0, 12);
  if (h.size() < 12) return s.stop(0);
  if (!has(h, 0, "RIFF")) return broken(0);
  const uint64_t end = 8 + uint64_t{h.u32(4)};
  uint64_t pos = 12;
  while (pos < end) {
    ByteView c = s.at(pos, 8);
    if (c.size() < 8) return meaning(s.stop(pos), pos, end);
    for (std::size_t i = 0; i < 4; ++i) {
      if (c.u8(i) < 0x20 || c.u8(i) > 0x7E) return meaning(broken(pos), pos, end);
    }
    const uint64_t next = pos + 8 + c.u32(4) + (c.u32(4) & 1);
    if (next > end + 1) return meaning(broken(pos), pos, end);
    if (next > s.end()) return meaning(s.stop(pos), pos, end);
    ByteView last = s.at(std::min(next, end) - 1, 1);
    if (last.size() == 0) return meaning(s.stop(pos), pos, end);
    pos = next;
  }
  return whole(end);
}

// SQLite: page size times the page count of the header, when the header's count is current.
WalkResult sqlite_walk(const ReadAt& read, uint64_t limit, unsigned max_reads) {
  Stream s(read, limit, max_reads);
  ByteView h = s.at(0, 100);
  if (h.size() < 100) return s.stop(0);
  if (!sqlite_starts(h)) return broken(0);
  const uint64_t page = be16(h, 16) == 1 ? 65536 : be16(h, 16);
  const uint64_t pages = be32(h, 28);
  if (pages == 0 || be32(h, 92) != be32(h, 24)) return {Outcome::Unknown, 0, 0};
  const uint64_t size = page * pages;
  if (size > s.end()) return meaning(s.stop(0), 0, size);
  ByteView last = s.at(size - 1, 1);
  if (last.size() == 0) return meaning(s.stop(0), 0, size);
  return whole(size);
}

// The CRC of an Ogg page (polynomial 0x04C11DB7, not reflected, the CRC field taken as zero).
uint32_t ogg_crc(uint32_t crc, const uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= uint32_t{p[i]} << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// Ogg: pages with their checksums, up to the page that ends the last open stream.
WalkResult ogg_walk(const ReadAt& read, uint64_t limit, unsigned max_reads) {
  Stream s(read, limit, max_reads);
  uint64_t pos = 0;
  int open_streams = 0;
  for (;;) {
    ByteView h = s.at(pos, 27);
    if (h.size() < 27) return s.stop(pos);
    if (!has(h, 0, "OggS") || h.u8(4) != 0) return broken(pos);
    const std::size_t segments = h.u8(26);
    ByteView t = s.at(pos, 27 + segments);
    if (t.size() < 27 + segments) return s.stop(pos);
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += t.u8(27 + i);
    const std::size_t page = 27 + segments + body;
    ByteView p = s.at(pos, page);
    if (p.size() < page) return s.stop(pos);
    const uint8_t zero[4] = {0, 0, 0, 0};
    uint32_t crc = ogg_crc(0, p.data(), 22);
    crc = ogg_crc(crc, zero, 4);
    crc = ogg_crc(crc, p.data() + 26, page - 26);
    if (crc != p.u32(22)) return broken(pos);
    const uint8_t type = p.u8(5);
    if (type & 0x02) ++open_streams;
    if (type & 0x04) --open_streams;
    pos += page;
    if (open_streams <= 0) return whole(pos);
  }
}

// MP3: an ID3v2 tag, then frames each where the one before says, then an optional ID3v1 tag.
WalkResult mp3_walk(const ReadAt& read, uint64_t limit, unsigned max_reads) {
  Stream s(read, limit, max_reads);
  ByteView h = s.at(0, 10);
  if (h.size() < 10) return s.stop(0);
  uint64_t pos = 0;
  if (has(h, 0, "ID3")) {
    pos = 10 + ((uint64_t{h.u8(6)} & 0x7F) << 21 | (uint64_t{h.u8(7)} & 0x7F) << 14 |
                (uint64_t{h.u8(8)} & 0x7F) << 7 | (h.u8(9) & 0x7F));
    if (h.u8(5) & 0x10) pos += 10;  // footer
  }
  unsigned frames = 0;
  for (;;) {
    ByteView f = s.at(pos, 4);
    const std::size_t len = f.size() >= 4 ? mp3_frame_length(f, 0) : 0;
    if (len == 0) {
      if (f.size() < 4 && s.out_of_reads()) return {Outcome::Unknown, 0, 0};
      if (frames < 2) return f.size() < 4 ? s.stop(pos) : broken(pos);
      ByteView tag = s.at(pos, 128);
      if (tag.size() >= 128 && has(tag, 0, "TAG")) pos += 128;
      return whole(pos);
    }
    if (pos + len > s.end()) return frames < 2 ? s.stop(pos) : whole(pos);
    pos += len;
    ++frames;
  }
}

// Length of an EBML variable-size integer at `off` (1 to 8), its value with the marker bit
// cleared, and whether every value bit is set (an unknown size).
bool ebml_vint(ByteView v, std::size_t off, std::size_t& len, uint64_t& value, bool& unknown) {
  const uint8_t first = v.u8(off);
  if (first == 0) return false;
  len = 1;
  while (!(first & (0x80 >> (len - 1)))) ++len;
  if (!v.fits(off, len)) return false;
  value = first & (0xFF >> len);
  bool all = value == (0xFFu >> len);
  for (std::size_t i = 1; i < len; ++i) {
    value = (value << 8) | v.u8(off + i);
    all = all && v.u8(off + i) == 0xFF;
  }
  unknown = all;
  return true;
}

// Matroska and WebM: the EBML header, then the Segment with its size.
WalkResult ebml_walk(const ReadAt& read, uint64_t limit, unsigned max_reads) {
  Stream s(read, limit, max_reads);
  ByteView h = s.at(0, 64);
  if (h.size() < 16) return s.stop(0);
  std::size_t len = 0;
  uint64_t size = 0;
  bool unknown = false;
  if (!has(h, 0, "\x1a\x45\xdf\xa3") || !ebml_vint(h, 4, len, size, unknown) || unknown) return broken(0);
  const uint64_t segment = 4 + len + size;
  ByteView g = s.at(segment, 12);
  if (g.size() < 12) return s.stop(0);
  if (!has(g, 0, "\x18\x53\x80\x67") || !ebml_vint(g, 4, len, size, unknown)) return broken(segment);
  if (unknown) return {Outcome::Unknown, 0, 0};
  const uint64_t end = segment + 4 + len + size;
  if (end < segment) return s.stop(segment);
  if (end > s.end()) return meaning(s.stop(segment), segment, end);
  ByteView last = s.at(end - 1, 1);
  if (last.size() == 0) return meaning(s.stop(segment), segment, end);
  return whole(end);
}

// RTF: text whose braces balance; it ends at the brace that closes the first.
WalkResult rtf_walk(const ReadAt& read, uint64_t limit, unsigned max_reads) {
  Stream s(read, limit, max_reads);
  uint64_t pos = 0;
  int64_t depth = 0;
  bool escaped = false;
  for (;;) {
    ByteView v = s.at(pos, 1);
    if (v.size() == 0) return s.stop(0);
    for (std::size_t i = 0; i < v.size(); ++i) {
      const uint8_t c = v.u8(i);
      if (c == 0) return broken(0);
      if (escaped) {
        escaped = false;
        continue;
      }
      if (c == '\\') escaped = true;
      else if (c == '{') ++depth;
      else if (c == '}' && --depth == 0) {
        uint64_t end = pos + i + 1;
        // Keep the line end a writer puts after the last brace.
        ByteView after = s.at(end, 1);
        if (after.size() && after.u8(0) == '\r') after = s.at(++end, 1);
        if (after.size() && after.u8(0) == '\n') ++end;
        return whole(end);
      }
    }
    pos += v.size();
  }
}

// TIFF and the camera raw files built on it: every image file directory reachable from the
// header (the chain of next-IFD links, SubIFDs, the Exif, GPS and interoperability IFDs),
// and every block their entries point at (values longer than four bytes, strips, tiles, an
// embedded JPEG). The file ends after the last of these.
WalkResult tiff_walk(const ReadAt& read, uint64_t limit, unsigned max_reads) {
  Stream s(read, limit, max_reads);
  ByteView h = s.at(0, 8);
  if (h.size() < 8) return s.stop(0);
  const bool little = h.u8(0) == 'I';
  if (h.u8(0) != h.u8(1) || (h.u8(0) != 'I' && h.u8(0) != 'M')) return broken(0);
  auto r16 = [little](ByteView v, std::size_t o) { return little ? uint32_t{v.u16(o)} : be16(v, o); };
  auto r32 = [little](ByteView v, std::size_t o) { return little ? v.u32(o) : be32(v, o); };
  static constexpr uint32_t kTypeBytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  constexpr std::size_t kMaxIfds = 64;
  constexpr uint32_t kMaxEntries = 4096;
  constexpr uint32_t kMaxArray = 1 << 16;
  uint64_t end = 8;
  std::vector<uint64_t> todo{r32(h, 4)};
  std::vector<uint64_t> seen;
  // The values of an entry that holds offsets or byte counts (SHORT or LONG, inline when
  // they fit in four bytes).
  auto values = [&](ByteView e, std::size_t at, std::vector<uint64_t>& out) -> bool {
    const uint32_t type = r16(e, at + 2), count = r32(e, at + 4);
    if ((type != 3 && type != 4 && type != 13) || count > kMaxArray) return false;
    const uint32_t size = type == 3 ? 2 : 4;
    const uint64_t bytes = uint64_t{count} * size;
    ByteView v = bytes <= 4 ? e.sub(at + 8, 4) : s.at(r32(e, at + 8), static_cast<std::size_t>(bytes));
    if (v.size() < bytes) return false;
    out.clear();
    for (uint32_t i = 0; i < count; ++i) out.push_back(size == 2 ? r16(v, i * 2) : r32(v, i * 4));
    return true;
  };
  std::vector<uint64_t> offsets, counts, list;
  while (!todo.empty()) {
    const uint64_t ifd = todo.back();
    todo.pop_back();
    if (ifd < 8 || std::find(seen.begin(), seen.end(), ifd) != seen.end()) continue;
    if (seen.size() >= kMaxIfds) return {Outcome::Unknown, 0, 0};
    seen.push_back(ifd);
    ByteView c = s.at(ifd, 2);
    if (c.size() < 2) return s.stop(0);
    const uint32_t n = r16(c, 0);
    if (n == 0 || n > kMaxEntries) return broken(0);
    const std::size_t table = 2 + std::size_t{n} * 12 + 4;
    ByteView e = s.at(ifd, table);
    if (e.size() < table) return s.stop(0);
    // The view may move with later reads: keep the table.
    const std::vector<uint8_t> copy(e.data(), e.data() + table);
    const ByteView t(copy.data(), copy.size());
    end = std::max(end, ifd + table);
    struct Pair {
      uint32_t offset_tag, count_tag;
    };
    static constexpr Pair kBlocks[] = {{273, 279}, {324, 325}, {513, 514}};
    for (uint32_t i = 0; i < n; ++i) {
      const std::size_t at = 2 + std::size_t{i} * 12;
      const uint32_t tag = r16(t, at), type = r16(t, at + 2), count = r32(t, at + 4);
      if (type == 0 || type > 13) continue;  // unknown types are skipped, as readers do
      const uint64_t bytes = uint64_t{count} * kTypeBytes[type];
      if (bytes > 4) {
        const uint64_t data_end = uint64_t{r32(t, at + 8)} + bytes;
        if (data_end > s.end()) return s.stop(0);
        end = std::max(end, data_end);
      }
      if (tag == 330 || tag == 34665 || tag == 34853 || tag == 40965) {
        if (!values(t, at, list)) return broken(0);
        for (const uint64_t v : list) todo.push_back(v);
      }
      for (const Pair& p : kBlocks) {
        if (tag != p.offset_tag) continue;
        if (!values(t, at, offsets)) return broken(0);
        bool paired = false;
        for (uint32_t j = 0; j < n; ++j) {
          if (r16(t, 2 + std::size_t{j} * 12) != p.count_tag) continue;
          if (p.count_tag == 514) {  // one LONG: the embedded JPEG's length
            counts.assign(1, r32(t, 2 + std::size_t{j} * 12 + 8));
          } else if (!values(t, 2 + std::size_t{j} * 12, counts)) {
            return broken(0);
          }
          paired = true;
        }
        if (!paired || counts.size() != offsets.size()) return broken(0);
        for (std::size_t k = 0; k < offsets.size(); ++k) {
          const uint64_t block_end = offsets[k] + counts[k];
          if (block_end > s.end()) return s.stop(0);
          end = std::max(end, block_end);
        }
      }
    }
    if (const uint32_t next = r32(t, table - 4); next != 0) todo.push_back(next);
  }
  if (end > s.end()) return s.stop(0);
  if (s.at(end - 1, 1).size() == 0) return s.stop(0);
  return whole(end);
}

// OLE2 compound files (DOC, XLS, PPT, MSG): the file is the header sector and the sectors its
// allocation table uses; the table's sectors are found through the header and the DIFAT
// chain, and the directory must start with the root entry.
WalkResult ole_walk(const ReadAt& read, uint64_t limit, unsigned max_reads) {
  Stream s(read, limit, max_reads);
  ByteView h0 = s.at(0, 512);
  if (h0.size() < 512) return s.stop(0);
  if (!ole_starts(h0)) return broken(0);
  const std::vector<uint8_t> header(h0.data(), h0.data() + 512);
  const ByteView h(header.data(), header.size());
  const uint64_t sector = uint64_t{1} << h.u16(30);
  const uint64_t per = sector / 4;
  const uint32_t fat_sectors = h.u32(44);
  const uint32_t first_dir = h.u32(48);
  // No table can describe more sectors than the search may read.
  const uint64_t most = limit / sector + 1;
  if (fat_sectors == 0 || fat_sectors > most / per + 1) return broken(0);
  constexpr uint32_t kFree = 0xFFFFFFFFu;
  auto position = [sector](uint64_t n) { return (n + 1) * sector; };
  std::vector<uint32_t> fat_list;
  for (uint32_t i = 0; i < 109 && fat_list.size() < fat_sectors; ++i) fat_list.push_back(h.u32(76 + i * 4));
  uint32_t difat = h.u32(68);
  for (uint32_t k = 0; fat_list.size() < fat_sectors; ++k) {
    if (difat >= most || k > fat_sectors) return broken(0);
    ByteView d = s.at(position(difat), static_cast<std::size_t>(sector));
    if (d.size() < sector) return s.stop(0);
    for (uint64_t i = 0; i + 1 < per && fat_list.size() < fat_sectors; ++i) fat_list.push_back(d.u32(i * 4));
    difat = d.u32((per - 1) * 4);
  }
  // The highest sector the table does not mark free.
  uint64_t last = 0;
  bool any = false;
  for (std::size_t k = 0; k < fat_list.size(); ++k) {
    if (fat_list[k] >= most) return broken(0);
    ByteView f = s.at(position(fat_list[k]), static_cast<std::size_t>(sector));
    if (f.size() < sector) return s.stop(0);
    for (uint64_t i = 0; i < per; ++i) {
      if (f.u32(i * 4) != kFree) {
        last = k * per + i;
        any = true;
      }
    }
  }
  if (!any || first_dir > last) return broken(0);
  ByteView root = s.at(position(first_dir), 128);
  if (root.size() < 128) return s.stop(0);
  static constexpr char kRoot[] = "Root Entry";
  for (std::size_t i = 0; i < sizeof kRoot - 1; ++i) {
    if (root.u16(i * 2) != static_cast<uint8_t>(kRoot[i])) return broken(0);
  }
  if (root.u8(66) != 5) return broken(0);
  const uint64_t end = position(last + 1);
  if (end > s.end()) return meaning(s.stop(512), 512, end);
  if (s.at(end - 1, 1).size() == 0) return meaning(s.stop(512), 512, end);
  return whole(end);
}

// Whether every chunk offset of the movie box lies inside a media data box.
bool iso_chunks_check(const ReadAt& read, uint64_t size, unsigned max_reads) {
  Stream s(read, size, max_reads);
  struct Range {
    uint64_t from = 0, to = 0;
    int depth = 0;
  };
  std::vector<Range> media, todo;
  // A box's size and header length at `pos` inside [pos, to); false when it does not fit.
  auto box_at = [&s](uint64_t pos, uint64_t to, ByteView& head, uint64_t& box, uint64_t& header) {
    head = s.at(pos, 8);
    if (head.size() < 8) return false;
    box = be32(head, 0);
    header = 8;
    if (box == 1) {
      ByteView l = s.at(pos, 16);
      if (l.size() < 16) return false;
      box = be64(l, 8);
      header = 16;
      head = l;
    } else if (box == 0) {
      box = to - pos;
    }
    return box >= header && box <= to - pos;
  };
  constexpr std::size_t kMaxBoxes = 256;
  uint64_t pos = 0;
  while (size - pos >= 8) {
    ByteView h;
    uint64_t box = 0, header = 0;
    if (!box_at(pos, size, h, box, header)) return false;
    if (has(h, 4, "mdat")) media.push_back({pos + header, pos + box, 0});
    if (has(h, 4, "moov")) todo.push_back({pos + header, pos + box, 0});
    if (media.size() + todo.size() > kMaxBoxes) return false;
    pos += box;
  }
  if (media.empty()) return false;
  unsigned tables = 0;
  std::size_t containers = 0;
  while (!todo.empty()) {
    const Range r = todo.back();
    todo.pop_back();
    for (uint64_t p = r.from; r.to - p >= 8;) {
      ByteView h;
      uint64_t box = 0, header = 0;
      if (!box_at(p, r.to, h, box, header)) return false;
      const bool inner = has(h, 4, "trak") || has(h, 4, "mdia") || has(h, 4, "minf") || has(h, 4, "stbl");
      if (inner && r.depth < 6) {
        if (++containers > kMaxBoxes) return false;
        todo.push_back({p + header, p + box, r.depth + 1});
      }
      const bool wide = has(h, 4, "co64");
      if (wide || has(h, 4, "stco")) {
        ByteView f = s.at(p + header, 8);
        if (f.size() < 8) return false;
        const uint64_t count = be32(f, 4), width = wide ? 8 : 4;
        if (count > (box - header - 8) / width) return false;
        ++tables;
        const uint64_t first = p + header + 8;
        constexpr uint64_t kBatch = 1 << 16;
        for (uint64_t i = 0; i < count;) {
          const uint64_t n = std::min(count - i, kBatch);
          ByteView e = s.at(first + i * width, static_cast<std::size_t>(n * width));
          if (e.size() < n * width) return false;
          for (uint64_t k = 0; k < n; ++k) {
            const uint64_t chunk = wide ? be64(e, static_cast<std::size_t>(k * 8)) : be32(e, static_cast<std::size_t>(k * 4));
            const bool inside = std::any_of(media.begin(), media.end(),
                                            [chunk](const Range& m) { return chunk >= m.from && chunk < m.to; });
            if (!inside) return false;
          }
          i += n;
        }
      }
      p += box;
    }
  }
  return tables > 0;
}

std::vector<FileType> make_types() {
  // Particular types stand before the general ones whose start they share.
  return {
      {"JPEG", {"jpg", "jpeg", "jpe", "jfif"}, jpeg_starts, jpeg_walk},
      {"PNG", {"png"}, png_starts, png_walk},
      {"GIF", {"gif"}, gif_starts, gif_walk},
      {"BMP", {"bmp", "dib"}, bmp_starts, bmp_walk},
      {"CR2", {"cr2"}, cr2_starts, tiff_walk},
      {"NEF", {"nef", "nrw"}, nef_starts, tiff_walk},
      {"ARW", {"arw", "srf", "sr2"}, arw_starts, tiff_walk},
      {"DNG", {"dng"}, dng_starts, tiff_walk},
      {"ORF", {"orf"}, orf_starts, tiff_walk},
      {"RW2", {"rw2"}, rw2_starts, tiff_walk},
      {"TIFF", {"tif", "tiff"}, tiff_starts, tiff_walk},
      {"HEIC", {"heic", "heif", "hif"}, heic_starts, iso_walk},
      {"AVIF", {"avif"}, avif_starts, iso_walk},
      {"WebP", {"webp"}, webp_starts, riff_walk},
      {"MOV", {"mov", "qt"}, mov_starts, iso_walk},
      {"3GP", {"3gp", "3g2"}, gp3_starts, iso_walk},
      {"M4A", {"m4a", "m4b", "m4p"}, m4a_starts, iso_walk},
      {"MP4", {"mp4", "m4v"}, mp4_starts, iso_walk},
      {"AVI", {"avi"}, avi_starts, riff_walk},
      {"WAV", {"wav"}, wav_starts, riff_walk},
      {"WebM", {"webm"}, webm_starts, ebml_walk},
      {"MKV", {"mkv", "mka", "mk3d"}, mkv_starts, ebml_walk},
      {"MP3", {"mp3"}, mp3_starts, mp3_walk},
      {"FLAC", {"flac"}, flac_starts, flac_walk},
      {"OGG", {"ogg", "oga", "ogv", "opus"}, ogg_starts, ogg_walk},
      {"PDF", {"pdf"}, pdf_starts, pdf_walk},
      {"ODT", {"odt"}, odt_starts, zip_walk},
      {"ODS", {"ods"}, ods_starts, zip_walk},
      {"ODP", {"odp"}, odp_starts, zip_walk},
      {"EPUB", {"epub"}, epub_starts, zip_walk},
      {"DOCX", {"docx", "docm", "dotx"}, docx_starts, zip_walk},
      {"XLSX", {"xlsx", "xlsm", "xltx"}, xlsx_starts, zip_walk},
      {"PPTX", {"pptx", "pptm", "ppsx"}, pptx_starts, zip_walk},
      {"ZIP", {"zip", "jar"}, zip_starts, zip_walk},
      {"OLE2", {"doc", "xls", "ppt", "msg", "dot", "xlt", "pot", "pps"}, ole_starts, ole_walk},
      {"RTF", {"rtf"}, rtf_starts, rtf_walk},
      {"SQLite", {"sqlite", "db", "sqlite3", "db3"}, sqlite_starts, sqlite_walk},
  };
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

double whole_share(uint64_t whole, uint64_t meant) {
  if (meant == 0) return -1;
  return static_cast<double>(std::min(whole, meant)) / static_cast<double>(meant);
}

const std::vector<FileType>& file_types() {
  static const std::vector<FileType> types = make_types();
  return types;
}

const FileType* type_for_extension(std::string_view ext) {
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  if (ext.empty()) return nullptr;
  for (const FileType& t : file_types()) {
    for (std::string_view e : t.extensions) {
      if (same_text(e, ext)) return &t;
    }
  }
  return nullptr;
}

bool iso_chunks_in_media(const ReadAt& read, uint64_t size, unsigned max_reads) {
  return iso_chunks_check(read, size, max_reads);
}

const FileType* type_for_head(ByteView head) {
  for (const FileType& t : file_types()) {
    if (t.starts(head)) return &t;
  }
  return nullptr;
}

}  // namespace norvex::carve
