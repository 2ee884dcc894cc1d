// DOS date and time words against an independent model of their meaning: the day count since
// 30 December 1899 of a valid date (1980 to 2050), the time of day as the fraction or midnight
// for an impossible time, and 0 for an impossible date.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fat/fat_names.h"

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_days(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Days from 30 December 1899 to the given date, counted one day at a time from 1 January 1980
// (day 29221): slow, but nothing like the code under test.
int64_t model_days(int y, int m, int d) {
  int64_t n = 29221;
  for (int year = 1980; year < y; ++year) n += leap(year) ? 366 : 365;
  for (int month = 1; month < m; ++month) n += month_days(y, month);
  return n + d - 1;
}

double model(uint16_t date, uint16_t time) {
  if (date == 0) return 0;
  const int d = date & 0x1F, m = (date >> 5) & 0x0F, y = 1980 + (date >> 9);
  if (d == 0 || m == 0 || m > 12 || y > 2050 || d > month_days(y, m)) return 0;
  const int s = 2 * (time & 0x1F), mi = (time >> 5) & 0x3F, h = time >> 11;
  const double day = static_cast<double>(model_days(y, m, d));
  if (s > 59 || mi > 59 || h > 23) return day;
  return day + (h * 3600.0 + mi * 60.0 + s) / 86400.0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const uint16_t date = static_cast<uint16_t>(data[0] | data[1] << 8);
  const uint16_t time = static_cast<uint16_t>(data[2] | data[3] << 8);
  const double got = norvex::fat::dos_date_time(date, time);
  const double want = model(date, time);
  // A millisecond is about 1.2e-8 days.
  if (!(std::fabs(got - want) < 1e-8)) {
    std::fprintf(stderr, "dos_date_time(0x%04x, 0x%04x) = %.10f, expected %.10f\n", date, time, got, want);
    std::abort();
  }
  return 0;
}
