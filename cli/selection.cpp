/*
 * Turns command-line selection options into a filter, type, folder and sort key, then applies them
 * to the scan table. `parse_selection` does the checking up front and throws `UsageError` before
 * any results are touched. `apply_selection` later sorts, filters and narrows by folder, in that
 * order, and returns positions that hold until the table is reordered.
 */
#include "selection.h"

#include <cctype>
#include <limits>

#include "recovery/date_text.h"

namespace norvex::cli {

namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only a to z are folded, so bytes of non-ASCII letters must match exactly.
bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

// A day ("yyyy-mm-dd") covers the whole day, as the filter dialog's fields do: From is the
// midnight it starts with, To the day plus 0.99999999. A value with a time is taken as is.
double date_bound(const std::string& text, bool upper, const char* option) {
  const auto value = parse_date_text(text);
  if (!value) throw UsageError{std::string(option) + ": not a date (yyyy-mm-dd): " + text};
  // "2024-03-05" has exactly ten characters; a longer text carries a time and gets no end-of-day
  // addition.
  const bool day_only = text.size() == 10;
  return upper && day_only ? *value + 0.99999999 : *value;
}

void set_date_range(TCustomFilter& f, uint8_t kind, const std::string& from, const std::string& to,
                    const char* from_option, const char* to_option) {
  // With neither end given the filter stays untouched, so an empty created range keeps a modified
  // range set before it.
  if (from.empty() && to.empty()) return;
  f.date_on = true;
  f.date_kind = kind;
  // `lowest()` is the most negative double; `min()` would be the smallest positive one and would
  // not leave the start open.
  f.date_from = from.empty() ? std::numeric_limits<double>::lowest() : date_bound(from, false, from_option);
  f.date_to = to.empty() ? std::numeric_limits<double>::max() : date_bound(to, true, to_option);
}

int64_t kilobytes_to_bytes(int64_t kb, const char* option) {
  // Checked before multiplying, because signed overflow is undefined. The largest accepted value
  // is 9007199254740991.
  if (kb < 0 || kb > std::numeric_limits<int64_t>::max() / 1024) {
    throw UsageError{std::string(option) + ": out of range: " + std::to_string(kb)};
  }
  return kb * 1024;
}

uint16_t find_type_id(const std::string& text, const TypeCatalogue& catalogue) {
  const auto& types = catalogue.types();
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 6) {
    // At most five digits reach `stoul`, so it cannot overflow. The id stays wide for the
    // comparison: 70000 cut to 16 bits would wrongly match 4464. Digits matching no id are still
    // tried as a name below.
    const unsigned long id = std::stoul(text);
    for (const auto& t : types) {
      if (t.type_id == id) return t.type_id;
    }
  }
  for (const auto& t : types) {
    if (equal_ignoring_ascii_case(std::string(t.type_name), text)) return t.type_id;
  }
  throw UsageError{"--type: no such file type: " + text};
}

int sort_key_of(const std::string& name) {
  static const char* const keys[] = {"none", "filename", "path", "status", "size", "created", "modified"};
  // The position in `keys` is the sort key itself, so "size" gives 4; the array must follow the
  // order of the sort constants. Matching is case-sensitive.
  for (int k = 0; k < kSortKeyCount; ++k) {
    if (name == keys[k]) return k;
  }
  throw UsageError{"--sort: unknown key: " + name};
}

}  // namespace

std::string stored_folder_form(const std::string& text) {
  // The cast matters because `isalpha` is undefined for negative char values.
  if (text.size() < 2 || !std::isalpha(static_cast<unsigned char>(text[0])) || text[1] != ':') return {};
  std::string out(1, ascii_upper(text[0]));
  out += ":\\";
  std::string rest = text.substr(2);
  for (char& c : rest) {
    if (c == '/') c = '\\';
  }
  std::size_t i = 0;
  while (i < rest.size() && rest[i] == '\\') ++i;
  rest = rest.substr(i);
  if (!rest.empty() && rest.back() != '\\') rest.push_back('\\');
  return out + rest;
}

Selection parse_selection(const SelectionOptions& o, const TypeCatalogue& catalogue) {
  Selection s;
  TCustomFilter& f = s.filter;
  if (!o.name.empty()) {
    f.name_on = true;
    f.name_part = o.name;
  }
  set_date_range(f, kDateModified, o.modified_from, o.modified_to, "--modified-from", "--modified-to");
  set_date_range(f, kDateCreated, o.created_from, o.created_to, "--created-from", "--created-to");
  if (o.min_kb) {
    f.size_on = true;
    f.size_mode = kSizeAtLeast;
    f.size_bound = kilobytes_to_bytes(*o.min_kb, "--min-size");
  } else if (o.max_kb) {
    f.size_on = true;
    f.size_mode = kSizeAtMost;
    f.size_bound = kilobytes_to_bytes(*o.max_kb, "--max-size");
  }
  f.hide_overwritten = o.hide_overwritten;
  f.hide_temporary = o.hide_temporary;
  if (!o.type.empty()) s.type_id = find_type_id(o.type, catalogue);
  if (!o.folder.empty()) {
    s.folder = stored_folder_form(o.folder);
    // A valid folder yields at least "C:\", so an empty result can only mean a missing drive
    // letter.
    if (s.folder.empty()) throw UsageError{"--folder: give the drive letter too, as in C:\\DOCS\\ or C:/DOCS: " + o.folder};
  }
  s.sort_key = sort_key_of(o.sort);
  s.sort = s.sort_key != kSortNone;
  return s;
}

// Sorting comes first because `results.visible` holds table positions, which a later sort would
// leave pointing at other files.
std::vector<int32_t> apply_selection(const Selection& selection, ScanResults& results, ListState& list) {
  // The scan leaves the table in scan order, which "none" keeps; the other keys reorder it.
  if (selection.sort) sort_table(results.found, selection.sort_key);
  list.filter = selection.filter;
  set_folder_filter(results, list.filter, list.view, 0, kAnyLetter, selection.type_id);
  std::vector<int32_t> rows;
  rows.reserve(results.visible.size());
  for (int32_t p : results.visible) {
    // The whole path must match, so "C:\DOCS\" does not take in files of "C:\DOCS\OLD\". Only the
    // returned rows are narrowed; `results.visible` keeps the other folders.
    if (selection.folder.empty() ||
        equal_ignoring_ascii_case(results.found[static_cast<std::size_t>(p)].path, selection.folder)) {
      rows.push_back(p);
    }
  }
  return rows;
}

}  // namespace norvex::cli
