#include "carve/jpeg_check.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>
// jpeglib.h wants size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

namespace norvex::carve {

namespace {

constexpr std::size_t kChunk = 256 * 1024;
// Pictures above this are left undecided rather than decoded (a crafted header can ask for
// any size; a progressive picture keeps all its coefficients in memory).
constexpr uint64_t kMaxPixels = uint64_t{120} << 20;
constexpr long kMaxMemory = 256L << 20;

struct Source {
  jpeg_source_mgr mgr{};
  const ReadAt* read = nullptr;
  uint64_t size = 0;
  uint64_t next = 0;  // where the next chunk starts
  bool ran_out = false;
  std::vector<uint8_t> buffer;
};

struct Errors {
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
  int warnings = 0;
  JDIMENSION rows_before_warning = 0;  // rows output when the first warning came
};

void init_source(j_decompress_ptr) {}

boolean fill_input(j_decompress_ptr cinfo) {
  auto* s = reinterpret_cast<Source*>(cinfo->src);
  static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
  const uint64_t left = s->size > s->next ? s->size - s->next : 0;
  const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kChunk, left));
  const std::size_t got = want == 0 ? 0 : (*s->read)(s->next, std::span<uint8_t>(s->buffer.data(), want));
  if (got == 0) {
    // The data ends before the picture does: the decoder is given an end marker, and the
    // shortfall counts as corrupt data.
    s->ran_out = true;
    s->mgr.next_input_byte = kEnd;
    s->mgr.bytes_in_buffer = 2;
    return TRUE;
  }
  s->next += got;
  s->mgr.next_input_byte = s->buffer.data();
  s->mgr.bytes_in_buffer = got;
  return TRUE;
}

void skip_input(j_decompress_ptr cinfo, long n) {
  auto* s = reinterpret_cast<Source*>(cinfo->src);
  while (n > 0) {
    if (s->mgr.bytes_in_buffer == 0) fill_input(cinfo);
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), s->mgr.bytes_in_buffer);
    s->mgr.next_input_byte += k;
    s->mgr.bytes_in_buffer -= k;
    n -= static_cast<long>(k);
    if (s->ran_out) return;
  }
}

void term_source(j_decompress_ptr) {}

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<Errors*>(cinfo->err);
  std::longjmp(e->jump, 1);
}

// Level -1 is a warning about the data (corrupt, premature end, extraneous bytes); other
// levels are trace messages. Nothing is printed.
void on_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  auto* e = reinterpret_cast<Errors*>(cinfo->err);
  if (e->warnings++ == 0 && cinfo->is_decompressor)
    e->rows_before_warning = reinterpret_cast<j_decompress_ptr>(cinfo)->output_scanline;
}

// Rows of a picture coded in one sequential scan that came out before the first warning (or
// the error that ended the decoding). A first warning after the last row, with data left
// (bytes over before the end marker), says only that a break lies somewhere: not told.
void tell_rows(const jpeg_decompress_struct& cinfo, const Errors& errors, bool ran_out, JpegWhole* part) {
  if (part == nullptr || cinfo.output_height == 0) return;
  const uint64_t whole = std::min<uint64_t>(errors.warnings > 0 ? errors.rows_before_warning : cinfo.output_scanline,
                                            cinfo.output_height);
  if (errors.warnings > 0 && whole == cinfo.output_height && !ran_out) return;
  *part = {whole, cinfo.output_height};
}

}  // namespace

JpegDecode decode_jpeg(const ReadAt& read, uint64_t size, JpegWhole* part) {
  if (part != nullptr) *part = {};
  jpeg_decompress_struct cinfo{};
  Errors errors;
  Source source;
  source.read = &read;
  source.size = size;
  source.buffer.resize(kChunk);
  std::vector<JSAMPLE> row;
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = on_error;
  errors.mgr.emit_message = on_message;
  // Everything the decoder holds is released on either way out.
  volatile bool created = false;
  // Rows say how much is whole only where the picture comes out row by row as its data is
  // read: one sequential scan (a progressive picture is read to its end before any row).
  volatile bool row_by_row = false;
  if (setjmp(errors.jump) != 0) {
    const bool out_of_memory = errors.mgr.msg_code == JERR_OUT_OF_MEMORY || errors.mgr.msg_code == JERR_NO_BACKING_STORE;
    if (row_by_row && !out_of_memory) tell_rows(cinfo, errors, source.ran_out, part);
    if (created) jpeg_destroy_decompress(&cinfo);
    return out_of_memory ? JpegDecode::Unknown : JpegDecode::Corrupt;
  }
  jpeg_create_decompress(&cinfo);
  created = true;
  cinfo.mem->max_memory_to_use = kMaxMemory;
  source.mgr.init_source = init_source;
  source.mgr.fill_input_buffer = fill_input;
  source.mgr.skip_input_data = skip_input;
  source.mgr.resync_to_restart = jpeg_resync_to_restart;
  source.mgr.term_source = term_source;
  cinfo.src = &source.mgr;
  jpeg_read_header(&cinfo, TRUE);
  if (uint64_t{cinfo.image_width} * cinfo.image_height > kMaxPixels) {
    jpeg_destroy_decompress(&cinfo);
    return JpegDecode::Unknown;
  }
  cinfo.scale_num = 1;
  cinfo.scale_denom = 8;
  cinfo.dct_method = JDCT_IFAST;
  cinfo.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&cinfo);
  row_by_row = !cinfo.progressive_mode && cinfo.comps_in_scan == cinfo.num_components && errors.warnings == 0;
  row.resize(static_cast<std::size_t>(cinfo.output_width) * static_cast<std::size_t>(cinfo.output_components));
  JSAMPROW rows[1] = {row.data()};
  while (cinfo.output_scanline < cinfo.output_height) {
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) break;
  }
  jpeg_finish_decompress(&cinfo);
  const bool clean = errors.warnings == 0 && !source.ran_out;
  if (row_by_row) tell_rows(cinfo, errors, source.ran_out, part);
  jpeg_destroy_decompress(&cinfo);
  return clean ? JpegDecode::Clean : JpegDecode::Corrupt;
}

namespace {

// The candidate's bytes, read in chunks from its start and never past `size`.
class ByteSource {
 public:
  ByteSource(const ReadAt& read, uint64_t size) : read_(read), size_(size), buffer_(new uint8_t[kChunk]) {}
  // The next byte, or -1 at the end of the data.
  int get() {
    if (pos_ == len_ && !fill()) return -1;
    return buffer_[pos_++];
  }
  bool skip(uint64_t n) {
    while (n > 0) {
      if (pos_ == len_ && !fill()) return false;
      const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(n, len_ - pos_));
      pos_ += k;
      n -= k;
    }
    return true;
  }
  const uint8_t* here() const { return buffer_.get() + pos_; }
  std::size_t ahead() const { return len_ - pos_; }
  void advance(std::size_t k) { pos_ += k; }
  int u16() {
    const int a = get();
    const int b = get();
    return a < 0 || b < 0 ? -1 : (a << 8) | b;
  }

 private:
  bool fill() {
    const uint64_t left = size_ > next_ ? size_ - next_ : 0;
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kChunk, left));
    const std::size_t got = want == 0 ? 0 : read_(next_, std::span<uint8_t>(buffer_.get(), want));
    if (got == 0) return false;
    next_ += got;
    pos_ = 0;
    len_ = std::min(got, want);
    return true;
  }

  const ReadAt& read_;
  uint64_t size_;
  uint64_t next_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;  // not cleared: only what was read is looked at
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// A Huffman table in the form the walk uses: for codes of up to kFast bits, one lookup gives
// what the walk needs of the symbol (packed by `entry`); longer codes are found by length.
constexpr int kFast = 10;
// AC codes are also looked up two at a time, kPair bits at once.
constexpr int kPair = 11;
constexpr uint32_t kPairValid = 1u << 24;

// A symbol as the walk uses it: the bits it takes with its magnitude bits (at most 31), how
// far it moves along the block's coefficients, and whether it ends the block.
constexpr uint16_t kValid = 1 << 11;
constexpr uint16_t kEndOfBlock = 1 << 10;
uint16_t entry(int len, int symbol, bool dc) {
  if (dc) return static_cast<uint16_t>(kValid | (len + symbol));
  const int run = symbol >> 4;
  const int size = symbol & 15;
  if (size != 0) return static_cast<uint16_t>(kValid | ((run + 1) << 5) | (len + size));
  if (run == 15) return static_cast<uint16_t>(kValid | (16 << 5) | len);
  return static_cast<uint16_t>(kValid | kEndOfBlock | len);
}

struct Huffman {
  bool defined = false;
  bool dc = false;
  int built = 0;  // 1: built for the walk; -1: a table libjpeg refuses
  uint8_t counts[17] = {};
  uint8_t symbols[256] = {};
  int nsymbols = 0;
  // Built for the scan.
  uint16_t fast[1 << kFast] = {};  // entry(); 0: the code is longer
  uint32_t pairs[1 << kPair] = {};  // AC tables: pair(); 0: the first code is longer
  int32_t max_code[18] = {};       // the largest code of each length; -1: none
  int32_t first[17] = {};          // symbols[] index of a length's code 0

  // False where libjpeg would refuse the table: over-full, all-ones code, DC size over 15.
  bool build() {
    if (dc)
      for (int i = 0; i < nsymbols; ++i)
        if (symbols[i] > 15) return false;
    int32_t code = 0;
    int k = 0;
    for (int len = 1; len <= 16; ++len) {
      const int n = counts[len];
      // Every code must fit in its length and none be all ones.
      if (n > 0 && code + n >= (1 << len)) return false;
      first[len] = k - code;
      max_code[len] = n == 0 ? -1 : code + n - 1;
      for (int i = 0; i < n; ++i, ++code, ++k) {
        if (len <= kFast) {
          const int shift = kFast - len;
          for (int j = 0; j < (1 << shift); ++j) fast[(code << shift) | j] = entry(len, symbols[k], dc);
        }
      }
      code <<= 1;
    }
    max_code[17] = INT32_MAX;
    if (!dc) build_pairs();
    return true;
  }

  // The code at the top of the `len`-bit value v, as entry(); 0 when no code fits in it.
  uint16_t code_in(uint32_t v, int len) const {
    for (int l = 1; l <= len; ++l) {
      const int32_t code = static_cast<int32_t>(v >> (len - l));
      if (code <= max_code[l]) return entry(l, symbols[first[l] + code], false);
    }
    return 0;
  }
  // For each kPair-bit value: its first symbol, and the next one too where that one's code
  // lies inside the value as well (its magnitude bits may run past it). Packed: the first's
  // bits, advance and end-of-block flag (bits 0-10), then the pair's (11-22), whether there
  // is a second (23), and kPairValid.
  void build_pairs() {
    for (uint32_t v = 0; v < (1u << kPair); ++v) {
      const uint16_t a = code_in(v, kPair);
      if (a == 0) continue;
      const int len_a = a & 31;  // the first symbol's code and magnitude bits
      const uint32_t adv_a = (a >> 5) & 31;
      const uint32_t eob_a = (a & kEndOfBlock) ? 1 : 0;
      uint32_t e = kPairValid | static_cast<uint32_t>(len_a) | (adv_a << 5) | (eob_a << 10);
      uint32_t total = static_cast<uint32_t>(len_a), adv = adv_a, eob = eob_a, two = 0;
      if (!eob_a && len_a < kPair) {
        const int rest = kPair - len_a;
        const uint16_t b = code_in(v & ((1u << rest) - 1), rest);
        if (b != 0) {
          two = 1;
          total += b & 31;
          eob = (b & kEndOfBlock) ? 1 : 0;
          adv += (b >> 5) & 31;
        }
      }
      e |= (total << 11) | (adv << 16) | (eob << 22) | (two << 23);
      pairs[v] = e;
    }
  }

  // A code longer than kFast bits at the top of `acc`; 0 when the table has none there.
  uint16_t long_code(uint64_t acc) const {
    for (int len = kFast + 1; len <= 16; ++len) {
      const int32_t code = static_cast<int32_t>(acc >> (64 - len));
      if (code <= max_code[len]) return entry(len, symbols[first[len] + code], dc);
    }
    return 0;
  }
};

// The bits of the entropy-coded data, with stuffed bytes undone: `acc` holds the next bits
// from its top, `n` of them real. Bits wanted past a marker read as zeros and leave `n`
// below zero.
struct Bits {
  uint64_t acc = 0;
  int n = 0;
  int marker = -1;  // the marker met (its second byte); -1: none yet; -2: the data ended
};

// Tops `b` up to at least 57 bits, or to the marker; byte by byte, minding 0xFF.
[[gnu::noinline]] Bits fill_slow(ByteSource& in, Bits b) {
  while (b.n <= 56 && b.marker == -1) {
    int c = in.get();
    if (c == 0xFF) {
      do c = in.get();
      while (c == 0xFF);
      if (c > 0) {
        b.marker = c;
        break;
      }
      if (c == 0) c = 0xFF;
    }
    if (c < 0) {
      b.marker = -2;
      break;
    }
    b.acc |= uint64_t(static_cast<unsigned>(c)) << (56 - b.n);
    b.n += 8;
  }
  return b;
}

// Whole bytes of data left before the marker, counted up to 17.
int left_over(ByteSource& in, Bits& b) {
  int count = b.n / 8;
  while (b.marker == -1 && count <= 16) {
    b.acc = 0;
    b.n = 0;
    b = fill_slow(in, b);
    count += b.n / 8;
  }
  return count;
}

struct Component {
  int id = 0;
  int h = 1, v = 1;
  int q = 0;
  int dc = 0, ac = 0;  // tables, from the scan
};

enum class Step { Go, Clean, Corrupt, Unknown };

// Where the data after a restart interval or the last block stands: right at `want` (Go),
// with whole bytes left over (a few: libjpeg may or may not say so; many: it warns), or at
// another marker (libjpeg resynchronises and warns). `want` -1: any end that is the image's
// end marker.
Step at_marker(ByteSource& in, Bits& b, int want) {
  if (b.n < 0) return Step::Corrupt;
  const int extra = left_over(in, b);
  if (b.marker == -2) return Step::Unknown;
  if (extra > 16) return Step::Corrupt;
  if (extra > 0) return Step::Unknown;
  if (want < 0) return b.marker == 0xD9 ? Step::Clean : Step::Unknown;
  return b.marker == want ? Step::Go : Step::Corrupt;
}

// The scan's codes, block by block, MCU by MCU, up to the marker after the last block.
JpegDecode walk_scan(ByteSource& in, std::vector<Huffman>& tables, const std::vector<Component>& scan, int width,
                     int height, int restart, JpegWhole* part) {
  int max_h = 1, max_v = 1;
  for (const Component& c : scan) {
    max_h = std::max(max_h, c.h);
    max_v = std::max(max_v, c.v);
  }
  // The blocks of one MCU, as table pairs; one block per MCU when the scan has one component.
  struct Block {
    const Huffman* dc;
    const Huffman* ac;
  };
  std::vector<Block> blocks;
  uint64_t mcus = 0;
  const auto ceil_div = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
  for (const Component& c : scan) {
    Huffman& dc = tables[static_cast<std::size_t>(c.dc)];
    Huffman& ac = tables[static_cast<std::size_t>(4 + c.ac)];
    if (!dc.defined || !ac.defined) return JpegDecode::Unknown;
    for (Huffman* t : {&dc, &ac})
      if (t->built == 0) t->built = t->build() ? 1 : -1;
    if (dc.built < 0 || ac.built < 0) return JpegDecode::Unknown;
    const int n = scan.size() == 1 ? 1 : c.h * c.v;
    for (int i = 0; i < n; ++i) blocks.push_back({&dc, &ac});
  }
  if (blocks.size() > 10) return JpegDecode::Unknown;
  if (scan.size() == 1) {
    const Component& c = scan[0];
    mcus = ceil_div(ceil_div(uint64_t(width) * c.h, max_h), 8) * ceil_div(ceil_div(uint64_t(height) * c.v, max_v), 8);
  } else {
    mcus = ceil_div(width, 8 * uint64_t(max_h)) * ceil_div(height, 8 * uint64_t(max_v));
  }
  // Where the walk stops on bad data, `part` is told the MCUs before the break: those before
  // the MCU it stopped in, or with restart markers those before its restart interval (the
  // break lies in there somewhere, the interval's end being where it shows).
  uint64_t interval_start = 0;
  const auto stop = [&](JpegDecode d, uint64_t mcu) {
    if (part != nullptr) *part = {restart != 0 ? interval_start : mcu, mcus};
    return d;
  };
  // The hot loop keeps the bits in locals and tops them up eight bytes at a time where none
  // of those is 0xFF (bits past the whole bytes taken are loaded again, the same, next time).
  uint64_t acc = 0;
  int n = 0;
  int marker = -1;
  const auto fill = [&in, &acc, &n, &marker]() __attribute__((always_inline)) {
    if (marker == -1 && in.ahead() >= 8) {
      const uint8_t* p = in.here();
      uint64_t w;
      std::memcpy(&w, p, 8);
      // No byte is 0xFF: no zero byte in ~w.
      const uint64_t x = ~w;
      if (((x - 0x0101010101010101u) & ~x & 0x8080808080808080u) == 0) {
        const int bytes = (63 - n) >> 3;
        acc |= __builtin_bswap64(w) >> n;
        n += bytes * 8;
        in.advance(static_cast<std::size_t>(bytes));
        return;
      }
    }
    const Bits b = fill_slow(in, Bits{acc, n, marker});
    acc = b.acc;
    n = b.n;
    marker = b.marker;
  };
  int next_restart = 0;
  uint64_t to_go = static_cast<uint64_t>(restart);
  for (uint64_t mcu = 0; mcu < mcus; ++mcu) {
    if (restart != 0) {
      if (to_go == 0) {
        Bits b{acc, n, marker};
        const Step s = at_marker(in, b, 0xD0 + next_restart);
        if (s == Step::Corrupt) return stop(JpegDecode::Corrupt, mcu);
        if (s != Step::Go) return stop(JpegDecode::Unknown, mcu);
        interval_start = mcu;
        acc = 0;
        n = 0;
        marker = -1;
        next_restart = (next_restart + 1) & 7;
        to_go = static_cast<uint64_t>(restart);
      }
      --to_go;
    }
    for (const Block& block : blocks) {
      if (n < 32) fill();
      uint16_t e = block.dc->fast[acc >> (64 - kFast)];
      if (e == 0) e = block.dc->long_code(acc);
      // A code no table holds: libjpeg warns of it or reads it as a zero, depending on
      // where in its buffer it falls; it decides.
      if (e == 0) return stop(JpegDecode::Unknown, mcu);
      acc <<= e & 31;
      n -= e & 31;
      const uint16_t* fast = block.ac->fast;
      const uint32_t* pairs = block.ac->pairs;
      for (unsigned k = 1; k < 64;) {
        if (__builtin_expect(n < 32, 0)) fill();
        // Two symbols at once where both codes are in view and the block goes on after the
        // first.
        const uint32_t p = pairs[acc >> (64 - kPair)];
        if (__builtin_expect(p != 0, 1)) {
          const bool two = (p >> 23) & (k + ((p >> 5) & 31) < 64);
          const unsigned bits = two ? (p >> 11) & 31 : p & 31;
          acc <<= bits;
          n -= static_cast<int>(bits);
          if ((two ? p >> 22 : p >> 10) & 1) break;
          k += two ? (p >> 16) & 63 : (p >> 5) & 31;
          continue;
        }
        e = fast[acc >> (64 - kFast)];
        if (e == 0) {
          e = block.ac->long_code(acc);
          if (e == 0) return stop(JpegDecode::Unknown, mcu);
        }
        acc <<= e & 31;
        n -= e & 31;
        if (e & kEndOfBlock) break;
        k += (e >> 5) & 31u;
      }
    }
    if (n < 0) return stop(JpegDecode::Corrupt, mcu);  // bits taken past a marker
  }
  Bits b{acc, n, marker};
  const Step end = at_marker(in, b, -1);
  // Every block decoded: all whole where the picture ends there or its data simply ends. Any
  // other end (bytes left over, a marker out of place) shows a break the codes passed over,
  // and where it lies is not known.
  if (part != nullptr && (end == Step::Clean || b.marker == -2)) *part = {mcus, mcus};
  switch (end) {
    case Step::Clean:
      return JpegDecode::Clean;
    case Step::Corrupt:
      return JpegDecode::Corrupt;
    default:
      return JpegDecode::Unknown;
  }
}

}  // namespace

JpegDecode walk_jpeg_codes(const ReadAt& read, uint64_t size, JpegWhole* part) {
  if (part != nullptr) *part = {};
  ByteSource in(read, size);
  if (in.get() != 0xFF || in.get() != 0xD8) return JpegDecode::Unknown;
  std::vector<Huffman> tables(8);  // DC 0-3, AC 0-3
  bool quant[4] = {};
  std::vector<Component> frame;
  int width = 0, height = 0;
  int restart = 0;
  for (;;) {
    if (in.get() != 0xFF) return JpegDecode::Unknown;
    const int m = in.get();
    const int len = in.u16();
    if (m < 0 || len < 2) return JpegDecode::Unknown;
    int left = len - 2;
    if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
      // Skipped, but for the ones libjpeg reads and may warn about: a JFIF header of another
      // major version, an Adobe colour transform.
      if (m == 0xE0 || m == 0xEE) {
        uint8_t head[6] = {};
        const int k = std::min(left, 6);
        for (int i = 0; i < k; ++i) {
          const int c = in.get();
          if (c < 0) return JpegDecode::Unknown;
          head[i] = static_cast<uint8_t>(c);
        }
        left -= k;
        if (m == 0xE0 && k == 6 && std::memcmp(head, "JFIF", 5) == 0 && head[5] != 1) return JpegDecode::Unknown;
        if (m == 0xEE && k >= 5 && std::memcmp(head, "Adobe", 5) == 0) return JpegDecode::Unknown;
      }
      if (!in.skip(static_cast<uint64_t>(left))) return JpegDecode::Unknown;
      left = 0;
    } else if (m == 0xDB) {  // quantisation tables
      while (left > 0) {
        const int pq = in.get();
        if (pq < 0 || (pq & 15) > 3 || (pq >> 4) > 1) return JpegDecode::Unknown;
        const int bytes = (pq >> 4) == 1 ? 128 : 64;
        if (left < 1 + bytes) return JpegDecode::Unknown;
        for (int i = 0; i < 64; ++i) {
          const int q = bytes == 128 ? in.u16() : in.get();
          if (q <= 0) return JpegDecode::Unknown;
        }
        quant[pq & 15] = true;
        left -= 1 + bytes;
      }
    } else if (m == 0xC4) {  // Huffman tables
      while (left > 0) {
        const int tc = in.get();
        if (tc < 0 || left < 17 || (tc & 0xEF) > 3) return JpegDecode::Unknown;
        Huffman& t = tables[static_cast<std::size_t>((tc >> 4) * 4 + (tc & 3))];
        t = Huffman{};
        t.dc = (tc >> 4) == 0;
        int count = 0;
        for (int i = 1; i <= 16; ++i) {
          const int c = in.get();
          if (c < 0) return JpegDecode::Unknown;
          t.counts[i] = static_cast<uint8_t>(c);
          count += c;
        }
        left -= 17;
        if (count > 256 || count > left) return JpegDecode::Unknown;
        for (int i = 0; i < count; ++i) {
          const int c = in.get();
          if (c < 0) return JpegDecode::Unknown;
          t.symbols[i] = static_cast<uint8_t>(c);
        }
        t.nsymbols = count;
        t.defined = true;
        left -= count;
      }
    } else if (m == 0xC0 || m == 0xC1) {  // baseline or extended sequential, Huffman-coded
      if (!frame.empty()) return JpegDecode::Unknown;
      const int precision = in.get();
      height = in.u16();
      width = in.u16();
      const int nf = in.get();
      if (precision != 8 || height <= 0 || width <= 0 || nf < 1 || nf > 4 || left != 6 + 3 * nf)
        return JpegDecode::Unknown;
      if (uint64_t(static_cast<unsigned>(width)) * static_cast<unsigned>(height) > kMaxPixels) return JpegDecode::Unknown;
      for (int i = 0; i < nf; ++i) {
        Component c;
        c.id = in.get();
        const int hv = in.get();
        c.q = in.get();
        if (c.id < 0 || hv < 0 || c.q < 0 || c.q > 3) return JpegDecode::Unknown;
        c.h = hv >> 4;
        c.v = hv & 15;
        if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) return JpegDecode::Unknown;
        for (const Component& o : frame)
          if (o.id == c.id) return JpegDecode::Unknown;
        frame.push_back(c);
      }
      left = 0;
    } else if (m == 0xDD) {  // restart interval
      if (left != 2) return JpegDecode::Unknown;
      restart = in.u16();
      if (restart < 0) return JpegDecode::Unknown;
      left = 0;
    } else if (m == 0xDA) {  // the scan: every component of the frame, the full spectrum
      const int ns = in.get();
      if (frame.empty() || ns != static_cast<int>(frame.size()) || left != 4 + 2 * ns) return JpegDecode::Unknown;
      std::vector<Component> scan;
      for (int i = 0; i < ns; ++i) {
        const int id = in.get();
        const int t = in.get();
        if (id < 0 || t < 0) return JpegDecode::Unknown;
        auto c = std::find_if(frame.begin(), frame.end(), [id](const Component& f) { return f.id == id; });
        if (c == frame.end()) return JpegDecode::Unknown;
        for (const Component& o : scan)
          if (o.id == id) return JpegDecode::Unknown;
        Component sc = *c;
        sc.dc = t >> 4;
        sc.ac = t & 15;
        if (sc.dc > 3 || sc.ac > 3 || !quant[sc.q]) return JpegDecode::Unknown;
        scan.push_back(sc);
      }
      const int ss = in.get();
      const int se = in.get();
      const int a = in.get();
      if (ss != 0 || se != 63 || a != 0) return JpegDecode::Unknown;
      return walk_scan(in, tables, scan, width, height, restart, part);
    } else {
      return JpegDecode::Unknown;
    }
    if (left != 0) return JpegDecode::Unknown;
  }
}

JpegDecode check_jpeg_decodes(const ReadAt& read, uint64_t size, JpegWhole* part) {
  const JpegDecode walked = walk_jpeg_codes(read, size, part);
  if (walked != JpegDecode::Unknown) return walked;
  // The walk may know how much is whole where libjpeg does not (a code no table holds in a
  // stretch of other bytes): its count stands unless libjpeg gives its own.
  JpegWhole walked_part;
  if (part != nullptr) walked_part = *part;
  const JpegDecode decoded = decode_jpeg(read, size, part);
  if (part != nullptr && part->all == 0) *part = walked_part;
  return decoded;
}

}  // namespace norvex::carve
