// The NTFS deep scan on a volume quick-formatted over an older one
// (tests/fixtures/builders/ntfs-reformat.sh): the old file records beyond the new MFT lie in
// free clusters; the deep scan lists those files with their names, sizes and dates, under
// their folder (or "$Lost folder N" when the folder's record is gone), and restores them by
// their runs. Wiping such a record is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "ntfs_test_support.h"
#include "ntfs/deep_scan.h"
#include "recovery/dispatch.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;
using test::NtfsImage;

// What the builder wrote as file n.
std::vector<uint8_t> old_content(int n) {
  const std::size_t size = 300 + static_cast<std::size_t>(n * 2477) % 7700;
  if (n % 3 == 1 && n % 12 == 1) return test::noise(static_cast<uint32_t>(1000 + n), size);
  return test::text(1000 + n, size);
}

TEST(NtfsDeepScan, OldRecordsInFreeClustersAreListedAndRestored) {
  NtfsImage img("ntfs-reformat.img.gz");
  Session s = img.session();
  ASSERT_TRUE(scan_ntfs(s)) << img.feedback.log();
  EXPECT_EQ(img.found("r020.txt"), nullptr);  // the MFT walk cannot see them

  s.deep_scan = true;
  img.results.clear_for_scan();
  ASSERT_TRUE(scan_ntfs(s)) << img.feedback.log();
  const std::regex pattern("([dpr])([0-9]{3})\\.(txt|bin)");
  const fs::path out = img.dir.path() / "out";
  fs::create_directories(out);
  int listed = 0, restored = 0, exact = 0;
  for (const FoundFileRecord& r : img.results.found.entries()) {
    std::smatch m;
    if (!std::regex_match(r.name, m, pattern)) continue;
    ++listed;
    const int n = std::stoi(m[2]);
    EXPECT_TRUE(r.outside_mft) << r.name;
    const std::vector<uint8_t> want = old_content(n);
    EXPECT_EQ(r.size, static_cast<int64_t>(want.size())) << r.name;
    EXPECT_GT(r.modified, 40000.0) << r.name;
    // Root files under the root; the others under their folder, whose record the new MFT
    // took: a lost folder named by its old number.
    if (m[1] == "r") EXPECT_EQ(r.path, "C:\\") << r.name;
    else EXPECT_EQ(r.path.rfind("C:\\$Lost folder ", 0), 0u) << r.name << " " << r.path;
    if (r.quality != 100) continue;
    RestoreOptions overwrite;
    overwrite.overwrite = true;
    ASSERT_EQ(restore_file(s, r, out.string(), false, overwrite), RestoreOutcome::kRestored) << r.name;
    ++restored;
    exact += test::read_file(out / r.name) == want;
  }
  // The new MFT took the first old records; the rest of the 120 are there.
  EXPECT_GE(listed, 100);
  // Every file rated whole comes back byte-exact; the two new files took few clusters.
  EXPECT_EQ(exact, restored) << img.feedback.log();
  EXPECT_GE(exact * 10, listed * 9);
  // The two files written after the format are the volume's own, not listed.
  EXPECT_EQ(img.found("new1.txt"), nullptr);

  const FoundFileRecord* r = img.found("r020.txt");
  ASSERT_NE(r, nullptr);
  const auto before = img.bytes();
  EXPECT_FALSE(wipe_file(s, *r));
  EXPECT_EQ(img.bytes(), before);
}

// Candidate records: each check that a piece of file data could pass by chance.
TEST(NtfsDeepScan, RecordChecks) {
  NtfsImage img("ntfs-reformat.img.gz");
  const auto bytes = img.bytes();
  // The first old record after the new MFT: find one by its signature and number.
  std::vector<uint8_t> good;
  for (std::size_t at = 0; at + 1024 <= bytes.size(); at += 1024) {
    if (std::memcmp(bytes.data() + at, "FILE", 4) != 0) continue;
    if (ByteView(bytes.data() + at, 1024).u32(44) < 70) continue;
    good.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + 1024));
    break;
  }
  ASSERT_EQ(good.size(), 1024u);
  std::vector<uint8_t> r = good;
  EXPECT_TRUE(check_file_record(r, 1024));
  const struct {
    const char* what;
    std::size_t at;
    uint8_t value;
  } cases[] = {{"signature", 0, 'X'},        {"update sequence count", 6, 7}, {"sector tail", 510, 0x55},
               {"bytes in use", 27, 0x10},   {"allocated size", 29, 0x08},    {"first attribute", 20, 0x11},
               {"attribute length", 0x3C, 0x01}};
  for (const auto& c : cases) {
    r = good;
    r[c.at] = static_cast<uint8_t>(r[c.at] ^ c.value);
    EXPECT_FALSE(check_file_record(r, 1024)) << c.what;
  }
  r.assign(512, 0);
  EXPECT_FALSE(check_file_record(r, 1024));
}

}  // namespace
}  // namespace norvex
