#include "i18n/ui_text.h"

#include <map>
#include <string>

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
// (comments, blank lines) are skipped.
struct Tables {
  std::map<int32_t, std::string> strings;
  std::map<int32_t, int32_t> sizes;

  Tables() {
    for (const EmbeddedTable& t : embedded_tables()) {
      std::string_view rest(reinterpret_cast<const char*>(t.bytes), t.size);
      int32_t count = 0;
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
        strings[t.base + n] = std::string(line.substr(open + 1, close - open - 1));
      }
      // The numbered block from 0; texts that features add in ranges of their own above it
      // are looked up all the same.
      while (strings.count(t.base + count) != 0) ++count;
      sizes[t.base] = count;
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

std::string_view UiText::lookup(int32_t id) {
  const auto& s = tables().strings;
  auto it = s.find(id);
  if (it == s.end()) return {};
  // At most 1023 bytes of a text are read.
  return std::string_view(it->second).substr(0, 1023);
}

int32_t UiText::table_size(int32_t base) {
  const auto& s = tables().sizes;
  auto it = s.find(base);
  return it == s.end() ? 0 : it->second;
}

std::string UiText::text(int32_t base, int n) {
  std::string_view t = lookup(base + n);
  if (t.empty()) t = lookup(kEnglishBase + n);
  return std::string(t);
}

}  // namespace norvex
