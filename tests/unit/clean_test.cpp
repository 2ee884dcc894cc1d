// Clean Disk pieces that need no mount: the pattern writer, the work names, the mount
// lookup over a made-up sysfs, and the start sequence's messages and refusals. The erasers
// on real mounted volumes are tested by tests/clean/clean_mounted_test.py.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "clean/clean_disk.h"
#include "clean/work_guard.h"
#include "recovery/recording_feedback.h"
#include "support/test_support.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> file_bytes(const fs::path& p) { return test::read_file(p); }

TEST(CleanFillWrite, EndsWithTheRandomBlockAndTheFilePositionAfterTheRun) {
  test::TempDir dir;
  const fs::path p = dir / "f";
  test::write_file(p, std::vector<uint8_t>(100, 0x11));
  const int fd = ::open(p.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // fill_write starts at the descriptor's current position, so this seek is what keeps the first
  // 100 bytes out of the run.
  ASSERT_EQ(::lseek(fd, 100, SEEK_SET), 100);
  RecordingFeedback fb;
  PatternBlocks patterns;
  FillTarget target{fd, false, true};
  const FillOutcome r = fill_write(target, 3000, patterns, fb);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.covered, 3000);
  // A seek by 0 from the current position only reads it: 100 + 3000 = 3100. Callers can therefore
  // write the next run without seeking.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 3100);
  ::close(fd);
  const auto bytes = file_bytes(p);
  ASSERT_EQ(bytes.size(), 3100u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 100), std::vector<uint8_t>(100, 0x11));
  EXPECT_TRUE(std::equal(bytes.begin() + 100, bytes.end(), patterns.block(2)));
  // The blocks themselves: zeros, 0xFF, and random bytes that are neither.
  EXPECT_EQ(patterns.block(0)[12345], 0);
  EXPECT_EQ(patterns.block(1)[PatternBlocks::kBlockBytes - 1], 0xFF);
  int zeros = 0;
  // Evenly spread random bytes give about 4096 / 256 = 16 zeros, so the limit of 64 leaves room
  // for chance while still ruling out a zero-filled block.
  for (int i = 0; i < 4096; ++i) zeros += patterns.block(2)[i] == 0;
  EXPECT_LT(zeros, 64);
}

TEST(CleanFillWrite, ARunLongerThanOnePieceAndAnEmptyRun) {
  test::TempDir dir;
  const fs::path p = dir / "f";
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  RecordingFeedback fb;
  PatternBlocks patterns;
  FillTarget target{fd, false, false};
  // An empty run succeeds and leaves the position at 0; otherwise the position after the next run
  // would not be exactly n.
  EXPECT_TRUE(fill_write(target, 0, patterns, fb).ok);
  // Three full 1 MiB pieces and a tail of 123 bytes, so both the piece boundary and a short last
  // piece are covered.
  const int64_t n = (3 << 20) + 123;
  const FillOutcome r = fill_write(target, n, patterns, fb);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), n);
  ::close(fd);
  const auto bytes = file_bytes(p);
  ASSERT_EQ(static_cast<int64_t>(bytes.size()), n);
  // Each 1 MiB piece starts again from the block's start.
  EXPECT_TRUE(std::equal(bytes.begin() + (1 << 20), bytes.begin() + (1 << 20) + 4096, patterns.block(2)));
  EXPECT_GT(fb.pumps, 3);
}

TEST(CleanFillWrite, AVerifiedRunThatDoesNotReadBackFails) {
  // Another writer (or a driver that puts writes elsewhere) changes the run after the last
  // pass: at its start, or at the end of its last piece.
  for (const int64_t where : {int64_t{10}, int64_t{(1 << 20) + 2999}}) {
    test::TempDir dir;
    const fs::path p = dir / "f";
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    RecordingFeedback fb;
    PatternBlocks patterns;
    FillTarget target{fd, false, false, true};
    // Two pieces, one of 1 MiB and one of 3000 bytes. The first value of where falls in the first
    // piece, the second is the very last byte of the run.
    const int64_t n = (1 << 20) + 3000;
    // The undisturbed run shows that verification can succeed. It also leaves the position at n,
    // so the second run covers n to 2n and the change below has to be made at n + where.
    const FillOutcome clean = fill_write(target, n, patterns, fb);
    EXPECT_TRUE(clean.ok);
    EXPECT_TRUE(clean.read_back);
    int pass = 0;
    fb.on_pump = [&](RecordingFeedback&) {
      // Pumps: one before each pass and one after each piece; after the last pass's final
      // piece the run is changed behind the writer's back.
      if (++pass == 9) {
        // Every piece restarts the block, so the byte written at where is the block's byte at
        // where modulo 1 MiB: 2999 in the second case. XOR with a non-zero value always gives a
        // different byte, whatever the random block holds.
        const uint8_t x = static_cast<uint8_t>(patterns.block(2)[where % (1 << 20)] ^ 0x5A);
        // pwrite leaves the descriptor's position alone, so the writer's own position is not
        // disturbed.
        ASSERT_EQ(::pwrite(fd, &x, 1, n + where), 1);
      }
    };
    const FillOutcome r = fill_write(target, n, patterns, fb);
    ::close(fd);
    // Three passes with one pump before each and one after each of the two pieces make 3 * (1 + 2)
    // = 9. Should the pump pattern change, the byte would be altered at another moment, or not at
    // all, and this check tells.
    EXPECT_EQ(pass, 9);
    EXPECT_FALSE(r.read_back) << where;
    EXPECT_FALSE(r.ok) << where;
    // Every write went through, so the whole run counts as covered; the mismatch shows only in ok
    // and read_back.
    EXPECT_EQ(r.covered, n);
  }
}

TEST(CleanFillWrite, AFullDeviceCoversNothingAndFails) {
  // On Linux each write to this device fails with "no space left", which gives a full disk without
  // having to fill one.
  const int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  RecordingFeedback fb;
  PatternBlocks patterns;
  FillTarget target{fd, false, false};
  const FillOutcome r = fill_write(target, 5000, patterns, fb);
  ::close(fd);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.covered, 0);
}

TEST(CleanWorkNames, FixedWidthNumbers) {
  // All of these names are twelve characters wide: TMPDIR takes six digits, DELTEMP five, and a
  // plain number is padded to twelve.
  EXPECT_EQ(tmpdir_name(0), "TMPDIR000000");
  EXPECT_EQ(tmpdir_name(1234), "TMPDIR001234");
  EXPECT_EQ(numbered_name(1), "000000000001");
  EXPECT_EQ(numbered_name(3000), "000000003000");
  EXPECT_EQ(std::string(kDeltempNames[1]), "DELTEMP00001");
}

void write_text(const fs::path& p, const std::string& text) {
  // Creates the missing parent folders, so a test can lay out a deep tree file by file. The
  // temporary stream closes at the end of its statement, so the text is in the file when the
  // function returns.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(CleanMounts, LoopDeviceAndItsPartitionNameTheirBackingFile) {
  test::TempDir root;
  const fs::path devs = root / "sys" / "devices" / "virtual" / "block";
  // The value ends in a newline, as in the real sysfs, and the expected path has none, so the
  // lookup must trim it.
  write_text(devs / "loop0" / "loop" / "backing_file", "/images/plain.img\n");
  write_text(devs / "loop0" / "loop" / "offset", "1048576\n");
  write_text(devs / "loop1" / "loop" / "backing_file", "/images/disk.img\n");
  write_text(devs / "loop1" / "loop" / "offset", "0\n");
  write_text(devs / "loop1" / "loop1p2" / "partition", "2\n");
  // The start is counted in 512-byte sectors, so 4096 stands for byte 2097152 of the disk.
  write_text(devs / "loop1" / "loop1p2" / "start", "4096\n");
  fs::create_directories(root / "sys" / "dev" / "block");
  fs::create_directory_symlink(devs / "loop0", root / "sys" / "dev" / "block" / "7:0");
  // The major:minor link leads to the partition's folder, which lies inside loop1's folder. That
  // nesting is what ties the partition to its disk and to the disk's backing file.
  fs::create_directory_symlink(devs / "loop1" / "loop1p2", root / "sys" / "dev" / "block" / "259:3");

  MountEntry m;
  m.has_dev_number = true;
  m.major = 7;
  m.minor = 0;
  m.fs_type = "ext4";
  m.source = "/dev/loop0";
  std::vector<MountBacking> b = mount_backings(m, root.path());
  // Searching the list instead of comparing all of it leaves the order and any further entries
  // open.
  EXPECT_NE(std::find(b.begin(), b.end(), MountBacking{"/dev/loop0", 0}), b.end());
  EXPECT_NE(std::find(b.begin(), b.end(), MountBacking{"/images/plain.img", 1048576}), b.end());

  m.major = 259;
  m.minor = 3;
  m.source = "/dev/loop1p2";
  b = mount_backings(m, root.path());
  EXPECT_NE(std::find(b.begin(), b.end(), MountBacking{"/dev/loop1p2", 0}), b.end());
  EXPECT_NE(std::find(b.begin(), b.end(), MountBacking{"/dev/loop1", 4096 * 512}), b.end());
  // Offsets add up along the chain: the partition's 2097152 bytes plus loop1's own offset of 0.
  EXPECT_NE(std::find(b.begin(), b.end(), MountBacking{"/images/disk.img", 4096 * 512}), b.end());
}

TEST(CleanMounts, FuseSourceThatIsAFileIsItsBacking) {
  test::TempDir dir;
  const fs::path image = dir / "ntfs.img";
  test::write_file(image, std::vector<uint8_t>(512, 0));
  MountEntry m;
  m.fs_type = "fuseblk";
  m.source = image.string();
  const std::vector<MountBacking> b = mount_backings(m, "/");
  ASSERT_EQ(b.size(), 1u);
  // The temporary folder may be reached through a symbolic link, so the expected path is resolved
  // as well.
  EXPECT_EQ(b[0], (MountBacking{fs::canonical(image).string(), 0}));
  EXPECT_EQ(fs_name_from_mount_type("fuse.fusefat"), "FAT");
  EXPECT_EQ(fs_name_from_mount_type("ntfs3"), "NTFS");
  EXPECT_EQ(fs_name_from_mount_type("ext4"), "");
}

// A folder standing in for a mounted drive recognised as FAT32: the tips eraser works on any
// folder that is on the mount's device.
CleanDrive folder_drive(const fs::path& dir, bool read_only = false) {
  CleanDrive d;
  d.letter = 'c';
  d.fs_name = "FAT32";
  d.cluster_size = 4096;
  d.total_bytes = 1 << 20;
  MountedVolume m;
  m.mount_point = dir.string();
  m.fs_type = "tmpfs";
  m.read_only = read_only;
  struct stat st {};
  // The device number comes from the folder itself, so files inside it pass as belonging to the
  // mount. If stat fails, the drive is returned without one.
  if (::stat(dir.c_str(), &st) == 0) {
    m.has_dev = true;
    m.dev = st.st_dev;
  }
  d.mount = m;
  return d;
}

std::vector<std::string> texts(const RecordingFeedback& fb) {
  std::vector<std::string> out;
  for (const auto& l : fb.lines) out.push_back(l.text);
  return out;
}

TEST(CleanStart, NoDriveNoActionUnmountedAndReadOnlyEachGetTheirOneLine) {
  UiText ui;
  PatternBlocks patterns;
  test::TempDir dir;
  const CleanDrive mounted = folder_drive(dir.path());
  CleanDrive unmounted = mounted;
  unmounted.mount.reset();
  const CleanDrive read_only = folder_drive(dir.path(), true);
  CleanActions all{true, true, true};
  struct Case {
    const CleanDrive* drive;
    CleanActions actions;
    std::string line;
    bool failed;
  } cases[] = {
      {nullptr, all, " No drive to clean", false},
      {&mounted, CleanActions{}, " No action selected", false},
      {&unmounted, all, ui(116), true},
      {&read_only, all, ui(117), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RecordingFeedback fb;
    fb.StopRequested = true;  // left over from an earlier run: cleared at the start
    const CleanRun run = run_clean(fb, ui, patterns, c.drive, c.actions);
    // Comparing the whole list also proves that no step heading was printed before the refusal.
    EXPECT_EQ(texts(fb), std::vector<std::string>{c.line});
    EXPECT_FALSE(run.started);
    EXPECT_EQ(run.failed, c.failed);
    EXPECT_FALSE(run.interrupted);
    EXPECT_FALSE(fb.StopRequested);
  }
  // None of the four refused runs may leave a work file or folder behind.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // The expected lines come from the same ui, so two empty texts would compare equal above without
  // this check.
  EXPECT_FALSE(ui(116).empty());
  EXPECT_FALSE(ui(117).empty());
}

TEST(CleanStart, TipsKeepSizeTimesAndModeAndEntriesNeedNtfs) {
  test::TempDir dir;
  const fs::path odd = dir / "odd.bin";
  const fs::path ro = dir / "sub" / "ro.bin";
  // With 4096-byte clusters, 5000 bytes take two clusters and leave a tip of 8192 - 5000 = 3192
  // bytes to erase.
  test::write_file(odd, std::vector<uint8_t>(5000, 0x42));
  fs::create_directories(ro.parent_path());
  test::write_file(ro, std::vector<uint8_t>(777, 0x43));
  // utimensat takes the access time first, then the modification time. The odd nanoseconds show
  // whether the times come back in full precision. They are set after the file is written, since
  // writing would move them.
  const timespec times[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, odd.c_str(), times, 0), 0);
  ASSERT_EQ(::chmod(ro.c_str(), 0444), 0);

  UiText ui;
  PatternBlocks patterns;
  RecordingFeedback fb;
  const CleanDrive d = folder_drive(dir.path());
  // The flags stand for entries, tips and free space, in that order. The entries step fails on a
  // FAT32 drive, yet the tips step must still run, which leaves the run both started and failed.
  const CleanRun run = run_clean(fb, ui, patterns, &d, CleanActions{true, true, false});
  EXPECT_EQ(texts(fb), (std::vector<std::string>{" Erase directory entries ...", " Is not a NTFS drive",
                                                 " Operation have been finished with errors",
                                                 " Erase cluster tips ...", " Ok"}));
  EXPECT_TRUE(run.started);
  EXPECT_TRUE(run.failed);
  struct stat st {};
  // The times are read before the contents, because reading the file could itself move the access
  // time.
  ASSERT_EQ(::stat(odd.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(file_bytes(odd), std::vector<uint8_t>(5000, 0x42));
  ASSERT_EQ(::stat(ro.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_EQ(file_bytes(ro), std::vector<uint8_t>(777, 0x43));
  // A run that reports no progress is accepted, but one that does must end at 100.
  EXPECT_EQ(fb.progress_positions.empty() ? 100 : fb.progress_positions.back(), 100);
}

TEST(CleanStart, AStopDuringTheTipsEndsThemAndSkipsFreeSpace) {
  test::TempDir dir;
  for (int i = 0; i < 20; ++i) test::write_file(dir / ("f" + std::to_string(i)), std::vector<uint8_t>(100, 1));
  UiText ui;
  PatternBlocks patterns;
  RecordingFeedback fb;
  // Twenty files give the eraser more to do than three pumps allow, so the stop arrives in the
  // middle of the tips step.
  fb.stop_after_pumps = 3;
  const CleanDrive d = folder_drive(dir.path());
  const CleanRun run = run_clean(fb, ui, patterns, &d, CleanActions{false, true, true});
  EXPECT_EQ(texts(fb), (std::vector<std::string>{" Erase cluster tips ...", " Process interrupted"}));
  EXPECT_TRUE(run.interrupted);
  EXPECT_FALSE(run.failed);
  // The request is cleared when the run ends, so it cannot stop the next one.
  EXPECT_FALSE(fb.StopRequested);
}

}  // namespace
}  // namespace norvex
