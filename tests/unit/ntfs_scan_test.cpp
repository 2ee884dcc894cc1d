/*
 * Scans an NTFS image and checks the rows it yields: names, folders, sizes, dates, record
 * positions and a quality in percent. Each test works through an img that keeps results and log
 * from one scan to the next. To test the quality, mark_used() sets bits in a copy of the image's
 * cluster bitmap, the copy is written back over the image file, the old results are cleared and a
 * second scan rates the file again. mark_used() needs a finished first scan, because it looks the
 * file up by name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "ntfs/layout.h"
#include "ntfs/mft.h"
#include "ntfs/ntfs.h"
#include "ntfs_test_support.h"
#include "base/bytes.h"

namespace norvex {
namespace {

using test::NtfsImage;

constexpr const char* kFixture = "ntfs-basic.img.gz";

// The path is the folder alone, with its trailing backslash. The table has 11 rows; deep.txt and
// orphan.txt have tests of their own, which makes the 13 files counted below.
struct Expected {
  const char* name;
  const char* path;
  int64_t size;
};

// What the builder wrote and deleted (tests/fixtures/builders/ntfs-basic.sh).
const Expected kDeleted[] = {
    {"resident.txt", "C:\\", 300},
    {"tenk.bin", "C:\\", 10000},
    {"frag.bin", "C:\\", 8192 + 8192 + 5000},
    {"sparse.bin", "C:\\", 54 * 4096 + 100},
    {"big.txt", "C:\\cdir\\", 200000},
    {"mixed.bin", "C:\\cdir\\", 65536 + 70000},
    {"small.txt", "C:\\cdir\\", 5000},
    {"Long File Name.txt", "C:\\", 2000},
    {"inside.txt", "C:\\gone_dir\\", 6000},
    {"big.bin", "C:\\", 600000},
    {"gone.txt", "C:\\live_dir\\", 1200},
};

// NTFS stores names as little-endian UTF-16, so "a" becomes the bytes 61 00. Adding a zero byte is
// right for ASCII input only.
std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

class NtfsScanTest : public ::testing::Test {
 protected:
  NtfsImage img{kFixture};
  // The session ends with the call but the results stay in img, so a test that scans twice calls
  // clear_for_scan() in between.
  bool scan() {
    Session s = img.session();
    return scan_ntfs(s);
  }
};

TEST_F(NtfsScanTest, ListsEveryDeletedFileWithItsFolderSizeAndQuality) {
  ASSERT_TRUE(scan()) << img.feedback.log();
  for (const Expected& e : kDeleted) {
    SCOPED_TRACE(e.name);
    const FoundFileRecord* f = img.found(e.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->path, e.path);
    EXPECT_EQ(f->size, e.size);
    EXPECT_EQ(f->fs_name, "NTFS");
    EXPECT_EQ(f->drive_letter, 'c');
    EXPECT_EQ(f->drive_index, 0);
    EXPECT_FALSE(f->ticked);
    // Nothing was written after the deletions, so every cluster is still free; resident data
    // is rated 100 as well.
    EXPECT_EQ(f->quality, 100);
  }
}

TEST_F(NtfsScanTest, ListsNeitherLiveFilesNorFoldersNorDosNames) {
  ASSERT_TRUE(scan());
  for (const char* name : {"keep.txt", "newfile.txt", "gone_dir", "reused_parent", "cdir", "LONGFI~1.TXT", "d22"})
    EXPECT_EQ(img.found(name), nullptr) << name;
  std::set<std::string> names;
  // Names are unique among the deleted files, so the name alone shows a repeat, such as one file
  // listed under two of its name attributes.
  for (const auto& f : img.results.found.entries()) EXPECT_TRUE(names.insert(f.name).second) << "listed twice: " << f.name;
  // The builder deleted 13 files; nothing else on the volume is a deleted named file.
  EXPECT_EQ(img.results.found.found_count(), 13);
}

TEST_F(NtfsScanTest, DeletedFolderBecomesAFolderRecordOfThePath) {
  ASSERT_TRUE(scan());
  const FoundFileRecord* f = img.found("inside.txt");
  ASSERT_NE(f, nullptr);
  const auto folder = img.results.find_folder(static_cast<int32_t>(f->folder_id));
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->name, "gone_dir");
  // Record 5 of the MFT is the volume's root directory.
  EXPECT_EQ(folder->parent_id, 5);
  const auto& folders = img.results.drive().folders;
  const auto it = std::find_if(folders.begin(), folders.end(), [](const FolderRecord& r) { return r.name == "gone_dir"; });
  ASSERT_NE(it, folders.end());
  EXPECT_TRUE(it->deleted);
  EXPECT_EQ(it->fs_name, "NTFS");
  EXPECT_EQ(it->drive_letter, 'c');
  const auto live = std::find_if(folders.begin(), folders.end(), [](const FolderRecord& r) { return r.name == "live_dir"; });
  ASSERT_NE(live, folders.end());
  EXPECT_FALSE(live->deleted);
}

TEST_F(NtfsScanTest, FileWhoseParentRecordWasReusedLandsUnderDeletedNumber) {
  ASSERT_TRUE(scan());
  const FoundFileRecord* f = img.found("orphan.txt");
  ASSERT_NE(f, nullptr);
  // The reused record now describes something else, so its name cannot stand for the old folder.
  // With folder_id 40 the path would be C:\Deleted 40\, directly below the root.
  const std::string folder = "Deleted " + std::to_string(f->folder_id);
  EXPECT_EQ(f->path, "C:\\" + folder + "\\");
  const auto rec = img.results.find_folder(static_cast<int32_t>(f->folder_id));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->name, folder);
  EXPECT_EQ(rec->parent_id, 5);
}

TEST_F(NtfsScanTest, DeepPathKeepsEveryFolder) {
  ASSERT_TRUE(scan());
  const FoundFileRecord* f = img.found("deep.txt");
  ASSERT_NE(f, nullptr);
  std::string want = "C:\\";
  for (int i = 1; i <= 22; ++i) want += (i < 10 ? "d0" : "d") + std::to_string(i) + "\\";
  EXPECT_EQ(f->path, want);
}

TEST_F(NtfsScanTest, RecordLocationAndDatesComeFromTheRecord) {
  ASSERT_TRUE(scan());
  const std::vector<uint8_t> bytes = img.bytes();
  for (const Expected& e : kDeleted) {
    SCOPED_TRACE(e.name);
    const FoundFileRecord* f = img.found(e.name);
    ASSERT_NE(f, nullptr);
    // The location points at a record carrying the file's name.
    const std::size_t pos = static_cast<std::size_t>(f->entry_cluster) * 4096 + static_cast<std::size_t>(f->entry_offset);
    ASSERT_LT(pos + 1024, bytes.size());
    EXPECT_EQ(std::memcmp(bytes.data() + pos, "FILE", 4), 0);
    // The explicit length keeps the zero bytes, which the UTF-16 search needs.
    const std::string rec(reinterpret_cast<const char*>(bytes.data() + pos), 1024);
    EXPECT_NE(rec.find(utf16(e.name)), std::string::npos);
    EXPECT_EQ(f->entry_offset % 1024, 0);
    // Dates: built after 2024 (45292 = 1 January 2024), record change not before creation.
    EXPECT_GT(f->created, 45292.0);
    EXPECT_GE(f->modified, f->created);
    EXPECT_LT(f->modified, 73051.0);  // before 2100
  }
}

TEST_F(NtfsScanTest, ScanLeavesTheSourceUnchanged) {
  const auto before = img.bytes();
  ASSERT_TRUE(scan());
  EXPECT_EQ(img.bytes(), before);
}

TEST_F(NtfsScanTest, StopEndsTheWalkBeforeTheNextRecordAndKeepsWhatWasFound) {
  const FoundFileRecord* probe = nullptr;
  ASSERT_TRUE(scan());
  probe = img.found("sparse.bin");
  ASSERT_NE(probe, nullptr);
  // The number is copied out now because probe comes from the results cleared on the next line.
  const uint32_t limit = probe->record_no + 1;  // records 0 .. limit-1 get examined
  img.results.clear_for_scan();
  img.feedback.pumps = 0;
  // This counts on one pump ahead of each record. If sparse.bin were record 70, limit would be 71,
  // records 0 to 70 would be examined, and pump 72 would stop the walk before record 71.
  img.feedback.stop_after_pumps = limit + 1;
  ASSERT_TRUE(scan());
  EXPECT_TRUE(img.feedback.StopRequested);
  EXPECT_EQ(img.feedback.pumps, limit + 1);
  ASSERT_GT(img.results.found.found_count(), 0);
  EXPECT_NE(img.found("sparse.bin"), nullptr);
  for (const auto& f : img.results.found.entries()) EXPECT_LT(f.record_no, limit) << f.name;
  EXPECT_EQ(img.found("big.bin"), nullptr);
}

// Marks clusters of a file as in use again in the image's $Bitmap.
void mark_used(std::vector<uint8_t>& image, NtfsImage& img, const std::string& name, int64_t how_many) {
  NtfsVolume::OpenStatus st;
  auto vol = NtfsVolume::open(img.sources, img.feedback, 'c', st);
  ASSERT_TRUE(vol && vol->load_mft());
  const FoundFileRecord* f = img.found(name);
  ASSERT_NE(f, nullptr);
  const auto rec = vol->read_record(f->record_no);
  ASSERT_TRUE(rec);
  const auto data = find_attribute(rec->view(), ntfs_layout::kData, 0);
  ASSERT_TRUE(data && data->non_resident());
  const auto bitmap_rec = vol->read_record(ntfs_layout::kBitmapRecord);
  ASSERT_TRUE(bitmap_rec);
  const auto bitmap = find_attribute(bitmap_rec->view(), ntfs_layout::kData, 0);
  ASSERT_TRUE(bitmap && bitmap->non_resident());
  const auto bitmap_runs = decode_runs(*bitmap);
  ASSERT_EQ(bitmap_runs.size(), 1u);  // a small volume's bitmap is one run
  const int64_t bitmap_pos = bitmap_runs[0].lcn * 4096;
  int64_t marked = 0;
  for (const DataRun& r : decode_runs(*data)) {
    // Takes the file's first how_many stored clusters in file order, across runs and past holes,
    // which have no bit. Cluster 1003 is byte 125, bit 3 of the bitmap, so its mask is 0x08.
    for (int64_t c = r.lcn; !r.sparse && c < r.lcn + r.length && marked < how_many; ++c, ++marked)
      image[static_cast<std::size_t>(bitmap_pos + c / 8)] |= static_cast<uint8_t>(1u << (c & 7));
  }
  ASSERT_EQ(marked, how_many);
}

TEST_F(NtfsScanTest, QualityIsTheShareOfClustersTheBitmapShowsFree) {
  ASSERT_TRUE(scan());
  // big.bin has 147 clusters (600000 bytes); tenk.bin 3.
  struct Case {
    const char* name;
    int64_t mark;
    // Percent free, rounded to the nearest whole number: 74 of 147 gives 50, 146 of 147 gives 99,
    // and 2 of 3 gives 67.
    int quality;
  } cases[] = {{"big.bin", 147, 0}, {"big.bin", 73, 50}, {"big.bin", 1, 99}, {"tenk.bin", 1, 67}, {"tenk.bin", 2, 33}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.mark));
    // A new image for each case, so the bits set for one do not lower the rating of the next.
    NtfsImage fresh(kFixture);
    Session s = fresh.session();
    ASSERT_TRUE(scan_ntfs(s));
    std::vector<uint8_t> image = fresh.bytes();
    mark_used(image, fresh, c.name, c.mark);
    test::write_file(fresh.image, image);
    fresh.results.clear_for_scan();
    ASSERT_TRUE(scan_ntfs(s));
    const FoundFileRecord* f = fresh.found(c.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->quality, c.quality);
  }
}

TEST_F(NtfsScanTest, SparseRunsDoNotCountTowardTheQuality) {
  // sparse.bin: three stored clusters and 52 clusters of holes. Marking two stored clusters
  // leaves one of three free: 33, not (1 + 52) / 55.
  std::vector<uint8_t> image = img.bytes();
  ASSERT_TRUE(scan());
  // This marks file clusters 0 and 33 and leaves cluster 54 free.
  mark_used(image, img, "sparse.bin", 2);
  test::write_file(img.image, image);
  img.results.clear_for_scan();
  ASSERT_TRUE(scan());
  const FoundFileRecord* f = img.found("sparse.bin");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->quality, 33);
}

}  // namespace
}  // namespace norvex
