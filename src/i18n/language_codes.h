// Which of the 27 interface languages a desktop locale asks for, and the short code each
// language's badge shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvex {

// The language's ISO 639-1 code in lower case ("de"), with the script for the two Chinese
// tables ("zh-Hans", "zh-Hant"); empty for a base that is none of the 27.
std::string_view language_code(int32_t base);

// The base of the language a locale name asks for: POSIX names ("de_DE.UTF-8", "sr_RS@latin",
// "zh_TW") and BCP 47 tags ("pt-BR", "zh-Hant-HK") alike. Chinese is Traditional for a
// Traditional script or for Taiwan, Hong Kong and Macao, Simplified otherwise. nullopt for
// "C", "POSIX", an empty name and any language without a table.
std::optional<int32_t> language_for_locale(std::string_view locale_name);

}  // namespace norvex
