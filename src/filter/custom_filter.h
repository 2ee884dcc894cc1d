// The user's filter over the found files: a part of the name, a date range, a size bound and
// the hiding of overwritten and temporary-looking files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/scan_results.h"

namespace norvex {

// Every flag off and every value zero or empty: nothing is filtered. The filter dialog
// replaces the whole record on Set, whether or not each test is on.
struct TCustomFilter {
  bool name_on = false;
  std::string name_part;  // must occur in the file name, ignoring the case of a to z
  bool date_on = false;
  uint8_t date_kind = 0;  // 0 tests `modified`, 1 tests `created`
  double date_from = 0;   // exclusive: midnight at the start of the first day
  double date_to = 0;     // exclusive: the last day plus 0.99999999 of a day
  bool size_on = false;
  uint8_t size_mode = 0;  // 0 "at least", 1 "at most"
  int64_t size_bound = 0;  // bytes (the dialog's Kb times 1024)
  bool hide_overwritten = false;  // hides quality 0 only
  bool hide_temporary = false;
};

inline constexpr uint8_t kDateModified = 0;
inline constexpr uint8_t kDateCreated = 1;
inline constexpr uint8_t kSizeAtLeast = 0;
inline constexpr uint8_t kSizeAtMost = 1;

// True when `needle` occurs in `haystack` with the letters a to z compared without case and
// every other byte exactly. An empty needle occurs nowhere.
bool contains_ignoring_ascii_case(std::string_view haystack, std::string_view needle);

// Whether a found file passes the filter; the tests run in a fixed order (name, date, size,
// overwritten, temporary) and the first that fails decides.
bool passes_custom_filter(const TCustomFilter& filter, const FoundFileRecord& r);

// True when any test of the filter is on; the status bar then says "Filter ON".
bool filter_active(const TCustomFilter& filter);

}  // namespace norvex
