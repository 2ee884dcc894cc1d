// Recovery of deleted files from the fixture volumes, checked byte by byte against the
// contents the fixture builder wrote.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "fat_test_volume.h"

namespace norvex {
namespace {

using test::FatTestVolume;
using test::fat_pattern;

// One deleted file to restore. The seed has to be the one the fixture was written with: the
// expected bytes are regenerated from it and the scanned size, so no copy of the contents is kept
// here.
struct RecoverCase {
  const char* image;
  const char* name;
  uint32_t seed;
};

class FatRecoverExact : public ::testing::TestWithParam<RecoverCase> {};

TEST_P(FatRecoverExact, RestoresTheWrittenBytes) {
  const RecoverCase& c = GetParam();
  FatTestVolume v(c.image);
  ASSERT_TRUE(v.scan());
  const FoundFileRecord* r = v.find(c.name);
  ASSERT_NE(r, nullptr);
  // Taken after the scan, so the comparison at the end covers the recovery alone.
  const auto before = test::read_image(v.image);
  const auto target = v.dir / "out.bin";
  // The caller sets the total that progress is measured against. With this one file as the total,
  // the percentages below can be worked out from its size, and the done count must finish equal to
  // it.
  v.feedback.undelete_total = r->size;
  v.feedback.undelete_done = 0;
  // Drops what the scan logged, so that the count of one line below speaks for the recovery only.
  v.feedback.lines.clear();
  ASSERT_TRUE(recover_fat_file(v.session, *r, target.string())) << v.feedback.log();
  EXPECT_EQ(test::read_file(target), fat_pattern(static_cast<std::size_t>(r->size), c.seed));
  EXPECT_EQ(v.feedback.undelete_done, r->size);
  // The progress moves on the first cluster and every 500th after it.
  const double first = std::min<double>(v.results.drive().cluster_size, static_cast<double>(r->size));
  // These files span far fewer than 500 clusters, so the position set on the first cluster is also
  // the last. With 4096-byte clusters and 10,000 bytes that is 40.96, rounded to 41; a file no
  // larger than one cluster gives 100.
  EXPECT_EQ(v.feedback.progress_positions.back(), std::nearbyint(first * 100 / static_cast<double>(r->size)));
  ASSERT_EQ(v.feedback.lines.size(), 1u);
  EXPECT_EQ(v.feedback.lines[0].text, " Undeleted successfully: " + target.string());
  EXPECT_EQ(v.feedback.lines[0].kind, kKindPlain);
  EXPECT_FALSE(v.feedback.lines[0].shown);
  EXPECT_EQ(test::read_image(v.image), before);  // the source is only read
}

INSTANTIATE_TEST_SUITE_P(
    Files, FatRecoverExact,
    ::testing::Values(
        RecoverCase{"fat16.img.gz", "_enk.bin", 18},   // 10,000 bytes on 4096-byte clusters: 4096+4096+1808
        RecoverCase{"fat16.img.gz", "_oles.bin", 17},  // written into holes; the live cluster between is skipped
        RecoverCase{"fat12.img.gz", "Report 2024.txt", 6},
        RecoverCase{"fat12.img.gz", "Отчёт за год.txt", 7},
        RecoverCase{"fat12.img.gz", "old notes.txt", 4},
        RecoverCase{"fat12.img.gz", "in folder.txt", 11},
        RecoverCase{"fat16root.img.gz", "Across the boundary.txt", 22},
        RecoverCase{"fat16root.img.gz", "_AST.BIN", 23},
        RecoverCase{"fat32.img.gz", "_eep.txt", 26},
        RecoverCase{"fat32.img.gz", "loop victim.txt", 28},
        RecoverCase{"fat32.img.gz", "Across clusters name.txt", 29},
        RecoverCase{"fat32.img.gz", "_win.txt", 27}));

// A quality of 0 does not block recovery: the call succeeds and the file gets its full 8192 bytes.
// Just the first 4096 are compared, against the pattern of the file now holding that cluster.
TEST(FatRecover, OverwrittenFirstClusterGivesItsPresentContent) {
  FatTestVolume v("fat16.img.gz");
  ASSERT_TRUE(v.scan());
  const FoundFileRecord* r = v.find("_ver.bin");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->quality, 0);
  const auto target = v.dir / "over.bin";
  ASSERT_TRUE(recover_fat_file(v.session, *r, target.string()));
  const auto got = test::read_file(target);
  ASSERT_EQ(got.size(), 8192u);
  const auto taker = fat_pattern(4096, 20);  // the file that took the cluster over
  EXPECT_TRUE(std::equal(taker.begin(), taker.end(), got.begin()));
}

TEST(FatRecover, StopKeepsThePartialFile) {
  FatTestVolume v("fat16.img.gz");
  ASSERT_TRUE(v.scan());
  const FoundFileRecord r = *v.find("_enk.bin");
  v.feedback.StopRequested = false;
  // The scan pumps too, so the count restarts here to make the limit of 2 refer to this recovery.
  v.feedback.pumps = 0;
  v.feedback.stop_after_pumps = 2;  // Stop pressed while the second cluster is copied
  v.feedback.lines.clear();
  const auto target = v.dir / "partial.bin";
  ASSERT_TRUE(recover_fat_file(v.session, r, target.string()));
  // Two whole 4096-byte clusters are kept and the last 1808 bytes are missing. This relies on the
  // pattern's first 8192 bytes being the same whatever length is asked for.
  const auto expected = fat_pattern(8192, 18);
  EXPECT_EQ(test::read_file(target), expected);
  ASSERT_EQ(v.feedback.lines.size(), 1u);
  EXPECT_EQ(v.feedback.lines[0].text, " Process interrupted: " + target.string());
}

// The parent folder is not created on the caller's behalf. The call returns false and logs the
// system's own error text as its single line.
TEST(FatRecover, TargetThatCannotBeCreated) {
  FatTestVolume v("fat16.img.gz");
  ASSERT_TRUE(v.scan());
  const FoundFileRecord r = *v.find("_enk.bin");
  v.feedback.lines.clear();
  const auto missing = v.dir / "no such folder" / "x.bin";
  EXPECT_FALSE(recover_fat_file(v.session, r, missing.string()));
  ASSERT_EQ(v.feedback.lines.size(), 1u);
  EXPECT_EQ(v.feedback.lines[0].text, std::string(" Error: ") + std::strerror(ENOENT));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Both ways of meeting a link are tried in turn, and the file it points to must still hold its
// four bytes after the two calls.
TEST(FatRecover, SymlinkAtTheTargetIsNotFollowed) {
  FatTestVolume v("fat16.img.gz");
  ASSERT_TRUE(v.scan());
  const FoundFileRecord r = *v.find("_enk.bin");
  const auto elsewhere = v.dir / "elsewhere.txt";
  test::write_file(elsewhere, {'k', 'e', 'e', 'p'});
  const auto link = v.dir / "link.bin";
  std::filesystem::create_symlink(elsewhere, link);
  v.feedback.lines.clear();
  RestoreOptions overwrite;
  overwrite.overwrite = true;
  // Permission to overwrite does not extend to writing through a link, so this fails instead of
  // replacing the linked file's content.
  EXPECT_FALSE(recover_fat_file(v.session, r, link.string(), overwrite));
  EXPECT_TRUE(v.feedback.logged(" Error: "));
  // Without overwrite the link is a name already taken: the file goes beside it.
  EXPECT_TRUE(recover_fat_file(v.session, r, link.string()));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::file_size(v.dir / "link (2).bin"), static_cast<uint64_t>(r.size));
  EXPECT_EQ(test::read_file(elsewhere), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

// With no clusters to copy, the target must still be created and success reported.
TEST(FatRecover, EmptyFileComesBackEmpty) {
  FatTestVolume v("fat12.img.gz");
  ASSERT_TRUE(v.scan());
  const FoundFileRecord* r = v.find("_mpty.txt");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->size, 0);
  const auto target = v.dir / "restored-empty.txt";
  ASSERT_TRUE(recover_fat_file(v.session, *r, target.string()));
  ASSERT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  EXPECT_TRUE(v.feedback.logged("Undeleted successfully"));
}

// The same record is restored twice to one path. Without the option the old file stays and the
// copy takes a numbered name, which the log line must report in place of the requested one.
TEST(FatRecover, ReplacesAnExistingFileOnlyWhenAsked) {
  FatTestVolume v("fat12.img.gz");
  ASSERT_TRUE(v.scan());
  const FoundFileRecord r = *v.find("Report 2024.txt");
  const auto target = v.dir / "existing.txt";
  const std::vector<uint8_t> old(5000, 'x');
  test::write_file(target, old);
  ASSERT_TRUE(recover_fat_file(v.session, r, target.string()));
  EXPECT_EQ(test::read_file(target), old);
  EXPECT_EQ(test::read_file(v.dir / "existing (2).txt"), fat_pattern(900, 6));
  EXPECT_TRUE(v.feedback.logged(" Undeleted successfully: " + (v.dir / "existing (2).txt").string()));
  RestoreOptions overwrite;
  overwrite.overwrite = true;
  ASSERT_TRUE(recover_fat_file(v.session, r, target.string(), overwrite));
  // The old content was 5000 bytes and the new is 900, so equality also proves that no tail of the
  // old file remains.
  EXPECT_EQ(test::read_file(target), fat_pattern(900, 6));
}

TEST(FatRecover, UnreadableVolumeFailsAndLeavesNoFile) {
  FatTestVolume v("fat12.img.gz");
  ASSERT_TRUE(v.scan());
  const FoundFileRecord r = *v.find("Report 2024.txt");
  // Changed after the scan, so the record is still valid while its drive letter no longer leads to
  // a source.
  v.results.drives[0].letter = 'q';
  const auto target = v.dir / "empty.txt";
  EXPECT_FALSE(recover_fat_file(v.session, r, target.string()));
  EXPECT_TRUE(v.feedback.logged("Unable to read drive"));
  EXPECT_FALSE(std::filesystem::exists(target));
}

// Unlike a stop, which keeps the partial file and returns true, a read error returns false and
// removes the target.
TEST(FatRecover, UnreadableClusterStopsWithAnError) {
  FatTestVolume v("fat12.img.gz");
  ASSERT_TRUE(v.scan());
  FoundFileRecord r = *v.find("Report 2024.txt");
  // Altered in a copy, so the scan results keep the real start cluster.
  r.start_cluster = 0x00F00000;  // far beyond this floppy
  const auto target = v.dir / "bad.txt";
  v.feedback.lines.clear();
  EXPECT_FALSE(recover_fat_file(v.session, r, target.string()));
  ASSERT_FALSE(v.feedback.lines.empty());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the cluster number open.
  EXPECT_EQ(v.feedback.lines.back().text.rfind(" Error: cannot read cluster", 0), 0u) << v.feedback.log();
  EXPECT_NE(v.feedback.lines.back().text.find(": 0 of 900 bytes restored, " + target.string() + " (removed)"),
            std::string::npos)
      << v.feedback.log();
  EXPECT_FALSE(std::filesystem::exists(target));  // nothing stale is left
}

}  // namespace
}  // namespace norvex
