#include "i18n/ui_text.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "i18n/tables.h"

namespace norvex {

const std::vector<LanguageInfo>& languages() {
  static const std::vector<LanguageInfo> list = {
      {0, "CzechAdvToolButton", "Čeština", 114},
      {1500, "SlovakAdvToolButton", "Slovenčina", 116},
      {3000, "HungarianAdvToolButton", "Hungarian", 116},
      {5000, "IsraelAdvToolButton", "עברית", 88},
      {7000, "TurkishAdvToolButton", "Turkish", 91},
      {10000, "EnglishAdvToolButton", "English", 121},
      {13000, "PortugueseAdvToolButton", "Português", 88},
      {15000, "RomanianAdvToolButton", "Românã", 88},
      {17000, "AfrikaansAdvToolButton", "Afrikaans", 88},
      {20000, "RussianAdvToolButton", "Русский", 116},
      {23000, "FinnishAdvToolButton", "Suomi", 114},
      {25000, "FrenchAdvToolButton", "Français", 88},
      {27000, "DanishAdvToolButton", "Dansk", 88},
      {30000, "GermanAdvToolButton", "Deutsch", 91},
      {33000, "SwedenAdvToolButton", "Svenska", 88},
      {35000, "SpainAdvToolButton", "Español", 91},
      {37000, "UkrainianAdvToolButton", "Українська Мова", 88},
      {40000, "JapaneseAdvToolButton", "Japanese", 91},
      {43000, "PolishAdvToolButton", "Polish", 88},
      {45000, "ChineseAdvToolButton", "Chinese (Simplified)", 88},
      {47000, "GreekAdvToolButton", "Greek", 91},
      {50000, "BulgarianAdvToolButton", "Български", 88},
      {53000, "ArabicAdvToolButton", "العربية", 88},
      {55000, "Chinese2AdvToolButton", "Chinese (Traditional)", 88},
      {57000, "SerbianAdvToolButton", "Serbian", 88},
      {60000, "ItalianAdvToolButton", "Italiano", 88},
      {63000, "DutchAdvToolButton", "Dutch", 88},
  };
  return list;
}

namespace {

// Parses every compiled-in table once. A table file holds lines "n<TAB>"text"": the text is
// everything between the first and the last double quote, blanks included; other lines
// (comments, blank lines) are skipped. The texts stay where the program holds the tables: the
// index keeps views of them, sorted by number.
struct Tables {
  using Entry = std::pair<int32_t, std::string_view>;
  std::vector<Entry> strings;
  std::vector<std::pair<int32_t, int32_t>> sizes;  // by base

  Tables() {
    for (const EmbeddedTable& t : embedded_tables()) {
      std::string_view rest(reinterpret_cast<const char*>(t.bytes), t.size);
      while (!rest.empty()) {
        const std::size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t tab = line.find('\t');
        const std::size_t open = line.find('"');
        const std::size_t close = line.rfind('"');
        if (tab == std::string_view::npos || open == std::string_view::npos || close <= open) continue;
        int32_t n = 0;
        bool digits = tab > 0;
        for (std::size_t i = 0; i < tab; ++i) {
          if (line[i] < '0' || line[i] > '9') digits = false;
          else n = n * 10 + (line[i] - '0');
        }
        if (!digits || n > 1499) continue;
        strings.emplace_back(t.base + n, line.substr(open + 1, close - open - 1));
      }
    }
    // A number given twice keeps its last text, as a later line of a table overrides.
    std::stable_sort(strings.begin(), strings.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
    std::vector<Entry> unique;
    unique.reserve(strings.size());
    for (const Entry& e : strings) {
      if (!unique.empty() && unique.back().first == e.first) unique.back() = e;
      else unique.push_back(e);
    }
    strings.swap(unique);
    // The numbered block from 0; texts that features add in ranges of their own above it
    // are looked up all the same.
    for (const EmbeddedTable& t : embedded_tables()) {
      int32_t count = 0;
      while (find(t.base + count) != nullptr) ++count;
      sizes.emplace_back(t.base, count);
    }
  }

  const std::string_view* find(int32_t id) const {
    const auto it = std::lower_bound(strings.begin(), strings.end(), id,
                                     [](const Entry& e, int32_t k) { return e.first < k; });
    return it != strings.end() && it->first == id ? &it->second : nullptr;
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

std::string_view UiText::lookup(int32_t id) {
  const std::string_view* text = tables().find(id);
  if (text == nullptr) return {};
  // At most 1023 bytes of a text are read.
  return text->substr(0, 1023);
}

int32_t UiText::table_size(int32_t base) {
  for (const auto& [b, count] : tables().sizes)
    if (b == base) return count;
  return 0;
}

std::string UiText::text(int32_t base, int n) {
  std::string_view t = lookup(base + n);
  if (t.empty()) t = lookup(kEnglishBase + n);
  return std::string(t);
}

}  // namespace norvex
