// The deep scan of FAT volumes: folders whose own entry is gone, found by their "." and ".."
// entries in free clusters, and directory clusters no chain leads to, found by their content
// (tests/fixtures/builders/fat_lost.sh says what fat-lost.img holds).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fat/fat_names.h"
#include "fat_test_volume.h"

namespace norvex {
namespace {

using test::FatTestVolume;
using test::fat_pattern;

// One expected row of the deep scan. The record is looked up by `name`, while `size` and `seed`
// rebuild the expected content through fat_pattern, so no reference copy of the file is needed.
struct LostFile {
  const char* name;
  const char* path;  // "?" stands for the number of the lost folder's first cluster
  uint32_t size;
  uint32_t seed;
};

// What the deep scan lists beyond the four files the walk finds in "Grown folder".
const std::vector<LostFile> kLost = {
    {"child one.txt", "C:\\PARENT\\$Lost folder ?\\", 1500, 201},
    {"child two.txt", "C:\\PARENT\\$Lost folder ?\\", 2500, 202},
    {"_HILD3.TXT", "C:\\PARENT\\$Lost folder ?\\", 600, 203},
    {"inner one.txt", "C:\\$Lost folder ?\\", 1200, 204},
    {"inner two.txt", "C:\\$Lost folder ?\\", 800, 205},
    {"nested file.txt", "C:\\$Lost folder ?\\$Lost folder ?\\", 900, 206},
    {"taker file for nested.txt", "C:\\$Lost folder ?\\", 300, 216},
    {"_ROWNF~5.TXT", "C:\\$Lost folder ?\\", 700, 211},
    {"grown file 6 of seven.txt", "C:\\$Lost folder ?\\", 700, 212},
    {"grown file 7 of seven.txt", "C:\\$Lost folder ?\\", 700, 213},
};

// The path with every lost folder's number replaced by "?".
std::string without_numbers(const std::string& path) {
  std::string out;
  const std::string mark = "$Lost folder ";
  // The loop header has no increment because each branch moves `i` itself: past the mark and all
  // digits after it, or past one character. "C:\$Lost folder 12\" becomes "C:\$Lost folder ?\",
  // and a path with two lost folders gets both numbers replaced.
  for (std::size_t i = 0; i < path.size();) {
    if (path.compare(i, mark.size(), mark) == 0) {
      out += mark + "?";
      i += mark.size();
      while (i < path.size() && path[i] >= '0' && path[i] <= '9') ++i;
    } else {
      out += path[i++];
    }
  }
  return out;
}

// GTEST_SKIP in SetUp keeps the test body from running, so a checkout without the fixture reports
// these tests as skipped, not failed.
class FatDeepScan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_fixture("fat-lost.img.gz")) GTEST_SKIP() << "fixture fat-lost.img.gz missing";
  }
};

// Runs with deep_scan left unset, which gives the baseline the deep tests build on: four files,
// all in one folder that still has its entry.
TEST_F(FatDeepScan, FastScanFindsOnlyWhatTheWalkReaches) {
  FatTestVolume v("fat-lost.img.gz");
  ASSERT_TRUE(v.scan());
  std::set<std::string> names;
  for (const FoundFileRecord& r : v.results.found.entries()) {
    names.insert(r.name);
    EXPECT_EQ(r.path, "C:\\Grown folder\\");
  }
  // A set hides duplicates, so this checks which names are found and not how many records there
  // are.
  EXPECT_EQ(names, (std::set<std::string>{"grown file 1 of seven.txt", "grown file 2 of seven.txt",
                                          "grown file 3 of seven.txt", "grown file 4 of seven.txt"}));
}

TEST_F(FatDeepScan, LostFoldersComeBackUnderTheirParentsWithTheirContent) {
  FatTestVolume v("fat-lost.img.gz");
  v.session.deep_scan = true;
  ASSERT_TRUE(v.scan()) << v.feedback.log();
  // Four walked files plus the ten rows of kLost make 14. The exact count catches surplus records,
  // which the lookups by name below would miss.
  ASSERT_EQ(v.results.found.found_count(), static_cast<int32_t>(4 + kLost.size())) << v.feedback.log();
  for (int i = 1; i <= 4; ++i) {
    const FoundFileRecord* r = v.find("grown file " + std::to_string(i) + " of seven.txt");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->path, "C:\\Grown folder\\");
  }
  for (const LostFile& e : kLost) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(v.count(e.name), 1);
    const FoundFileRecord r = *v.find(e.name);
    EXPECT_EQ(without_numbers(r.path), e.path);
    EXPECT_EQ(r.size, e.size);
    EXPECT_EQ(r.quality, 100);
    // Checked on the first row only, before any restore has run, so the last position recorded is
    // still the scan's.
    if (&e == &kLost.front()) EXPECT_EQ(v.feedback.progress_positions.back(), 100);
    // The content comes back byte for byte.
    const auto target = v.dir / "out.bin";
    std::filesystem::remove(target);  // a restore never replaces a file
    ASSERT_TRUE(recover_fat_file(v.session, r, target.string()));
    EXPECT_EQ(test::read_file(target), fat_pattern(e.size, e.seed));
  }
  // Files of one lost folder share its node; the nested one hangs below its parent's node.
  const FoundFileRecord* one = v.find("child one.txt");
  const FoundFileRecord* three = v.find("_HILD3.TXT");
  EXPECT_EQ(one->folder_id, three->folder_id);
  const FoundFileRecord* nested = v.find("nested file.txt");
  const FoundFileRecord* taker = v.find("taker file for nested.txt");
  // rfind with position 0 is a prefix test: the nested file's path must begin with the whole path
  // of the folder that holds the taker file. This ties the two lost folders together without
  // knowing their numbers.
  EXPECT_EQ(nested->path.rfind(taker->path, 0), 0u);
  const auto nested_folder = v.results.find_folder(static_cast<int32_t>(nested->folder_id));
  ASSERT_TRUE(nested_folder);
  EXPECT_EQ(static_cast<uint32_t>(nested_folder->parent_id), taker->folder_id);
  // Every node of a lost folder is a deleted folder record of the drive, with its parent.
  std::map<std::string, const FolderRecord*> by_name;
  // Holds pointers into the drive's folder list, so they are good only while that list is left
  // unchanged. If two folders share a name, the later one wins.
  for (const FolderRecord& f : v.results.drive().folders) by_name[f.name] = &f;
  ASSERT_TRUE(by_name.count("PARENT"));
  const auto child_folder = v.results.find_folder(static_cast<int32_t>(one->folder_id));
  ASSERT_TRUE(child_folder);
  EXPECT_EQ(child_folder->parent_id, by_name["PARENT"]->id);
  for (const FolderRecord& f : v.results.drive().folders) {
    if (f.name.rfind("$Lost folder ", 0) == 0) EXPECT_TRUE(f.deleted) << f.name;
  }
}

TEST_F(FatDeepScan, StopEndsTheDeepPassAndKeepsWhatWasFound) {
  FatTestVolume v("fat-lost.img.gz");
  ASSERT_TRUE(v.scan());
  // The pump count of a plain scan measures how long the walk lasts, so the stop below can be
  // placed relative to it instead of at a fixed number.
  const int64_t walk_pumps = v.feedback.pumps;
  // Stop right after the walk, in the deep pass: the walk's files stay, the pass adds none.
  v.session.deep_scan = true;
  // The counter still holds the first scan's pumps and must go back to zero, or the limit would be
  // reached before the second walk is through.
  v.feedback.pumps = 0;
  // If the walk took 10 pumps, the limit is 12, which falls just inside the deep pass. A change in
  // how often the walk pumps moves both numbers together.
  v.feedback.stop_after_pumps = walk_pumps + 2;
  ASSERT_TRUE(v.scan());
  EXPECT_TRUE(v.feedback.StopRequested);
  EXPECT_EQ(v.results.found.found_count(), 4);
}

// A directory cluster made of entries, for the content test.
std::vector<uint8_t> short_entry(const char* eleven, uint8_t attrs, uint32_t cluster, uint32_t size) {
  std::vector<uint8_t> e(32, 0);
  // Copies exactly 11 bytes, so `eleven` must be padded with spaces to the full 8+3 characters,
  // without a dot.
  std::copy(eleven, eleven + 11, e.begin());
  e[11] = attrs;
  // A FAT date packs the year since 1980 from bit 9, the month from bit 5 and the day from bit 0:
  // 0x21 is month 1, day 1. A zero field would mean month 0 and day 0, which is no real date.
  e[16] = 0x21;  // creation date 1980-01-01
  e[24] = 0x21;  // write date
  // The first cluster is split, high half at 20 and low half at 26, each little-endian. Cluster
  // 0x00012345 gives bytes 01 00 at 20 and 45 23 at 26.
  e[20] = static_cast<uint8_t>(cluster >> 16);
  e[21] = static_cast<uint8_t>(cluster >> 24);
  e[26] = static_cast<uint8_t>(cluster);
  e[27] = static_cast<uint8_t>(cluster >> 8);
  for (int i = 0; i < 4; ++i) e[28 + i] = static_cast<uint8_t>(size >> (8 * i));
  return e;
}

// The long-name entries of `name` for the short entry `eleven`, in on-disk order.
std::vector<uint8_t> long_entries(const std::u16string& name, const char* eleven, bool deleted) {
  std::vector<uint8_t> shortname(eleven, eleven + 11);
  shortname.resize(32, 0);
  const uint8_t sum = fat::short_name_checksum(ByteView(shortname.data(), 32));
  // Rounds up to whole entries of 13 units: a 22-character name needs (22 + 12) / 13 = 2.
  const std::size_t count = (name.size() + 12) / 13;
  std::vector<uint8_t> out;
  // Byte offsets of the 13 UTF-16 units in an entry. The gaps leave room for the attribute, type
  // and checksum at 11 to 13 and the cluster field at 26.
  static constexpr std::size_t kUnits[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  // Counts down because the last piece of the name comes first on disk, with piece 1 right before
  // the short entry.
  for (std::size_t n = count; n >= 1; --n) {
    std::vector<uint8_t> e(32, 0);
    // Two live entries get 0x42 and then 0x01, where 0x40 marks the last piece. Deletion
    // overwrites this byte, so the order number is lost and only the checksum at 13 still links
    // the pieces.
    e[0] = deleted ? 0xE5 : static_cast<uint8_t>(n | (n == count ? 0x40 : 0));
    e[11] = 0x0F;
    e[13] = sum;
    for (std::size_t k = 0; k < 13; ++k) {
      const std::size_t at = (n - 1) * 13 + k;
      // After the name comes one zero unit, then 0xFFFF as filler. With 22 characters the second
      // entry holds 9 units, the zero and three fillers; a length that is a multiple of 13 gets no
      // zero at all.
      const char16_t u = at < name.size() ? name[at] : (at == name.size() ? 0 : 0xFFFF);
      e[kUnits[k]] = static_cast<uint8_t>(u);
      e[kUnits[k] + 1] = static_cast<uint8_t>(u >> 8);
    }
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

std::vector<uint8_t> cluster_of(const std::vector<std::vector<uint8_t>>& parts, std::size_t bytes = 512) {
  std::vector<uint8_t> c;
  for (const auto& p : parts) c.insert(c.end(), p.begin(), p.end());
  // Pads with zeros, so the slot after the last part reads as the end mark. Parts longer than
  // `bytes` would be cut off.
  c.resize(bytes, 0);
  return c;
}

TEST(FatDirectoryContent, RecognisesDirectoryClustersByTheirEntries) {
  const uint64_t limit = 1000;
  const auto looks = [&](const std::vector<uint8_t>& c) { return fat::looks_like_directory_cluster(ByteView(c.data(), c.size()), limit); };
  const auto file = short_entry("REPORT  TXT", 0x20, 10, 900);
  // The literal is split because a hex escape takes every hex digit that follows: "\xE5EPORT"
  // would read the E as part of the number.
  const auto gone = short_entry("\xE5" "EPORT  TXT", 0x20, 10, 900);
  struct Case {
    const char* what;
    std::vector<uint8_t> cluster;
    bool directory;
  };
  // Most refused cases change one thing in an otherwise valid entry. Byte 100 lies in the fourth
  // slot, behind the end mark at 32; attribute 0x60 is 0x20 plus the reserved 0x40; and the date
  // 0x01A1 has 13 in its month bits.
  const std::vector<Case> cases = {
      {"one short entry", cluster_of({file}), true},
      {"a deleted long name with its short entry", cluster_of({long_entries(u"Report of the year.txt", "\xE5" "EPORT~1TXT", true),
                                                                short_entry("\xE5" "EPORT~1TXT", 0x20, 10, 900)}),
       true},
      {"a live long name whose checksum matches", cluster_of({long_entries(u"Report of the year.txt", "REPORT~1TXT", false),
                                                               short_entry("REPORT~1TXT", 0x20, 10, 900)}),
       true},
      {"a live long name whose checksum does not match",
       cluster_of({long_entries(u"Report of the year.txt", "OTHER~1 TXT", false), short_entry("REPORT~1TXT", 0x20, 10, 900)}),
       false},
      {"a long name without its short entry", cluster_of({long_entries(u"Report of the year.txt", "REPORT~1TXT", false)}), false},
      {"zeros", cluster_of({}), false},
      {"bytes after the end mark", [&] { auto c = cluster_of({file}); c[100] = 1; return c; }(), false},
      {"a first cluster beyond the volume", cluster_of({short_entry("REPORT  TXT", 0x20, 5000, 900)}), false},
      {"a reserved attribute bit", cluster_of({short_entry("REPORT  TXT", 0x60, 10, 900)}), false},
      {"a forbidden name character", cluster_of({short_entry("REP*RT  TXT", 0x20, 10, 900)}), false},
      {"a bad month", [&] { auto e = file; e[24] = 0xA1; e[25] = 0x01; return cluster_of({e}); }(), false},
      {"a deleted entry among live ones", cluster_of({file, gone, file}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(looks(c.cluster), c.directory) << c.what;
  // File data: random bytes and text do not pass.
  std::mt19937 rng(7);
  // 4096 bytes make 128 slots of 32. The fixed seed gives the same noise in each run, so a failure
  // can be repeated.
  std::vector<uint8_t> noise(4096);
  for (int round = 0; round < 200; ++round) {
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    EXPECT_FALSE(looks(noise));
  }
  std::string text;
  while (text.size() < 4096) text += "The quick brown fox jumps over the lazy dog, 0123456789 times. ";
  // Cut to 4096 bytes so that the text, too, fills whole 32-byte slots and is refused for its
  // content, not its length.
  EXPECT_FALSE(looks(std::vector<uint8_t>(text.begin(), text.begin() + 4096)));
}

TEST(FatDirectoryContent, DotEntriesNameTheParent) {
  const auto dot = short_entry(".          ", 0x10, 40, 0);
  const auto dotdot = short_entry("..         ", 0x10, 7, 0);
  const auto c = cluster_of({dot, dotdot});
  // The answer is the 7 from "..", not the 40 that "." holds for the folder itself.
  EXPECT_EQ(fat::dot_entries_parent(ByteView(c.data(), c.size())), std::optional<uint32_t>(7));
  // The same two entries in the wrong order give no parent: "." has to be in the first slot.
  const auto no = cluster_of({dotdot, dot});
  EXPECT_FALSE(fat::dot_entries_parent(ByteView(no.data(), no.size())));
  // Here the order is right but "." carries the file attribute 0x20 instead of the directory bit
  // 0x10, so the name alone is not enough.
  const auto file_attr = cluster_of({short_entry(".          ", 0x20, 40, 0), dotdot});
  EXPECT_FALSE(fat::dot_entries_parent(ByteView(file_attr.data(), file_attr.size())));
}

}  // namespace
}  // namespace norvex
