#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "i18n/language_codes.h"
#include "i18n/ui_text.h"

namespace norvex {
namespace {

// 0 to 115 in every table that is complete; English also counts the texts added on Linux.
constexpr int kTextsPerLanguage = 121;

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

// Texts from this number on were added on Linux to every language at once.
constexpr int kEveryLanguageFrom = 116;

// Every language's table holds texts 0 to count - 1, each non-empty, and nothing above but
// the texts every language has (those English has from kEveryLanguageFrom on); its text 0 is
// the language's own name.
TEST(UiTextTables, EachTableHoldsExactlyItsCountOfTexts) {
  const int32_t english = UiText::table_size(kEnglishBase);
  for (const LanguageInfo& l : languages()) {
    SCOPED_TRACE(l.button);
    // The numbered block from 0: a language's own count; English's runs on into the texts
    // every language has.
    // A table complete up to the Linux texts runs on into them like English.
    EXPECT_EQ(UiText::table_size(l.base), l.base == kEnglishBase || l.count >= kEveryLanguageFrom ? english : l.count);
    int present = 0;
    for (int n = 0; n < kTextsPerLanguage; ++n) {
      const bool have = !UiText::lookup(l.base + n).empty();
      EXPECT_EQ(have, n < l.count || n >= kEveryLanguageFrom) << "text " << n;
      present += have && n < kEveryLanguageFrom;
    }
    EXPECT_EQ(present, std::min(l.count, kEveryLanguageFrom));
    for (int n = kEveryLanguageFrom; n < english; ++n) {
      EXPECT_EQ(UiText::lookup(l.base + n).empty(), UiText::lookup(kEnglishBase + n).empty()) << "text " << n;
    }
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
      const bool own = n < l.count || n >= kEveryLanguageFrom;
      const std::string expected(own ? UiText::lookup(l.base + n) : UiText::lookup(kEnglishBase + n));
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
  // The texts added on Linux are in every table, past the table's own gap.
  EXPECT_NE(ui(119), UiText::text(kEnglishBase, 119));
  EXPECT_FALSE(ui(119).empty());

  ui.current_language = 12345;  // no such table: every text is English
  for (int n = 0; n < kTextsPerLanguage; ++n) EXPECT_EQ(ui(n), UiText::text(kEnglishBase, n)) << n;
  EXPECT_EQ(ui(0), "English");

  // Outside the numbering there is no text in any table.
  EXPECT_EQ(ui(1499), "");
  EXPECT_EQ(UiText::text(kEnglishBase, -1), "");
}

}  // namespace
}  // namespace norvex

namespace norvex {
namespace {

TEST(LanguageCodes, EveryLanguageHasItsOwnCode) {
  std::set<std::string_view> codes;
  for (const LanguageInfo& l : languages()) {
    const std::string_view code = language_code(l.base);
    EXPECT_FALSE(code.empty()) << l.button;
    EXPECT_TRUE(codes.insert(code).second) << code;
    // The code leads back to its language.
    EXPECT_EQ(language_for_locale(code), l.base) << code;
  }
  EXPECT_TRUE(language_code(12345).empty());
}

TEST(LanguageCodes, LocaleNamesPickTheirLanguage) {
  const struct {
    const char* locale;
    std::optional<int32_t> base;
  } cases[] = {
      {"de_DE.UTF-8", 30000},    {"de_AT", 30000},        {"pt-BR", 13000},     {"he_IL.utf8", 5000},
      {"iw_IL", 5000},           {"ar_EG.UTF-8", 53000},  {"sr_RS@latin", 57000}, {"zh_CN.UTF-8", 45000},
      {"zh_TW.UTF-8", 55000},    {"zh-Hant", 55000},      {"zh_HK", 55000},     {"zh-Hans-HK", 45000},
      {"zh", 45000},             {"EN_us", 10000},        {"nl_BE", 63000},     {"C", std::nullopt},
      {"C.UTF-8", std::nullopt}, {"POSIX", std::nullopt}, {"", std::nullopt},   {"ko_KR.UTF-8", std::nullopt},
      {"eo", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(language_for_locale(c.locale), c.base) << c.locale;
  }
}

}  // namespace
}  // namespace norvex
