// The exFAT engine on states no tool makes: a broken set checksum, a missing File Name
// entry, looping chains, a reused deleted folder, boot sectors with a field out of range,
// and the decoding of timestamps and entry sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "exfat/exfat.h"
#include "exfat/exfat_entries.h"
#include "exfat_test_volume.h"
#include "fat_test_volume.h"

namespace norvex {
namespace {

using test::fat_pattern;

// The small fixture volume in memory as drive c, to be changed byte by byte.
class MemVolume {
 public:
  MemVolume() {
    test::TempDir dir;
    bytes = std::make_shared<std::vector<uint8_t>>(test::read_image(test::unpack_fixture("exfat-small.img.gz", dir)));
    sources.add('c', bytes);
    refresh_drive();
  }
  void refresh_drive() {
    results.drives.clear();
    DriveInfo d;
    d.letter = 'c';
    d.fs_name = kExfatName;
    if (const auto stats = read_exfat_volume_stats(sources, feedback, 'c')) {
      d.cluster_size = static_cast<int32_t>(stats->cluster_size);
      d.total_bytes = static_cast<int64_t>(stats->total_bytes);
      d.free_bytes = static_cast<int64_t>(stats->free_bytes);
    }
    results.drives.push_back(d);
    results.current_drive = 0;
  }
  bool scan() {
    results.clear_for_scan();
    return scan_exfat_volume(session);
  }
  const FoundFileRecord* find(const std::string& name) const {
    for (const FoundFileRecord& r : results.found.entries())
      if (r.name == name) return &r;
    return nullptr;
  }
  // Byte position of a found file's File entry.
  uint64_t entry_position(const FoundFileRecord& r) const {
    const ByteView b(bytes->data(), bytes->size());
    const uint64_t bps = uint64_t{1} << b.u8(108);
    const uint64_t cb = bps << b.u8(109);
    return b.u32(88) * bps + (static_cast<uint64_t>(r.entry_cluster) - 2) * cb + static_cast<uint64_t>(r.entry_offset);
  }
  uint64_t fat_position(uint32_t c) const {
    const ByteView b(bytes->data(), bytes->size());
    return (uint64_t{b.u32(80)} << b.u8(108)) + uint64_t{c} * 4;
  }
  std::vector<uint8_t> recover(const FoundFileRecord& r) {
    const auto target = out.path() / "out.bin";
    std::filesystem::remove(target);  // a restore never replaces a file
    feedback.undelete_total = r.size;
    feedback.undelete_done = 0;
    if (!recover_exfat_file(session, r, target.string())) return {};
    return test::read_file(target);
  }

  test::TempDir out;
  std::shared_ptr<std::vector<uint8_t>> bytes;
  MemorySourceProvider sources;
  RecordingFeedback feedback;
  UiText ui;
  ScanResults results;
  Session session{results, feedback, ui, sources};
};

TEST(ExfatSmall, ListsAndRestoresTheDeletedFiles) {
  MemVolume v;
  ASSERT_TRUE(v.scan()) << v.feedback.log();
  EXPECT_EQ(v.results.found.found_count(), 3);
  const struct {
    const char* name;
    const char* path;
    std::size_t size;
    uint32_t seed;
  } cases[] = {{"a file with a longer name.txt", "C:\\Gone\\", 1500, 21},
               {"b.bin", "C:\\Gone\\Inner\\", 5000, 22},
               {"split.bin", "C:\\", 1800, 25}};
  for (const auto& c : cases) {
    const FoundFileRecord* r = v.find(c.name);
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(v.recover(*r), fat_pattern(c.size, c.seed)) << c.name;
  }
}

TEST(ExfatCrafted, BrokenChecksumIsStillListedAndRestored) {
  MemVolume v;
  ASSERT_TRUE(v.scan());
  const FoundFileRecord r = *v.find("split.bin");
  (*v.bytes)[v.entry_position(r) + 2] ^= 0x5A;
  ASSERT_TRUE(v.scan());
  const FoundFileRecord* again = v.find("split.bin");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(v.recover(*again), fat_pattern(1800, 25));
}

TEST(ExfatCrafted, MissingNameEntryHidesOnlyThatFile) {
  MemVolume v;
  ASSERT_TRUE(v.scan());
  const FoundFileRecord r = *v.find("a file with a longer name.txt");
  // Its first File Name entry now reads as an entry in use: not part of the deleted set.
  (*v.bytes)[v.entry_position(r) + 64] = 0xC1;
  ASSERT_TRUE(v.scan());
  EXPECT_EQ(v.find("a file with a longer name.txt"), nullptr);
  EXPECT_NE(v.find("b.bin"), nullptr);
  EXPECT_NE(v.find("split.bin"), nullptr);
}

TEST(ExfatCrafted, LoopingFileChainStillEndsAtTheFileSize) {
  MemVolume v;
  ASSERT_TRUE(v.scan());
  const FoundFileRecord r = *v.find("b.bin");
  // b.bin takes ten clusters; its first FAT entry points back at itself.
  put_u32(v.bytes->data() + v.fat_position(r.start_cluster), r.start_cluster);
  ASSERT_TRUE(v.scan());
  const FoundFileRecord* again = v.find("b.bin");
  ASSERT_NE(again, nullptr);
  EXPECT_GE(again->quality, 0);
  EXPECT_LE(again->quality, 100);
  EXPECT_EQ(v.recover(*again).size(), 5000u);
}

// A length past 4 GiB with only the first bytes written (ValidDataLength): the record keeps
// the whole length, and the restored file has the written bytes, then zeros to that length.
TEST(ExfatCrafted, FileOverFourGiBWithShortValidDataLength) {
  MemVolume v;
  ASSERT_TRUE(v.scan());
  const FoundFileRecord r = *v.find("split.bin");
  const uint64_t at = v.entry_position(r);
  // Entry i of the set; past the end of its cluster it goes on in the cluster the FAT names.
  const ByteView b(v.bytes->data(), v.bytes->size());
  const uint64_t cluster = uint64_t{1} << (b.u8(108) + b.u8(109));
  const uint64_t heap = uint64_t{b.u32(88)} << b.u8(108);
  const auto entry = [&](int i) {
    uint64_t c = static_cast<uint64_t>(r.entry_cluster);
    uint64_t off = static_cast<uint64_t>(r.entry_offset) + 32 * static_cast<uint64_t>(i);
    while (off >= cluster) {
      const uint32_t next = b.u32(static_cast<std::size_t>(v.fat_position(static_cast<uint32_t>(c))));
      c = next >= 2 && next < 0xFFFFFFF7u ? next : c + 1;
      off -= cluster;
    }
    return heap + (c - 2) * cluster + off;
  };
  const uint64_t length = 5ull * 1024 * 1024 * 1024 + 123;
  put_u64(v.bytes->data() + entry(1) + 8, 1000);     // ValidDataLength
  put_u64(v.bytes->data() + entry(1) + 24, length);  // DataLength
  const std::size_t entries = 1 + v.bytes->at(at + 1);
  std::vector<uint8_t> set;
  for (std::size_t i = 0; i < entries; ++i)
    set.insert(set.end(), v.bytes->begin() + static_cast<std::ptrdiff_t>(entry(static_cast<int>(i))),
               v.bytes->begin() + static_cast<std::ptrdiff_t>(entry(static_cast<int>(i)) + 32));
  put_u16(v.bytes->data() + at + 2, exfat::entry_set_checksum(ByteView(set.data(), set.size())));
  ASSERT_TRUE(v.scan());
  const FoundFileRecord* big = v.find("split.bin");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->size, static_cast<int64_t>(length));
  const auto target = v.out.path() / "big.bin";
  v.feedback.undelete_total = big->size;
  v.feedback.undelete_done = 0;
  ASSERT_TRUE(recover_exfat_file(v.session, *big, target.string())) << v.feedback.log();
  EXPECT_EQ(std::filesystem::file_size(target), length);
  EXPECT_EQ(v.feedback.undelete_done, big->size);
  std::FILE* f = std::fopen(target.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> head(1200);
  ASSERT_EQ(std::fread(head.data(), 1, head.size(), f), head.size());
  const auto want = fat_pattern(1000, 25);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), head.begin()));
  EXPECT_TRUE(std::all_of(head.begin() + 1000, head.end(), [](uint8_t b) { return b == 0; }));
  for (const uint64_t probe : {uint64_t{1} << 32, length - 1}) {
    ASSERT_EQ(fseeko(f, static_cast<off_t>(probe), SEEK_SET), 0);
    EXPECT_EQ(std::fgetc(f), 0) << probe;
  }
  std::fclose(f);
}

TEST(ExfatCrafted, LoopingRootChainEndsTheScan) {
  MemVolume v;
  const ByteView b(v.bytes->data(), v.bytes->size());
  const uint32_t root = b.u32(96);
  put_u32(v.bytes->data() + v.fat_position(root), root);
  ASSERT_TRUE(v.scan());
  EXPECT_NE(v.find("split.bin"), nullptr);
}

TEST(ExfatCrafted, DeletedFolderWhoseFirstClusterIsInUseIsNotWalked) {
  MemVolume v;
  ASSERT_TRUE(v.scan());
  // Mark the folder Gone's first cluster in use, as when a new file has taken it.
  const ByteView b(v.bytes->data(), v.bytes->size());
  const FoundFileRecord r = *v.find("a file with a longer name.txt");
  const uint64_t folder_cluster = static_cast<uint64_t>(r.entry_cluster);
  // The bitmap is the first data cluster's content on a fresh volume (cluster 2).
  const uint64_t bps = uint64_t{1} << b.u8(108);
  const uint64_t bitmap = b.u32(88) * bps;
  const uint64_t bit = folder_cluster - 2;
  (*v.bytes)[bitmap + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  ASSERT_TRUE(v.scan());
  EXPECT_EQ(v.find("a file with a longer name.txt"), nullptr);
  EXPECT_NE(v.find("split.bin"), nullptr);
}

// Boot sectors with one field out of range are no exFAT volume, and the scan says why.
TEST(ExfatCrafted, BootRegionFieldsAreCheckedOneByOne) {
  const struct {
    const char* what;
    std::size_t offset;
    uint8_t value;
  } cases[] = {{"signature", 3, 'X'},          {"FAT parameter block", 13, 8}, {"bytes per sector", 108, 8},
               {"bytes per sector", 108, 13},  {"sectors per cluster", 109, 20}, {"number of FATs", 110, 3},
               {"FAT offset", 80, 4},          {"FAT offset", 83, 0x40},       {"cluster count", 95, 0xFF},
               {"root cluster", 96, 1},        {"root cluster", 99, 0x10},     {"volume length", 73, 1},
               {"boot signature", 511, 0}};
  for (const auto& c : cases) {
    MemVolume v;
    // Without its backup region: a damaged main region is otherwise read through the backup.
    std::fill(v.bytes->begin() + 12 * 512, v.bytes->begin() + 13 * 512, uint8_t{0});
    EXPECT_EQ(recognise_exfat(ByteView(v.bytes->data(), 512), v.bytes->size()), "exFAT");
    (*v.bytes)[c.offset] = c.value;
    EXPECT_EQ(recognise_exfat(ByteView(v.bytes->data(), 512), v.bytes->size()), "") << c.what;
    EXPECT_FALSE(v.scan()) << c.what;
  }
}

TEST(ExfatDates, StampsWithIncrementsAndOffsets) {
  // 2020-09-13 12:26:40: year 40, month 9, day 13, hour 12, minute 26, seconds 40 / 2.
  const uint32_t stamp = (40u << 25) | (9u << 21) | (13u << 16) | (12u << 11) | (26u << 5) | 20u;
  const double base = 44087.0 + (12 * 3600 + 26 * 60 + 40) / 86400.0;
  const struct {
    uint32_t stamp;
    uint8_t ms10;
    uint8_t utc;
    double want;
  } cases[] = {
      {stamp, 0, 0x00, base},                                     // no offset: as stored
      {stamp, 0, 0x80, base},                                     // UTC
      {stamp, 150, 0x80, base + 1.5 / 86400},                     // 1.5 s more
      {stamp, 200, 0x80, base},                                   // increment out of range: ignored
      {stamp, 0, 0x80 | 8, base - 2.0 / 24},                      // UTC+2: two hours earlier in UTC
      {stamp, 0, 0x80 | 0x7C, base + 1.0 / 24},                   // UTC-1
      {(40u << 25) | (2u << 21) | (30u << 16), 0, 0x80, 0},       // 30 February
      {(40u << 25) | (13u << 21) | (1u << 16), 0, 0x80, 0},       // month 13
      {(40u << 25) | (2u << 21) | (29u << 16) | (24u << 11), 0, 0x80, 43890.0},  // hour 24: midnight
  };
  for (const auto& c : cases) EXPECT_NEAR(exfat::exfat_date_time(c.stamp, c.ms10, c.utc), c.want, 1e-7) << c.stamp;
}

TEST(ExfatEntries, DecodesAHandBuiltSet) {
  // A deleted set: File, Stream Extension, one File Name entry ("ab").
  std::vector<uint8_t> set(3 * 32, 0);
  set[0] = 0x05;
  set[1] = 2;
  set[32] = 0x40;
  set[33] = exfat::kNoFatChain | exfat::kAllocationPossible;
  set[35] = 2;
  put_u64(set.data() + 32 + 8, 100);
  put_u32(set.data() + 32 + 20, 7);
  put_u64(set.data() + 32 + 24, 100);
  set[64] = 0x41;
  set[66] = 'a';
  set[68] = 'b';
  put_u16(set.data() + 2, exfat::entry_set_checksum(ByteView(set.data(), set.size())));
  auto s = exfat::decode_file_set(ByteView(set.data(), set.size()));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->deleted);
  EXPECT_TRUE(s->whole);
  EXPECT_TRUE(s->checksum_ok);
  EXPECT_TRUE(s->no_fat_chain());
  EXPECT_EQ(exfat::set_name_text(*s), "ab");
  EXPECT_EQ(s->first_cluster, 7u);
  EXPECT_EQ(s->entries, 3);
  // Setting the in-use bits does not change the checksum.
  set[0] |= 0x80;
  set[32] |= 0x80;
  set[64] |= 0x80;
  s = exfat::decode_file_set(ByteView(set.data(), set.size()));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->deleted);
  EXPECT_TRUE(s->checksum_ok);
  // A set cut short before its name is not readable.
  EXPECT_FALSE(exfat::decode_file_set(ByteView(set.data(), 64)));
  // A name length that needs more File Name entries than the set has.
  set[35] = 16;
  EXPECT_FALSE(exfat::decode_file_set(ByteView(set.data(), set.size())));
}

}  // namespace
}  // namespace norvex
