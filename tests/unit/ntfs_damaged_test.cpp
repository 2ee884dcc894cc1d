// Real volumes with one structure damaged on purpose: every walk stays bounded, the scan
// skips what it cannot use, recovery yields short files, nothing crashes or hangs.
#include <gtest/gtest.h>

#include <cstring>

#include "ntfs/layout.h"
#include "ntfs/mft.h"
#include "ntfs/ntfs.h"
#include "ntfs_test_support.h"
#include "base/bytes.h"

namespace norvex {
namespace {

namespace L = ntfs_layout;

// A copy of the basic volume whose records can be changed in place. Changes avoid the last
// two bytes of each 512-byte stretch of a record, where the fix-ups live.
class Damaged : public ::testing::Test {
 protected:
  void SetUp() override {
    Session s = img.session();
    ASSERT_TRUE(scan_ntfs(s));
    baseline = img.results.found.found_count();
    image = img.bytes();
    img.results.clear_for_scan();
  }
  uint32_t record_of(const std::string& name) {
    const FoundFileRecord* f = img.found(name);
    if (f) return f->record_no;
    Session s = img.session();
    scan_ntfs(s);
    f = img.found(name);
    const uint32_t n = f ? f->record_no : 0;
    img.results.clear_for_scan();
    return n;
  }
  // Byte position of record n in the image.
  std::size_t record_pos(uint32_t n) {
    NtfsVolume::OpenStatus st;
    auto vol = NtfsVolume::open(img.sources, img.feedback, 'c', st);
    EXPECT_TRUE(vol && vol->load_mft());
    const auto r = vol->read_record(n);
    EXPECT_TRUE(r.has_value());
    return static_cast<std::size_t>(r->entry_cluster * 4096 + r->entry_offset);
  }
  // Byte position of record n's first unnamed attribute of `type`.
  std::size_t attr_pos(uint32_t n, uint16_t type) {
    const std::size_t rec = record_pos(n);
    std::vector<uint8_t> copy(image.begin() + rec, image.begin() + rec + 1024);
    apply_fixups(copy);
    const auto a = find_attribute(ByteView(copy.data(), copy.size()), type, 0);
    EXPECT_TRUE(a.has_value());
    return rec + static_cast<std::size_t>(a->bytes.data() - copy.data());
  }
  void put64(std::size_t pos, uint64_t v) { put_u64(image.data() + pos, v); }
  void save() { test::write_file(img.image, image); }
  bool scan() {
    img.results.clear_for_scan();
    Session s = img.session();
    return scan_ntfs(s);
  }

  test::NtfsImage img{"ntfs-basic.img.gz"};
  std::vector<uint8_t> image;
  int32_t baseline = 0;
};

TEST_F(Damaged, RunOfAbsurdLengthIsCutAtTheVolumesEnd) {
  const uint32_t n = record_of("tenk.bin");
  const std::size_t a = attr_pos(n, L::kData);
  const uint16_t runs = ByteView(image.data(), image.size()).u16(a + 32);
  const uint32_t len = ByteView(image.data(), image.size()).u32(a + 4);
  ASSERT_GE(len - runs, 8u);
  const int64_t lcn = static_cast<int64_t>(ByteView(image.data(), image.size()).sle(a + runs + 2, image[a + runs] >> 4));
  // Header 0x25: a 5-byte length of 2^40 - 1 clusters, a 2-byte offset to the same start.
  const uint8_t run[] = {0x25, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, static_cast<uint8_t>(lcn), static_cast<uint8_t>(lcn >> 8)};
  std::memcpy(image.data() + a + runs, run, sizeof run);
  put64(a + 24, (uint64_t{1} << 40) - 2);          // last VCN
  put64(a + 48, ((uint64_t{1} << 40) - 1) * 4096);  // real size
  save();
  ASSERT_TRUE(scan());
  const FoundFileRecord* f = img.found("tenk.bin");
  ASSERT_NE(f, nullptr);
  // Nearly all of the run lies past the volume, where no data can be: rated overwritten.
  EXPECT_EQ(f->quality, 0);
  test::TempDir out;
  Session s = img.session();
  // The copy ends at the volume's last cluster: the file cannot be complete, so it fails and
  // nothing is left unless partial files are kept.
  EXPECT_FALSE(recover_ntfs(s, *f, (out / "t").string()));
  EXPECT_FALSE(std::filesystem::exists(out / "t"));
  RestoreOptions keep;
  keep.keep_partial = true;
  EXPECT_FALSE(recover_ntfs(s, *f, (out / "t").string(), keep));
  const uint64_t got = static_cast<uint64_t>(2047 - lcn) * 4096;
  EXPECT_EQ(std::filesystem::file_size(out / "t"), got);
  EXPECT_TRUE(img.feedback.logged(" Error: cluster 2047 lies outside the volume: " + std::to_string(got) + " of " +
                                  std::to_string(f->size) + " bytes restored, " + (out / "t").string() +
                                  " (partial file kept)"))
      << img.feedback.log();
  EXPECT_EQ(img.results.found.found_count(), baseline);
}

TEST_F(Damaged, HugeGapIsWrittenInPiecesAndCanBeStopped) {
  const uint32_t n = record_of("tenk.bin");
  const std::size_t a = attr_pos(n, L::kData);
  const uint16_t runs = ByteView(image.data(), image.size()).u16(a + 32);
  // Header 0x05: a sparse run of 2^40 - 1 clusters (no offset field).
  const uint8_t run[] = {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::memcpy(image.data() + a + runs, run, sizeof run);
  put64(a + 24, (uint64_t{1} << 40) - 2);
  put64(a + 48, uint64_t{1} << 50);  // a petabyte
  save();
  ASSERT_TRUE(scan());
  const FoundFileRecord* f = img.found("tenk.bin");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->quality, 0);  // nothing stored, nothing to rate
  test::TempDir out;
  img.feedback.pumps = 0;
  img.feedback.stop_after_pumps = 4;
  Session s = img.session();
  ASSERT_TRUE(recover_ntfs(s, *f, (out / "t").string()));
  const auto got = test::read_file(out / "t");
  EXPECT_LE(got.size(), 4u << 20);
  EXPECT_GT(got.size(), 0u);
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(img.feedback.logged(" Process interrupted: "));
}

TEST_F(Damaged, MftBitmapReadIsCappedByTheMftSize) {
  const std::size_t a = attr_pos(0, L::kBitmap);
  put64(a + 24, (uint64_t{1} << 40));  // last VCN
  put64(a + 40, (uint64_t{1} << 52));  // allocated size
  save();
  ASSERT_TRUE(scan());
  EXPECT_EQ(img.results.found.found_count(), baseline);
}

TEST_F(Damaged, RecordsWithBrokenHeadersAreSkippedOrReadSafely) {
  const uint32_t n = record_of("big.bin");
  const std::size_t rec = record_pos(n);
  const uint16_t first = ByteView(image.data(), image.size()).u16(rec + 20);
  struct Case {
    const char* what;
    std::size_t pos;
    std::vector<uint8_t> bytes;
    bool listed;
  } cases[] = {
      {"first attribute of length 0", rec + first + 4, {0, 0, 0, 0}, false},
      {"first attribute longer than the record", rec + first + 4, {0, 0, 1, 0}, false},
      {"first attribute offset past the record", rec + 20, {0xF0, 0x03}, false},
      {"signature gone", rec, {'B', 'A', 'A', 'D'}, false},
      {"fix-up count of 65535", rec + 6, {0xFF, 0xFF}, true},
  };
  const auto pristine = image;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    image = pristine;
    std::copy(c.bytes.begin(), c.bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(c.pos));
    save();
    ASSERT_TRUE(scan());
    EXPECT_EQ(img.found("big.bin") != nullptr, c.listed);
    EXPECT_EQ(img.results.found.found_count(), baseline - (c.listed ? 0 : 1));
  }
}

TEST_F(Damaged, ParentReferencesOutsideTheMftEndPathsSafely) {
  const uint32_t n = record_of("big.bin");
  const std::size_t fn = attr_pos(n, L::kFileName);
  const uint16_t value = ByteView(image.data(), image.size()).u16(fn + 20);
  struct Case {
    uint32_t parent;
    const char* path;
  } cases[] = {
      {0x7FFFFFF0, "C:\\"},   // beyond the MFT: the walk does not start
      {0x80000005, "C:\\"},   // negative as a signed number: at or below the root
      {3, "C:\\"},            // a system record at or below the root
      {0, "Error"},           // filled in below: a record that no longer reads as "FILE"
  };
  const uint32_t unreadable = record_of("tenk.bin");
  std::memcpy(image.data() + record_pos(unreadable), "BAAD", 4);
  cases[3].parent = unreadable;
  const auto pristine = image;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent);
    image = pristine;
    put_u32(image.data() + fn + value, c.parent);
    save();
    ASSERT_TRUE(scan());
    const FoundFileRecord* f = img.found("big.bin");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->path, c.path);
    EXPECT_EQ(f->folder_id, c.parent);
  }
}

TEST_F(Damaged, FolderThatIsItsOwnParentIsNamedOnceAndTheCutMarked) {
  const uint32_t file = record_of("inside.txt");
  const std::size_t fn_file = attr_pos(file, L::kFileName);
  const uint32_t dir = ByteView(image.data(), image.size()).u32(fn_file + ByteView(image.data(), image.size()).u16(fn_file + 20));
  const std::size_t fn_dir = attr_pos(dir, L::kFileName);
  put_u32(image.data() + fn_dir + ByteView(image.data(), image.size()).u16(fn_dir + 20), dir);
  save();
  ASSERT_TRUE(scan());
  const FoundFileRecord* f = img.found("inside.txt");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->path, "C:\\\xE2\x80\xA6\\gone_dir\\");
}

TEST_F(Damaged, MftWithoutRecordsScansNothing) {
  put64(attr_pos(0, L::kData) + 48, 0);  // real size of the MFT's data
  save();
  ASSERT_TRUE(scan());
  EXPECT_EQ(img.results.found.found_count(), 0);
  EXPECT_TRUE(img.feedback.boxes.empty());
}

TEST_F(Damaged, MftWithoutBitmapSaysSo) {
  image[attr_pos(0, L::kBitmap)] = 0xB1;
  save();
  ASSERT_TRUE(scan());
  EXPECT_EQ(img.results.found.found_count(), 0);
  ASSERT_EQ(img.feedback.boxes.size(), 1u);
  EXPECT_EQ(img.feedback.boxes[0], "error in MFT AttributeBitmap");
}

TEST_F(Damaged, UnreadableMftRecordZeroStopsScanAndRecovery) {
  Session s0 = img.session();
  ASSERT_TRUE(scan_ntfs(s0));
  const FoundFileRecord f = *img.found("tenk.bin");
  std::memcpy(image.data() + record_pos(0), "BAAD", 4);
  save();
  ASSERT_TRUE(scan());
  EXPECT_EQ(img.results.found.found_count(), 0);
  ASSERT_FALSE(img.feedback.boxes.empty());
  EXPECT_EQ(img.feedback.boxes.back(), "Cannot load MFT");
  test::TempDir out;
  Session s = img.session();
  EXPECT_FALSE(recover_ntfs(s, f, (out / "t").string()));
  EXPECT_FALSE(std::filesystem::exists(out / "t"));
  EXPECT_EQ(img.feedback.boxes.back(), "Cannot load MFT");
  EXPECT_FALSE(img.feedback.logged(" Undeleted successfully: "));
}

TEST_F(Damaged, DataAttributeMissingIsRatedAsUnratable) {
  // Rename the $DATA attribute's type: the record then has no unnamed $DATA, as when its data
  // is described only through an attribute list.
  const uint32_t n = record_of("tenk.bin");
  image[attr_pos(n, L::kData)] = 0x81;
  save();
  ASSERT_TRUE(scan());
  const FoundFileRecord* f = img.found("tenk.bin");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->size, 0);
  EXPECT_EQ(f->quality, kQualityError);
  EXPECT_EQ(quality_message(f->quality), 43);  // "Error": the content cannot be rated
  test::TempDir out;
  Session s = img.session();
  EXPECT_FALSE(recover_ntfs(s, *f, (out / "t").string()));
  EXPECT_FALSE(std::filesystem::exists(out / "t"));
}

}  // namespace
}  // namespace norvex
