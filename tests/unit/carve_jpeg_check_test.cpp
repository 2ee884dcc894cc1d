// The JPEG decode check of the content search: a JPEG whose markers are whole but whose
// compressed data holds foreign bytes is not taken as whole.
#include "carve/jpeg_check.h"

#include <gtest/gtest.h>

#include <cstring>

#include "carve/search.h"
#include "support/bytes_reader.h"
#include "support/test_support.h"

namespace norvex::carve {
namespace {

std::vector<uint8_t> sample_jpeg() { return test::read_file(test::fixture_path("carve/sample.jpg")); }

// Where the compressed data of the last scan starts: after the SOS segment.
std::size_t scan_data_start(const std::vector<uint8_t>& j) {
  std::size_t at = 0;
  for (std::size_t i = 2; i + 3 < j.size();) {
    if (j[i] != 0xFF) return at;
    const std::size_t len = (std::size_t{j[i + 2]} << 8) | j[i + 3];
    if (j[i + 1] == 0xDA) return i + 2 + len;
    i += 2 + len;
  }
  return at;
}

// The JPEG with `n` bytes of its compressed data, from a third of the way in, replaced by
// pseudo-random bytes that hold no marker (no 0xFF): every marker still stands.
std::vector<uint8_t> damaged(std::vector<uint8_t> j, std::size_t n) {
  const std::size_t start = scan_data_start(j);
  const std::size_t at = start + (j.size() - start) / 3;
  uint32_t seed = 77;
  for (std::size_t i = at; i < at + n && i + 2 < j.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    j[i] = static_cast<uint8_t>((seed >> 24) % 0xFF);
  }
  return j;
}

TEST(CarveJpegCheck, CleanDamagedCutAndHugeJpegs) {
  const auto jpeg = sample_jpeg();
  ASSERT_GT(scan_data_start(jpeg), 0u);
  EXPECT_EQ(check_jpeg_decodes(test::bytes_reader(jpeg), jpeg.size()), JpegDecode::Clean);

  // The marker walk still finds the whole file; the decoder does not.
  const auto bad = damaged(jpeg, 300);
  const FileType* t = type_for_extension("jpg");
  const WalkResult walked = t->walk(test::bytes_reader(bad), bad.size(), 64);
  EXPECT_EQ(walked.outcome, WalkResult::Outcome::Whole);
  EXPECT_EQ(check_jpeg_decodes(test::bytes_reader(bad), bad.size()), JpegDecode::Corrupt);

  // Data that ends early.
  EXPECT_EQ(check_jpeg_decodes(test::bytes_reader(jpeg), jpeg.size() * 2 / 3), JpegDecode::Corrupt);

  // A header asking for a picture far larger than any camera's is not decoded.
  auto huge = jpeg;
  for (std::size_t i = 2; i + 8 < huge.size();) {
    const std::size_t len = (std::size_t{huge[i + 2]} << 8) | huge[i + 3];
    if (huge[i + 1] >= 0xC0 && huge[i + 1] <= 0xC2) {
      huge[i + 5] = huge[i + 7] = 0x75;  // 30000 x 30000
      huge[i + 6] = huge[i + 8] = 0x30;
      break;
    }
    i += 2 + len;
  }
  EXPECT_EQ(check_jpeg_decodes(test::bytes_reader(huge), huge.size()), JpegDecode::Unknown);
}

TEST(CarveJpegCheck, TheSearchRatesADamagedJpegAsNotWhole) {
  const auto jpeg = sample_jpeg();
  const auto bad = damaged(jpeg, 300);
  // Two clusters' room for each, the damaged one first.
  constexpr std::size_t kSlot = 8192;
  ASSERT_LT(jpeg.size(), kSlot);
  std::vector<uint8_t> source(3 * kSlot, 0);
  std::copy(bad.begin(), bad.end(), source.begin());
  std::copy(jpeg.begin(), jpeg.end(), source.begin() + kSlot);
  std::vector<Find> finds;
  SearchOptions options;
  options.step = 4096;
  ContentSearch search(test::bytes_reader(source), source.size(), options, [&](const Find& f) { finds.push_back(f); },
                       [](uint64_t) { return true; });
  ASSERT_TRUE(search.search(0, source.size()));
  ASSERT_EQ(finds.size(), 2u);
  EXPECT_EQ(finds[0].offset, 0u);
  EXPECT_FALSE(finds[0].whole);
  EXPECT_EQ(finds[0].size, bad.size());
  EXPECT_EQ(finds[1].offset, kSlot);
  EXPECT_TRUE(finds[1].whole);
  EXPECT_EQ(finds[1].size, jpeg.size());
}

}  // namespace
}  // namespace norvex::carve
