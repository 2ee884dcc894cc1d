#include "recovery/date_text.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace norvex {

namespace {

// Day 0 of the record format (1899-12-30) counted from 1970-01-01.
constexpr long kEpochOffsetDays = 25569;
constexpr long long kMsPerDay = 86400LL * 1000;
// 0100-01-01 and 9999-12-31 as day counts: the range the format defines.
constexpr double kMinDays = -657434.0;
constexpr double kMaxDays = 2958466.0;

}  // namespace

std::optional<DateParts> date_parts(double days) {
  if (!std::isfinite(days) || days < kMinDays || days >= kMaxDays) return std::nullopt;
  // The whole part names the day and the fraction the time of day, also for negative values
  // (the fraction's sign is ignored); the time is taken to the nearest millisecond.
  const double whole = std::trunc(days);
  long long ms = std::llround(std::fabs(days - whole) * static_cast<double>(kMsPerDay));
  long day_number = static_cast<long>(whole);
  if (ms >= kMsPerDay) {  // rounding reached midnight of the next day
    ms -= kMsPerDay;
    day_number += 1;
  }
  using namespace std::chrono;
  const year_month_day ymd{sys_days{} + std::chrono::days{day_number - kEpochOffsetDays}};
  DateParts p{};
  p.year = static_cast<int>(ymd.year());
  p.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  p.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  const long long secs = ms / 1000;
  p.hour = static_cast<int>(secs / 3600);
  p.minute = static_cast<int>(secs / 60 % 60);
  p.second = static_cast<int>(secs % 60);
  return p;
}

namespace {

char* put_digits(char* out, int value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + digits;
}

}  // namespace

std::size_t format_date_text(double days, bool with_seconds, char (&out)[kDateTextMax]) {
  const auto p = date_parts(days);
  if (!p) return 0;
  // Written by hand: the result list formats two dates per row, hundreds of thousands of rows.
  char* o = put_digits(out, p->year, 4);
  *o++ = '-';
  o = put_digits(o, p->month, 2);
  *o++ = '-';
  o = put_digits(o, p->day, 2);
  *o++ = ' ';
  o = put_digits(o, p->hour, 2);
  *o++ = ':';
  o = put_digits(o, p->minute, 2);
  if (with_seconds) {
    *o++ = ':';
    o = put_digits(o, p->second, 2);
  }
  return static_cast<std::size_t>(o - out);
}

std::string date_text(double days, bool with_seconds) {
  char buf[kDateTextMax];
  return std::string(buf, format_date_text(days, with_seconds, buf));
}

std::optional<double> parse_date_text(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  int fields = std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail);
  if (fields != 3 && fields != 5 && fields != 6) return std::nullopt;
  if (fields == 3 && text.size() != 10) return std::nullopt;
  if (h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || y < 100 || y > 9999) return std::nullopt;
  const long day_number = sys_days{ymd}.time_since_epoch().count() + kEpochOffsetDays;
  return static_cast<double>(day_number) + (h * 3600 + mi * 60 + s) / 86400.0;
}

std::optional<timespec> date_to_timespec(double days, bool local_time) {
  if (days == 0) return std::nullopt;
  const auto p = date_parts(days);
  if (!p) return std::nullopt;
  std::tm tm{};
  tm.tm_year = p->year - 1900;
  tm.tm_mon = p->month - 1;
  tm.tm_mday = p->day;
  tm.tm_hour = p->hour;
  tm.tm_min = p->minute;
  tm.tm_sec = p->second;
  tm.tm_isdst = -1;  // let the zone rules decide whether summer time applied on that day
  const time_t t = local_time ? std::mktime(&tm) : timegm(&tm);
  if (t == static_cast<time_t>(-1) && !(p->year == 1969 || p->year == 1970)) return std::nullopt;
  return timespec{t, 0};
}

}  // namespace norvex
