/*
 * Checks how fractional day counts, where 0 is 1899-12-30 and 25569 is 1970-01-01, become text,
 * come back from text and turn into Unix time. The parser also supplies the day count for the time
 * conversion, so a parsing error shows up there too. One test changes the process-wide time zone
 * and has to put it back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "recovery/date_text.h"

namespace norvex {
namespace {

TEST(DateText, FormatsDayCounts) {
  struct Case {
    double days;
    const char* minutes;
    const char* seconds;
  };
  // 45000 is 19431 days after 25569, hence 2023-03-15; the minutes form drops the 59 seconds
  // instead of rounding up to 13:46.
  const Case cases[] = {
      {0.0, "1899-12-30 00:00", "1899-12-30 00:00:00"},
      {1.0, "1899-12-31 00:00", "1899-12-31 00:00:00"},
      {25569.0, "1970-01-01 00:00", "1970-01-01 00:00:00"},
      {25569.5, "1970-01-01 12:00", "1970-01-01 12:00:00"},
      {45000.0 + (13 * 3600 + 45 * 60 + 59) / 86400.0, "2023-03-15 13:45", "2023-03-15 13:45:59"},
      // 23:59:59.9996 rounds to the next midnight at millisecond precision.
      {36525.0 + 86399.9996 / 86400.0, "2000-01-01 00:00", "2000-01-01 00:00:00"},
      {-1.25, "1899-12-29 06:00", "1899-12-29 06:00:00"},  // fraction taken without its sign
      {2958465.0, "9999-12-31 00:00", "9999-12-31 00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(date_text(c.days), c.minutes) << c.days;
    EXPECT_EQ(date_text(c.days, true), c.seconds) << c.days;
  }
  EXPECT_EQ(date_text(NAN), "");
  EXPECT_EQ(date_text(1e12), "");
}

TEST(DateText, ParsesWhatItPrints) {
  EXPECT_DOUBLE_EQ(*parse_date_text("1970-01-01"), 25569.0);
  EXPECT_DOUBLE_EQ(*parse_date_text("1970-01-01 12:00"), 25569.5);
  EXPECT_EQ(date_text(*parse_date_text("2023-03-15 13:45:59"), true), "2023-03-15 13:45:59");
  for (const char* bad : {"", "2023-02-30", "2023-13-01", "2023-1-1x", "20230101", "2023-01-01 25:00", "yesterday"}) {
    EXPECT_FALSE(parse_date_text(bad).has_value()) << bad;
  }
}

TEST(DateToTimespec, UtcForNtfsAndLocalTimeForFat) {
  EXPECT_FALSE(date_to_timespec(0.0, false).has_value());
  EXPECT_FALSE(date_to_timespec(NAN, true).has_value());
  const double noon_2021 = *parse_date_text("2021-06-01 12:00:00");
  // Day 44348.5 less 25569 is 18779.5 days, which times 86400 gives 1622548800.
  EXPECT_EQ(date_to_timespec(noon_2021, false)->tv_sec, 1622548800);

  // In a zone two hours east of UTC in summer, local noon is 10:00 UTC.
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const auto local = date_to_timespec(noon_2021, true);
  // Restored before the assertions, as a failing ASSERT returns at once and would leave later
  // tests in the wrong zone.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->tv_sec, 1622548800 - 2 * 3600);
}

}  // namespace
}  // namespace norvex
