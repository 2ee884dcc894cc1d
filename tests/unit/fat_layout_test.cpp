// Allocation-table arithmetic and entry decoding on small volumes built byte by byte.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "fat/fat_engine.h"
#include "fat/fat_layout.h"
#include "fat/fat_names.h"
#include "recovery/recording_feedback.h"
#include "base/bytes.h"
#include "volume/source.h"
#include "volume/tbuffer.h"

namespace norvex::fat {
namespace {

// An in-memory volume of `sectors` sectors whose boot sector holds the given geometry.
struct MemVolume {
  MemVolume(uint16_t bps, uint8_t spc, uint16_t reserved, uint32_t sectors) {
    bytes = std::make_shared<std::vector<uint8_t>>(static_cast<std::size_t>(sectors) * bps, 0);
    uint8_t* b = bytes->data();
    put_u16(b + 11, bps);       // bytes per sector
    b[13] = spc;                // sectors per cluster
    put_u16(b + 14, reserved);  // reserved sectors: the first table starts right after
    b[16] = 1;                  // one allocation table
    put_u16(b + 22, 8);         // sectors per table (FAT12/16 field)
    put_u32(b + 36, 8);         // sectors per table (FAT32 field)
    // Offset 40 is what the volume reader takes as its sector count.
    put_u64(b + 40, static_cast<uint64_t>(sectors) * bps / 512);
    provider.add('x', bytes);
  }
  uint8_t* table() { return bytes->data() + reserved_offset(); }
  std::size_t reserved_offset() const { return ByteView(bytes->data(), 16).u16(14) * std::size_t{ByteView(bytes->data(), 16).u16(11)}; }
  BootSectorCopy boot() const { return BootSectorCopy::parse(ByteView(bytes->data(), 512)); }
  std::unique_ptr<TBuffer> reader() { return std::make_unique<TBuffer>(provider, fb, 'x', 64); }

  std::shared_ptr<std::vector<uint8_t>> bytes;
  MemorySourceProvider provider;
  RecordingFeedback fb;
};

TEST(FatLayout, TwelveBitEntriesComeFromTheirBytes) {
  MemVolume v(512, 1, 1, 4000);
  const FatLayout layout(v.boot(), "FAT", 3000 * 512);
  ASSERT_EQ(layout.entry_bits(), 12);
  auto r = v.reader();
  uint8_t* raw = v.bytes->data();
  raw[515] = 0x34; raw[516] = 0x12; raw[517] = 0xAB;  // cluster 2 = 0x234, cluster 3 = 0xAB1
  raw[1412] = 0x21; raw[1413] = 0x43;                   // cluster 600 at 512 + 900
  EXPECT_EQ(layout.fat_entry(*r, 2), 0x234u);
  EXPECT_EQ(layout.fat_entry(*r, 3), 0xAB1u);
  EXPECT_EQ(layout.fat_entry(*r, 600), 0x321u);
}

TEST(FatLayout, SixteenBitEntryWithLargeSectors) {
  MemVolume v(1024, 1, 1, 8000);
  const FatLayout layout(v.boot(), "FAT", int64_t{5000} * 1024);
  ASSERT_EQ(layout.entry_bits(), 16);
  put_u16(v.table() + 600, 0xBEEF);  // cluster 300 lies 600 bytes into the table
  auto r = v.reader();
  EXPECT_EQ(layout.fat_entry(*r, 300), 0xBEEFu);
}

TEST(FatLayout, EntryWidthThreshold) {
  MemVolume v(512, 1, 1, 64);
  EXPECT_EQ(FatLayout(v.boot(), "FAT", 4086 * 512).entry_bits(), 12);
  EXPECT_EQ(FatLayout(v.boot(), "FAT", 4087 * 512).entry_bits(), 16);
  EXPECT_EQ(FatLayout(v.boot(), "FAT32", 100 * 512).entry_bits(), 32);
  EXPECT_EQ(FatLayout(v.boot(), "FAT", 4087 * 512).volume_clusters(), 4087u);
}

TEST(FatLayout, ChainEndsAndFollowedValues) {
  MemVolume v(512, 1, 1, 70000);
  const FatLayout fat32(v.boot(), "FAT32", 66000 * 512);
  put_u32(v.table() + 4 * 10, 0x0FFFFFFF);
  put_u32(v.table() + 4 * 11, 0x0FFFFFF7);  // bad-cluster marker: not an end
  put_u32(v.table() + 4 * 12, 0xF0000005);  // reserved top bits kept
  auto r = v.reader();
  EXPECT_TRUE(fat32.is_chain_end(fat32.fat_entry(*r, 10)));
  EXPECT_EQ(fat32.fat_entry(*r, 11), 0x0FFFFFF7u);
  EXPECT_FALSE(fat32.is_chain_end(0x0FFFFFF7));
  EXPECT_EQ(fat32.fat_entry(*r, 12), 0xF0000005u);
  // A free entry ends a deleted directory's chain on every width.
  EXPECT_EQ(fat32.next_in_chain(*r, 20, true), kEnd32);
  EXPECT_EQ(fat32.next_in_chain(*r, 20, false), 0u);
  const FatLayout fat12(v.boot(), "FAT", 100 * 512);
  EXPECT_EQ(fat12.next_in_chain(*r, 2000, true), 0xFFF8u);
  EXPECT_TRUE(fat12.is_chain_end(0xFFF8));
  EXPECT_TRUE(fat12.is_chain_end(0xFFF));
  EXPECT_FALSE(fat12.is_chain_end(0xFF7));
}

TEST(FatLayout, UnreadableEntryEndsTheChain) {
  MemVolume v(512, 1, 1, 64);
  const FatLayout fat16(v.boot(), "FAT", 5000 * 512);
  auto r = v.reader();
  // Cluster 1,000,000's entry lies far beyond this 32 KiB volume.
  EXPECT_TRUE(fat16.is_chain_end(fat16.fat_entry(*r, 1000000)));
  MemVolume w(512, 1, 1, 64);
  const FatLayout fat32(w.boot(), "FAT32", 100000 * 512);
  auto r32 = w.reader();
  EXPECT_TRUE(fat32.is_chain_end(fat32.fat_entry(*r32, 1000000)));
}

TEST(FatLayout, NextFreeCluster) {
  MemVolume v(512, 1, 1, 2000);
  const FatLayout layout(v.boot(), "FAT32", 1000 * 512);
  for (uint32_t c = 101; c <= 104; ++c) put_u32(v.table() + 4 * c, c + 1);
  auto r = v.reader();
  EXPECT_EQ(layout.next_free_cluster(*r, 100, 1000), 105u);
  for (uint32_t c = 101; c <= 1000; ++c) put_u32(v.table() + 4 * c, 0x0FFFFFFF);
  auto r2 = v.reader();
  EXPECT_EQ(layout.next_free_cluster(*r2, 100, 1000), 0u);
  EXPECT_EQ(layout.next_free_cluster(*r2, 0xFFFFFFFF, 1000), 0u);  // no wrap to cluster 0
}

TEST(FatLayout, ClusterPositionsUseSixtyFourBits) {
  MemVolume v(512, 128, 4, 64);  // FAT16 with 64 KiB clusters, as on a volume above 2 GiB
  put_u16(v.bytes->data() + 17, 512);  // root slots
  put_u16(v.bytes->data() + 22, 256);  // sectors per table
  v.bytes->data()[16] = 2;
  const FatLayout layout(BootSectorCopy::parse(ByteView(v.bytes->data(), 512)), "FAT", int64_t{65000} * 65536);
  EXPECT_EQ(layout.root_position(), (4 + 2 * 256) * 512);
  EXPECT_EQ(layout.data_start_sector(), 4 + 2 * 256 + 32);
  EXPECT_EQ(layout.cluster_position(65000), (int64_t{548} + int64_t{64998} * 128) * 512);
  EXPECT_GT(layout.cluster_position(65000), int64_t{1} << 31);
}

// Rating: clusters of `cluster` bytes, the first `free_run` after cluster 10 free, then one
// in use, then free again.
struct RatingCase {
  int64_t cluster;
  int64_t size;
  int free_run;
  int expected;
};

TEST(FatRating, TableOfCases) {
  const RatingCase cases[] = {
      {4096, 4096, 1, 50},    // n = 2, second cluster in use
      {4096, 4096, 2, 100},   // n = 2, both free
      {512, 3584, 1, 12},     // n = 8: 12.5 rounds to even
      {512, 3584, 3, 38},     // 37.5
      {512, 3584, 5, 62},     // 62.5
      {512, 1, 1, 100},       // n = 1
      {512, 1, 0, 0},         // first cluster in use: overwritten
      {512, 4608, 1, 10},     // n = 10, second in use, rest free
      {4096, 10000, 3, 100},  // n = 3
  };
  for (const RatingCase& c : cases) {
    const uint8_t spc = static_cast<uint8_t>(c.cluster / 512);
    MemVolume v(512, spc, 1, 4096);
    const FatLayout layout(v.boot(), "FAT32", 1000 * c.cluster);
    for (uint32_t k = 0; k < 200; ++k) put_u32(v.table() + 4 * k, 0x0FFFFFFF);
    for (uint32_t k = 10; k < 40; ++k) put_u32(v.table() + 4 * k, 0);
    put_u32(v.table() + 4 * (10 + c.free_run), 0x0FFFFFFF);
    auto r = v.reader();
    EXPECT_EQ(CheckRecoveryQuality(layout, *r, v.fb, 10, c.size), c.expected)
        << "cluster " << c.cluster << " size " << c.size << " free run " << c.free_run;
  }
}

TEST(FatRating, ZeroGeometryIsReportedPerFile) {
  MemVolume v(512, 1, 1, 64);
  BootSectorCopy b = v.boot();
  b.bytes_per_sector = 0;
  auto r = v.reader();
  EXPECT_EQ(CheckRecoveryQuality(FatLayout(b, "FAT", 0), *r, v.fb, 2, 100), 0);
  EXPECT_EQ(CheckRecoveryQuality(FatLayout(b, "FAT", 0), *r, v.fb, 3, 100), 0);
  b.bytes_per_sector = 512;
  b.sectors_per_cluster = 0;
  EXPECT_EQ(CheckRecoveryQuality(FatLayout(b, "FAT", 0), *r, v.fb, 2, 100), 0);
  ASSERT_EQ(v.fb.lines.size(), 3u);
  EXPECT_EQ(v.fb.lines[0].text, "Division by Zero - CheckRecoveryQuality - 1");
  EXPECT_EQ(v.fb.lines[0].kind, kKindError);
  EXPECT_FALSE(v.fb.lines[0].shown);
  EXPECT_EQ(v.fb.lines[2].text, "Division by Zero - CheckRecoveryQuality - 2");
}

// ---- dates -----------------------------------------------------------------------------

constexpr double kDay1980 = 29221;  // 1 January 1980 counted from 30 December 1899

TEST(FatDates, TableOfCases) {
  struct Case {
    uint16_t date, time;
    double expected;
  };
  const Case cases[] = {
      {0x0021, 0, kDay1980},                                    // 1 Jan 1980 00:00:00
      {0x00A1, 0, kDay1980 + 121},                              // 1 May 1980 (1980 is a leap year)
      {0x009F, 0, 0},                                           // 31 April
      {static_cast<uint16_t>((71 << 9) | 0x21), 0, 0},          // 2051
      {static_cast<uint16_t>((70 << 9) | 0x21), 0, kDay1980 + 25568},  // 1 Jan 2050
      {0x0021, 0xC000, kDay1980},                               // hour 24: midnight
      {0x0021, static_cast<uint16_t>((23 << 11) | (59 << 5) | 29), kDay1980 + 86398.0 / 86400},
      {0x0021, static_cast<uint16_t>((1 << 5) | 30), kDay1980},  // 60 seconds: midnight
      {0, 0x1234, 0},                                           // no date
      {0x0020, 0, 0},                                           // day 0
      {0x0001, 0, 0},                                           // month 0
      {static_cast<uint16_t>((20 << 9) | (2 << 5) | 29), 0, kDay1980 + 7305 + 59},   // 29 Feb 2000
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(dos_date_time(c.date, c.time), c.expected) << std::hex << c.date << " " << c.time;
  }
  // 29 February exists in 2040, not in 2049.
  EXPECT_GT(dos_date_time(static_cast<uint16_t>((60 << 9) | (2 << 5) | 29), 0), 0);
  EXPECT_EQ(dos_date_time(static_cast<uint16_t>((69 << 9) | (2 << 5) | 29), 0), 0);
}

// ---- names -----------------------------------------------------------------------------

// A long-name entry holding up to 13 UTF-16 units (shorter names get a 0 terminator and
// 0xFFFF padding, as file systems write them).
std::vector<uint8_t> long_entry(std::u16string_view units) {
  std::vector<uint8_t> e(32, 0);
  e[11] = 0x0F;  // attributes of a long-name entry
  static constexpr std::size_t kSlots[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (std::size_t i = 0; i < 13; ++i) {
    const char16_t u = i < units.size() ? units[i] : (i == units.size() ? 0 : 0xFFFF);
    put_u16(e.data() + kSlots[i], u);
  }
  return e;
}

std::string long_name(std::initializer_list<std::u16string_view> disk_order) {
  std::vector<uint8_t> run;
  for (auto part : disk_order) {
    auto e = long_entry(part);
    run.insert(run.end(), e.begin(), e.end());
  }
  std::string name = assemble_long_name(ByteView(run.data(), run.size()));
  strip_trailing_question_marks(name);
  return name;
}

TEST(FatNames, LongNamesJoinFrontToBack) {
  EXPECT_EQ(long_name({u"xt", u"Report 2024.t"}), "Report 2024.txt");  // last part stored first
  EXPECT_EQ(long_name({u"ab"}), "ab");                                  // padding dropped
  EXPECT_EQ(long_name({u"\u041E\u0442\u0447\u0451\u0442.txt"}), "Отчёт.txt");
  // A character split across two entries still joins (a surrogate pair).
  EXPECT_EQ(long_name({std::u16string_view(u"\xDE00.txt", 5), std::u16string_view(u"emoji 123456\xD83D", 13)}),
            "emoji 123456\xF0\x9F\x98\x80.txt");
}

TEST(FatNames, UnmappableUnitsBecomeQuestionMarks) {
  const std::string middle = long_name({std::u16string_view(u"ab\xD800" u"cd", 5)});
  EXPECT_EQ(middle, "ab?cd");
  EXPECT_FALSE(valid_entry_name(middle));
  EXPECT_EQ(long_name({std::u16string_view(u"abcd\xD800", 5)}), "abcd");  // dropped with the padding
}

TEST(FatNames, ShortNames) {
  auto entry = [](const char* eleven) {
    std::vector<uint8_t> e(32, 0);
    std::copy(eleven, eleven + 11, e.begin());
    return e;
  };
  auto e1 = entry("\xE5" "EPORT  TXT");
  const ShortName n1 = short_entry_name(ByteView(e1.data(), 32));
  EXPECT_TRUE(n1.starts_with_mark());
  EXPECT_EQ(n1.text(true), "_EPORT.TXT");
  auto e2 = entry("README     ");
  EXPECT_EQ(short_entry_name(ByteView(e2.data(), 32)).text(true), "README");
  auto e3 = entry(".          ");
  EXPECT_EQ(short_entry_name(ByteView(e3.data(), 32)).text(false), ".");
  auto e4 = entry("CAF\x82    TXT");  // a byte above 0x7F reads as Latin-1
  EXPECT_EQ(short_entry_name(ByteView(e4.data(), 32)).text(false), "CAF\xC2\x82.TXT");
  auto e5 = entry("AB\0DEFGHTX\0");
  EXPECT_EQ(short_entry_name(ByteView(e5.data(), 32)).text(false), "AB.TX");
}

TEST(FatNames, CaseFlagsGiveLowerCaseBaseOrExtension) {
  struct Case {
    const char* eleven;
    uint8_t flags;
    bool mark;
    const char* want;
  };
  const Case cases[] = {
      {"LOWER   TXT", 0x18, false, "lower.txt"},
      {"LOWER   TXT", 0x08, false, "lower.TXT"},
      {"LOWER   TXT", 0x10, false, "LOWER.txt"},
      {"LOWER   TXT", 0x00, false, "LOWER.TXT"},
      {"README     ", 0x08, false, "readme"},
      {"\xE5" "EPORT  TXT", 0x18, true, "_eport.txt"},  // the mark stays "_"
      {"A1_B-2  C~D", 0x18, false, "a1_b-2.c~d"},       // only letters change
      {"CAF\xC9    TXT", 0x18, false, "caf\xC3\x89.txt"}, // bytes above 0x7F stay as they are
      {"LOWER   TXT", 0xE7, false, "LOWER.TXT"},       // other bits of the byte mean nothing here
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> e(32, 0);
    std::copy(c.eleven, c.eleven + 11, e.begin());
    e[12] = c.flags;
    EXPECT_EQ(short_entry_name(ByteView(e.data(), 32)).text(c.mark), c.want) << c.eleven;
  }
}

TEST(FatNames, NameAndAttributeTests) {
  for (const char* bad : {"", "a\\b", "a/b", "a:b", "a*b", "a?b", "a<b", "a>b", "a|b", "a\"b", "\x14" "ab", "ab\x14"})
    EXPECT_FALSE(valid_entry_name(bad)) << bad;
  for (const char* good : {"a", "a b.txt", "ab\x14" "c", "..", "\xE2\x82\xAC"}) EXPECT_TRUE(valid_entry_name(good)) << good;
  for (uint8_t a : {0x00, 0x01, 0x02, 0x04, 0x10, 0x20, 0x0F, 0x37}) EXPECT_TRUE(valid_entry_attributes(a)) << int(a);
  for (uint8_t a : {0x08, 0x18, 0x28, 0x40, 0x80, 0x4F, 0x8F, 0x0E}) EXPECT_FALSE(valid_entry_attributes(a)) << int(a);
}

}  // namespace
}  // namespace norvex::fat
