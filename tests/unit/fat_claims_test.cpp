// Deleted files whose clusters other deleted files claim (claims-fat*.img, built by
// tests/fixtures/builders/fat_claims.sh): a later file written over earlier deleted ones, and
// three deleted files whose clusters interleave around a live one.
#include <gtest/gtest.h>

#include "base/engine.h"
#include "base/restore_output.h"
#include "fat_test_volume.h"
#include "recovery/content_check.h"
#include "recovery/workflows.h"

namespace norvex {
namespace {

using test::FatTestVolume;
using test::fat_pattern;

// A deleted short name is listed with "_" for its lost first letter: the three interleaved
// files are all "_.BIN" and are told apart by their sizes.
const FoundFileRecord* find_size(const FatTestVolume& v, int64_t size) {
  for (const FoundFileRecord& r : v.results.found.entries())
    if (r.name == "_.BIN" && r.size == size) return &r;
  return nullptr;
}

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
    const FoundFileRecord* r = find_size(v, static_cast<int64_t>(e.clusters) * cb - static_cast<int64_t>(e.short_by));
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
  // back whole (rated "Middle": the live KEEP.BIN breaks its run); the free-cluster map alone
  // would have rated S1-S3 "Very Good".
  const FoundFileRecord* big = v.find("_IG.BIN");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->quality, 50);
  const auto target = v.dir / "big.bin";
  ASSERT_TRUE(recover_fat_file(v.session, *big, target.string()));
  EXPECT_EQ(test::read_file(target), fat_pattern(4 * static_cast<std::size_t>(cb) - 10, 25));
  for (const char* name : {"_1.BIN", "_2.BIN", "_3.BIN"}) {
    const FoundFileRecord* s = v.find(name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s->quality, 0) << name;
  }
}

// The undelete's words: a file rated overwritten is kept and said to be damaged, the run ends
// with its counts.
TEST_P(FatClaims, DamagedRestoreHasItsOwnLineAndCount) {
  FatTestVolume v(GetParam());
  v.results.drives[0].engine = &fat_engine();
  ASSERT_TRUE(v.scan());
  const int64_t cb = v.results.drive().cluster_size;
  for (FoundFileRecord& r : v.results.found.entries())
    r.ticked = (r.name == "_.BIN" && r.size == 2 * cb) || r.name == "_2.BIN";
  const auto out = v.dir / "out";
  std::filesystem::create_directories(out);
  const UndeleteRun run = run_undelete(v.session, out.string(), [] { return false; });
  EXPECT_EQ(run.restored, 1);
  EXPECT_EQ(run.damaged, 1);
  EXPECT_EQ(run.failed, 0);
  EXPECT_TRUE(v.feedback.logged(" Undeleted successfully: " + (out / "_.BIN").string())) << v.feedback.log();
  EXPECT_TRUE(v.feedback.logged(" Restored, content damaged or overwritten: " + (out / "_2.BIN").string() +
                                " (Overwritten)"))
      << v.feedback.log();
  EXPECT_TRUE(v.feedback.logged(" Restored whole: 1, restored damaged: 1, failed: 0")) << v.feedback.log();
  EXPECT_TRUE(std::filesystem::exists(out / "_2.BIN"));  // kept: the user asked for it
}

// ROUND.BIN was written round PHOTO.JPG while the photo was still there; the photo was
// deleted later. The free clusters after ROUND's first run straight through the photo, whose
// first cluster still starts like a JPEG: the photo keeps its clusters and comes back whole,
// and ROUND is rated on the clusters before it only, and said to be damaged when restored.
TEST_P(FatClaims, AFileWrittenRoundAnOlderOneLeavesItItsClusters) {
  FatTestVolume v(GetParam());
  v.results.drives[0].engine = &fat_engine();
  ASSERT_TRUE(v.scan()) << v.feedback.log();
  const FoundFileRecord* photo = v.find("_HOTO.JPG");
  const FoundFileRecord* round = v.find("_OUND.BIN");
  ASSERT_NE(photo, nullptr);
  ASSERT_NE(round, nullptr);
  EXPECT_GE(photo->quality, kIntactQuality);
  EXPECT_LT(round->quality, kIntactQuality);
  EXPECT_GT(round->quality, 0);
  for (FoundFileRecord& r : v.results.found.entries()) r.ticked = &r == photo || &r == round;
  const auto out = v.dir / "out";
  std::filesystem::create_directories(out);
  const UndeleteRun run = run_undelete(v.session, out.string(), [] { return false; });
  EXPECT_EQ(run.restored, 1);
  EXPECT_EQ(run.damaged, 1);
  EXPECT_EQ(test::read_file(out / "_HOTO.JPG"), test::read_file(test::fixture_path("carve/sample.jpg")));
  EXPECT_TRUE(v.feedback.logged(" Undeleted successfully: " + (out / "_HOTO.JPG").string())) << v.feedback.log();
}

INSTANTIATE_TEST_SUITE_P(Images, FatClaims,
                         ::testing::Values("claims-fat12.img.gz", "claims-fat16.img.gz", "claims-fat32.img.gz"));

}  // namespace
}  // namespace norvex

namespace norvex {
namespace {

// The content check's view of a few starts: the extension names the type, the bytes must
// start like it; names without a known type are never judged.
TEST(ContentCheck, StartsLikeTheExtensionsType) {
  struct Case {
    const char* name;
    std::vector<uint8_t> head;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"photo.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00}, true},
      {"photo.JPEG", {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x10, 'E', 'x', 'i', 'f', 0x00, 0x00}, true},
      {"photo.jpg", {'%', 'P', 'D', 'F', '-', '1', '.', '4'}, false},
      {"image.png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'}, true},
      {"image.png", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"anim.gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, true},
      {"anim.gif", {'G', 'I', 'F', '7', '7', 'a', 1, 0, 1, 0, 0, 0, 0}, false},
      {"doc.pdf", {'%', 'P', 'D', 'F', '-', '1', '.', '7', '\n'}, true},
      {"doc.pdf", {'P', 'K', 3, 4}, false},
      {"notes.xyz", {0x00, 0x01, 0x02}, true},  // no known type
      {"noextension", {0xFF, 0xD8, 0xFF}, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> head = c.head;
    head.resize(std::max<std::size_t>(head.size(), 64), 0);
    EXPECT_EQ(starts_like_extension(c.name, ByteView(head.data(), head.size())), c.fits) << c.name;
  }
}

}  // namespace
}  // namespace norvex
