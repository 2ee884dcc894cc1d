#include "recovery/size_text.h"

#include <charconv>
#include <clocale>
#include <cstring>

namespace norvex {

namespace {

constexpr int64_t kMegabyte = 1000000;
constexpr int64_t kKilobyte = 1024;

// The current locale's decimal point; "." when the locale gives none.
const char* decimal_point() {
  const std::lconv* lc = std::localeconv();
  if (lc == nullptr || lc->decimal_point == nullptr || lc->decimal_point[0] == '\0') return ".";
  return lc->decimal_point;
}

char* put_number(char* out, char* end, int64_t n) { return std::to_chars(out, end, n).ptr; }

char* put_text(char* out, const char* text) {
  const std::size_t len = std::strlen(text);
  std::memcpy(out, text, len);
  return out + len;
}

}  // namespace

std::string size_text(int64_t n) {
  // Room for a 20-character number, a locale's decimal point (a few bytes at most), two
  // decimals and the unit. Built in place: the result list calls this once per row.
  char buf[64];
  char* const end = buf + sizeof buf;
  char* o = buf;
  if (n >= kMegabyte) {
    // Whole hundredths of a megabyte, computed in integers so that large counts neither lose
    // digits to floating point nor overflow while rounding.
    int64_t hundredths = n / 10000;
    if (n % 10000 >= 5000) ++hundredths;
    const int64_t cents = hundredths % 100;
    o = put_number(o, end, hundredths / 100);
    const char* point = decimal_point();
    if (std::strlen(point) < 16) o = put_text(o, point);
    *o++ = static_cast<char>('0' + cents / 10);
    *o++ = static_cast<char>('0' + cents % 10);
    o = put_text(o, " Mb");
  } else if (n < kKilobyte) {
    o = put_number(o, end, n);
    o = put_text(o, " b");
  } else {
    o = put_number(o, end, n / kKilobyte + (n % kKilobyte >= kKilobyte / 2 ? 1 : 0));
    o = put_text(o, " Kb");
  }
  return std::string(buf, static_cast<std::size_t>(o - buf));
}

}  // namespace norvex
