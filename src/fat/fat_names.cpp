#include "fat/fat_names.h"

#include <array>
#include <cmath>
#include <string>

#include "base/scan_results.h"

namespace norvex::fat {

namespace {

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Leap years from 1 through y.
int64_t leaps_through(int64_t y) { return y / 4 - y / 100 + y / 400; }

// Days from 30 December 1899 to the given Gregorian date.
int64_t serial_day(int y, int m, int d) {
  int64_t days = 365 * int64_t{y - 1900} + leaps_through(y - 1) - leaps_through(1899);
  static constexpr int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  days += kBefore[m - 1] + (m > 2 && leap_year(y) ? 1 : 0);
  return days + d + 1;  // 1 January 1900 is day 2
}

void append_latin1(std::string& out, uint8_t b) {
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
  } else {
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
}

// Appends the units of one character run, up to its first 0 unit.
void append_run(std::u16string& units, ByteView e, std::size_t offset, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const char16_t u = e.u16(offset + 2 * i);
    if (u == 0) return;
    units.push_back(u == 0xFFFF ? u'?' : u);
  }
}

}  // namespace

double dos_date_time(uint16_t date, uint16_t time) {
  if (date == 0) return 0;
  const int day = date & 0x1F;
  const int month = (date >> 5) & 0x0F;
  const int year = 1980 + (date >> 9);
  if (day == 0 || month == 0 || month > 12 || year > 2050 || day > days_in_month(year, month)) return 0;
  const double d = static_cast<double>(serial_day(year, month, day));
  const int seconds = 2 * (time & 0x1F);
  const int minutes = (time >> 5) & 0x3F;
  const int hours = time >> 11;
  if (seconds > 59 || minutes > 59 || hours > 23) return d;
  return d + (hours * 3600.0 + minutes * 60.0 + seconds) / 86400.0;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && static_cast<uint8_t>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<uint8_t>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

ShortName short_entry_name(ByteView e) {
  auto field = [&](std::size_t offset, std::size_t length) {
    std::string s;
    for (std::size_t i = 0; i < length; ++i) {
      const uint8_t b = e.u8(offset + i);
      if (b == 0) break;
      s.push_back(static_cast<char>(b));
    }
    return std::string(trim_blanks(s));
  };
  ShortName n;
  const std::string base = field(entry::kNameBase, 8);
  const std::string ext = field(entry::kExtension, 3);
  n.raw = ext.empty() ? base : base + "." + ext;
  return n;
}

std::string ShortName::text(bool mark_to_underscore) const {
  std::string out;
  out.reserve(raw.size() + 4);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const uint8_t b = static_cast<uint8_t>(raw[i]);
    if (i == 0 && mark_to_underscore && b == kDeletedMark) out.push_back('_');
    else append_latin1(out, b);
  }
  return out;
}

std::string assemble_long_name(ByteView run) {
  const std::size_t count = run.size() / 32;
  std::u16string units;
  // On disk the entry with the end of the name comes first: walk the run backwards.
  for (std::size_t i = count; i-- > 0;) {
    const ByteView e = run.sub(i * 32, 32);
    append_run(units, e, entry::kLongRun1, 5);
    append_run(units, e, entry::kLongRun2, 6);
    append_run(units, e, entry::kLongRun3, 2);
  }
  return wide_to_ansi(units);
}

void strip_trailing_question_marks(std::string& name) {
  while (!name.empty() && name.back() == '?') name.pop_back();
}

bool valid_entry_name(std::string_view name) {
  if (name.empty()) return false;
  // Characters no file name may hold; a table, since every entry of every folder comes here.
  static constexpr auto kForbidden = [] {
    std::array<bool, 256> t{};
    for (const char c : std::string_view("\\/:*?<>|\"")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  for (const char c : name)
    if (kForbidden[static_cast<unsigned char>(c)]) return false;
  return name.front() != 0x14 && name.back() != 0x14;
}

bool valid_entry_attributes(uint8_t a) {
  if (a & 0xC0) return false;
  if ((a & kAttrVolumeLabel) && a != kAttrLongName) return false;
  return true;
}

}  // namespace norvex::fat
