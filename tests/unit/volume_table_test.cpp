// The volume table and the drive list: partitioned images named as sources, a fake sysfs
// tree standing in for the machine's devices, letters, kinds, sizes and opening by letter.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "recovery/recording_feedback.h"
#include "base/scan_results.h"
#include "support/partition_images.h"
#include "support/test_support.h"
#include "volume/source.h"
#include "volume/system_devices.h"
#include "volume/tbuffer.h"
#include "recovery/engines.h"
#include "volume/volume_table.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;

using test::Expected;
using test::expectations;
using test::read_range;

// A root with nothing in it: no devices, no mounts.
struct EmptyRoot {
  test::TempDir dir;
};

TEST(VolumeTable, PartitionedImageGivesOneDrivePerPartitionInTableOrder) {
  test::TempDir dir;
  const auto img = test::unpack_fixture("partitioned-mbr.img.gz", dir);
  const auto want = expectations("partitioned-mbr.img");
  ASSERT_EQ(want.size(), 4u);
  EmptyRoot root;
  VolumeTable table{engine_registry()};
  table.build({img.string()}, true, root.dir.path());
  ASSERT_EQ(table.entries().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const VolumeEntry& e = table.entries()[i];
    SCOPED_TRACE(e.letter);
    EXPECT_EQ(e.letter, static_cast<char>('c' + i));
    EXPECT_EQ(e.source, img.string());
    EXPECT_EQ(e.offset, want[i].offset);
    EXPECT_EQ(e.length, want[i].length);
    EXPECT_EQ(e.fs_name, want[i].fs_name);
    EXPECT_EQ(e.kind, 1);
    EXPECT_TRUE(e.mount_point.empty());
    EXPECT_TRUE(e.device_name.empty());

    // Opening the letter gives the partition's bytes, through TBuffer as the engines do.
    RecordingFeedback fb;
    TBuffer b(table, fb, e.letter, 16);
    ASSERT_EQ(b.error, 0) << fb.log();
    std::vector<uint8_t> sector(512);
    ASSERT_EQ(b.read(512, sector.data(), 512), 512);
    EXPECT_EQ(sector, read_range(img, e.offset + 512, 512));
  }
  EXPECT_EQ(table.find('g'), nullptr);
}

TEST(VolumeTable, ImageWithoutTableIsOneVolumeAndSourcesKeepTheirOrder) {
  test::TempDir dir;
  const auto mbr = test::unpack_fixture("partitioned-mbr.img.gz", dir);
  const auto gpt = test::unpack_fixture("partitioned-gpt.img.gz", dir);
  const auto none = test::unpack_fixture("partitioned-none.img.gz", dir);
  EmptyRoot root;
  VolumeTable table{engine_registry()};
  table.build({none.string(), gpt.string(), mbr.string()}, false, root.dir.path());
  std::vector<std::pair<std::string, std::string>> got;
  for (const VolumeEntry& e : table.entries()) got.emplace_back(e.source, e.fs_name);
  const std::vector<std::pair<std::string, std::string>> want = {
      {none.string(), "FAT"},  {gpt.string(), "FAT"},   {gpt.string(), "NTFS"}, {mbr.string(), "FAT32"},
      {mbr.string(), "NTFS"}, {mbr.string(), "FAT"},   {mbr.string(), "FAT"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(table.entries().front().length, fs::file_size(none));
  EXPECT_EQ(table.entries().back().letter, 'i');
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(VolumeTable, ReadersOfOneSourceShareADescriptorUntilTheTableIsRebuilt) {
  test::TempDir dir;
  const auto mbr = test::unpack_fixture("partitioned-mbr.img.gz", dir);
  EmptyRoot root;
  VolumeTable table{engine_registry()};
  table.build({mbr.string()}, false, root.dir.path());
  ASSERT_GE(table.entries().size(), 2u);
  const std::size_t before = open_descriptors();
  for (int round = 0; round < 2; ++round) {
    for (const VolumeEntry& e : table.entries()) {
      OpenResult r = table.open(e.letter, false);
      ASSERT_NE(r.source, nullptr);
      EXPECT_EQ(r.source->size(), e.length);
      std::vector<uint8_t> sector(512);
      ASSERT_EQ(r.source->read_at(sector.data(), sector.size(), 0), 512);
      EXPECT_EQ(sector, read_range(mbr, e.offset, 512)) << "drive " << e.letter << ", round " << round;
    }
  }
  EXPECT_EQ(open_descriptors(), before + 1) << "one descriptor kept for the image, none leaked";
  table.build({}, false, root.dir.path());
  EXPECT_EQ(open_descriptors(), before);
}

TEST(VolumeTable, LettersRunOutAtZ) {
  test::TempDir dir;
  const auto none = test::unpack_fixture("partitioned-none.img.gz", dir);
  EmptyRoot root;
  VolumeTable table{engine_registry()};
  table.build(std::vector<std::string>(30, none.string()), false, root.dir.path());
  ASSERT_EQ(table.entries().size(), 24u);
  EXPECT_EQ(table.entries().back().letter, 'z');
  EXPECT_EQ(table.notes().size(), 6u);
}

TEST(VolumeTable, OpenUnknownLetterFails) {
  VolumeTable table{engine_registry()};
  EXPECT_EQ(table.open('c', false).error_code, ENOENT);
  EXPECT_EQ(table.open('c', false).source, nullptr);
}

// A source that cannot be opened keeps its letter; reading it through TBuffer says why.
TEST(VolumeTable, UnreadableSourceKeepsItsLetterAndReportsTheErrno) {
  test::TempDir dir;
  const auto none = test::unpack_fixture("partitioned-none.img.gz", dir);
  const auto locked = dir / "locked.img";
  fs::copy_file(none, locked);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path root = dir.path() / "root";
  fs::create_directory(root);
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && ::seteuid(65534) != 0) _exit(3);
        VolumeTable table{engine_registry()};
        table.build({locked.string(), none.string(), (dir / "missing.img").string()}, false, root);
        if (table.entries().size() != 3 || table.entries()[0].letter != 'c' || table.entries()[1].letter != 'd') _exit(4);
        if (table.entries()[0].total_bytes != static_cast<int64_t>(fs::file_size(none))) _exit(5);
        if (table.notes().size() != 2) _exit(6);
        RecordingFeedback fb;
        TBuffer b(table, fb, 'c', 16);
        if (b.error != 2 || fb.lines.empty() || fb.lines[0].text != "Open disk error - 13") _exit(7);
        ScanResults results;
        get_drives(table, results);
        // The missing file has no size and so no drive; the locked one is listed.
        if (results.drives.size() != 2 || results.drives[0].letter != 'c') _exit(8);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- the fake system ----------------------------------------------------------------------

// Copies the committed fake tree and adds device nodes (image files) and mount folders.
class FakeSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(test::fixture_path("fake-root"), root.path(), fs::copy_options::recursive);
    fs::create_directories(root / "dev");
    const auto gpt = test::unpack_fixture("partitioned-gpt.img.gz", scratch);
    const auto parts = expectations("partitioned-gpt.img");
    ASSERT_EQ(parts.size(), 2u);
    for (int i = 0; i < 2; ++i)
      test::write_file(root / ("dev/sda" + std::to_string(i + 1)), read_range(gpt, parts[i].offset, parts[i].length));
    fs::copy_file(test::unpack_fixture("partitioned-none.img.gz", scratch), root / "dev/sdb");
    for (const char* d : {"media/my data", "mnt/win", "srv/bind"}) fs::create_directories(root / d);
  }
  static std::pair<int64_t, int64_t> statvfs_of(const fs::path& p) {
    struct statvfs st {};
    EXPECT_EQ(::statvfs(p.c_str(), &st), 0);
    return {static_cast<int64_t>(st.f_blocks * st.f_frsize), static_cast<int64_t>(st.f_bavail * st.f_frsize)};
  }
  test::TempDir root, scratch;
};

TEST_F(FakeSystem, BlockDevicesAreReadFromSysfs) {
  const auto all = read_block_devices(root.path());
  std::vector<std::string> names;
  for (const BlockDevice& d : all) names.push_back(d.name);
  // Hardware disks (with a "device" link) first, then virtual ones; partitions follow their disk.
  const std::vector<std::string> want = {"sda", "sda1", "sda2", "sda3", "sdb", "sdc", "sdd", "sdd1", "sr0", "dm-0", "loop0", "zram0"};
  EXPECT_EQ(names, want);
  const BlockDevice& sda2 = all[2];
  EXPECT_TRUE(sda2.partition);
  EXPECT_EQ(sda2.major, 8u);
  EXPECT_EQ(sda2.minor, 2u);
  EXPECT_EQ(sda2.start_bytes, 8192u * 512);
  EXPECT_EQ(sda2.size_bytes, 8192u * 512);
  EXPECT_EQ(sda2.disk, "sda");
  EXPECT_TRUE(all[0].has_partitions);
  EXPECT_TRUE(all[5].has_holders);
  EXPECT_TRUE(all[6].removable && all[7].removable) << "a partition takes its disk's flag";

  std::vector<std::string> volumes;
  for (const BlockDevice& d : volume_devices(all)) volumes.push_back(d.name);
  EXPECT_EQ(volumes, (std::vector<std::string>{"sda1", "sda2", "sdb", "sdd1", "dm-0"}));
}

TEST_F(FakeSystem, MountTableFindsMountPointsByNumberAndBySource) {
  const auto mounts = read_mount_table(root.path());
  ASSERT_EQ(mounts.size(), 5u);
  const auto all = read_block_devices(root.path());
  EXPECT_EQ(find_mount_point(mounts, all[1]), "/media/my data") << "the whole-volume mount wins over a bind";
  EXPECT_EQ(find_mount_point(mounts, all[2]), "/mnt/win") << "FUSE mounts are found by their source";
  EXPECT_EQ(find_mount_point(mounts, all[4]), "");

  fs::remove(root / "proc/self/mountinfo");
  std::ofstream(root / "proc/mounts") << "/dev/sdb /media/floppy vfat rw 0 0\n";
  const auto fallback = read_mount_table(root.path());
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(find_mount_point(fallback, all[4]), "/media/floppy");
}

TEST_F(FakeSystem, SystemDrivesFollowTheCommandLineSources) {
  const auto none = test::unpack_fixture("partitioned-none.img.gz", scratch);
  VolumeTable table{engine_registry()};
  table.build({none.string()}, true, root.path());
  struct Want {
    char letter;
    const char* device;
    const char* fs_name;
    int32_t kind;
    const char* mount;
  };
  const Want want[] = {{'c', "", "FAT", 1, ""},
                       {'d', "sda1", "FAT", 1, "/media/my data"},
                       {'e', "sda2", "NTFS", 1, "/mnt/win"},
                       {'f', "sdb", "FAT", 2, ""},
                       {'g', "sdd1", "FAT32", 2, ""},  // no node: the name comes from udev
                       {'h', "dm-0", "", 1, "/"}};  // the root file system, by device number
  ASSERT_EQ(table.entries().size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const VolumeEntry& e = table.entries()[i];
    SCOPED_TRACE(e.letter);
    EXPECT_EQ(e.letter, want[i].letter);
    EXPECT_EQ(e.device_name, want[i].device);
    EXPECT_EQ(e.fs_name, want[i].fs_name);
    EXPECT_EQ(e.kind, want[i].kind);
    EXPECT_EQ(e.mount_point, want[i].mount);
  }
  // Mounted volumes report what statvfs says of their mount point.
  const auto [total, free] = statvfs_of(root / "media/my data");
  EXPECT_EQ(table.entries()[1].total_bytes, total);
  // Other processes write to that file system meanwhile; the free figure only has to be
  // the host's, not the 3 MiB partition's.
  EXPECT_NEAR(static_cast<double>(table.entries()[1].free_bytes), static_cast<double>(free), 512.0 * 1048576);
  // Devices without a node keep the size sysfs gives.
  EXPECT_EQ(table.entries()[4].total_bytes, 260096 * 512);
  EXPECT_EQ(table.entries()[4].free_bytes, 0);
  EXPECT_EQ(table.entries()[5].total_bytes, statvfs_of(root.path()).first);
  EXPECT_EQ(table.find('d')->source, (root.path() / "dev/sda1").string());
}

TEST_F(FakeSystem, RemovableFirstDriveHasKindZero) {
  // Leave only sdb: a removable disk that becomes drive c.
  for (const char* d : {"sda", "sdd", "dm-0"}) fs::remove_all(root / "sys/block" / d);
  VolumeTable table{engine_registry()};
  table.build({}, true, root.path());
  ASSERT_EQ(table.entries().size(), 1u);
  EXPECT_EQ(table.entries()[0].device_name, "sdb");
  EXPECT_EQ(table.entries()[0].kind, 0);
  ScanResults results;
  get_drives(table, results);
  ASSERT_EQ(results.drives.size(), 1u);
  EXPECT_EQ(results.drives[0].kind, 0);
  EXPECT_TRUE(results.drives[0].selected);
}

TEST_F(FakeSystem, WholeDiskWithoutPartitionNodesIsSplitByItsTable) {
  // A loop device set up without partition scanning: sysfs shows the disk and no partitions,
  // its node holds a partitioned disk.
  for (const char* d : {"sda", "sdb", "sdd", "dm-0"}) fs::remove_all(root / "sys/block" / d);
  const auto mbr = test::unpack_fixture("partitioned-mbr.img.gz", scratch);
  const fs::path loop = root / "sys/block/loop7";
  fs::create_directories(loop);
  std::ofstream(loop / "dev") << "7:7\n";
  std::ofstream(loop / "size") << fs::file_size(mbr) / 512 << "\n";
  std::ofstream(loop / "removable") << "0\n";
  fs::copy_file(mbr, root / "dev/loop7");
  VolumeTable table{engine_registry()};
  table.build({}, true, root.path());
  const auto parts = expectations("partitioned-mbr.img");
  ASSERT_EQ(table.entries().size(), parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const VolumeEntry& e = table.entries()[i];
    SCOPED_TRACE(e.letter);
    EXPECT_EQ(e.source, (root.path() / "dev/loop7").string());
    EXPECT_EQ(e.device_name, "loop7");
    EXPECT_EQ(e.offset, parts[i].offset);
    EXPECT_EQ(e.length, parts[i].length);
    EXPECT_EQ(e.fs_name, parts[i].fs_name);
  }
}

TEST_F(FakeSystem, LeavingTheSystemOutListsOnlyTheSources) {
  VolumeTable table{engine_registry()};
  table.build({}, false, root.path());
  EXPECT_TRUE(table.entries().empty());
}

TEST_F(FakeSystem, MalformedSysfsValuesReadAsNothing) {
  std::ofstream(root / "sys/block/sdb/size") << "12x4\n";
  std::ofstream(root / "sys/block/sda/sda1/dev") << "8:\n";
  std::ofstream(root / "sys/block/sda/sda2/size") << "99999999999999999999999999\n";
  const auto all = read_block_devices(root.path());
  EXPECT_EQ(all[4].size_bytes, 0u);
  EXPECT_FALSE(all[1].has_dev_number);
  EXPECT_EQ(all[2].size_bytes, 0u);
  std::vector<std::string> volumes;
  for (const BlockDevice& d : volume_devices(all)) volumes.push_back(d.name);
  EXPECT_EQ(volumes, (std::vector<std::string>{"sda1", "sdd1", "dm-0"}));
}

// Unmounted volumes report the figures their own structures give, which must match what
// fsck.fat and a real ntfs-3g mount reported when the fixtures were built.
TEST(VolumeTable, UnmountedVolumeSizesMatchTheFileSystemTools) {
  for (const char* image : {"partitioned-mbr", "partitioned-gpt", "partitioned-none"}) {
    SCOPED_TRACE(image);
    test::TempDir dir;
    const auto img = test::unpack_fixture(std::string(image) + ".img.gz", dir);
    const auto want = expectations(std::string(image) + ".img");
    EmptyRoot root;
    VolumeTable table{engine_registry()};
    table.build({img.string()}, false, root.dir.path());
    ASSERT_EQ(table.entries().size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      const VolumeEntry& e = table.entries()[i];
      SCOPED_TRACE(e.letter);
      EXPECT_EQ(e.cluster_size, want[i].cluster);
      EXPECT_EQ(e.total_bytes, want[i].total);
      EXPECT_EQ(e.free_bytes, want[i].free);
    }
  }
}

// Each file system keeps its label in its own place: FAT in the boot sector, exFAT in a root
// folder entry, NTFS in the $Volume record. Labels are set with the file systems' own tools,
// non-Latin and removed ones included, and read back by the table.
TEST(VolumeTable, LabelsAreReadWhereEachFileSystemKeepsThem) {
  struct Case {
    const char* fixture;
    const char* tool;   // sets the label of the image named after it; null keeps the fixture's
    const char* label;  // what the tool set or the fixture's builder gave
  };
  const Case cases[] = {
      {"exfat-small.img.gz", nullptr, "SMALL"},
      {"exfat-small.img.gz", "exfatlabel", "\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE 2024"},  // Cyrillic
      {"exfat-small.img.gz", "exfatlabel", "ABCDEFGHIJK"},                                        // 11, the most
      {"exfat-small.img.gz", "exfatlabel", ""},
      {"ntfs-basic.img.gz", nullptr, "basic"},
      {"ntfs-basic.img.gz", "ntfslabel", "Urlaub \xC3\x84pfel und Birnen 2024"},
      {"ntfs-basic.img.gz", "ntfslabel", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " \"" + c.label + "\"");
    test::TempDir dir;
    const auto img = test::unpack_fixture(c.fixture, dir);
    if (c.tool != nullptr) {
      const std::string cmd = std::string(c.tool) + " '" + img.string() + "' '" + c.label + "' >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    EmptyRoot root;
    VolumeTable table{engine_registry()};
    table.build({img.string()}, false, root.dir.path());
    ASSERT_EQ(table.entries().size(), 1u);
    EXPECT_EQ(table.entries()[0].label, c.label);
  }
}

// --- the drive list -------------------------------------------------------------------------

TEST(GetDrives, FillsTheDriveListFromTheTable) {
  test::TempDir dir;
  const auto img = test::unpack_fixture("partitioned-mbr.img.gz", dir);
  // Volumes below 1 MiB are left out: a 1 MiB - 1 raw file, then one of exactly 1 MiB.
  const auto small = dir / "small.img";
  const auto one = dir / "one.img";
  test::write_file(small, std::vector<uint8_t>(1048575, 0));
  test::write_file(one, std::vector<uint8_t>(1048576, 0));
  EmptyRoot root;
  VolumeTable table{engine_registry()};
  table.build({img.string(), small.string(), one.string()}, false, root.dir.path());
  ScanResults results;
  results.drives.resize(9);  // a previous list is replaced
  get_drives(table, results);
  // The 1 MiB FAT12 partition (e) has under 1 MiB of data clusters, and g is 1 byte short.
  std::string letters;
  for (const DriveInfo& d : results.drives) letters += d.letter;
  EXPECT_EQ(letters, "cdfh");
  ASSERT_LT(table.find('e')->total_bytes, 1048576);
  for (std::size_t i = 0; i < results.drives.size(); ++i) {
    const DriveInfo& d = results.drives[i];
    const VolumeEntry& e = *table.find(d.letter);
    SCOPED_TRACE(d.letter);
    EXPECT_EQ(d.kind, e.kind);
    EXPECT_EQ(d.selected, d.letter == 'c');
    EXPECT_EQ(d.size_mb, static_cast<double>(e.total_bytes / 1048576));
    EXPECT_EQ(d.fs_name, e.fs_name);
    EXPECT_EQ(d.cluster_size, e.cluster_size);
    EXPECT_EQ(d.total_bytes, e.total_bytes);
    EXPECT_EQ(d.free_bytes, e.free_bytes);
    EXPECT_EQ(d.folder_count(), 0);
  }
  ASSERT_EQ(results.drives.size(), 4u);
  EXPECT_EQ(results.drives[3].size_mb, 1.0);
  EXPECT_EQ(results.drives[3].fs_name, "");
  EXPECT_EQ(results.drives[0].size_mb, static_cast<double>(expectations("partitioned-mbr.img")[0].total / 1048576));
}

// A read that only takes what memory holds gives the bytes a plain read gives, or says it
// cannot (never a part of them), inside a source that is a byte range of its file.
TEST(FileSourceRead, ReadIfHeldGivesTheBytesOrNothing) {
  test::TempDir dir;
  std::vector<uint8_t> bytes(3 * 65536 + 100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  {
    std::ofstream out(dir / "disk.img", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const uint64_t base = 4096;
  FileSource source((dir / "disk.img").string(), false, base, bytes.size() - base);
  ASSERT_TRUE(source.ok());
  const std::size_t held_size = bytes.size() - base;
  std::vector<uint8_t> got(70000);
  int answered = 0;
  for (const auto& [offset, n] : std::vector<std::pair<uint64_t, std::size_t>>{
           {0, 512}, {1, 4096}, {65000, 70000}, {held_size - 10, 4096}, {held_size, 16}, {held_size + 5, 16}}) {
    const int64_t r = source.read_if_held(got.data(), n, offset);
    const std::size_t expect = offset >= held_size ? 0 : std::min<std::size_t>(n, held_size - offset);
    if (r < 0) continue;
    ++answered;
    ASSERT_EQ(static_cast<std::size_t>(r), expect) << "at " << offset;
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + r, bytes.begin() + static_cast<std::ptrdiff_t>(base + offset)))
        << "at " << offset;
  }
  // Kernels whose file system cannot read without waiting (tmpfs before 6.6) answer none; the
  // content checks then read as before.
  std::cout << answered << " of 6 reads answered from memory\n";
}

}  // namespace
}  // namespace norvex
