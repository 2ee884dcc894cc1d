// Wipe of deleted files' directory entries on the fixture volumes: exactly the entries of
// the file's run change, in exactly the scrubbed bytes, and a new scan no longer lists it.
#include <gtest/gtest.h>

#include "fat_test_volume.h"

namespace norvex {
namespace {

using test::FatTestVolume;

// Byte positions (multiples of 32) of the directory entries that differ.
std::vector<std::size_t> changed_entries(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    const std::size_t entry = i / 32 * 32;
    if (out.empty() || out.back() != entry) out.push_back(entry);
  }
  return out;
}

// The wiped entry holds the pattern in its name and zeros for cluster and size; every
// other byte (attributes, times, dates, long-name characters 6-8 and 10-11) is kept.
void expect_scrubbed(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, std::size_t at) {
  EXPECT_EQ(after[at], 0xE5);
  for (std::size_t i = 1; i <= 10; ++i) EXPECT_EQ(after[at + i], 'Z') << i;
  for (std::size_t i : {20, 21, 26, 27, 28, 29, 30, 31}) EXPECT_EQ(after[at + i], 0) << i;
  for (std::size_t i : {11, 12, 13, 14, 15, 16, 17, 18, 19, 22, 23, 24, 25})
    EXPECT_EQ(after[at + i], before[at + i]) << i;
}

struct WipeCase {
  const char* image;
  const char* name;
  std::size_t entries;
  bool contiguous;  // false: the run goes on in the folder's next cluster
};

class FatWipeRuns : public ::testing::TestWithParam<WipeCase> {};

TEST_P(FatWipeRuns, ScrubsExactlyTheRun) {
  const WipeCase& c = GetParam();
  FatTestVolume v(c.image);
  ASSERT_TRUE(v.scan());
  const int listed = v.results.found.found_count();
  const FoundFileRecord* r = v.find(c.name);
  ASSERT_NE(r, nullptr);
  const auto before = test::read_image(v.image);
  v.feedback.lines.clear();
  ASSERT_TRUE(wipe_fat_file(v.session, *r)) << v.feedback.log();
  ASSERT_EQ(v.feedback.lines.size(), 1u);
  EXPECT_EQ(v.feedback.lines[0].text, " Wiped successfully: " + std::string(c.name));
  const auto after = test::read_image(v.image);
  const auto changed = changed_entries(before, after);
  ASSERT_EQ(changed.size(), c.entries);
  for (std::size_t at : changed) expect_scrubbed(before, after, at);
  for (std::size_t i = 1; i < changed.size(); ++i) {
    const bool next_slot = changed[i] == changed[i - 1] + 32;
    if (c.contiguous || i + 1 < changed.size()) EXPECT_TRUE(next_slot) << i;
    else EXPECT_FALSE(next_slot) << "the short entry lies in the next cluster";
  }
  // A new scan lists every other file still, and not this one.
  ASSERT_TRUE(v.scan());
  EXPECT_EQ(v.find(c.name), nullptr);
  EXPECT_EQ(v.results.found.found_count(), listed - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FatWipeRuns,
    ::testing::Values(WipeCase{"fat32.img.gz", "_NE.TXT", 1, true},                     // short entry only
                      WipeCase{"fat32.img.gz", "Two entries long name.txt", 3, true},   // two long-name entries
                      WipeCase{"fat32.img.gz", "Across clusters name.txt", 3, false},   // across a cluster border
                      WipeCase{"fat12.img.gz", "_EPORT.TXT", 1, true},                  // fixed root
                      WipeCase{"fat12.img.gz", "Report 2024.txt", 3, true},
                      WipeCase{"fat12.img.gz", "old notes.txt", 2, true},
                      WipeCase{"fat16root.img.gz", "Across the boundary.txt", 3, true}, // past 4096 bytes of root
                      WipeCase{"fat16root.img.gz", "_AST.BIN", 1, true}));              // the root's last slot

TEST(FatWipe, RunAcrossClustersEndsWhereTheShortEntryLies) {
  FatTestVolume v("fat32.img.gz");
  ASSERT_TRUE(v.scan());
  const auto before = test::read_image(v.image);
  ASSERT_TRUE(wipe_fat_file(v.session, *v.find("Across clusters name.txt")));
  const auto changed = changed_entries(before, test::read_image(v.image));
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed[1] % 512, 512u - 32);  // the last slot of the folder's first cluster
  EXPECT_EQ(changed[2] % 512, 0u);         // the first slot of its next cluster
}

TEST(FatWipe, StopChoosesTheInterruptedMessage) {
  FatTestVolume v("fat32.img.gz");
  ASSERT_TRUE(v.scan());
  const auto before = test::read_image(v.image);
  v.feedback.StopRequested = true;
  v.feedback.lines.clear();
  ASSERT_TRUE(wipe_fat_file(v.session, *v.find("_NE.TXT")));
  ASSERT_EQ(v.feedback.lines.size(), 1u);
  EXPECT_EQ(v.feedback.lines[0].text, " Process interrupted: _NE.TXT");
  EXPECT_EQ(changed_entries(before, test::read_image(v.image)).size(), 1u);  // the run is scrubbed all the same
}

TEST(FatWipe, EntryPlaceOutsideTheFolderWritesNothing) {
  FatTestVolume v("fat16root.img.gz");
  ASSERT_TRUE(v.scan());
  const auto before = test::read_image(v.image);
  struct Place {
    int64_t cluster;
    int32_t offset;
  };
  for (const Place p : {Place{0, 512 * 32}, Place{0, -32}, Place{1, 0}, Place{3, 4096}, Place{99999999, 0}}) {
    FoundFileRecord r = *v.find("_AST.BIN");
    r.entry_cluster = p.cluster;
    r.entry_offset = p.offset;
    v.feedback.lines.clear();
    EXPECT_FALSE(wipe_fat_file(v.session, r)) << p.cluster << " " << p.offset;
    EXPECT_TRUE(v.feedback.logged(" Error: "));
  }
  EXPECT_EQ(test::read_image(v.image), before);
}

}  // namespace
}  // namespace norvex
