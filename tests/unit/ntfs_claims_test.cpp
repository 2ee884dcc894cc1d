// Two deleted NTFS records whose runs overlap (ntfs-claims.img, built by
// tests/fixtures/builders/ntfs-claims.sh): new.bin was written into the first two of old.bin's
// four clusters after old.bin was deleted. The newer record keeps them; the older one is rated
// and restored as overwritten there.
#include <gtest/gtest.h>

#include <algorithm>

#include "ntfs/ntfs.h"
#include "ntfs_test_support.h"
#include "recovery/workflows.h"

namespace norvex {
namespace {

using test::NtfsImage;
using test::noise;

TEST(NtfsClaims, TheNewerRecordKeepsTheClustersBothRunsName) {
  NtfsImage img{"ntfs-claims.img.gz"};
  Session s = img.session();
  ASSERT_TRUE(scan_ntfs(s)) << img.feedback.log();
  const FoundFileRecord* old_file = img.found("old.bin");
  const FoundFileRecord* new_file = img.found("new.bin");
  ASSERT_NE(old_file, nullptr);
  ASSERT_NE(new_file, nullptr);
  ASSERT_EQ(old_file->start_cluster, new_file->start_cluster);  // the overlap the builder made
  // By the bitmap alone both are free and "Very Good"; half of old.bin holds new.bin now.
  EXPECT_EQ(new_file->quality, 100);
  EXPECT_EQ(old_file->quality, 50);

  for (FoundFileRecord& r : img.results.found.entries()) r.ticked = r.name == "old.bin" || r.name == "new.bin";
  const test::TempDir out;
  const UndeleteRun run = run_undelete(s, out.path().string(), [] { return false; });
  EXPECT_EQ(run.restored, 1);
  EXPECT_EQ(run.damaged, 1);
  EXPECT_EQ(test::read_file(out.path() / "new.bin"), noise(72, 8192));
  const std::vector<uint8_t> old_bytes = test::read_file(out.path() / "old.bin");
  ASSERT_EQ(old_bytes.size(), 16384u);
  // Its first half is new.bin's, its second half its own.
  const std::vector<uint8_t> own = noise(71, 16384);
  const std::vector<uint8_t> newer = noise(72, 8192);
  EXPECT_TRUE(std::equal(newer.begin(), newer.end(), old_bytes.begin()));
  EXPECT_TRUE(std::equal(own.begin() + 8192, own.end(), old_bytes.begin() + 8192));
  EXPECT_TRUE(img.feedback.logged(" Undeleted successfully: " + (out.path() / "new.bin").string())) << img.feedback.log();
  EXPECT_TRUE(img.feedback.logged(" Restored, content damaged or overwritten: " + (out.path() / "old.bin").string() +
                                  " (Middle)"))
      << img.feedback.log();
}

}  // namespace
}  // namespace norvex
