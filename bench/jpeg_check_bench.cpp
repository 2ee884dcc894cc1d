// The content search's JPEG check, its two ways on the same pictures: the walk of the Huffman
// codes (what the search runs) against libjpeg's decoding at 1/8 scale (what it falls back
// to). The pictures are noisy photos of camera sizes encoded here by libjpeg, 4:2:0 at
// quality 90, about 16 MB in all; the bytes processed per second are of compressed data.
//
//   cmake -S . -B build-bench -DNORVEX_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target norvex_bench -j2
//   build-bench/bench/norvex_bench --benchmark_filter='Jpeg'
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
// jpeglib.h wants size_t and FILE declared first.
#include <jpeglib.h>

#include "carve/jpeg_check.h"

namespace {

std::vector<uint8_t> noisy_jpeg(int width, int height, uint32_t seed) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * 3);
  while (c.next_scanline < c.image_height) {
    for (auto& v : row) {
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<JSAMPLE>(96 + (seed >> 24) % 64);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<uint8_t> bytes(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return bytes;
}

const std::vector<std::vector<uint8_t>>& pictures() {
  static const std::vector<std::vector<uint8_t>> all = [] {
    std::vector<std::vector<uint8_t>> v;
    for (uint32_t i = 0; i < 12; ++i) v.push_back(noisy_jpeg(900 + 37 * static_cast<int>(i), 700, i + 1));
    return v;
  }();
  return all;
}

norvex::carve::ReadAt reader(const std::vector<uint8_t>& d) {
  return [&d](uint64_t offset, std::span<uint8_t> out) -> std::size_t {
    if (offset >= d.size()) return 0;
    const std::size_t n = std::min<std::size_t>(out.size(), d.size() - static_cast<std::size_t>(offset));
    std::memcpy(out.data(), d.data() + offset, n);
    return n;
  };
}

template <norvex::carve::JpegDecode (*Check)(const norvex::carve::ReadAt&, uint64_t, norvex::carve::JpegWhole*)>
void BM_JpegCheck(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& p : pictures()) {
      const auto verdict = Check(reader(p), p.size(), nullptr);
      if (verdict != norvex::carve::JpegDecode::Clean) state.SkipWithError("a clean picture was not found clean");
      bytes += static_cast<int64_t>(p.size());
    }
  }
  state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_JpegCheck<norvex::carve::walk_jpeg_codes>)->Name("JpegWalkCodes")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegCheck<norvex::carve::decode_jpeg>)->Name("JpegLibjpegDecode")->Unit(benchmark::kMillisecond);

}  // namespace
