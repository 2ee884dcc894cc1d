// The directory scan on real FAT12/16/32 volumes made by mkfs.fat and mtools
// (tests/fixtures/builders/fat_volumes.sh says what each image holds).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "fat_test_volume.h"
#include "base/bytes.h"

namespace norvex {
namespace {

using test::FatTestVolume;

// Every file in the images was copied with its time set to 2020-09-13 12:26:40.
constexpr double kStamp = 44087 + (12 * 3600 + 26 * 60 + 40) / 86400.0;

struct Expected {
  const char* name;
  const char* path;
  int64_t size;
  int quality;  // -1: not checked here
};

struct ImageCase {
  const char* image;
  const char* fs_name;
  std::vector<Expected> files;
};

class FatScanImages : public ::testing::TestWithParam<ImageCase> {};

TEST_P(FatScanImages, ListsExactlyTheDeletedFilesWithContent) {
  const ImageCase& c = GetParam();
  FatTestVolume v(c.image);
  ASSERT_EQ(v.results.drive().fs_name, c.fs_name);
  ASSERT_TRUE(v.scan()) << v.feedback.log();
  const auto& found = v.results.found.entries();
  ASSERT_EQ(found.size(), c.files.size());
  for (const Expected& e : c.files) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(v.count(e.name), 1);
    const FoundFileRecord& r = *v.find(e.name);
    EXPECT_EQ(r.path, e.path);
    EXPECT_EQ(r.size, e.size);
    if (e.quality >= 0) {
      EXPECT_EQ(r.quality, e.quality);
    }
    EXPECT_DOUBLE_EQ(r.modified, kStamp);
    EXPECT_DOUBLE_EQ(r.created, kStamp);
    EXPECT_EQ(r.fs_name, c.fs_name);
    EXPECT_EQ(r.drive_letter, 'c');
    EXPECT_FALSE(r.ticked);
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].record_no, i);
    // Every file outside the root names a folder record of the drive.
    if (found[i].path != "C:\\") {
      EXPECT_TRUE(v.results.find_folder(static_cast<int32_t>(found[i].folder_id)));
    } else {
      EXPECT_EQ(found[i].folder_id, 5u);
    }
  }
  EXPECT_EQ(v.feedback.file_counter, "Files: " + std::to_string(found.size()));
  EXPECT_EQ(v.feedback.progress_max, 100);
  EXPECT_EQ(v.feedback.progress_positions.back(), 100);
}

const char* kDeep = "C:\\L01\\L02\\L03\\L04\\L05\\L06\\L07\\L08\\L09\\L10\\L11\\L12\\L13\\L14\\L15\\L16\\L17\\L18\\L19\\L20\\L21\\L22\\L23\\L24\\L25\\";

INSTANTIATE_TEST_SUITE_P(
    Images, FatScanImages,
    ::testing::Values(
        // Floppy: short-only names (in lower case by their case flags) and long names
        // (Cyrillic, Japanese), a folder deleted by hand with live files inside, a folder
        // deleted with its files, a deleted folder whose cluster a new file took (nothing
        // from it), a 0-byte file (listed, nothing to lose) and the volume label (not listed).
        ImageCase{"fat12.img.gz", "FAT",
                  {{"_eport.txt", "C:\\", 900, 100},
                   {"Report 2024.txt", "C:\\", 900, 100},
                   {"Отчёт за год.txt", "C:\\", 900, 100},
                   {"日本語のファイル.txt", "C:\\", 900, 100},
                   {"_mpty.txt", "C:\\", 0, 100},
                   {"old notes.txt", "C:\\DOCS\\OLD\\", 2000, 100},
                   {"inner.txt", "C:\\_ELDIR\\", 700, 0},
                   {"deeper.txt", "C:\\_ELDIR\\SUB\\", 300, 0},
                   {"in folder.txt", "C:\\Deleted Folder\\", 1200, 100}}},
        // Holes between live files (next cluster in use), consecutive free clusters, a
        // file whose clusters were taken over, and a 3,000,000,000-byte size field.
        ImageCase{"fat16.img.gz", "FAT",
                  {{"_oles.bin", "C:\\", 10000, 33},
                   {"_enk.bin", "C:\\", 10000, 100},
                   {"_ver.bin", "C:\\OVER\\", 8192, 0},
                   {"_uge.bin", "C:\\", 3000000000, -1}}},
        ImageCase{"fat16root.img.gz", "FAT",
                  {{"Across the boundary.txt", "C:\\", 5000, 100}, {"_AST.BIN", "C:\\", 3000, 100}}},
        // 25 folders deep (the whole path), two entries for one folder, a looping folder chain.
        ImageCase{"fat32.img.gz", "FAT32",
                  {{"_one32.txt", "C:\\", 3000, 100},
                   {"_eep.txt", kDeep, 777, 100},
                   {"_win.txt", "C:\\TWIN\\", 800, 100},
                   {"loop victim.txt", "C:\\LOOP\\", 1500, 100},
                   {"Across clusters name.txt", "C:\\WIPE\\", 2000, 100},
                   {"_NE.TXT", "C:\\WIPE\\", 2000, 100},
                   {"Two entries long name.txt", "C:\\WIPE\\", 2000, 100}}}));

TEST(FatScan, FolderRecordsOnlyForFoldersOnFoundPaths) {
  FatTestVolume v("fat12.img.gz");
  ASSERT_TRUE(v.scan());
  std::map<std::string, bool> folders;
  for (const FolderRecord& f : v.results.drive().folders) {
    EXPECT_EQ(folders.count(f.name), 0u) << f.name;
    folders[f.name] = f.deleted;
    EXPECT_EQ(f.fs_name, "FAT");
  }
  const std::map<std::string, bool> expected = {{"DOCS", false},  {"OLD", false}, {"_ELDIR", true},
                                                {"SUB", true},    {"Deleted Folder", true}};
  EXPECT_EQ(folders, expected);  // no root, no GONE, no folder without a found file
  const auto docs = std::find_if(v.results.drive().folders.begin(), v.results.drive().folders.end(),
                                 [](const FolderRecord& f) { return f.name == "DOCS"; });
  EXPECT_EQ(docs->parent_id, 5);
}

TEST(FatScan, EntryPlaceIsTheFirstEntryOfTheRun) {
  FatTestVolume root("fat16root.img.gz");
  ASSERT_TRUE(root.scan());
  EXPECT_EQ(root.find("Across the boundary.txt")->entry_cluster, 0);
  EXPECT_EQ(root.find("Across the boundary.txt")->entry_offset, 127 * 32);  // first long-name entry
  EXPECT_EQ(root.find("_AST.BIN")->entry_offset, 511 * 32);
  FatTestVolume v32("fat32.img.gz");
  ASSERT_TRUE(v32.scan());
  const FoundFileRecord* across = v32.find("Across clusters name.txt");
  const FoundFileRecord* one = v32.find("_NE.TXT");
  EXPECT_EQ(across->entry_offset, 14 * 32);
  EXPECT_EQ(one->entry_offset, 32);  // slot 17: the second cluster of WIPE
  EXPECT_NE(one->entry_cluster, across->entry_cluster);
}

TEST(FatScan, FullFixedRootIsWalkedOnce) {
  FatTestVolume v("fat16root.img.gz");
  ASSERT_TRUE(v.scan());
  // One pump per entry the walk reads itself; the two long-name entries after the first
  // are read while their name is assembled.
  EXPECT_EQ(v.feedback.pumps, 512 - 2);
}

TEST(FatScan, StopEndsTheScanEarly) {
  FatTestVolume full("fat32.img.gz");
  ASSERT_TRUE(full.scan());
  const int64_t all_pumps = full.feedback.pumps;
  FatTestVolume v("fat32.img.gz");
  v.feedback.stop_after_pumps = 5;
  v.results.clear_for_scan();
  ASSERT_TRUE(scan_fat_volume(v.session));
  EXPECT_EQ(v.feedback.pumps, 5);
  EXPECT_LT(v.results.found.found_count(), full.results.found.found_count());
  EXPECT_LT(v.feedback.pumps, all_pumps);
  EXPECT_EQ(v.feedback.progress_positions.back(), 100);
}

TEST(FatScan, ScanLeavesTheSourceUnchanged) {
  for (const char* img : {"fat12.img.gz", "fat16.img.gz", "fat16root.img.gz", "fat32.img.gz"}) {
    FatTestVolume v(img);
    const auto before = test::read_image(v.image);
    ASSERT_TRUE(v.scan());
    EXPECT_EQ(test::read_image(v.image), before) << img;
  }
}

TEST(FatScan, UnreadableVolumeFails) {
  FatTestVolume v("fat12.img.gz");
  v.results.drives[0].letter = 'q';  // no source behind this letter
  EXPECT_FALSE(v.scan());
  EXPECT_TRUE(v.feedback.logged("Unable to read drive"));
  EXPECT_EQ(v.results.found.found_count(), 0);
}

}  // namespace
}  // namespace norvex

namespace norvex {
namespace {

// A FAT16 volume in memory: 512-byte sectors, 4 sectors per cluster, one reserved sector,
// two tables of 32 sectors, a 512-slot root; `live` files of `size` bytes in the root.
struct HandMadeFat16 {
  HandMadeFat16(int live, uint32_t size) {
    bytes = std::make_shared<std::vector<uint8_t>>(4 * 1024 * 1024, 0);
    uint8_t* b = bytes->data();
    put_u16(b + 11, 512);   // bytes per sector
    b[13] = 4;              // sectors per cluster
    put_u16(b + 14, 1);     // reserved sectors
    b[16] = 2;              // tables
    put_u16(b + 17, 512);   // root slots
    put_u16(b + 22, 32);    // sectors per table
    put_u64(b + 40, 8192);  // what the volume reader takes as its sector count
    uint8_t* root = b + (1 + 2 * 32) * 512;
    for (int i = 0; i < live; ++i) {
      uint8_t* e = root + 32 * i;
      const std::string name = "F" + std::to_string(1000 + i) + "    TXT";  // 8 + 3 characters
      std::memcpy(e, name.data(), 11);
      e[11] = 0x20;                // archive
      put_u32(e + 28, size);       // size; no cluster needed for the progress
    }
    sources.add('c', bytes);
    DriveInfo d;
    d.letter = 'c';
    d.fs_name = "FAT";
    d.total_bytes = int64_t{5000} * 2048;
    results.drives.push_back(d);
  }
  std::shared_ptr<std::vector<uint8_t>> bytes;
  MemorySourceProvider sources;
  RecordingFeedback feedback;
  UiText ui;
  ScanResults results;
  Session session{results, feedback, ui, sources};
};

TEST(FatScan, EmptyRootEndsAtOnce) {
  HandMadeFat16 v(0, 0);
  v.feedback.keep_progress = true;
  ASSERT_TRUE(scan_fat_volume(v.session));
  EXPECT_EQ(v.results.found.found_count(), 0);
  EXPECT_EQ(v.feedback.pumps, 1);
  EXPECT_EQ(v.feedback.progress_positions, (std::vector<int64_t>{0, 100}));
}

TEST(FatScan, ProgressFollowsTheBytesOfLiveFiles) {
  // 200 live files of 50 MiB in all on a volume with 100 MiB in use.
  HandMadeFat16 v(200, 50 * 1024 * 1024 / 200);
  v.results.drives[0].total_bytes = int64_t{300} * 1024 * 1024;
  v.results.drives[0].free_bytes = int64_t{200} * 1024 * 1024;
  v.feedback.keep_progress = true;
  ASSERT_TRUE(scan_fat_volume(v.session));
  EXPECT_EQ(v.feedback.progress_positions, (std::vector<int64_t>{0, 25, 50, 100}));
}

}  // namespace
}  // namespace norvex
