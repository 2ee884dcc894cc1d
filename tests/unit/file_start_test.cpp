// The start of a deleted file's content in memory, for the preview: the same bytes a restore
// writes, bounded by the limit, with nothing logged and nothing written.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "exfat/exfat.h"
#include "fat/fat.h"
#include "ntfs/ntfs.h"
#include "recovery/dispatch.h"
#include "recovery/engines.h"
#include "recovery/file_start.h"
#include "recovery/recording_feedback.h"
#include "recovery/workflows.h"
#include "support/test_support.h"
#include "volume/volume_table.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;

uLong crc_of(const fs::path& p) {
  const std::vector<uint8_t> bytes = test::read_file(p);
  return crc32(0L, bytes.data(), static_cast<uInt>(bytes.size()));
}

// An image with every drive on it scanned.
struct ScannedImage {
  explicit ScannedImage(const fs::path& image) {
    table.build({image.string()}, false);
    get_drives(table, results);
    for (DriveInfo& d : results.drives) d.selected = true;
    ListState list;
    run_scan(s, list);
  }
  VolumeTable table{engine_registry()};
  ScanResults results;
  RecordingFeedback fb;
  UiText ui;
  Session s{results, fb, ui, table};
};

TEST(FileStartTest, GivesTheRestoredBytesUpToTheLimitOnBothFileSystems) {
  test::TempDir tmp;
  const fs::path image = test::unpack_fixture("demo/demo-disk.img.gz", tmp);
  ScannedImage scanned(image);
  ScanResults& results = scanned.results;
  RecordingFeedback& fb = scanned.fb;
  Session& s = scanned.s;
  ASSERT_GT(results.found.found_count(), 40);
  const uLong before = crc_of(image);

  int compared = 0;
  for (const FoundFileRecord& r : results.found.entries()) {
    const fs::path out = tmp / ("out-" + std::to_string(compared));
    fs::create_directories(out);
    // Written whole either way; a file rated below "Good" is kept as damaged.
    const RestoreOutcome outcome = restore_file(s, r, out.string(), false);
    ASSERT_EQ(outcome, r.quality >= 67 ? RestoreOutcome::kRestored : RestoreOutcome::kDamaged) << r.name;
    const std::vector<uint8_t> restored = test::read_file(out / r.name);
    fb.lines.clear();
    fb.undelete_done = 0;
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{64} << 20}) {
      const FileStart start = read_file_start(s, r, limit);
      ASSERT_TRUE(start.readable) << r.name;
      const std::size_t expect = std::min(limit, restored.size());
      ASSERT_EQ(start.bytes.size(), expect) << r.name << " limit " << limit;
      EXPECT_TRUE(std::equal(start.bytes.begin(), start.bytes.end(), restored.begin())) << r.name;
    }
    // The session's feedback saw nothing.
    EXPECT_TRUE(fb.lines.empty());
    EXPECT_EQ(fb.undelete_done, 0);
    ++compared;
  }
  EXPECT_EQ(compared, results.found.found_count());
  EXPECT_EQ(crc_of(image), before) << "the volume must not be written";
}

// An NTFS file whose first run holds its data as stored has that run noted in its record, and
// the content checks read it straight from the drive: what lies there must be what a restore
// gives (for a sparse file, up to its first gap). Compressed and resident files are not noted.
TEST(FileStartTest, NtfsPlainStartsHoldWhatTheRestoreGives) {
  int noted = 0;
  int compared_bytes = 0;
  for (const char* fixture : {"ntfs-basic.img.gz", "ntfs-smallcluster.img.gz", "ntfs-bigcluster.img.gz",
                              "ntfs-streams.img.gz", "ntfs-claims.img.gz"}) {
    SCOPED_TRACE(fixture);
    test::TempDir tmp;
    const fs::path image = test::unpack_fixture(fixture, tmp);
    ScannedImage scanned(image);
    const ScanResults& results = scanned.results;
    Session& s = scanned.s;
    for (const FoundFileRecord& r : results.found.entries()) {
      if (r.first_lcn == 0) {
        EXPECT_EQ(r.plain_clusters, 0u) << r.name;
        continue;
      }
      ASSERT_GT(r.plain_clusters, 0u) << r.name;
      EXPECT_TRUE(r.stream.empty()) << r.name;
      const DriveInfo& d = results.drives.at(static_cast<std::size_t>(r.drive_index));
      const uint64_t cluster = static_cast<uint64_t>(d.cluster_size);
      const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(r.size), uint64_t{r.plain_clusters} * cluster));
      const FileStart start = read_file_start(s, r, n);
      ASSERT_TRUE(start.readable) << r.name;
      ASSERT_EQ(start.bytes.size(), n) << r.name;
      std::vector<uint8_t> stored(n);
      OpenResult opened = scanned.table.open(r.drive_letter, false);
      ASSERT_TRUE(opened.source) << r.name;
      ASSERT_EQ(opened.source->read_at(stored.data(), n, r.first_lcn * cluster), static_cast<int64_t>(n)) << r.name;
      EXPECT_EQ(stored, start.bytes) << r.name;
      ++noted;
      compared_bytes += static_cast<int>(n);
      EXPECT_EQ(r.path.find("cdir"), std::string::npos) << r.name << ": compressed";
    }
  }
  EXPECT_GE(noted, 10);
  EXPECT_GT(compared_bytes, 100000);
}

TEST(FileStartTest, UnknownFileSystemsAndUnreadableVolumesGiveNothing) {
  ScanResults results;
  DriveInfo d;
  d.letter = 'c';
  d.fs_name = "NTFS";
  results.drives.push_back(d);
  MemorySourceProvider sources;  // no volume behind c
  RecordingFeedback fb;
  UiText ui;
  Session s{results, fb, ui, sources};
  FoundFileRecord r;
  r.drive_letter = 'c';
  r.size = 100;
  // Each engine on a volume that cannot be opened, and a drive no engine recognised.
  for (const Engine* engine : {&ntfs_engine(), &fat_engine(), &exfat_engine(), static_cast<const Engine*>(nullptr)}) {
    results.drives[0].engine = engine;
    const FileStart start = read_file_start(s, r, 4096);
    EXPECT_FALSE(start.readable) << (engine ? engine->id() : "none");
    EXPECT_TRUE(start.bytes.empty()) << (engine ? engine->id() : "none");
  }
}

}  // namespace
}  // namespace norvex
