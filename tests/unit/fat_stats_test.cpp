// Volume sizes of FAT volumes, checked against what fsck.fat (data clusters) and mtools
// (free bytes) reported for the fixture images when they were built
// (tests/fixtures/fat_volumes.txt).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "fat/fat.h"
#include "recovery/recording_feedback.h"
#include "support/test_support.h"
#include "volume/source.h"

namespace norvex {
namespace {

struct Counts {
  uint64_t clusters = 0;
  uint64_t free_bytes = 0;
};

std::map<std::string, Counts> fsck_counts() {
  std::map<std::string, Counts> m;
  std::ifstream in(test::fixture_path("fat_volumes.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    Counts c;
    if (fields >> name >> c.clusters >> c.free_bytes) m[name] = c;
  }
  return m;
}

struct StatsCase {
  const char* image;
  uint32_t cluster_size;
  int fat_bits;
};

class FatStatsTest : public ::testing::TestWithParam<StatsCase> {};

TEST_P(FatStatsTest, MatchesWhatFsckAndMtoolsReport) {
  const StatsCase& c = GetParam();
  test::TempDir dir;
  const auto img = test::unpack_fixture(std::string(c.image) + ".gz", dir);
  const Counts expected = fsck_counts().at(c.image);
  PathSourceProvider sources;
  sources.add('c', img.string());
  RecordingFeedback fb;
  const auto stats = read_fat_volume_stats(sources, fb, 'c');
  ASSERT_TRUE(stats.has_value()) << fb.log();
  EXPECT_EQ(stats->cluster_size, c.cluster_size);
  EXPECT_EQ(stats->fat_bits, c.fat_bits);
  EXPECT_EQ(stats->total_bytes, expected.clusters * c.cluster_size);
  EXPECT_EQ(stats->free_bytes, expected.free_bytes);
}

INSTANTIATE_TEST_SUITE_P(Images, FatStatsTest,
                         ::testing::Values(StatsCase{"fat12.img", 512, 12}, StatsCase{"fat16.img", 4096, 16},
                                           StatsCase{"fat32.img", 512, 32},
                                           StatsCase{"fat16root.img", 4096, 16}));

// A boot sector built by hand: one field at a time is made unusable.
std::vector<uint8_t> small_fat12_boot() {
  std::vector<uint8_t> v(64 * 1024, 0);
  v[11] = 0x00; v[12] = 0x02;  // bytes per sector 512
  v[13] = 1;                   // sectors per cluster
  v[14] = 1;                   // reserved sectors
  v[16] = 2;                   // allocation tables
  v[17] = 16;                  // root slots (one sector)
  v[19] = 128;                 // total sectors (16-bit field)
  v[22] = 1;                   // sectors per table
  // data starts at 1 + 2 + 1 = 4; 124 clusters. Entries 0 and 1 are reserved, 2 is used.
  v[512] = 0xF8; v[513] = 0xFF; v[514] = 0xFF; v[515] = 0xFF; v[516] = 0x0F;
  return v;
}

TEST(FatStats, HandBuiltVolumeCountsFreeTwelveBitEntries) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(small_fat12_boot());
  MemorySourceProvider sources;
  sources.add('d', bytes);
  RecordingFeedback fb;
  const auto stats = read_fat_volume_stats(sources, fb, 'd');
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->total_bytes, 124u * 512);
  EXPECT_EQ(stats->free_bytes, 123u * 512);  // cluster 2 holds an end-of-chain value
  EXPECT_EQ(stats->fat_bits, 12);
}

TEST(FatStats, RefusesUnusableFields) {
  struct Broken {
    std::size_t offset;
    uint8_t value;
    const char* field;
  };
  const Broken cases[] = {
      {11, 0x00, "bytes per sector"},   // 0x0000 with byte 12 cleared below
      {13, 0, "sectors per cluster"},
      {13, 3, "sectors per cluster"},
      {14, 0, "reserved sectors"},
      {16, 0, "number of allocation tables"},
      {19, 3, "total sectors"},
      {22, 0, "sectors per allocation table"},
  };
  for (const Broken& b : cases) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(small_fat12_boot());
    (*bytes)[b.offset] = b.value;
    if (b.offset == 11) (*bytes)[12] = 0;
    MemorySourceProvider sources;
    sources.add('d', bytes);
    RecordingFeedback fb;
    EXPECT_FALSE(read_fat_volume_stats(sources, fb, 'd').has_value()) << b.field;
    EXPECT_TRUE(fb.logged(b.field)) << fb.log();
  }
}

TEST(FatStats, MissingOrShortSourceGivesNothing) {
  MemorySourceProvider sources;
  sources.add('e', std::make_shared<std::vector<uint8_t>>(100, 0));
  RecordingFeedback fb;
  EXPECT_FALSE(read_fat_volume_stats(sources, fb, 'e').has_value());
  EXPECT_FALSE(read_fat_volume_stats(sources, fb, 'q').has_value());
}

}  // namespace
}  // namespace norvex
