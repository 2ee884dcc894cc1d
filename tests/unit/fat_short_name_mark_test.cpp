// Deleted files whose 8.3 names are one character long (tests/fixtures/builders/fat_onechar.sh):
// the deletion mark in the first byte is shown as "_", as for longer names, and the files
// come back whole under that name.
#include <gtest/gtest.h>

#include <set>

#include "fat_test_volume.h"

namespace norvex {
namespace {

using test::FatTestVolume;
using test::fat_pattern;

TEST(FatShortNameMark, OneCharacterNamesShowTheMarkAsUnderscore) {
  struct Case {
    const char* name;
    int64_t size;
    uint32_t seed;
  };
  const Case cases[] = {{"_", 700, 1}, {"_.TXT", 900, 2}, {"_B.TXT", 1100, 3}};
  FatTestVolume v("fat-onechar.img.gz");
  ASSERT_TRUE(v.scan()) << v.feedback.log();
  std::set<std::string> names;
  for (const FoundFileRecord& r : v.results.found.entries()) names.insert(r.name);
  EXPECT_EQ(names, (std::set<std::string>{"_", "_.TXT", "_B.TXT"}));
  RestoreOptions overwrite;
  overwrite.overwrite = true;
  for (const Case& c : cases) {
    const FoundFileRecord* r = v.find(c.name);
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->size, c.size) << c.name;
    EXPECT_EQ(r->path, "C:\\") << c.name;
    const auto target = v.dir / "out.bin";
    ASSERT_TRUE(recover_fat_file(v.session, *r, target.string(), overwrite)) << v.feedback.log();
    EXPECT_EQ(test::read_file(target), fat_pattern(static_cast<std::size_t>(c.size), c.seed)) << c.name;
  }
}

}  // namespace
}  // namespace norvex
