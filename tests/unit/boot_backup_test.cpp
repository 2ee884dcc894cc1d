// Volumes whose main boot sector or region was damaged are read through the backup their
// file system keeps (FAT32: sector 6 with its FSInfo; exFAT: sectors 12-23; NTFS: the last
// sector): the drive list, the scan, the restore and the figures give what the whole volume
// gives, the drive list and the log say so, and a wipe writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <tuple>

#include "recovery/dispatch.h"
#include "recovery/engines.h"
#include "recovery/recording_feedback.h"
#include "volume/boot_backup.h"
#include "volume/tbuffer.h"
#include "volume/volume_table.h"
#include "fat_test_volume.h"
#include "support/test_support.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;

// What a volume shows: the drive's figures, every found file with its facts, and the bytes
// each one is restored to.
struct Seen {
  std::string fs_name;
  int32_t cluster_size = 0;
  int64_t total = 0, free = 0;
  std::map<std::string, std::tuple<int64_t, int, double, double>> files;  // path+name
  std::map<std::string, std::vector<uint8_t>> restored;
  std::string boot_backup;
  std::string log;
  int32_t found = 0;
};

Seen look(const fs::path& image, const fs::path& out) {
  Seen s;
  VolumeTable table{engine_registry()};
  table.build({image.string()}, false);
  ScanResults results;
  get_drives(table, results);
  if (results.drives.size() != 1) return s;
  const DriveInfo& d = results.drives[0];
  s.fs_name = d.fs_name;
  s.cluster_size = d.cluster_size;
  s.total = d.total_bytes;
  s.free = d.free_bytes;
  s.boot_backup = d.boot_backup;
  if (d.engine == nullptr) return s;
  RecordingFeedback fb;
  UiText ui;
  Session session{results, fb, ui, table};
  results.current_drive = 0;
  if (!scan_drive(session)) return s;
  s.found = results.found.found_count();
  for (const FoundFileRecord& r : results.found.entries()) {
    s.files[r.path + r.name] = {r.size, r.quality, r.created, r.modified};
    fs::remove_all(out);
    fs::create_directories(out);
    RestoreOptions options;
    options.keep_partial = true;
    restore_file(session, r, out.string(), false, options);
    const fs::path got = out / r.name;
    s.restored[r.path + r.name] = fs::exists(got) ? test::read_file(got) : std::vector<uint8_t>{};
  }
  s.log = fb.log();
  return s;
}

void zero(const fs::path& image, uint64_t from, uint64_t count) {
  std::FILE* f = std::fopen(image.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  const std::vector<uint8_t> zeros(count, 0);
  ASSERT_EQ(std::fseek(f, static_cast<long>(from), SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(zeros.data(), 1, zeros.size(), f), zeros.size());
  std::fclose(f);
}

struct Case {
  const char* fixture;
  const char* fs_name;
  uint64_t zero_from, zero_bytes;  // the main boot sector or region
  const char* where;
};

class BootBackup : public ::testing::TestWithParam<Case> {};

TEST_P(BootBackup, ADamagedMainBootIsReadThroughItsBackup) {
  const Case& c = GetParam();
  test::TempDir dir;
  const fs::path image = test::unpack_fixture(c.fixture, dir);
  const Seen whole = look(image, dir.path() / "out-whole");
  ASSERT_EQ(whole.fs_name, c.fs_name);
  ASSERT_GT(whole.found, 0);
  EXPECT_EQ(whole.boot_backup, "");

  zero(image, c.zero_from, c.zero_bytes);
  const auto before = test::read_image(image);
  const Seen damaged = look(image, dir.path() / "out-damaged");
  EXPECT_EQ(damaged.fs_name, whole.fs_name);
  EXPECT_EQ(damaged.boot_backup, c.where);
  EXPECT_EQ(damaged.cluster_size, whole.cluster_size);
  EXPECT_EQ(damaged.total, whole.total);
  EXPECT_EQ(damaged.free, whole.free);
  EXPECT_EQ(damaged.found, whole.found);
  EXPECT_EQ(damaged.files, whole.files);
  EXPECT_EQ(damaged.restored, whole.restored);
  EXPECT_NE(damaged.log.find(" Main boot sector damaged, read through the backup: " + std::string(c.where)),
            std::string::npos)
      << damaged.log;
  EXPECT_EQ(test::read_image(image), before);  // reading wrote nothing

  // A wipe through the backup writes nothing.
  VolumeTable table{engine_registry()};
  table.build({image.string()}, false);
  ScanResults results;
  get_drives(table, results);
  RecordingFeedback fb;
  UiText ui;
  Session session{results, fb, ui, table};
  results.current_drive = 0;
  ASSERT_TRUE(scan_drive(session));
  ASSERT_GT(results.found.found_count(), 0);
  EXPECT_FALSE(wipe_file(session, results.found.entries().front()));
  EXPECT_NE(fb.log().find("is read through its " + std::string(c.where)), std::string::npos) << fb.log();
  EXPECT_EQ(test::read_image(image), before);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, BootBackup,
    ::testing::Values(Case{"fat32.img.gz", "FAT32", 0, 512, "FAT32 backup boot sector (sector 6)"},
                      // The main FSInfo goes too: the backup's takes its place.
                      Case{"fat32.img.gz", "FAT32", 0, 1024, "FAT32 backup boot sector (sector 6)"},
                      Case{"exfat.img.gz", "exFAT", 0, 12 * 512, "exFAT backup boot region (sectors 12-23)"},
                      // The checksum sector lost: the main region no longer checks out.
                      Case{"exfat.img.gz", "exFAT", 11 * 512, 512, "exFAT backup boot region (sectors 12-23)"},
                      Case{"ntfs-basic.img.gz", "NTFS", 0, 512, "NTFS backup boot sector (last sector, 16383)"}));

// Without a usable backup the main copy stays what it was: FAT12/16 keep none, and a backup
// damaged too is not taken.
TEST(BootBackupMissing, NoBackupNoVolume) {
  const struct {
    const char* fixture;
    std::vector<std::pair<uint64_t, uint64_t>> zeroed;
  } cases[] = {{"fat16.img.gz", {{0, 512}}},
               {"fat32.img.gz", {{0, 512}, {6 * 512, 512}}},
               {"exfat.img.gz", {{0, 512}, {12 * 512 + 100, 1}}},
               {"ntfs-basic.img.gz", {{0, 512}, {16383 * 512, 512}}}};
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path image = test::unpack_fixture(c.fixture, dir);
    for (const auto& [from, count] : c.zeroed) zero(image, from, count);
    const Seen seen = look(image, dir.path() / "out");
    EXPECT_EQ(seen.fs_name, "") << c.fixture;
    EXPECT_EQ(seen.boot_backup, "") << c.fixture;
  }
}

// The exFAT boot checksum of a region mkfs.exfat wrote matches its checksum sector.
TEST(BootBackupChecksum, ExfatRegionOfTheFixture) {
  test::TempDir dir;
  const auto bytes = test::read_image(test::unpack_fixture("exfat.img.gz", dir));
  ASSERT_GE(bytes.size(), 24u * 512);
  for (const std::size_t region : {std::size_t{0}, std::size_t{12}}) {
    const uint32_t sum = exfat_boot_checksum(ByteView(bytes.data() + region * 512, 11 * 512), 512);
    EXPECT_EQ(ByteView(bytes.data(), bytes.size()).u32((region + 11) * 512), sum) << region;
    EXPECT_TRUE(main_boot_usable(ByteView(bytes.data() + region * 512, 12 * 512))) << region;
  }
}

}  // namespace
}  // namespace norvex
