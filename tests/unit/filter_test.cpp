/*
 * Checks which found files a custom filter lets through. Each test sets switches and operands on a
 * TCustomFilter, builds a record with the file helper and compares what passes_custom_filter
 * answers. An operand such as the name part or size bound counts only while its switch is on, and
 * a file has to satisfy every criterion that is switched on. The text search behind such name
 * matching, contains_ignoring_ascii_case, is also tested directly at the end.
 */
#include <gtest/gtest.h>

#include "filter/custom_filter.h"

namespace norvex {
namespace {

// The default size and quality are both nonzero, so a test that gives neither is not hidden by
// hide_overwritten. The dates stay as the record initialises them; the date test sets them itself.
FoundFileRecord file(std::string name, std::string path = "C:\\", int64_t size = 100, int8_t quality = 100) {
  FoundFileRecord r;
  r.name = std::move(name);
  r.path = std::move(path);
  r.size = size;
  r.quality = quality;
  return r;
}

TEST(CustomFilter, StartsInactiveAndPassesEverything) {
  TCustomFilter f;
  EXPECT_FALSE(filter_active(f));
  // This record has a temporary name and path, size 0 and quality 0, so it passes only because the
  // switches start off.
  EXPECT_TRUE(passes_custom_filter(f, file("~WRL0001.TMP", "C:\\TEMP\\", 0, 0)));
}

TEST(CustomFilter, EachTestAloneMakesItActive) {
  for (int which = 0; which < 5; ++which) {
    // A fresh filter each time keeps a switch set in an earlier pass from making this one active.
    TCustomFilter f;
    (which == 0 ? f.name_on : which == 1 ? f.date_on : which == 2 ? f.size_on
                             : which == 3 ? f.hide_overwritten : f.hide_temporary) = true;
    EXPECT_TRUE(filter_active(f)) << which;
  }
}

TEST(CustomFilter, NamePartIgnoresCaseOfPlainLettersOnly) {
  TCustomFilter f;
  f.name_on = true;
  f.name_part = "doc";
  const std::pair<const char*, bool> cases[] = {
      {"MyDoc.txt", true}, {"DOCUMENT.PDF", true}, {"do.c", false}, {"readme", false},
  };
  for (auto [name, pass] : cases) EXPECT_EQ(passes_custom_filter(f, file(name)), pass) << name;

  f.name_part = "\xC3\xA9t\xC3\xA9";  // "été": accented letters match only themselves
  EXPECT_TRUE(passes_custom_filter(f, file("\xC3\xA9t\xC3\xA9.txt")));
  EXPECT_TRUE(passes_custom_filter(f, file("\xC3\xA9T\xC3\xA9.txt")));
  // In UTF-8 é is C3 A9 and É is C3 89: the second bytes differ, so folding the T is not enough.
  EXPECT_FALSE(passes_custom_filter(f, file("\xC3\x89T\xC3\x89.txt")));  // "ÉTÉ"

  f.name_part.clear();  // an empty part occurs nowhere: every file is hidden
  EXPECT_FALSE(passes_custom_filter(f, file("a.txt")));
  // The part is still empty here, so the pass shows that the switch alone decides whether it is
  // looked at.
  f.name_on = false;
  EXPECT_TRUE(passes_custom_filter(f, file("a.txt")));
}

TEST(CustomFilter, SizeBoundsAreStrict) {
  struct Case {
    uint8_t mode;
    int64_t bound;
    // Needs 64 bits: in a signed 32-bit field 3000000000 would become -1294967296 and turn the
    // results of the last two rows around.
    int64_t size;
    bool pass;
  } cases[] = {
      {kSizeAtLeast, 0, 0, false},           {kSizeAtLeast, 0, 1, true},
      {kSizeAtLeast, 1024, 1024, false},     {kSizeAtLeast, 1024, 1025, true},
      {kSizeAtMost, 1024, 1023, true},       {kSizeAtMost, 1024, 1024, false},
      {kSizeAtLeast, 1024, 3000000000, true},  // a FAT file above 2 GiB stays a positive size
      {kSizeAtMost, 2147482624, 3000000000, false},
  };
  for (const Case& c : cases) {
    TCustomFilter f;
    f.size_on = true;
    f.size_mode = c.mode;
    f.size_bound = c.bound;
    EXPECT_EQ(passes_custom_filter(f, file("a.txt", "C:\\", c.size)), c.pass) << int(c.mode) << " " << c.bound << " " << c.size;
  }
}

TEST(CustomFilter, DateRangeIsExclusiveAndTestsTheChosenDate) {
  // 15 March 2024 is day 45366 after 30 December 1899.
  const double day = 45366;
  TCustomFilter f;
  f.date_on = true;
  f.date_from = day;
  // Less than a millisecond before the next midnight, so day + 0.999 is inside the range and day +
  // 1 is outside.
  f.date_to = day + 0.99999999;
  FoundFileRecord r = file("a.txt");
  // Outside the range, so the rows that pass below can do so only through the modified date, which
  // the default date_kind selects.
  r.created = day - 10;
  const std::pair<double, bool> cases[] = {
      {day, false},  // exactly midnight at the start of the first day
      {day + 0.0001, true}, {day + 0.5, true}, {day + 0.999, true},
      {day + 1, false}, {day - 0.5, false}, {0, false},
  };
  for (auto [modified, pass] : cases) {
    r.modified = modified;
    EXPECT_EQ(passes_custom_filter(f, r), pass) << modified;
  }
  f.date_kind = kDateCreated;
  r.modified = day + 0.5;
  EXPECT_FALSE(passes_custom_filter(f, r));
  r.created = day + 0.25;
  // Now the modified date is the one out of range, so the pass has to come from the created date.
  r.modified = 0;
  EXPECT_TRUE(passes_custom_filter(f, r));
}

TEST(CustomFilter, HideOverwrittenHidesQualityZeroOnly) {
  TCustomFilter f;
  f.hide_overwritten = true;
  // The test is equality with zero, not a threshold: negative qualities pass just as 1 and 100 do.
  const std::pair<int8_t, bool> cases[] = {{0, false}, {1, true}, {100, true}, {-1, true}, {-2, true}, {-3, true}};
  for (auto [q, pass] : cases) EXPECT_EQ(passes_custom_filter(f, file("a.txt", "C:\\", 10, q)), pass) << int(q);
}

TEST(CustomFilter, HideTemporaryLooksAtNameAndPath) {
  TCustomFilter f;
  // TEMP counts in the name and in the path, TMP in the name only. Both match as substrings in
  // either case.
  f.hide_temporary = true;
  struct Case {
    const char* name;
    const char* path;
    bool pass;
  } cases[] = {
      {"~WRL0001.TMP", "C:\\DOCS\\", false},
      {"attempt.txt", "C:\\", false},          // "TEMP" inside the name
      {"a.txt", "C:\\Users\\Temp\\", false},   // a path through a Temp folder
      {"a.txt", "C:\\Tmp\\", true},            // TMP in the path alone
      {"notes.tmp", "C:\\", false},
      {"report.doc", "C:\\Work\\", true},
  };
  for (const Case& c : cases) EXPECT_EQ(passes_custom_filter(f, file(c.name, c.path)), c.pass) << c.name << " in " << c.path;
}

TEST(CustomFilter, EveryTestMustPass) {
  TCustomFilter f;
  f.name_on = true;
  f.name_part = "report";
  f.size_on = true;
  f.size_mode = kSizeAtLeast;
  f.size_bound = 1024;
  f.hide_overwritten = true;
  // Meets all three criteria; each record after it breaks exactly one: size 500, then quality 0,
  // then a name without "report".
  EXPECT_TRUE(passes_custom_filter(f, file("Report.doc", "C:\\", 5000, 50)));
  EXPECT_FALSE(passes_custom_filter(f, file("Report.doc", "C:\\", 500, 50)));
  EXPECT_FALSE(passes_custom_filter(f, file("Report.doc", "C:\\", 5000, 0)));
  EXPECT_FALSE(passes_custom_filter(f, file("Summary.doc", "C:\\", 5000, 50)));
}

TEST(ContainsIgnoringAsciiCase, Cases) {
  EXPECT_TRUE(contains_ignoring_ascii_case("abc", "ABC"));
  EXPECT_TRUE(contains_ignoring_ascii_case("xxTeMpxx", "temp"));
  EXPECT_FALSE(contains_ignoring_ascii_case("te", "temp"));
  EXPECT_FALSE(contains_ignoring_ascii_case("abc", ""));
  EXPECT_FALSE(contains_ignoring_ascii_case("", ""));
  EXPECT_TRUE(contains_ignoring_ascii_case("[a]", "[A]"));
  // These two codes, 0x7B and 0x5B, differ by 0x20 just as a letter's two cases do, so folding
  // without a range check would match them.
  EXPECT_FALSE(contains_ignoring_ascii_case("{", "["));  // only a to z change case
}

}  // namespace
}  // namespace norvex
