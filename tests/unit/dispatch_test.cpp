// Routing to the engines and the safe restore targets, on real volumes: the NTFS fixture, the
// FAT32 partition of the demo disk and the exFAT fixture.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "exfat/exfat.h"
#include "fat/fat.h"
#include "ntfs/ntfs.h"
#include "recovery/date_text.h"
#include "recovery/dispatch.h"
#include "recovery/recording_feedback.h"
#include "recovery/engines.h"
#include "volume/volume_table.h"
#include "support/test_support.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;

// Counts the opens it passes on, to show that a drive was not touched.
class CountingProvider : public SourceProvider {
 public:
  OpenResult open(char letter, bool write) override {
    ++opens;
    return inner.open(letter, write);
  }
  VolumeTable inner{engine_registry()};
  int opens = 0;
};

// Demo disk partition 1 (FAT32) starts at sector 2048.
constexpr uint64_t kDemoFatOffset = 2048ull * 512;

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_fixture("ntfs-basic.img.gz") || !test::have_fixture("demo/demo-disk.img.gz")) {
      GTEST_SKIP() << "fixtures missing";
    }
    ntfs_image = test::unpack_fixture("ntfs-basic.img.gz", tmp);
    demo_image = test::unpack_fixture("demo/demo-disk.img.gz", tmp);
    // c: the NTFS volume; d and e: the demo disk's FAT32 and NTFS partitions.
    sources.inner.build({ntfs_image.string(), demo_image.string()}, false);
    get_drives(sources.inner, results);
    ASSERT_EQ(results.drives.size(), 3u);
    ASSERT_EQ(results.drives[1].fs_name, "FAT32");
  }
  Session session() { return Session{results, feedback, ui, sources}; }
  // Scans drive i with the engine that recognised it.
  bool scan_drive_at(int i) {
    results.current_drive = i;
    Session s = session();
    return scan_drive(s);
  }
  const FoundFileRecord& found(const std::string& name) {
    for (const auto& r : results.found.entries())
      if (r.name == name) return r;
    throw std::runtime_error("not found: " + name);
  }

  test::TempDir tmp;
  fs::path ntfs_image, demo_image;
  CountingProvider sources;
  ScanResults results;
  RecordingFeedback feedback;
  UiText ui;
};

TEST_F(DispatchTest, ScanDriveRoutesByTheRecognisedEngine) {
  EXPECT_EQ(results.drives[0].engine, &ntfs_engine());
  EXPECT_EQ(results.drives[1].engine, &fat_engine());
  ASSERT_TRUE(scan_drive_at(0)) << feedback.log();
  const int32_t ntfs_found = results.found.found_count();
  EXPECT_GT(ntfs_found, 0);
  EXPECT_EQ(found("big.txt").fs_name, "NTFS");
  ASSERT_TRUE(scan_drive_at(1)) << feedback.log();
  EXPECT_GT(results.found.found_count(), ntfs_found);
  EXPECT_EQ(results.found.entries().back().fs_name, "FAT32");

  // The name is for display: another one changes nothing about the routing.
  results.clear_for_scan();
  results.drives[0].fs_name = "HFS";
  ASSERT_TRUE(scan_drive_at(0)) << feedback.log();
  EXPECT_EQ(results.found.found_count(), ntfs_found);

  // A drive no engine recognised and nothing named runs nothing and opens nothing.
  results.drives[0].fs_name = "";
  results.drives[0].engine = nullptr;
  const int opens = sources.opens;
  const int32_t count = results.found.found_count();
  EXPECT_FALSE(scan_drive_at(0));
  EXPECT_EQ(sources.opens, opens);
  EXPECT_EQ(results.found.found_count(), count);

  // A drive the system named but nothing read yet is recognised when it is scanned, by its
  // boot sector, not by the name: an NTFS volume named "FAT32" goes to the NTFS engine.
  results.clear_for_scan();
  results.drives[0].fs_name = "FAT32";
  ASSERT_TRUE(scan_drive_at(0)) << feedback.log();
  EXPECT_EQ(results.drives[0].engine, &ntfs_engine());
  EXPECT_EQ(results.found.found_count(), ntfs_found);
}

// The exFAT engine is reached through the registry like the others: recognised from its boot
// region, scanned and restored through dispatch.
TEST(DispatchExfat, RecognisedScannedAndRestoredThroughTheRegistry) {
  if (!test::have_fixture("exfat.img.gz")) GTEST_SKIP() << "fixture missing";
  test::TempDir tmp;
  const fs::path image = test::unpack_fixture("exfat.img.gz", tmp);
  VolumeTable table{engine_registry()};
  table.build({image.string()}, false);
  ScanResults results;
  get_drives(table, results);
  ASSERT_EQ(results.drives.size(), 1u);
  EXPECT_EQ(results.drives[0].engine, &exfat_engine());
  EXPECT_EQ(results.drives[0].fs_name, "exFAT");
  EXPECT_GT(results.drives[0].total_bytes, 0);
  RecordingFeedback feedback;
  UiText ui;
  Session s{results, feedback, ui, table};
  results.current_drive = 0;
  ASSERT_TRUE(scan_drive(s)) << feedback.log();
  ASSERT_GT(results.found.found_count(), 0);
  const FoundFileRecord* r = nullptr;
  for (const auto& f : results.found.entries())
    if (f.name == "one.txt") r = &f;
  ASSERT_NE(r, nullptr);
  const fs::path dest = tmp.path() / "out";
  fs::create_directories(dest);
  EXPECT_EQ(restore_file(s, *r, dest.string(), false), RestoreOutcome::kRestored) << feedback.log();
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(dest / "one.txt")), r->size);
}

TEST_F(DispatchTest, RestoreBuildsTheTargetWithAndWithoutFolders) {
  ASSERT_TRUE(scan_drive_at(0));
  ASSERT_TRUE(scan_drive_at(1));
  const fs::path out = tmp / "out";
  Session s = session();
  struct Case {
    std::string name;
    bool keep;
    fs::path want;
  };
  const Case cases[] = {
      {"big.txt", true, out / "keep" / "cdir" / "big.txt"},
      {"big.txt", false, out / "flat" / "big.txt"},
      {"Quarterly report Q1 2024.pdf", true, out / "keep" / "Documents" / "Reports" / "Quarterly report Q1 2024.pdf"},
      {"Scan of passport.pdf", true, out / "keep" / "Scan of passport.pdf"},
  };
  fs::create_directories(out / "flat");
  for (const Case& c : cases) {
    const FoundFileRecord& r = found(c.name);
    const fs::path dest = out / (c.keep ? "keep" : "flat");
    EXPECT_EQ(restore_file(s, r, dest.string(), c.keep), RestoreOutcome::kRestored) << c.name << feedback.log();
    ASSERT_TRUE(fs::is_regular_file(c.want)) << c.want;
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(c.want)), r.size);
    // The record's modification time: NTFS as UTC, FAT as local time.
    struct stat st {};
    ASSERT_EQ(::stat(c.want.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, date_to_timespec(r.modified, r.fs_name != "NTFS")->tv_sec) << c.name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(out / "flat"), fs::directory_iterator()), 1);
}

TEST_F(DispatchTest, ARecordOfADriveWithoutEngineIsNotRestored) {
  ASSERT_TRUE(scan_drive_at(0));
  FoundFileRecord r = found("big.txt");
  results.drives[0].engine = nullptr;
  const fs::path out = tmp / "none";
  Session s = session();
  EXPECT_EQ(restore_file(s, r, out.string(), true), RestoreOutcome::kNoEngine);
  EXPECT_TRUE(undelete_file(s, r, out.string(), true));
  EXPECT_FALSE(fs::exists(out));
}

// A crafted volume can hold any bytes in a name; the file still lands inside the destination.
TEST_F(DispatchTest, HostileNamesFromTheDiskStayInsideTheDestination) {
  ASSERT_TRUE(scan_drive_at(0));
  const fs::path out = tmp / "dest";
  const std::pair<std::string, std::string> hostile[] = {
      {"C:\\..\\..\\", ".."},
      {"C:\\..\\", "../../escaped.txt"},
      {"C:\\a/b\\", "x/y"},
      {"C:\\\x1b[31m\\", "n\x01\n.txt"},
      {"C:\\.\\", "."},
  };
  Session s = session();
  int n = 0;
  for (const auto& [path, name] : hostile) {
    FoundFileRecord r = found("small.txt");
    r.set_path(path);
    r.set_name(name);
    // One destination per case: "_" may stand for a folder in one case and a file in another.
    const fs::path dest = out / std::to_string(n++);
    EXPECT_EQ(restore_file(s, r, dest.string(), true), RestoreOutcome::kRestored) << name << feedback.log();
    EXPECT_EQ(r.name, name);  // the record keeps the name as found
  }
  std::size_t files = 0;
  const std::string inside = fs::canonical(out).string() + "/";
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (!e.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(fs::canonical(e.path()).string().rfind(inside, 0), 0u) << e.path();
  }
  EXPECT_EQ(files, std::size(hostile));
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_TRUE(e.path() == out || e.path().extension() == ".img") << e.path();
  }
}

TEST_F(DispatchTest, SymbolicLinksUnderTheDestinationAreNeverFollowed) {
  ASSERT_TRUE(scan_drive_at(0));
  const fs::path out = tmp / "dest";
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directories(out);
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere / "victim", out / "big.bin");         // at the file name
  fs::create_directory_symlink(elsewhere, out / "cdir");             // at a folder
  Session s = session();
  // A link at the file's name is a taken name: the file goes beside it, unless it is to be
  // replaced, which is refused.
  RestoreOptions overwrite;
  overwrite.overwrite = true;
  EXPECT_EQ(restore_file(s, found("big.bin"), out.string(), true, overwrite), RestoreOutcome::kUnsafeTarget);
  EXPECT_EQ(restore_file(s, found("big.bin"), out.string(), true), RestoreOutcome::kRestored) << feedback.log();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "big (2).bin")));
  EXPECT_TRUE(fs::is_symlink(out / "big.bin"));
  EXPECT_EQ(restore_file(s, found("big.txt"), out.string(), true), RestoreOutcome::kUnsafeTarget);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(feedback.logged(ui(72)));
  // The run goes on: the next file is restored.
  EXPECT_EQ(restore_file(s, found("tenk.bin"), out.string(), true), RestoreOutcome::kRestored);
}

// A stop that comes once a file's bytes are all written keeps the file and counts it by what
// it holds: whole when nothing speaks against it, damaged when its content check fails (as the
// report says); one that comes before is an interruption.
TEST_F(DispatchTest, AFileStoppedWhenCompleteCountsByWhatItHolds) {
  ASSERT_TRUE(scan_drive_at(0));
  const fs::path out = tmp / "dest";
  fs::create_directories(out);
  Session s = session();
  FoundFileRecord plain = found("resident.txt");
  FoundFileRecord misnamed = plain;
  misnamed.set_name("resident.jpg");  // resident data in one write, which no JPEG starts like
  feedback.StopRequested = true;
  EXPECT_EQ(restore_file(s, plain, out.string(), true), RestoreOutcome::kRestored) << feedback.log();
  EXPECT_EQ(restore_file(s, misnamed, out.string(), true), RestoreOutcome::kDamaged) << feedback.log();
  EXPECT_EQ(test::read_file(out / "resident.jpg"), test::read_file(out / "resident.txt"));
  // Data read run by run stops before its end.
  EXPECT_EQ(restore_file(s, found("tenk.bin"), out.string(), true), RestoreOutcome::kInterrupted) << feedback.log();
}

TEST_F(DispatchTest, ReadMftRecordGivesTheRecordOfAnNtfsFileOnly) {
  ASSERT_TRUE(scan_drive_at(0));
  ASSERT_TRUE(scan_drive_at(1));
  const auto disk = test::read_file(ntfs_image);
  Session s = session();
  const FoundFileRecord& r = found("big.txt");
  std::array<uint8_t, 1024> got{};
  ASSERT_TRUE(read_mft_record(s, r, got));
  const std::size_t at = static_cast<std::size_t>(r.entry_cluster * 4096 + r.entry_offset);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), disk.begin() + static_cast<long>(at)));
  EXPECT_EQ(std::string(got.begin(), got.begin() + 4), "FILE");

  std::array<uint8_t, 1024> untouched;
  untouched.fill(0xAB);
  EXPECT_FALSE(read_mft_record(s, found("Scan of passport.pdf"), untouched));  // a FAT file
  FoundFileRecord no_place = r;
  no_place.entry_cluster = 0;
  EXPECT_FALSE(read_mft_record(s, no_place, untouched));
  EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](uint8_t b) { return b == 0xAB; }));
}

TEST_F(DispatchTest, ReadFirstSectorGivesSectorZeroOfTheDrive) {
  Session s = session();
  std::array<uint8_t, 512> got{};
  ASSERT_TRUE(read_first_sector(s, 'd', got));
  const auto disk = test::read_file(demo_image);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), disk.begin() + static_cast<long>(kDemoFatOffset)));
  std::array<uint8_t, 512> none;
  none.fill(0xAB);
  EXPECT_FALSE(read_first_sector(s, 'q', none));
  EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](uint8_t b) { return b == 0xAB; }));
}

TEST_F(DispatchTest, WipeFileRoutesByFileSystemAndReportsWhetherItWiped) {
  ASSERT_TRUE(scan_drive_at(0));
  const auto before = test::read_file(ntfs_image);
  Session s = session();
  results.drives[0].engine = nullptr;
  EXPECT_FALSE(wipe_file(s, found("big.txt"))) << "no engine wiped it";
  EXPECT_EQ(test::read_file(ntfs_image), before);
  // A record whose drive index is stale finds its drive by letter.
  results.drives[0].engine = &ntfs_engine();
  FoundFileRecord moved = found("big.txt");
  moved.drive_index = 2;
  EXPECT_EQ(engine_of(results, moved), &ntfs_engine());
  EXPECT_TRUE(wipe_file(s, found("big.txt")));
  EXPECT_NE(test::read_file(ntfs_image), before);
}

}  // namespace
}  // namespace norvex
