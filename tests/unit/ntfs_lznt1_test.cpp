#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ntfs/lznt1.h"

namespace norvex {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// A compressed chunk holding "abc" and a back reference of offset 3, length 9.
//   header 0xB005: compressed, 6 data bytes
//   flags 0x08:    three literals, then a reference
//   token 0x2006:  at position 3 the offset takes 4 bits: (3 - 1) << 12 | (9 - 3)
const std::vector<uint8_t> kAbc = bytes({0x05, 0xB0, 0x08, 'a', 'b', 'c', 0x06, 0x20});

TEST(Lznt1, CompressedChunkWithAnOverlappingReference) {
  std::vector<uint8_t> out(64, 0xEE);
  const Lznt1Result r = lznt1_decompress(kAbc, out);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.produced, 12u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 12), "abcabcabcabc");
  EXPECT_EQ(out[12], 0xEE);  // the rest of the output is left alone
}

TEST(Lznt1, OffsetBitsGrowWithThePosition) {
  // 20 literals, then a reference back 17 bytes, 5 long. At position 20 the offset needs
  // 5 bits (19 < 32), leaving 11 for the length: token = (17 - 1) << 11 | (5 - 3).
  std::vector<uint8_t> chunk = {0x00};
  for (int i = 0; i < 8; ++i) chunk.push_back(static_cast<uint8_t>('A' + i));
  chunk.push_back(0x00);
  for (int i = 8; i < 16; ++i) chunk.push_back(static_cast<uint8_t>('A' + i));
  chunk.push_back(0x10);  // four literals, then a reference
  for (int i = 16; i < 20; ++i) chunk.push_back(static_cast<uint8_t>('A' + i));
  const uint16_t token = (16 << 11) | 2;
  chunk.push_back(token & 0xFF);
  chunk.push_back(token >> 8);
  std::vector<uint8_t> in = {static_cast<uint8_t>((chunk.size() - 1) & 0xFF),
                             static_cast<uint8_t>(0xB0 | ((chunk.size() - 1) >> 8))};
  in.insert(in.end(), chunk.begin(), chunk.end());
  std::vector<uint8_t> out(4096, 0);
  const Lznt1Result r = lznt1_decompress(in, out);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(std::string(out.begin(), out.begin() + r.produced), "ABCDEFGHIJKLMNOPQRSTDEFGH");
}

TEST(Lznt1, UncompressedChunkAndChunksStartEvery4096Bytes) {
  std::vector<uint8_t> in = kAbc;
  // An uncompressed chunk of 5 bytes: header 0x3004.
  const auto raw = bytes({0x04, 0x30, 'h', 'e', 'l', 'l', 'o'});
  in.insert(in.end(), raw.begin(), raw.end());
  in.insert(in.end(), {0x00, 0x00});  // end of the stream
  std::vector<uint8_t> out(8192, 0);
  const Lznt1Result r = lznt1_decompress(in, out);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.produced, 4096u + 5);
  EXPECT_EQ(std::string(out.begin() + 4096, out.begin() + 4101), "hello");
  EXPECT_EQ(out[12], 0);  // the short first chunk leaves its remainder as it was
}

TEST(Lznt1, MalformedInputStopsWithoutLeavingItsSpans) {
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
  } cases[] = {
      {"reference before the chunk's start", bytes({0x02, 0xB0, 0x01, 0x00, 0x10})},
      {"reference further back than written", bytes({0x04, 0xB0, 0x02, 'a', 0x00, 0xF0})},
      {"chunk longer than the input", bytes({0xFF, 0xBF, 0x00, 'a'})},
      {"token cut by the chunk's end", bytes({0x02, 0xB0, 0x02, 'a', 0x00})},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(16, 0);
    const Lznt1Result r = lznt1_decompress(c.in, out);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_LE(r.produced, out.size()) << c.what;
  }
}

TEST(Lznt1, OutputSmallerThanTheDataIsCut) {
  std::vector<uint8_t> out(7, 0);
  const Lznt1Result r = lznt1_decompress(kAbc, out);
  EXPECT_EQ(r.produced, 7u);
  EXPECT_EQ(std::string(out.begin(), out.end()), "abcabca");
}

TEST(Lznt1, RandomInputNeverEscapesItsSpans) {
  // Under the sanitizer build this catches any read or write outside the spans.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> in(rng() % 300);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    if (in.size() >= 2 && round % 2) in[1] |= 0x80;  // mostly compressed chunks
    std::vector<uint8_t> out(rng() % 9000);
    const Lznt1Result r = lznt1_decompress(in, out);
    ASSERT_LE(r.produced, out.size());
  }
}

}  // namespace
}  // namespace norvex
