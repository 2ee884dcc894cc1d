#include <gtest/gtest.h>

#include <set>
#include <string>

#include "i18n/ui_text.h"

namespace norvex {
namespace {

// 0 to 115 in every table that is complete; English also has the texts added on Linux.
constexpr int kTextsPerLanguage = 119;

TEST(UiTextTables, TwentySevenLanguagesWithDistinctBases) {
  const auto& langs = languages();
  ASSERT_EQ(langs.size(), 27u);
  std::set<int32_t> bases;
  for (const LanguageInfo& l : langs) {
    EXPECT_TRUE(bases.insert(l.base).second) << l.base;
    EXPECT_GT(l.count, 0) << l.base;
    EXPECT_LE(l.count, kTextsPerLanguage) << l.base;
  }
  EXPECT_EQ(bases.count(kEnglishBase), 1u);
}

// Every language's table holds texts 0 to count - 1, each non-empty, and nothing above; its
// text 0 is the language's own name.
TEST(UiTextTables, EachTableHoldsExactlyItsCountOfTexts) {
  for (const LanguageInfo& l : languages()) {
    SCOPED_TRACE(l.button);
    EXPECT_EQ(UiText::table_size(l.base), l.count);
    int present = 0;
    for (int n = 0; n < kTextsPerLanguage; ++n) {
      const bool have = !UiText::lookup(l.base + n).empty();
      EXPECT_EQ(have, n < l.count) << "text " << n;
      present += have;
    }
    EXPECT_EQ(present, l.count);
    EXPECT_EQ(UiText::lookup(l.base), l.name);
  }
}

TEST(UiText, MissingTextsComeFromEnglishPerText) {
  for (const LanguageInfo& l : languages()) {
    SCOPED_TRACE(l.button);
    if (UiText::table_size(l.base) == 0) {
      ADD_FAILURE() << "no table for LanguageBase " << l.base;
      continue;
    }
    UiText ui;
    ui.current_language = l.base;
    for (int n = 0; n < kTextsPerLanguage; ++n) {
      const std::string expected(n < l.count ? UiText::lookup(l.base + n) : UiText::lookup(kEnglishBase + n));
      EXPECT_EQ(ui(n), expected) << "text " << n;
      EXPECT_FALSE(ui(n).empty()) << "text " << n;
    }
  }
}

TEST(UiText, FallbackCases) {
  UiText ui;
  EXPECT_EQ(ui(12), "Start Scan");
  EXPECT_EQ(ui(34), " Building list. Please wait ... ");  // blanks belong to the text

  ui.current_language = 5000;  // Hebrew: texts 0 to 87
  EXPECT_EQ(ui(88), "Help");
  EXPECT_EQ(ui(93), "Directory Entries");
  EXPECT_EQ(ui(94), "Cluster Tips");
  EXPECT_EQ(ui(95), "Free disk space (and Master File Table Records)");
  EXPECT_FALSE(ui(12).empty());
  EXPECT_NE(ui(12), "Start Scan");

  ui.current_language = 0;  // Czech: texts 0 to 113
  EXPECT_EQ(ui(114), "Hide overwritten files");
  EXPECT_EQ(ui(115), "Hide temporary files");
  EXPECT_NE(ui(113), "Clean Drive");

  ui.current_language = 12345;  // no such table: every text is English
  for (int n = 0; n < kTextsPerLanguage; ++n) EXPECT_EQ(ui(n), UiText::text(kEnglishBase, n)) << n;
  EXPECT_EQ(ui(0), "English");

  // Outside the numbering there is no text in any table.
  EXPECT_EQ(ui(kTextsPerLanguage), "");
  EXPECT_EQ(UiText::text(kEnglishBase, -1), "");
}

}  // namespace
}  // namespace norvex
