// 512-byte clusters: an MFT record spans two clusters and a compression unit is 8 KiB.
#include <gtest/gtest.h>

#include "ntfs/mft.h"
#include "ntfs/ntfs.h"
#include "ntfs_test_support.h"

namespace norvex {
namespace {

using test::NtfsImage;

TEST(NtfsSmallCluster, RecordsSpanTwoClustersAtOffsetZero) {
  NtfsImage img("ntfs-smallcluster.img.gz");
  NtfsVolume::OpenStatus st;
  auto vol = NtfsVolume::open(img.sources, img.feedback, 'c', st);
  ASSERT_TRUE(vol && vol->load_mft());
  EXPECT_EQ(vol->geometry().clusters_per_record, 2);
  EXPECT_EQ(vol->record_size(), 1024);
  for (int64_t n : {0, 1, 5, 7, 24}) {
    const auto r = vol->read_record(n);
    ASSERT_TRUE(r.has_value()) << n;
    EXPECT_EQ(r->entry_offset, 0) << n;
    // Record n starts 2 * n clusters into the MFT, so record 7 starts 14 clusters after its
    // beginning. This holds while the MFT is one piece up to record 24, the highest one tried.
    EXPECT_EQ(r->entry_cluster, vol->geometry().mft_cluster + 2 * n) << n;
  }
}

TEST(NtfsSmallCluster, ScanRecoverAndWipe) {
  NtfsImage img("ntfs-smallcluster.img.gz");
  Session s = img.session();
  ASSERT_TRUE(scan_ntfs(s)) << img.feedback.log();
  EXPECT_EQ(img.results.found.found_count(), 3);
  struct Case {
    const char* name;
    const char* path;
    std::vector<uint8_t> content;
  } cases[] = {
      {"plain.bin", "C:\\", test::noise(61, 3000)},
      {"two.bin", "C:\\", test::concat({test::noise(62, 1024), test::noise(63, 2000)})},
      {"words.txt", "C:\\packed\\", test::text(64, 40000)},
  };
  test::TempDir out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FoundFileRecord* f = img.found(c.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->path, c.path);
    EXPECT_EQ(f->size, static_cast<int64_t>(c.content.size()));
    EXPECT_EQ(f->quality, 100);
    ASSERT_TRUE(recover_ntfs(s, *f, (out / c.name).string()));
    EXPECT_TRUE(test::read_file(out / c.name) == c.content);
  }
  // The wipe zeroes both clusters of the record, and nothing else.
  const FoundFileRecord victim = *img.found("plain.bin");
  // Taken after the restores, so the comparison below shows the wipe's changes alone.
  const auto before = img.bytes();
  ASSERT_TRUE(wipe_ntfs(s, victim));
  const auto after = img.bytes();
  // No entry_offset is added, since a record starts on a cluster border here. The two clusters are
  // bytes pos to pos + 1023.
  const std::size_t pos = static_cast<std::size_t>(victim.entry_cluster) * 512;
  for (std::size_t i = 0; i < after.size(); ++i)
    ASSERT_EQ(after[i], (i >= pos && i < pos + 1024) ? 0 : before[i]) << i;
  img.results.clear_for_scan();
  ASSERT_TRUE(scan_ntfs(s));
  EXPECT_EQ(img.found("plain.bin"), nullptr);
  // A zeroed record has no signature or name left to list, so 3 files become 2.
  EXPECT_EQ(img.results.found.found_count(), 2);
}

}  // namespace
}  // namespace norvex
