/*
 * Translates between the numeric base of a language table and its short code, using one constant
 * list in both directions. A locale name is stripped to its language part, put in lower case and
 * looked up by exact match. Chinese is settled before that lookup from its script or region,
 * because its two codes carry a script and plain "zh" matches neither. What is not found gives an
 * empty view or nullopt, and the caller picks the fallback.
 */
#include "i18n/language_codes.h"

#include <array>
#include <string>

namespace norvex {
namespace {

struct CodeEntry {
  int32_t base;
  // Points at a string literal, so the view language_code returns stays valid for the whole run.
  std::string_view code;
};

constexpr std::array<CodeEntry, 27> kCodes = {{
    {0, "cs"},      {1500, "sk"},  {3000, "hu"},  {5000, "he"},  {7000, "tr"},  {10000, "en"},
    {13000, "pt"},  {15000, "ro"}, {17000, "af"}, {20000, "ru"}, {23000, "fi"}, {25000, "fr"},
    {27000, "da"},  {30000, "de"}, {33000, "sv"}, {35000, "es"}, {37000, "uk"}, {40000, "ja"},
    {43000, "pl"},  {45000, "zh-Hans"},           {47000, "el"}, {50000, "bg"}, {53000, "ar"},
    {55000, "zh-Hant"},            {57000, "sr"}, {60000, "it"}, {63000, "nl"},
}};

constexpr int32_t kChineseSimplified = 45000;
constexpr int32_t kChineseTraditional = 55000;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view language_code(int32_t base) {
  for (const CodeEntry& e : kCodes) {
    if (e.base == base) return e.code;
  }
  return {};
}

std::optional<int32_t> language_for_locale(std::string_view name) {
  // Drop the encoding and the modifier: "sr_RS.UTF-8@latin" -> "sr_RS".
  name = name.substr(0, name.find_first_of(".@"));
  const std::string tag = lower(name);
  if (tag.empty() || tag == "c" || tag == "posix") return std::nullopt;
  const std::size_t cut = tag.find_first_of("_-");
  // Without a separator the cut is npos and the whole tag is the language.
  std::string language = tag.substr(0, cut);
  if (language == "iw") language = "he";  // the former code of Hebrew
  if (language == "zh") {
    // The subtags after the language: a script ("hant"), a region ("tw"), or both.
    const std::string rest = cut == std::string::npos ? std::string() : tag.substr(cut + 1);
    std::size_t at = 0;
    // The bound is inclusive so that an empty rest, from plain "zh", still makes one harmless pass
    // and ends at the break.
    while (at <= rest.size()) {
      const std::size_t next = rest.find_first_of("_-", at);
      const std::string sub = rest.substr(at, next == std::string::npos ? std::string::npos : next - at);
      if (sub == "hant" || sub == "tw" || sub == "hk" || sub == "mo") return kChineseTraditional;
      // The first subtag that decides wins: "zh-Hans-HK" returns here before "hk" could make it
      // Traditional, while "zh_HK" is Traditional.
      if (sub == "hans") return kChineseSimplified;
      if (next == std::string::npos) break;
      at = next + 1;
    }
    return kChineseSimplified;
  }
  // The region plays no part here: "pt-BR" is looked up as "pt" and gives 13000.
  for (const CodeEntry& e : kCodes) {
    if (e.code == language) return e.base;
  }
  return std::nullopt;
}

}  // namespace norvex
