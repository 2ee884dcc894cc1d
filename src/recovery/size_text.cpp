#include "recovery/size_text.h"

#include <clocale>

namespace norvex {

namespace {

constexpr int64_t kMegabyte = 1000000;
constexpr int64_t kKilobyte = 1024;

// The current locale's decimal point; "." when the locale gives none.
std::string decimal_point() {
  const std::lconv* lc = std::localeconv();
  if (lc == nullptr || lc->decimal_point == nullptr || lc->decimal_point[0] == '\0') return ".";
  return lc->decimal_point;
}

}  // namespace

std::string size_text(int64_t n) {
  if (n >= kMegabyte) {
    // Whole hundredths of a megabyte, computed in integers so that large counts neither lose
    // digits to floating point nor overflow while rounding.
    int64_t hundredths = n / 10000;
    if (n % 10000 >= 5000) ++hundredths;
    const int64_t cents = hundredths % 100;
    return std::to_string(hundredths / 100) + decimal_point() + (cents < 10 ? "0" : "") +
           std::to_string(cents) + " Mb";
  }
  if (n < kKilobyte) return std::to_string(n) + " b";
  return std::to_string(n / kKilobyte + (n % kKilobyte >= kKilobyte / 2 ? 1 : 0)) + " Kb";
}

}  // namespace norvex
