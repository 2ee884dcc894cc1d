#include "carve/jpeg_check.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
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
  if (level < 0) ++reinterpret_cast<Errors*>(cinfo->err)->warnings;
}

}  // namespace

JpegDecode check_jpeg_decodes(const ReadAt& read, uint64_t size) {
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
  if (setjmp(errors.jump) != 0) {
    const bool out_of_memory = errors.mgr.msg_code == JERR_OUT_OF_MEMORY || errors.mgr.msg_code == JERR_NO_BACKING_STORE;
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
  row.resize(static_cast<std::size_t>(cinfo.output_width) * static_cast<std::size_t>(cinfo.output_components));
  JSAMPROW rows[1] = {row.data()};
  while (cinfo.output_scanline < cinfo.output_height) {
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) break;
  }
  jpeg_finish_decompress(&cinfo);
  const bool clean = errors.warnings == 0 && !source.ran_out;
  jpeg_destroy_decompress(&cinfo);
  return clean ? JpegDecode::Clean : JpegDecode::Corrupt;
}

}  // namespace norvex::carve
