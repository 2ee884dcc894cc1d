/*
 * Deleted files are restored from a small NTFS image and compared byte for byte with content
 * generated again from the same arguments. The fixture scans the image first, which fills the
 * results that file() searches; recover() then writes one file into a temporary folder and reads
 * it back. Results and log live in img, so they outlast the short Session objects. Other tests
 * cover the run layouts in the image, the progress counter, name clashes, symlinks, a stop during
 * the copy and two failures.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ntfs/layout.h"
#include "ntfs/mft.h"
#include "ntfs/ntfs.h"
#include "ntfs_test_support.h"

namespace norvex {
namespace {

using test::concat;
using test::noise;
using test::NtfsImage;
using test::text;

class NtfsRecoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Session s = img.session();
    ASSERT_TRUE(scan_ntfs(s)) << img.feedback.log();
  }
  const FoundFileRecord& file(const std::string& name) {
    const FoundFileRecord* f = img.found(name);
    if (!f) throw std::runtime_error("not found: " + name);
    return *f;
  }
  // Restores with default options, so a second call for the same name in one test would write a
  // numbered file and read the older one back. The check is EXPECT because gtest's ASSERT needs a
  // void function.
  std::vector<uint8_t> recover(const std::string& name) {
    const auto target = out.path() / name;
    Session s = img.session();
    EXPECT_TRUE(recover_ntfs(s, file(name), target.string()));
    return test::read_file(target);
  }
  // The runs of a found file's unnamed $DATA attribute, decoded from its record.
  std::vector<DataRun> runs_of(const std::string& name) {
    // The volume is opened anew, apart from the scan. A failure on the way gives an empty list, so
    // callers that index check the size first.
    NtfsVolume::OpenStatus st;
    auto vol = NtfsVolume::open(img.sources, img.feedback, 'c', st);
    if (!vol || !vol->load_mft()) return {};
    const auto rec = vol->read_record(file(name).record_no);
    if (!rec) return {};
    const auto data = find_attribute(rec->view(), ntfs_layout::kData, 0);
    return data ? decode_runs(*data) : std::vector<DataRun>{};
  }

  NtfsImage img{"ntfs-basic.img.gz"};
  test::TempDir out;
};

struct Case {
  const char* name;
  // A plain function pointer is enough because the lambdas capture nothing; the bytes are built
  // when a test calls it.
  std::vector<uint8_t> (*content)();
};

// Each deleted file's original content, as the builder wrote it.
const Case kCases[] = {
    {"resident.txt", [] { return text(1, 300); }},
    {"tenk.bin", [] { return noise(2, 10000); }},
    {"frag.bin", [] { return concat({noise(31, 8192), noise(32, 8192), noise(33, 5000)}); }},
    {"sparse.bin",
     [] {
       // 221284 bytes in 55 clusters: data in clusters 0, 33 and 54, the last with just 100 bytes.
       // Between them lie 32 zero clusters (1 to 32) and 20 more (34 to 53).
       std::vector<uint8_t> v(54 * 4096 + 100, 0);
       const auto a = noise(41, 4096), b = noise(42, 4096), c = noise(43, 100);
       std::copy(a.begin(), a.end(), v.begin());
       std::copy(b.begin(), b.end(), v.begin() + 33 * 4096);
       std::copy(c.begin(), c.end(), v.begin() + 54 * 4096);
       return v;
     }},
    {"big.txt", [] { return text(5, 200000); }},
    {"mixed.bin", [] { return concat({noise(51, 65536), text(52, 70000)}); }},
    {"small.txt", [] { return text(53, 5000); }},
    {"deep.txt", [] { return text(6, 3000); }},
    {"Long File Name.txt", [] { return text(7, 2000); }},
    {"inside.txt", [] { return noise(8, 6000); }},
    {"big.bin", [] { return text(9, 600000); }},
    {"gone.txt", [] { return text(11, 1200); }},
    {"orphan.txt", [] { return noise(7, 5000); }},
};

TEST_F(NtfsRecoverTest, EveryDeletedFileComesBackByteExact) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = recover(c.name);
    const auto want = c.content();
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_TRUE(img.feedback.logged(" Undeleted successfully: " + (out.path() / c.name).string()));
  }
}

TEST_F(NtfsRecoverTest, FixtureHoldsTheLayoutsTheCasesAreAbout) {
  // Fragmented: three stored runs.
  int stored = 0;
  // The three pieces (8192, 8192 and 5000 bytes) need 2 clusters each. A piece split further on
  // disk still passes.
  for (const DataRun& r : runs_of("frag.bin")) stored += r.sparse ? 0 : 1;
  EXPECT_GE(stored, 3);
  // Sparse: a hole of 32 clusters and one that is not a multiple of 16.
  const auto sparse = runs_of("sparse.bin");
  // Data, hole, data, hole, data: 1 + 32 + 1 + 20 + 1 = 55 clusters.
  ASSERT_EQ(sparse.size(), 5u);
  EXPECT_TRUE(sparse[1].sparse);
  EXPECT_EQ(sparse[1].length, 32);
  EXPECT_TRUE(sparse[3].sparse);
  EXPECT_EQ(sparse[3].length % 16, 4);
  // Compressed: a unit stored in fewer than 16 clusters, then its sparse tail.
  const auto big = runs_of("big.txt");
  ASSERT_GE(big.size(), 2u);
  EXPECT_FALSE(big[0].sparse);
  EXPECT_LT(big[0].length, 16);
  EXPECT_TRUE(big[1].sparse);
  // mixed.bin's first unit did not compress: 16 stored clusters.
  const auto mixed = runs_of("mixed.bin");
  ASSERT_FALSE(mixed.empty());
  // The run may be longer than 16 when the next unit's clusters follow directly on disk.
  EXPECT_GE(mixed[0].length, 16);
  EXPECT_FALSE(mixed[0].sparse);
}

TEST_F(NtfsRecoverTest, AdvancesTheUndeleteCounterByTheFileSize) {
  img.feedback.undelete_total = 10000 + 200000;
  recover("tenk.bin");
  // The counter moves by the file's length, not by clusters: tenk.bin occupies 3 clusters (12288
  // bytes) but adds 10000.
  EXPECT_EQ(img.feedback.undelete_done, 10000);
  recover("big.txt");
  EXPECT_EQ(img.feedback.undelete_done, 210000);
}

TEST_F(NtfsRecoverTest, RecoveryLeavesTheSourceUnchanged) {
  const auto before = img.bytes();
  for (const Case& c : kCases) recover(c.name);
  EXPECT_EQ(img.bytes(), before);
}

TEST_F(NtfsRecoverTest, NeverReplacesAFileUnlessAskedAndNeverFollowsASymlink) {
  const auto target = out.path() / "x.bin";
  // Five times the size of tenk.bin, so an overwrite that kept the old tail would fail the
  // comparison below.
  const std::vector<uint8_t> old(50000, 0xAA);
  test::write_file(target, old);
  Session s = img.session();
  // By default the existing file stays and the restore takes the next free name.
  ASSERT_TRUE(recover_ntfs(s, file("tenk.bin"), target.string()));
  EXPECT_EQ(test::read_file(target), old);
  // The number goes before the extension; the link below has none, so its copy is "link (2)".
  EXPECT_EQ(test::read_file(out.path() / "x (2).bin"), noise(2, 10000));
  EXPECT_TRUE(img.feedback.logged(" Undeleted successfully: " + (out.path() / "x (2).bin").string()));
  // Asked to, it replaces the file.
  RestoreOptions overwrite;
  overwrite.overwrite = true;
  ASSERT_TRUE(recover_ntfs(s, file("tenk.bin"), target.string(), overwrite));
  EXPECT_EQ(test::read_file(target), noise(2, 10000));

  const auto victim = out.path() / "victim";
  test::write_file(victim, {1, 2, 3});
  const auto link = out.path() / "link";
  std::filesystem::create_symlink(victim, link);
  // Replacing through a link is refused; without overwrite the link is left alone.
  EXPECT_FALSE(recover_ntfs(s, file("tenk.bin"), link.string(), overwrite));
  EXPECT_TRUE(img.feedback.logged(" Error: "));
  ASSERT_TRUE(recover_ntfs(s, file("tenk.bin"), link.string()));
  EXPECT_EQ(test::read_file(victim), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(test::read_file(out.path() / "link (2)"), noise(2, 10000));
}

TEST_F(NtfsRecoverTest, StopLeavesAShorterFileAndSaysSo) {
  // The scan in SetUp has already counted pumps, so the count starts again for the restore.
  img.feedback.pumps = 0;
  img.feedback.stop_after_pumps = 1;
  const auto target = out.path() / "big.bin";
  Session s = img.session();
  // A stop is not a failure: the call returns true and the partial file stays on disk.
  ASSERT_TRUE(recover_ntfs(s, file("big.bin"), target.string()));
  const auto got = test::read_file(target);
  // The copy stops between two pieces of the run: what was written is the file's start.
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), 600000u);
  // 600000 is 146 * 4096 + 1984, so the full length would not pass this check.
  EXPECT_EQ(got.size() % 4096, 0u);
  const auto want = text(9, 600000);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
  EXPECT_TRUE(img.feedback.logged(" Process interrupted: " + target.string()));
  EXPECT_FALSE(img.feedback.logged(" Undeleted successfully: "));
}

TEST_F(NtfsRecoverTest, TargetThatCannotBeCreatedIsReported) {
  Session s = img.session();
  EXPECT_FALSE(recover_ntfs(s, file("tenk.bin"), (out.path() / "no" / "such" / "dir").string()));
  EXPECT_TRUE(img.feedback.logged(" Error: No such file or directory"));
}

TEST_F(NtfsRecoverTest, RecordThatCannotBeReadFailsAndLeavesNoFile) {
  // A copy, so the changed number does not touch the scan's list. Its size stays 10000, which the
  // log line repeats as "0 of 10000 bytes".
  FoundFileRecord r = file("tenk.bin");
  r.record_no = 1000000;  // beyond the MFT
  const auto target = out.path() / "none";
  Session s = img.session();
  EXPECT_FALSE(recover_ntfs(s, r, target.string()));
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(img.feedback.logged(" Error: cannot read MFT record 1000000: 0 of 10000 bytes restored, " +
                                  target.string() + " (removed)"))
      << img.feedback.log();
  EXPECT_FALSE(img.feedback.logged(" Undeleted successfully: "));
}

}  // namespace
}  // namespace norvex
