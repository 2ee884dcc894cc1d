// Damaged and crafted volumes: copies of the FAT32 fixture with allocation-table entries
// and directory clusters rewritten so that chains loop, run out of the volume, hold
// endless long-name runs or nest thousands of folders deep. Every scan and wipe must end
// on its own with what it can still find.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "fat_test_volume.h"
#include "base/bytes.h"

namespace norvex {
namespace {

using test::FatTestVolume;

// Direct access to the bytes of an unpacked FAT32 image, for editing it.
struct Fat32Bytes {
  explicit Fat32Bytes(const std::filesystem::path& p) : path(p), bytes(test::read_image(p)) {
    const ByteView b(bytes.data(), 512);
    bps = b.u16(11);
    spc = b.u8(13);
    reserved = b.u16(14);
    fats = b.u8(16);
    fat_sectors = b.u32(36);
    root = b.u32(44);
  }
  void save() const { test::write_file(path, bytes); }
  std::size_t fat_offset(uint32_t n, int copy = 0) const {
    return (reserved + std::size_t(copy) * fat_sectors) * bps + 4 * std::size_t{n};
  }
  uint32_t fat(uint32_t n) const { return ByteView(bytes.data(), bytes.size()).u32(fat_offset(n)); }
  void set_fat(uint32_t n, uint32_t v) {
    for (int k = 0; k < fats; ++k) put_u32(bytes.data() + fat_offset(n, k), v);
  }
  std::size_t cluster_offset(uint32_t c) const {
    return (reserved + std::size_t{fats} * fat_sectors + std::size_t(c - 2) * spc) * bps;
  }
  std::size_t cluster_bytes() const { return std::size_t{spc} * bps; }
  // First cluster of the entry with this 11-byte short name in the folder at `dir`.
  uint32_t find(uint32_t dir, const char* eleven) const {
    for (uint32_t c = dir; c >= 2 && c < 0x0FFFFFF8; c = fat(c)) {
      for (std::size_t off = 0; off < cluster_bytes(); off += 32) {
        const uint8_t* e = bytes.data() + cluster_offset(c) + off;
        if (e[11] != 0x0F && std::memcmp(e, eleven, 11) == 0)
          return (uint32_t{ByteView(e, 32).u16(20)} << 16) | ByteView(e, 32).u16(26);
      }
    }
    return 0;
  }
  // A free cluster at or after `from`.
  uint32_t free_cluster(uint32_t from) const {
    while (fat(from) != 0) ++from;
    return from;
  }

  std::filesystem::path path;
  std::vector<uint8_t> bytes;
  uint16_t bps, reserved;
  uint8_t spc, fats;
  uint32_t fat_sectors, root;
};

std::set<std::string> names(const ScanResults& r) {
  std::set<std::string> out;
  for (const FoundFileRecord& f : r.found.entries()) out.insert(f.path + f.name);
  return out;
}

std::set<std::string> intact_names() {
  FatTestVolume v("fat32.img.gz");
  EXPECT_TRUE(v.scan());
  return names(v.results);
}

TEST(FatCrafted, RootChainPointingAtItself) {
  FatTestVolume v("fat32.img.gz");
  Fat32Bytes img(v.image);
  ASSERT_TRUE(img.fat(img.root) >= 0x0FFFFFF8) << "the fixture's root has one cluster";
  img.set_fat(img.root, img.root);
  img.save();
  ASSERT_TRUE(v.scan());
  EXPECT_EQ(names(v.results), intact_names());
}

TEST(FatCrafted, FolderChainLeavingTheVolume) {
  FatTestVolume v("fat32.img.gz");
  Fat32Bytes img(v.image);
  const uint32_t loop = img.find(img.root, "LOOP       ");
  ASSERT_GE(loop, 2u);
  img.set_fat(loop, 0x0FFFFFF0);  // neither an end nor a cluster of this volume
  img.save();
  ASSERT_TRUE(v.scan());
  // The folder's first cluster holds no deleted file; the rest of the tree is still found.
  auto expected = intact_names();
  expected.erase("C:\\LOOP\\loop victim.txt");
  EXPECT_EQ(names(v.results), expected);
}

TEST(FatCrafted, EndlessLongNameRunInALoopingCluster) {
  FatTestVolume v("fat32.img.gz");
  Fat32Bytes img(v.image);
  const uint32_t loop = img.find(img.root, "LOOP       ");
  uint8_t* cluster = img.bytes.data() + img.cluster_offset(loop);
  for (std::size_t off = 64; off < img.cluster_bytes(); off += 32) {  // keep "." and ".."
    std::memset(cluster + off, 'a', 32);
    cluster[off + 11] = 0x0F;  // every slot a long-name entry
  }
  img.set_fat(loop, loop);
  img.save();
  ASSERT_TRUE(v.scan());
  auto expected = intact_names();
  expected.erase("C:\\LOOP\\loop victim.txt");
  EXPECT_EQ(names(v.results), expected);

  // A wipe whose run starts in that cluster ends too: the run never reaches a short entry,
  // so nothing is scrubbed.
  FoundFileRecord r = *v.find("_NE.TXT");
  r.entry_cluster = loop;
  r.entry_offset = 64;
  r.name = "crafted";
  const auto before = test::read_image(v.image);
  v.feedback.lines.clear();
  EXPECT_FALSE(wipe_fat_file(v.session, r));
  EXPECT_TRUE(v.feedback.logged(" Error: the entry no longer holds this file: crafted"));
  EXPECT_TRUE(test::read_image(v.image) == before);
}

TEST(FatCrafted, LongNameRunAtTheEndOfADeletedFolder) {
  FatTestVolume v("fat32.img.gz");
  Fat32Bytes img(v.image);
  const uint32_t twin = img.find(img.root, "TWIN       ");
  // Delete TWIN: mark its entry and free its cluster; its last slot starts a long name
  // that the end of the folder cuts off.
  for (std::size_t off = 0; off < img.cluster_bytes(); off += 32) {
    uint8_t* e = img.bytes.data() + img.cluster_offset(img.root) + off;
    if (std::memcmp(e, "TWIN       ", 11) == 0) e[0] = 0xE5;
  }
  img.set_fat(twin, 0);
  uint8_t* last = img.bytes.data() + img.cluster_offset(twin) + img.cluster_bytes() - 32;
  std::memset(last, 'b', 32);
  last[11] = 0x0F;
  img.save();
  ASSERT_TRUE(v.scan());
  // The folders after it are still walked.
  auto expected = intact_names();
  expected.erase("C:\\TWIN\\_win.txt");
  expected.insert("C:\\_WIN\\_win.txt");
  EXPECT_EQ(names(v.results), expected);
}

TEST(FatCrafted, TwentyThousandNestedFolders) {
  FatTestVolume v("fat32.img.gz");
  Fat32Bytes img(v.image);
  // Root slot of TWIN2 (a duplicate entry) is repointed at a chain of new folders, each
  // one cluster holding "." and the next folder; the last holds a deleted file.
  constexpr int kDepth = 20000;
  std::vector<uint32_t> clusters;
  uint32_t next = img.free_cluster(100);
  for (int i = 0; i < kDepth; ++i) {
    clusters.push_back(next);
    next = img.free_cluster(next + 1);
  }
  auto write_entry = [&](uint32_t dir, std::size_t slot, const char* eleven, uint8_t attr, uint32_t first, uint32_t size) {
    uint8_t* e = img.bytes.data() + img.cluster_offset(dir) + slot * 32;
    std::memset(e, 0, 32);
    std::memcpy(e, eleven, 11);
    e[11] = attr;
    put_u16(e + 20, static_cast<uint16_t>(first >> 16));
    put_u16(e + 26, static_cast<uint16_t>(first));
    put_u32(e + 28, size);
  };
  for (int i = 0; i < kDepth; ++i) {
    const uint32_t c = clusters[static_cast<std::size_t>(i)];
    std::memset(img.bytes.data() + img.cluster_offset(c), 0, img.cluster_bytes());
    write_entry(c, 0, ".          ", 0x10, c, 0);
    if (i + 1 < kDepth) write_entry(c, 1, "N          ", 0x10, clusters[static_cast<std::size_t>(i) + 1], 0);
    else write_entry(c, 1, "\xE5OTTOM  TXT", 0x20, 5, 1234);
    img.set_fat(c, 0x0FFFFFFF);
  }
  // Point the root's TWIN2 entry at the first new folder.
  bool pointed = false;
  for (std::size_t off = 0; off < img.cluster_bytes() && !pointed; off += 32) {
    uint8_t* e = img.bytes.data() + img.cluster_offset(img.root) + off;
    if (std::memcmp(e, "TWIN2      ", 11) == 0) {
      put_u16(e + 20, static_cast<uint16_t>(clusters[0] >> 16));
      put_u16(e + 26, static_cast<uint16_t>(clusters[0]));
      pointed = true;
    }
  }
  ASSERT_TRUE(pointed);
  img.save();
  ASSERT_TRUE(v.scan());
  const FoundFileRecord* bottom = v.find("_OTTOM.TXT");
  ASSERT_NE(bottom, nullptr);
  // The path keeps as many innermost folders as the record holds, and shows the cut.
  std::string path = "C:\\\xE2\x80\xA6\\";
  for (int i = 0; i < 124; ++i) path += "N\\";
  EXPECT_EQ(bottom->path, path);
  EXPECT_EQ(v.results.found.found_count(), static_cast<int>(intact_names().size()) + 1);
}

}  // namespace
}  // namespace norvex
