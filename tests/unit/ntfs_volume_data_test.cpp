/*
 * Reads the volume data of an unpacked NTFS image and compares it with the values in the fixture's
 * .facts file. The other two tests check that the read leaves the image bytes alone and that a
 * volume of zeros is refused with a logged reason.
 */
#include <gtest/gtest.h>

#include "ntfs/ntfs.h"
#include "ntfs_test_support.h"

namespace norvex {
namespace {

using test::NtfsImage;

TEST(NtfsVolumeData, MatchesWhatNtfs3gReportsForTheVolume) {
  NtfsImage img("ntfs-basic.img.gz");
  // A missing .facts file gives an empty map here, and the at() calls below then throw, so the
  // test fails instead of comparing with zeros.
  const auto facts = test::read_facts("ntfs-basic.facts");
  const auto d = read_ntfs_volume_data(img.sources, img.feedback, 'c');
  ASSERT_TRUE(d.has_value()) << img.feedback.log();
  EXPECT_EQ(d->bytes_per_sector, 512u);
  EXPECT_EQ(d->bytes_per_cluster, facts.at("cluster_size"));
  EXPECT_EQ(d->bytes_per_record, 1024u);
  EXPECT_EQ(d->total_clusters, facts.at("total_clusters"));
  EXPECT_EQ(d->free_clusters, facts.at("free_clusters"));
  // The MFT's valid length covers whole records and at least the 24 system records.
  EXPECT_EQ(d->mft_valid_length % 1024, 0u);
  EXPECT_GE(d->mft_valid_length, 24u * 1024);
}

TEST(NtfsVolumeData, ReadingLeavesTheImageUnchanged) {
  NtfsImage img("ntfs-basic.img.gz");
  const auto before = img.bytes();
  ASSERT_TRUE(read_ntfs_volume_data(img.sources, img.feedback, 'c').has_value());
  EXPECT_EQ(img.bytes(), before);
}

TEST(NtfsVolumeData, RefusesAVolumeThatIsNotNtfs) {
  test::TempDir dir;
  const auto path = dir / "zeros.img";
  std::vector<uint8_t> zeros(1 << 20, 0);
  zeros[13] = 8;  // sectors per cluster, so that only the NTFS checks can refuse it
  test::write_file(path, zeros);
  PathSourceProvider sources;
  sources.add('c', path.string());
  RecordingFeedback fb;
  EXPECT_FALSE(read_ntfs_volume_data(sources, fb, 'c').has_value());
  EXPECT_TRUE(fb.logged("NTFS boot sector refused")) << fb.log();
}

}  // namespace
}  // namespace norvex
