/*
 * Decides whether one found file passes the user's filter. Each test that is switched on must
 * pass, and a test that is off has no say, so a filter with all tests off lets every file through.
 * The name test and the temporary-file test share one substring search that folds ASCII letters
 * only. No state is kept between calls.
 */
#include "filter/custom_filter.h"

namespace norvex {

namespace {

// Bytes outside a to z come back unchanged, so the bytes of a multi-byte UTF-8 character must
// match exactly, whatever the locale.
char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool passes_name(const TCustomFilter& f, const FoundFileRecord& r) {
  return contains_ignoring_ascii_case(r.name, f.name_part);
}

bool passes_date(const TCustomFilter& f, const FoundFileRecord& r) {
  const double d = f.date_kind == kDateCreated ? r.created : r.modified;
  // Both bounds are exclusive: from 100 to 100.99999999, a time of 100.5 passes and exactly 100
  // fails.
  return f.date_from < d && d < f.date_to;
}

bool passes_size(const TCustomFilter& f, const FoundFileRecord& r) {
  return f.size_mode == kSizeAtMost ? r.size < f.size_bound : r.size > f.size_bound;
}

// A name holding TEMP or TMP, or a path holding TEMP, looks temporary; TMP in the path alone
// does not hide a file.
bool looks_temporary(const FoundFileRecord& r) {
  return contains_ignoring_ascii_case(r.name, "TEMP") || contains_ignoring_ascii_case(r.path, "TEMP") ||
         contains_ignoring_ascii_case(r.name, "TMP");
}

}  // namespace

bool contains_ignoring_ascii_case(std::string_view haystack, std::string_view needle) {
  if (needle.empty() || needle.size() > haystack.size()) return false;
  // The size check above keeps this unsigned subtraction from wrapping. The last start is
  // included: 8 bytes searched for 4 gives starts 0 to 4.
  const std::size_t last = haystack.size() - needle.size();
  for (std::size_t start = 0; start <= last; ++start) {
    std::size_t k = 0;
    while (k < needle.size() && upper_ascii(haystack[start + k]) == upper_ascii(needle[k])) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

bool passes_custom_filter(const TCustomFilter& f, const FoundFileRecord& r) {
  if (f.name_on && !passes_name(f, r)) return false;
  if (f.date_on && !passes_date(f, r)) return false;
  if (f.size_on && !passes_size(f, r)) return false;
  if (f.hide_overwritten && r.quality == 0) return false;
  if (f.hide_temporary && looks_temporary(r)) return false;
  return true;
}

bool filter_active(const TCustomFilter& f) {
  return f.name_on || f.date_on || f.size_on || f.hide_overwritten || f.hide_temporary;
}

}  // namespace norvex
