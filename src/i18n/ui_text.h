// The numbered UI texts of the 27 languages. Text n of a language is the string numbered
// LanguageBase + n; a text missing or empty in the current language comes from English.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvex {

inline constexpr int32_t kEnglishBase = 10000;

struct LanguageInfo {
  int32_t base;            // LanguageBase
  const char* button;      // the main window's button that selects it
  const char* name;        // text 0
  int32_t count;           // texts 0 .. count-1 exist
};

// The 27 languages in LanguageBase order.
const std::vector<LanguageInfo>& languages();

class UiText {
 public:
  int32_t current_language = kEnglishBase;

  // Text n of current_language, falling back to English per text.
  std::string operator()(int n) const { return text(current_language, n); }
  static std::string text(int32_t base, int n);
  // The string numbered `id` in the compiled-in tables, empty when there is none.
  static std::string_view lookup(int32_t id);
  // Number of texts the table of `base` holds from text 0 on without a gap (0: no table).
  static int32_t table_size(int32_t base);
};

}  // namespace norvex
