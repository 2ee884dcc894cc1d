// A volume with 2 MiB clusters stores sectors per cluster as a negative power of two.
#include <gtest/gtest.h>

#include "ntfs/ntfs.h"
#include "ntfs_test_support.h"

namespace norvex {
namespace {

using test::NtfsImage;

// Checks that a volume with clusters far above 64 KiB is measured correctly and that its deleted
// files come back whole. One test compares the decoded geometry with the raw boot byte and a facts
// file; the other scans, then restores from the records that scan found, once per reader window
// size.
constexpr const char* kFixture = "ntfs-bigcluster.img.gz";

TEST(NtfsBigCluster, BootSectorStoresTheClusterSizeAsANegativePower) {
  NtfsImage img(kFixture);
  const auto bytes = img.bytes();
  // As a signed byte 0xF4 is -12, so a cluster has 2^12 = 4096 sectors; at 512 bytes each that is
  // 2 MiB.
  EXPECT_EQ(bytes[13], 0xF4);
  const auto d = read_ntfs_volume_data(img.sources, img.feedback, 'c');
  ASSERT_TRUE(d.has_value()) << img.feedback.log();
  const auto facts = test::read_facts("ntfs-bigcluster.facts");
  EXPECT_EQ(d->bytes_per_cluster, 2u << 20);
  EXPECT_EQ(d->bytes_per_cluster, facts.at("cluster_size"));
  EXPECT_EQ(d->total_clusters, facts.at("total_clusters"));
  EXPECT_EQ(d->free_clusters, facts.at("free_clusters"));
}

// Small reader windows make the engine widen its reader to hold a whole cluster.
class NtfsBigClusterTest : public ::testing::TestWithParam<uint16_t> {};

TEST_P(NtfsBigClusterTest, ScansAndRecoversByteExact) {
  NtfsImage img(kFixture);
  img.feedback.buffer_sectors = GetParam();
  Session s = img.session();
  ASSERT_TRUE(scan_ntfs(s)) << img.feedback.log();
  EXPECT_EQ(img.results.found.found_count(), 2);
  const FoundFileRecord* huge = img.found("huge.txt");
  const FoundFileRecord* tiny = img.found("tiny.txt");
  ASSERT_NE(huge, nullptr);
  ASSERT_NE(tiny, nullptr);
  EXPECT_EQ(huge->path, "C:\\folder\\");
  // Two full clusters hold 4194304 bytes, so the last 805696 lie in a third that must be cut at
  // the file's size.
  EXPECT_EQ(huge->size, 5000000);
  EXPECT_EQ(huge->quality, 100);
  EXPECT_EQ(tiny->quality, 100);
  test::TempDir out;
  ASSERT_TRUE(recover_ntfs(s, *huge, (out / "huge.txt").string()));
  EXPECT_TRUE(test::read_file(out / "huge.txt") == test::text(21, 5000000));
  ASSERT_TRUE(recover_ntfs(s, *tiny, (out / "tiny.txt").string()));
  EXPECT_TRUE(test::read_file(out / "tiny.txt") == test::text(22, 400));
}

// With 512-byte sectors, 10240 span 5 MiB, more than two clusters, while 1024 span 512 KiB, a
// quarter of one.
INSTANTIATE_TEST_SUITE_P(Windows, NtfsBigClusterTest, ::testing::Values(uint16_t{10240}, uint16_t{1024}));

}  // namespace
}  // namespace norvex
