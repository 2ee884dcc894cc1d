// The exFAT deep scan on a volume made through the exFAT FUSE driver
// (tests/fixtures/builders/exfat_lost.sh): a deleted folder of 400 files whose own entry set
// was taken over by new files is found by its clusters' content, listed under
// "$Lost folder N" with its subfolder by name, and its files restored byte-exact.
#include <gtest/gtest.h>

#include <set>

#include "exfat_test_volume.h"
#include "fat_test_volume.h"

namespace norvex {
namespace {

using test::ExfatTestVolume;
using test::fat_pattern;

TEST(ExfatDeepScan, AFolderNoEntryNamesIsFoundByItsClusters) {
  ExfatTestVolume v("exfat-lost.img.gz");
  ASSERT_TRUE(v.scan()) << v.feedback.log();
  EXPECT_EQ(v.find("f000.txt"), nullptr);  // the walk alone cannot reach them

  v.session.deep_scan = true;
  ASSERT_TRUE(v.scan()) << v.feedback.log();
  std::set<std::string> names;
  std::string lost;
  for (const FoundFileRecord& r : v.results.found.entries()) {
    if (r.name.size() == 8 && r.name[0] == 'f' && r.name.substr(4) == ".txt") {
      names.insert(r.name);
      if (lost.empty()) lost = r.path;
      EXPECT_EQ(r.path, lost) << r.name;  // all in one folder
      EXPECT_EQ(r.size, 100) << r.name;
      EXPECT_EQ(r.quality, 100) << r.name;
    }
  }
  EXPECT_EQ(names.size(), 400u);
  EXPECT_EQ(lost.rfind("C:\\$Lost folder ", 0), 0u) << lost;
  const FoundFileRecord* sub = v.find("sub.txt");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->path, lost + "Sub\\");
  // The progress ends full, the walk in its first half.
  EXPECT_EQ(v.feedback.progress_positions.back(), 100);

  RestoreOptions overwrite;
  overwrite.overwrite = true;
  const auto target = v.dir / "out.bin";
  for (const int i : {0, 137, 399}) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    const FoundFileRecord* r = v.find(name);
    ASSERT_NE(r, nullptr) << name;
    ASSERT_TRUE(recover_exfat_file(v.session, *r, target.string(), overwrite)) << v.feedback.log();
    EXPECT_EQ(test::read_file(target), fat_pattern(100, 500 + i)) << name;
  }
  ASSERT_TRUE(recover_exfat_file(v.session, *sub, target.string(), overwrite));
  EXPECT_EQ(test::read_file(target), fat_pattern(300, 499));
}

// The deep scan of a volume whose folders all still hang from the root finds nothing more.
TEST(ExfatDeepScan, NothingMoreOnAWholeTree) {
  ExfatTestVolume v("exfat.img.gz");
  ASSERT_TRUE(v.scan());
  const int32_t walked = v.results.found.found_count();
  v.session.deep_scan = true;
  ASSERT_TRUE(v.scan());
  EXPECT_EQ(v.results.found.found_count(), walked);
}

}  // namespace
}  // namespace norvex
