// Deleted files whose clusters other deleted files claim (claims-fat*.img, built by
// tests/fixtures/builders/fat_claims.sh): a later file written over earlier deleted ones, and
// three deleted files whose clusters interleave around a live one.
#include <gtest/gtest.h>

#include "base/restore_output.h"
#include "fat_test_volume.h"
#include "recovery/workflows.h"

namespace norvex {
namespace {

using test::FatTestVolume;
using test::fat_pattern;

struct Expected {
  const char* name;
  std::size_t clusters;  // the size in clusters, less `short_by` bytes
  std::size_t short_by;
  uint32_t seed;
};

class FatClaims : public ::testing::TestWithParam<const char*> {};

TEST_P(FatClaims, InterleavedFilesRestoreByteExact) {
  FatTestVolume v(GetParam());
  ASSERT_TRUE(v.scan()) << v.feedback.log();
  const int64_t cb = v.results.drive().cluster_size;
  ASSERT_GT(cb, 0);
  // A B B A X A C C A: B and C lie in A's gaps; each walk steps over what the others hold.
  for (const Expected& e : {Expected{"A.BIN", 4, 0, 41}, Expected{"B.BIN", 2, 0, 42}, Expected{"C.BIN", 2, 100, 43}}) {
    const FoundFileRecord* r = v.find(e.name);
    ASSERT_NE(r, nullptr) << e.name;
    const auto target = v.dir / e.name;
    ASSERT_TRUE(recover_fat_file(v.session, *r, target.string())) << v.feedback.log();
    EXPECT_EQ(test::read_file(target), fat_pattern(e.clusters * static_cast<std::size_t>(cb) - e.short_by, e.seed))
        << e.name;
  }
}

TEST_P(FatClaims, ClustersOfALaterDeletedFileAreLostToTheEarlierOnes) {
  FatTestVolume v(GetParam());
  ASSERT_TRUE(v.scan()) << v.feedback.log();
  const int64_t cb = v.results.drive().cluster_size;
  // BIG.BIN, written after S1-S3 were deleted, took their clusters: it keeps them and comes
  // back whole; the free-cluster map alone would have rated S1-S3 "Very Good".
  const FoundFileRecord* big = v.find("BIG.BIN");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->quality, 100);
  const auto target = v.dir / "big.bin";
  ASSERT_TRUE(recover_fat_file(v.session, *big, target.string()));
  EXPECT_EQ(test::read_file(target), fat_pattern(4 * static_cast<std::size_t>(cb) - 10, 25));
  for (const char* name : {"S1.BIN", "S2.BIN", "S3.BIN"}) {
    const FoundFileRecord* s = v.find(name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s->quality, 0) << name;
  }
}

// The undelete's words: a file rated overwritten is kept and said to be damaged, the run ends
// with its counts.
TEST_P(FatClaims, DamagedRestoreHasItsOwnLineAndCount) {
  FatTestVolume v(GetParam());
  ASSERT_TRUE(v.scan());
  for (FoundFileRecord& r : v.results.found.entries()) r.ticked = r.name == "BIG.BIN" || r.name == "S2.BIN";
  const auto out = v.dir / "out";
  std::filesystem::create_directories(out);
  const UndeleteRun run = run_undelete(v.session, out.string(), [] { return false; });
  EXPECT_EQ(run.restored, 1);
  EXPECT_EQ(run.damaged, 1);
  EXPECT_EQ(run.failed, 0);
  EXPECT_TRUE(v.feedback.logged(" Undeleted successfully: " + (out / "BIG.BIN").string())) << v.feedback.log();
  EXPECT_TRUE(v.feedback.logged(" Restored, content damaged or overwritten: " + (out / "S2.BIN").string() +
                                " (Overwritten)"))
      << v.feedback.log();
  EXPECT_TRUE(v.feedback.logged(" Restored whole: 1, restored damaged: 1, failed: 0")) << v.feedback.log();
  EXPECT_TRUE(std::filesystem::exists(out / "S2.BIN"));  // kept: the user asked for it
}

INSTANTIATE_TEST_SUITE_P(Images, FatClaims,
                         ::testing::Values("claims-fat12.img.gz", "claims-fat16.img.gz", "claims-fat32.img.gz"));

}  // namespace
}  // namespace norvex
