// Partition tables and file-system recognition: real images made by sfdisk, mkfs.fat and
// mkntfs, and hand-made sectors for the damaged cases.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/partition_images.h"
#include "support/test_support.h"
#include "base/bytes.h"
#include "volume/fs_detect.h"
#include "volume/partition_table.h"
#include "volume/source.h"

namespace norvex {
namespace {

using test::Expected;
using test::expectations;
using test::read_range;

// The image name has no extension: the tests add ".img.gz" to unpack the fixture and ".img" to
// look up its expected rows.
struct ImageCase {
  const char* image;
  PartitionScheme scheme;
};

class PartitionImages : public ::testing::TestWithParam<ImageCase> {};

TEST_P(PartitionImages, TableMatchesWhatSfdiskWrote) {
  const ImageCase& c = GetParam();
  test::TempDir dir;
  const auto img = test::unpack_fixture(std::string(c.image) + ".img.gz", dir);
  const auto want = expectations(std::string(c.image) + ".img");
  // Without rows the comparison would have nothing to check. The unpartitioned image needs them
  // too, because its row describes the volume even though the layout must list no partition.
  ASSERT_FALSE(want.empty());
  FileSource disk(img.string(), false);
  ASSERT_TRUE(disk.ok());
  const PartitionLayout layout = read_partition_table(disk);
  EXPECT_EQ(layout.scheme, c.scheme);
  if (c.scheme == PartitionScheme::kNone) {
    EXPECT_TRUE(layout.partitions.empty());
    return;
  }
  ASSERT_EQ(layout.partitions.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(layout.partitions[i].number, want[i].number);
    EXPECT_EQ(layout.partitions[i].offset, want[i].offset);
    EXPECT_EQ(layout.partitions[i].length, want[i].length);
  }
}

// Takes the offsets from the expectations instead of read_partition_table, so a failure here
// points at the recognition and not at the table parser.
TEST_P(PartitionImages, EachVolumeIsRecognisedFromItsBootSector) {
  const ImageCase& c = GetParam();
  test::TempDir dir;
  const auto img = test::unpack_fixture(std::string(c.image) + ".img.gz", dir);
  for (const Expected& e : expectations(std::string(c.image) + ".img")) {
    SCOPED_TRACE(e.number);
    const auto boot = read_range(img, e.offset, 512);
    ASSERT_EQ(boot.size(), 512u);
    EXPECT_EQ(detect_fs_name(ByteView(boot.data(), boot.size())), e.fs_name);
  }
}

// The name suffix depends on the position in Values, so the two lists must change together. Every
// index above 1 becomes "none", and a fourth case would therefore need a name of its own, as test
// names must be unique.
INSTANTIATE_TEST_SUITE_P(Fixtures, PartitionImages,
                         ::testing::Values(ImageCase{"partitioned-mbr", PartitionScheme::kMbr},
                                           ImageCase{"partitioned-gpt", PartitionScheme::kGpt},
                                           ImageCase{"partitioned-none", PartitionScheme::kNone}),
                         [](const auto& info) { return info.index == 0 ? "mbr" : info.index == 1 ? "gpt" : "none"; });

// --- hand-made tables ----------------------------------------------------------------------

constexpr uint64_t kDiskSectors = 4096;

// 4096 sectors of 512 bytes make a 2 MiB disk of zeros, on which every table entry counts as
// unused until a helper fills it.
std::shared_ptr<std::vector<uint8_t>> blank_disk() { return std::make_shared<std::vector<uint8_t>>(kDiskSectors * 512, 0); }

// Puts the boot signature in the last two bytes of a sector. Both the MBR and each extended boot
// record (EBR) in a chain need it to be taken as a table.
void sign(std::vector<uint8_t>& d, uint64_t sector) {
  d[sector * 512 + 510] = 0x55;
  d[sector * 512 + 511] = 0xAA;
}

// One 16-byte MBR entry: status, CHS (ignored), type, CHS, first LBA, sector count.
void mbr_entry(std::vector<uint8_t>& d, uint64_t sector, int slot, uint8_t status, uint8_t type, uint32_t first, uint32_t count) {
  // The four slots start at byte 446 and end at 446 + 4 * 16 = 510, just before the signature, so
  // slot must be 0 to 3. No bounds are checked here.
  uint8_t* e = d.data() + sector * 512 + 446 + slot * 16;
  e[0] = status;
  e[4] = type;
  put_u32(e + 8, first);
  put_u32(e + 12, count);
}

// Shares the caller's bytes instead of copying them, so a test can edit the disk and call this
// again to see the new layout.
PartitionLayout layout_of(std::shared_ptr<std::vector<uint8_t>> d) {
  MemorySource src(std::move(d));
  return read_partition_table(src);
}

TEST(PartitionTable, MbrEntriesAreClippedOrDroppedAtTheDiskEnd) {
  auto d = blank_disk();
  sign(*d, 0);
  mbr_entry(*d, 0, 0, 0x80, 0x07, 64, 128);                    // inside
  // Starts at sector 4086 of 4096, so only 10 of its 1000 sectors exist and the expected length is
  // 10 * 512.
  mbr_entry(*d, 0, 1, 0x00, 0x0C, kDiskSectors - 10, 1000);    // runs past the end: clipped
  mbr_entry(*d, 0, 2, 0x00, 0x00, 300, 100);                    // type 0: unused
  mbr_entry(*d, 0, 3, 0x00, 0x06, kDiskSectors + 5, 100);       // starts past the end: dropped
  const PartitionLayout l = layout_of(d);
  ASSERT_EQ(l.scheme, PartitionScheme::kMbr);
  ASSERT_EQ(l.partitions.size(), 2u);
  EXPECT_EQ(l.partitions[0].offset, 64u * 512);
  EXPECT_EQ(l.partitions[0].length, 128u * 512);
  EXPECT_EQ(l.partitions[1].number, 2u);
  EXPECT_EQ(l.partitions[1].length, 10u * 512);
}

TEST(PartitionTable, SectorsThatAreNoTableGiveNone) {
  struct Case {
    const char* what;
    uint8_t status;
    bool signature;
    uint32_t first;
  };
  // Each case spoils one property of an entry that would otherwise be acceptable, so the refusal
  // can only come from that property.
  for (const Case& c : {Case{"no signature", 0x00, false, 64}, Case{"status byte not 0 or 0x80", 0x12, true, 64},
                        Case{"entry starting at sector 0", 0x00, true, 0}}) {
    SCOPED_TRACE(c.what);
    auto d = blank_disk();
    if (c.signature) sign(*d, 0);
    mbr_entry(*d, 0, 0, c.status, 0x07, c.first, 128);
    EXPECT_EQ(layout_of(d).scheme, PartitionScheme::kNone);
  }
  auto empty = blank_disk();
  sign(*empty, 0);
  EXPECT_EQ(layout_of(empty).scheme, PartitionScheme::kNone) << "four unused entries";
}

// This sector can be read both ways: it keeps its FAT parameters and signature and gains a
// plausible entry. The file system must win, or an unpartitioned volume would be split at an
// invented boundary.
TEST(PartitionTable, FatBootSectorWithSignatureIsAVolume) {
  test::TempDir dir;
  auto bytes = test::read_file(test::unpack_fixture("partitioned-none.img.gz", dir));
  // Make the boot code area look like a partition entry as well.
  mbr_entry(bytes, 0, 0, 0x00, 0x06, 1, 100);
  EXPECT_EQ(layout_of(std::make_shared<std::vector<uint8_t>>(bytes)).scheme, PartitionScheme::kNone);
}

// Two bases are in play. A logical partition's start counts from its own EBR, giving 100 + 10 =
// 110 and 300 + 10 = 310, while a link counts from the start of the extended partition, giving 100
// + 200 = 300. Logical numbers begin at 5 because 1 to 4 belong to the MBR slots, and the extended
// partition itself is not listed.
TEST(PartitionTable, LoopingLogicalChainEndsAndListsEachPartitionOnce) {
  auto d = blank_disk();
  sign(*d, 0);
  mbr_entry(*d, 0, 0, 0, 0x05, 100, 2000);  // extended partition [100, 2100)
  sign(*d, 100);
  mbr_entry(*d, 100, 0, 0, 0x06, 10, 50);   // logical at 110
  mbr_entry(*d, 100, 1, 0, 0x05, 200, 100);  // next EBR at 300
  sign(*d, 300);
  mbr_entry(*d, 300, 0, 0, 0x0B, 10, 60);   // logical at 310
  mbr_entry(*d, 300, 1, 0, 0x05, 0x7FFFFFFF, 100);  // link outside the extended partition
  PartitionLayout l = layout_of(d);
  ASSERT_EQ(l.partitions.size(), 2u);
  EXPECT_EQ(l.partitions[0].offset, 110u * 512);
  EXPECT_EQ(l.partitions[0].number, 5u);
  EXPECT_EQ(l.partitions[1].offset, 310u * 512);
  EXPECT_EQ(l.partitions[1].number, 6u);

  struct Link {
    const char* what;
    uint32_t next;
  };
  // Link 200 resolves to 100 + 200 = 300, the very EBR that holds it, and link 0 to sector 100,
  // where the chain began. Following either without a stop would repeat partitions forever.
  for (const Link& c : {Link{"a link back to the same EBR", 200}, Link{"a zero link", 0}}) {
    SCOPED_TRACE(c.what);
    mbr_entry(*d, 300, 1, 0, 0x05, c.next, 100);
    l = layout_of(d);
    ASSERT_EQ(l.partitions.size(), 2u);
    EXPECT_EQ(l.partitions[1].offset, 310u * 512);
  }
}

// A protective MBR, then a GPT header at sector 1 with the entry array at sector 2.
std::shared_ptr<std::vector<uint8_t>> gpt_disk(uint32_t count, uint32_t entry_size, uint64_t entries_lba) {
  // The checksum fields stay zero, so the tests that expect a GPT layout rely on a reader that
  // accepts this. The arguments go into the header unchecked, which lets a test describe an
  // impossible entry array.
  auto d = blank_disk();
  sign(*d, 0);
  mbr_entry(*d, 0, 0, 0, 0xEE, 1, kDiskSectors - 1);
  uint8_t* h = d->data() + 512;
  std::memcpy(h, "EFI PART", 8);
  put_u32(h + 8, 0x00010000);  // revision 1.0
  put_u32(h + 12, 92);         // header size
  put_u64(h + 72, entries_lba);
  put_u32(h + 80, count);
  put_u32(h + 84, entry_size);
  return d;
}

void gpt_entry(std::vector<uint8_t>& d, int index, uint64_t first, uint64_t last) {
  // Writes at sector 2 with a 128-byte stride whatever the header says, so the entry is found only
  // if the header was built with those values.
  uint8_t* e = d.data() + 2 * 512 + index * 128;
  e[0] = 0xA2;  // any nonzero type GUID marks the entry used
  put_u64(e + 32, first);
  put_u64(e + 40, last);
}

// Index 1 is left blank and index 2 runs backward. Skipped entries still use up their number, so
// index 3 is partition 4. The last sector is inclusive: 34 to 99 is 99 - 34 + 1 = 66 sectors.
TEST(PartitionTable, GptSkipsEmptyAndBackwardEntries) {
  auto d = gpt_disk(8, 128, 2);
  gpt_entry(*d, 0, 34, 99);
  gpt_entry(*d, 2, 500, 400);  // ends before it starts
  gpt_entry(*d, 3, 1000, 1999);
  const PartitionLayout l = layout_of(d);
  ASSERT_EQ(l.scheme, PartitionScheme::kGpt);
  ASSERT_EQ(l.partitions.size(), 2u);
  EXPECT_EQ(l.partitions[0].number, 1u);
  EXPECT_EQ(l.partitions[0].length, 66u * 512);
  EXPECT_EQ(l.partitions[1].number, 4u);
  EXPECT_EQ(l.partitions[1].offset, 1000u * 512);
}

TEST(PartitionTable, ImplausibleGptHeadersAreRefused) {
  struct Case {
    const char* what;
    uint32_t count, size;
    uint64_t lba;
  };
  // The straddling array needs 64 * 4096 bytes, or 512 sectors, but starts with only 2 left. A
  // refused header must give kNone, not a fallback to the protective MBR entry.
  for (const Case& c : {Case{"a million entries", 1000000, 128, 2}, Case{"entry size 0", 8, 0, 2},
                        Case{"entry size not a multiple of 8", 8, 130, 2}, Case{"entry array past the disk", 8, 128, kDiskSectors + 1},
                        Case{"entry array straddling the end", 64, 4096, kDiskSectors - 2}, Case{"no entries", 0, 128, 2}}) {
    SCOPED_TRACE(c.what);
    auto d = gpt_disk(c.count, c.size, c.lba);
    // A usable entry is present in each case, so an empty result cannot be put down to an empty
    // array.
    gpt_entry(*d, 0, 34, 99);
    EXPECT_EQ(layout_of(d).scheme, PartitionScheme::kNone);
  }
  auto no_header = gpt_disk(8, 128, 2);
  std::memset(no_header->data() + 512, 0, 8);
  EXPECT_EQ(layout_of(no_header).scheme, PartitionScheme::kNone) << "protective MBR without a header";
}

TEST(PartitionTable, ShortDisksGiveNone) {
  // 511 is one byte short of the sector that would hold the table.
  for (std::size_t size : {0u, 100u, 511u}) {
    MemorySource src(std::make_shared<std::vector<uint8_t>>(size, 0));
    EXPECT_EQ(read_partition_table(src).scheme, PartitionScheme::kNone);
  }
}

// Damaged tables: random bytes in the table sectors of a real disk must give some layout
// whose partitions all lie inside the disk, without crashing or running away.
TEST(PartitionTable, RandomisedTableSectorsStayInsideTheDisk) {
  // The fixed seed makes a failing round repeatable. It must not be zero, because this
  // shift-and-xor generator would then return zero forever.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 2000; ++round) {
    // A new disk each round keeps damage from piling up. Odd rounds start from a GPT, even ones
    // from an MBR with an extended partition at sector 100.
    auto d = round % 2 ? gpt_disk(8, 128, 2) : blank_disk();
    if (round % 2 == 0) {
      sign(*d, 0);
      mbr_entry(*d, 0, 0, 0, 0x05, 100, 2000);
      sign(*d, 100);
    }
    // Scramble a few bytes of the MBR entries, the GPT header and entries, or the EBR.
    for (int k = 0; k < 12; ++k) {
      const uint64_t r = next();
      // One random number supplies everything: its remainders give an offset in each area, bits 32
      // and 33 pick the area, and bits 48 to 55 are the byte written. The offsets stop at 509 in
      // the MBR and EBR, so the signatures survive and the parser gets past its first check.
      const std::size_t areas[] = {446 + r % 64, 512 + r % 96, 1024 + r % 512, 100 * 512 + 446 + r % 64};
      (*d)[areas[(r >> 32) % 4]] = static_cast<uint8_t>(r >> 48);
    }
    const PartitionLayout l = layout_of(d);
    ASSERT_LE(l.partitions.size(), static_cast<std::size_t>(kMaxLogicalPartitions + 4 + kMaxGptEntries));
    for (const PartitionSpan& p : l.partitions) {
      ASSERT_LT(p.offset, d->size());
      ASSERT_GT(p.length, 0u);
      // Must follow the offset check, since the unsigned subtraction would wrap for an offset
      // beyond the disk and let any length pass.
      ASSERT_LE(p.length, d->size() - p.offset);
    }
  }
}

TEST(FsName, RandomSectorsNeverReadOutsideTheirBytes) {
  uint64_t seed = 12345;
  std::vector<uint8_t> s(512);
  int named = 0;
  for (int round = 0; round < 5000; ++round) {
    // Takes the top byte because the low bits of this kind of generator repeat after short
    // periods.
    for (auto& b : s) seed = seed * 6364136223846793005ull + 1442695040888963407ull, b = static_cast<uint8_t>(seed >> 56);
    // Sizes run from 0 to 599 and are capped at 512, so 88 of every 600 rounds see the full sector
    // and the rest a shorter view.
    const std::size_t size = round % 600;  // truncated views as well
    const std::string name = detect_fs_name(ByteView(s.data(), std::min<std::size_t>(size, s.size())));
    named += !name.empty();
    ASSERT_TRUE(name.empty() || name == "FAT" || name == "FAT32" || name == "NTFS");
  }
  EXPECT_LT(named, 50) << "random bytes rarely pass the parameter checks";
}

// --- file system names -------------------------------------------------------------------

// A FAT boot sector with a consistent parameter block; each case breaks or changes a field.
std::vector<uint8_t> fat_sector() {
  // The numbers agree with each other: 4 reserved sectors, 2 * 40 for the FATs and 32 for the 512
  // root entries make 116, leaving (40000 - 116) / 4 = 9971 clusters. That is within FAT16's
  // range, and 40 FAT sectors hold 10240 entries, enough for them all.
  std::vector<uint8_t> s(512, 0);
  s[0] = 0xEB, s[1] = 0x3C, s[2] = 0x90;
  std::memcpy(s.data() + 3, "mkfs.fat", 8);
  put_u16(&s[11], 512);   // bytes per sector
  s[13] = 4;              // sectors per cluster
  put_u16(&s[14], 4);     // reserved sectors
  s[16] = 2;              // FATs
  put_u16(&s[17], 512);   // root entries
  put_u16(&s[19], 40000);  // total sectors (16-bit)
  s[21] = 0xF8;           // media
  put_u16(&s[22], 40);    // sectors per FAT
  s[510] = 0x55, s[511] = 0xAA;
  return s;
}

TEST(FsName, ParameterBlockDecidesFat) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(std::vector<uint8_t>&);
    const char* name;
  };
  // The oversized case asks for 2 * 30000 FAT sectors on a volume of 40000. The NTFS and second
  // exFAT cases keep the valid FAT block, so they show that the name at byte 3 outweighs it.
  const Case cases[] = {
      {"consistent FAT16", [](std::vector<uint8_t>&) {}, "FAT"},
      {"FAT32: 16-bit FAT size 0, 32-bit set",
       [](std::vector<uint8_t>& s) { put_u16(&s[22], 0), put_u32(&s[36], 600), put_u16(&s[17], 0), put_u16(&s[19], 0), put_u32(&s[32], 300000); }, "FAT32"},
      {"floppy media byte", [](std::vector<uint8_t>& s) { s[21] = 0xF0; }, "FAT"},
      {"bytes per sector 300", [](std::vector<uint8_t>& s) { put_u16(&s[11], 300); }, ""},
      {"bytes per sector 8192", [](std::vector<uint8_t>& s) { put_u16(&s[11], 8192); }, ""},
      {"sectors per cluster 3", [](std::vector<uint8_t>& s) { s[13] = 3; }, ""},
      {"sectors per cluster 0", [](std::vector<uint8_t>& s) { s[13] = 0; }, ""},
      {"no reserved sectors", [](std::vector<uint8_t>& s) { put_u16(&s[14], 0); }, ""},
      {"no FATs", [](std::vector<uint8_t>& s) { s[16] = 0; }, ""},
      {"media byte 0x12", [](std::vector<uint8_t>& s) { s[21] = 0x12; }, ""},
      {"no FAT size at all", [](std::vector<uint8_t>& s) { put_u16(&s[22], 0); }, ""},
      {"no total sectors", [](std::vector<uint8_t>& s) { put_u16(&s[19], 0); }, ""},
      {"tables larger than the volume", [](std::vector<uint8_t>& s) { put_u16(&s[22], 30000); }, ""},
      {"exFAT", [](std::vector<uint8_t>& s) { std::memcpy(&s[3], "EXFAT   ", 8); put_u16(&s[11], 0); }, ""},
      {"exFAT with a FAT-like block", [](std::vector<uint8_t>& s) { std::memcpy(&s[3], "EXFAT   ", 8); }, ""},
      {"NTFS", [](std::vector<uint8_t>& s) { std::memcpy(&s[3], "NTFS    ", 8); }, "NTFS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> s = fat_sector();
    c.change(s);
    EXPECT_EQ(detect_fs_name(ByteView(s.data(), s.size())), c.name);
  }
  const std::vector<uint8_t> s = fat_sector();
  // Thirty bytes end before several FAT fields and the signature at 510, so the length has to be
  // checked before those are read.
  EXPECT_EQ(detect_fs_name(ByteView(s.data(), 30)), "") << "a truncated sector is nothing";
  EXPECT_TRUE(looks_like_boot_sector(ByteView(s.data(), s.size())));
}

}  // namespace
}  // namespace norvex
