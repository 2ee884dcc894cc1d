/*
 * Wipes found files on an unpacked NTFS image and compares the image bytes before and after. The
 * fixture scans first, because the wipe takes its target from a scan's record, namely the entry
 * cluster and offset. Tests then alter that record, the stop flag or the source provider to reach
 * the cases where nothing may be written, and check the return value together with the log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "ntfs/ntfs.h"
#include "ntfs_test_support.h"
#include "base/bytes.h"

namespace norvex {
namespace {

using test::NtfsImage;

class NtfsWipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Session s = img.session();
    ASSERT_TRUE(scan_ntfs(s)) << img.feedback.log();
  }
  FoundFileRecord file(const std::string& name) {
    const FoundFileRecord* f = img.found(name);
    if (!f) throw std::runtime_error("not found: " + name);
    // Returned as a copy, so a test can change its location fields and keep it after the results
    // are cleared.
    return *f;
  }
  // gtest builds a new fixture object for each test, so a wipe in one test is not seen by the
  // next.
  NtfsImage img{"ntfs-basic.img.gz"};
};

TEST_F(NtfsWipeTest, ZeroesExactlyTheRecordAndTheFileIsNoLongerListed) {
  const FoundFileRecord f = file("tenk.bin");
  const auto before = img.bytes();
  Session s = img.session();
  ASSERT_TRUE(wipe_ntfs(s, f));
  EXPECT_TRUE(img.feedback.logged(" Wiped successfully: tenk.bin ."));
  const auto after = img.bytes();
  ASSERT_EQ(after.size(), before.size());
  // The image is a bare volume with 4096-byte clusters, so cluster 4 with offset 1024 would be
  // byte 17408.
  const std::size_t pos = static_cast<std::size_t>(f.entry_cluster) * 4096 + static_cast<std::size_t>(f.entry_offset);
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (i >= pos && i < pos + 1024) {
      ASSERT_EQ(after[i], 0) << "record byte " << i - pos;
    } else {
      ASSERT_EQ(after[i], before[i]) << "byte " << i << " outside the record changed";
    }
  }
  // A new scan lists everything but the wiped file, and the file's data is still there.
  const int32_t was = img.results.found.found_count();
  img.results.clear_for_scan();
  ASSERT_TRUE(scan_ntfs(s));
  EXPECT_EQ(img.found("tenk.bin"), nullptr);
  EXPECT_EQ(img.results.found.found_count(), was - 1);
  const auto data = test::noise(2, 10000);
  // Only the first 4096 bytes are searched for: one cluster is contiguous even if the file is
  // fragmented.
  EXPECT_NE(std::search(after.begin(), after.end(), data.begin(), data.begin() + 4096), after.end());
}

TEST_F(NtfsWipeTest, RecordWithoutLocationGetsNoWriteButTheMessage) {
  FoundFileRecord f = file("tenk.bin");
  f.entry_cluster = 0;
  const auto before = img.bytes();
  Session s = img.session();
  EXPECT_FALSE(wipe_ntfs(s, f));
  EXPECT_EQ(img.bytes(), before);
  EXPECT_TRUE(img.feedback.logged(" Wiped successfully: tenk.bin ."));
}

TEST_F(NtfsWipeTest, StopRequestedReportsInterruption) {
  const FoundFileRecord f = file("big.bin");
  img.feedback.StopRequested = true;
  Session s = img.session();
  // The result is true as after a finished wipe; only the log tells the two apart.
  EXPECT_TRUE(wipe_ntfs(s, f));
  EXPECT_TRUE(img.feedback.logged(" Process interrupted: big.bin"));
  EXPECT_FALSE(img.feedback.logged(" Wiped successfully: "));
}

TEST_F(NtfsWipeTest, PlaceNowHoldingALiveRecordIsNotTouched) {
  // A stale entry whose place now holds a record in use must not be zeroed: here the
  // MFT's first cluster, whose record 0 describes the MFT itself.
  const auto before = img.bytes();
  FoundFileRecord f = file("tenk.bin");
  // Bytes 48 to 55 of an NTFS boot sector hold the MFT's first cluster number.
  f.entry_cluster = static_cast<int64_t>(ByteView(before.data(), before.size()).u64(48));
  f.entry_offset = 0;
  Session s = img.session();
  EXPECT_FALSE(wipe_ntfs(s, f));
  EXPECT_EQ(img.bytes(), before);
  EXPECT_FALSE(img.feedback.logged(" Wiped successfully: "));
}

// Serves the image for reading only, as a write-protected card or a read-only device would.
class ReadOnlyProvider : public SourceProvider {
 public:
  explicit ReadOnlyProvider(SourceProvider& inner) : inner_(inner) {}
  OpenResult open(char letter, bool write) override {
    // A write request fails before it reaches the inner provider, while reads pass through.
    if (write) return {nullptr, EROFS};
    return inner_.open(letter, false);
  }

 private:
  SourceProvider& inner_;
};

TEST_F(NtfsWipeTest, VolumeThatCannotBeWrittenIsReportedAsNotWiped) {
  const FoundFileRecord f = file("tenk.bin");
  const auto before = img.bytes();
  ReadOnlyProvider read_only(img.sources);
  // Shares the scan results and log with the fixture; only the provider differs.
  Session s{img.results, img.feedback, img.ui, read_only};
  EXPECT_FALSE(wipe_ntfs(s, f));
  EXPECT_EQ(img.bytes(), before);
  EXPECT_TRUE(img.feedback.logged("Record not wiped, the volume could not be written: tenk.bin")) << img.feedback.log();
  EXPECT_FALSE(img.feedback.logged(" Wiped successfully: "));
}

}  // namespace
}  // namespace norvex
