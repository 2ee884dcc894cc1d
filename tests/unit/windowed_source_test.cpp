// The window reads of the content checks give what the source itself gives: the same bytes,
// the same short read at the end, the same failures in unreadable ranges; drives not named
// and writes go straight through.
#include "volume/windowed_source.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace norvex {
namespace {

TEST(WindowedSource, ReadsGiveWhatTheSourceGives) {
  constexpr uint64_t kWindow = 64 * 1024;
  auto bytes = std::make_shared<std::vector<uint8_t>>(5 * kWindow + 1000);
  std::mt19937 rng(7);
  for (auto& b : *bytes) b = static_cast<uint8_t>(rng());
  const std::vector<ByteRange> bad = {{2 * kWindow + 5000, 2 * kWindow + 9000}, {4 * kWindow, 4 * kWindow + 512}};
  FaultySourceProvider direct;
  direct.add('c', bytes, bad);
  direct.add('d', bytes, bad);
  WindowedSourceProvider windowed(direct, kWindow, {'c'});
  auto plain = direct.open('c', false).source;
  auto through = windowed.open('c', false).source;
  ASSERT_TRUE(plain && through);
  EXPECT_EQ(through->size(), plain->size());
  struct Read {
    uint64_t offset;
    std::size_t n;
  };
  std::vector<Read> reads = {
      {0, 512},                        // the first window
      {kWindow - 100, 200},            // across a window's end
      {2 * kWindow + 4000, 2000},      // into an unreadable range
      {2 * kWindow + 6000, 100},       // inside it
      {2 * kWindow + 9000, 4096},      // just after it, same window
      {4 * kWindow + 256, 100},        // a window that starts unreadable
      {5 * kWindow + 900, 4096},       // short at the end of the source
      {5 * kWindow + 1000, 10},        // at the end
      {kWindow, kWindow},              // larger than a quarter window
  };
  for (int k = 0; k < 400; ++k) reads.push_back({rng() % bytes->size(), 1 + rng() % (kWindow / 4)});
  for (const Read& r : reads) {
    std::vector<uint8_t> a(r.n, 0xAA);
    std::vector<uint8_t> b(r.n, 0xAA);
    const int64_t got_a = plain->read_at(a.data(), r.n, r.offset);
    const int64_t got_b = through->read_at(b.data(), r.n, r.offset);
    ASSERT_EQ(got_b, got_a) << r.offset << "+" << r.n;
    if (got_a > 0) {
      EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + got_a), std::vector<uint8_t>(a.begin(), a.begin() + got_a));
    }
  }
  // Another drive and a writing open are not wrapped: a write reaches the bytes at once.
  auto other = windowed.open('d', false).source;
  uint8_t first = 0;
  ASSERT_EQ(other->read_at(&first, 1, 0), 1);
  EXPECT_EQ(first, (*bytes)[0]);
  auto writer = windowed.open('c', true).source;
  ASSERT_TRUE(writer);
  const uint8_t mark = static_cast<uint8_t>(first + 1);
  ASSERT_EQ(writer->write_at(&mark, 1, 0), 1);
  EXPECT_EQ((*bytes)[0], mark);
}

}  // namespace
}  // namespace norvex
