// Deleted exFAT files whose clusters other deleted files claim (claims-exfat.img, built by
// tests/fixtures/builders/exfat_claims.sh): three interleaved files around a live one whose
// chains the driver cleared, a fragmented file whose chain is whole over two older files, and
// a photo whose clusters hold another file's bytes that no entry names any more.
#include <gtest/gtest.h>

#include "base/engine.h"
#include "exfat/exfat_engine.h"
#include "exfat_test_volume.h"
#include "recovery/content_check.h"
#include "fat_test_volume.h"
#include "recovery/workflows.h"

namespace norvex {
namespace {

using test::ExfatTestVolume;
using test::fat_pattern;

struct Case {
  const char* name;
  std::size_t size;
  uint32_t seed;  // the file's own bytes
  int quality;
  bool exact;  // the restore gives the file's own bytes
};

TEST(ExfatClaims, RatingsAndRestoresFollowWhoHoldsTheClusters) {
  ExfatTestVolume v("claims-exfat.img.gz");
  v.results.drives[0].engine = &exfat_engine();
  ASSERT_TRUE(v.scan()) << v.feedback.log();
  check_found_content(v.session, 0);  // as the scan workflow does after the engine
  const std::vector<Case> cases = {
      // A B B A X A C C A: each walk steps over what the others hold. A's clusters after its
      // first are a guess past a gap, so only the first counts in its rating.
      {"A.bin", 16384, 41, 25, true},
      {"B.bin", 8192, 42, 100, true},
      {"C.bin", 8092, 43, 100, true},
      // Its FAT chain is whole, every cluster free: intact, restored by the chain.
      {"frag.bin", 12000, 7, 100, true},
      // frag.bin, written later, took their clusters.
      {"f1.bin", 4096, 61, 0, false},
      {"f3.bin", 4096, 63, 0, false},
      // Its clusters are free (the map alone rates it "Very Good"), but they start with
      // t.tmp's bytes, not a JPEG's.
      {"photo.jpg", 8192, 0, 0, false},
  };
  for (const Case& c : cases) {
    const FoundFileRecord* r = v.find(c.name);
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->quality, c.quality) << c.name;
    const auto target = v.dir / c.name;
    ASSERT_TRUE(recover_exfat_file(v.session, *r, target.string())) << v.feedback.log();
    const std::vector<uint8_t> got = test::read_file(target);
    EXPECT_EQ(got.size(), c.size) << c.name;
    if (c.seed != 0) {
      EXPECT_EQ(got == fat_pattern(c.size, c.seed), c.exact) << c.name;
    }
  }
}

// The words of an undelete of all of them: whole for the three the ratings vouch for; A.bin's
// bytes are its own, but its rating could not say so, so it is counted with the damaged.
TEST(ExfatClaims, UndeleteCountsWholeAndDamaged) {
  ExfatTestVolume v("claims-exfat.img.gz");
  v.results.drives[0].engine = &exfat_engine();
  ASSERT_TRUE(v.scan());
  for (FoundFileRecord& r : v.results.found.entries()) r.ticked = true;
  const auto out = v.dir / "out";
  std::filesystem::create_directories(out);
  const UndeleteRun run = run_undelete(v.session, out.string(), [] { return false; });
  EXPECT_EQ(run.restored, 3);
  EXPECT_EQ(run.damaged, 4);
  EXPECT_EQ(run.failed, 0);
  EXPECT_TRUE(v.feedback.logged(" Restored, content damaged or overwritten: " + (out / "photo.jpg").string() +
                                " (does not start like JPEG)"))
      << v.feedback.log();
  EXPECT_TRUE(v.feedback.logged(" Restored whole: 3, restored damaged: 4, failed: 0")) << v.feedback.log();
  EXPECT_EQ(test::read_file(out / "A.bin"), fat_pattern(16384, 41));
}

// The clusters a placed file is rated on: all the certain ones, then the guessed ones while
// each follows the one before.
TEST(ExfatClaims, RatedClustersStopAtTheFirstGapInTheGuess) {
  struct Case {
    const char* what;
    exfat::ExfatPlacedFile placed;
    std::vector<std::pair<uint64_t, uint64_t>> rated;  // first, count
  };
  const std::vector<Case> cases = {
      {"one run", {{{10, 4}}, 1, false}, {{10, 4}}},
      {"a chain with gaps, all certain", {{{10, 2}, {20, 3}, {5, 1}}, 6, false}, {{10, 2}, {20, 3}, {5, 1}}},
      {"a guess that goes on after the chain", {{{10, 2}, {12, 3}}, 2, false}, {{10, 5}}},
      {"a gap in the guess ends it", {{{10, 2}, {15, 3}, {30, 1}}, 2, false}, {{10, 2}}},
      {"a gap after part of the guess", {{{10, 2}, {20, 2}, {22, 1}, {40, 2}}, 3, false}, {{10, 2}, {20, 3}}},
      {"the first cluster lost", {{}, 0, true}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const ClusterRun& r : exfat::rated_clusters(c.placed)) got.emplace_back(r.first, r.count);
    EXPECT_EQ(got, c.rated) << c.what;
  }
}

}  // namespace
}  // namespace norvex
