// Date-time values as the records hold them: day counts since 1899-12-30 with the time of day
// as the fraction, 0 meaning "no date". Text forms for the result list and the CLI, and the
// conversion to a file time for restored files.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

namespace norvex {

// Broken-down form of a day count; nullopt when the value is not finite or lies outside the
// years 100..9999 that the day-count format can express.
struct DateParts {
  int year, month, day, hour, minute, second;
};
std::optional<DateParts> date_parts(double days);

// "yyyy-mm-dd hh:nn" (with_seconds: "yyyy-mm-dd hh:nn:ss"), literal separators whatever the
// locale. 0 gives "1899-12-30 00:00"; an unrepresentable value gives the empty text.
std::string date_text(double days, bool with_seconds = false);
// The same text into a caller's buffer; returns its length (0 for the empty text).
inline constexpr std::size_t kDateTextMax = 20;
std::size_t format_date_text(double days, bool with_seconds, char (&out)[kDateTextMax]);

// A file's date as the list shows it: the date's text, but none for a file found by its
// content whose own bytes name no date (0): day 0 would read as a date the file never had.
inline std::size_t format_file_date(bool found_by_content, double days, char (&out)[kDateTextMax]) {
  if (found_by_content && days == 0) return 0;
  return format_date_text(days, false, out);
}
inline std::string file_date_text(bool found_by_content, double days) {
  return found_by_content && days == 0 ? std::string() : date_text(days);
}

// Parses "yyyy-mm-dd" or "yyyy-mm-dd hh:nn[:ss]" into a day count; nullopt when malformed.
std::optional<double> parse_date_text(const std::string& text);

// The instant a record's date stands for, for a file's modification time. FAT volumes store
// local wall-clock times, so `local_time` interprets the value in this machine's time zone;
// NTFS stores UTC. nullopt for 0 (no date) and for unrepresentable values.
std::optional<timespec> date_to_timespec(double days, bool local_time);

}  // namespace norvex
