#include "recovery/table_view.h"

#include <unordered_map>
#include <unordered_set>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

namespace norvex {

namespace {

unsigned char sort_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - 'a' + 'A') : u;
}

// The text a name or path sorts by: the letters a to z in upper case, every other byte kept.
// std::string compares bytes as unsigned values, a prefix first, as the order requires.
std::string sort_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(sort_char(c));
  return out;
}

// Moves entries so that position k receives the entry that stood at order[k].second. Each
// cycle of the permutation is walked once, holding a single entry aside.
template <typename Keyed>
void apply_order(FoundFileVector& entries, const std::vector<Keyed>& order) {
  std::vector<bool> placed(entries.size(), false);
  for (std::size_t start = 0; start < entries.size(); ++start) {
    if (placed[start]) continue;
    FoundFileRecord held = std::move(entries[start]);
    std::size_t to = start;
    while (true) {
      placed[to] = true;
      const std::size_t from = order[to].second;
      if (from == start) {
        entries[to] = std::move(held);
        break;
      }
      entries[to] = std::move(entries[from]);
      to = from;
    }
  }
}

// Sorts positions by a key taken once per entry, then moves the entries into that order.
// Taking the key once (the upper-case text included) keeps comparisons cheap; ordering ties
// by position gives every tie its previous relative order.
template <typename KeyOf, typename Before>
void sort_entries(FoundFileVector& entries, KeyOf key_of, Before before) {
  using Key = std::invoke_result_t<KeyOf, const FoundFileRecord&>;
  std::vector<std::pair<Key, uint32_t>> keyed;
  keyed.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keyed.emplace_back(key_of(entries[i]), static_cast<uint32_t>(i));
  std::sort(keyed.begin(), keyed.end(), [&before](const auto& a, const auto& b) {
    if (before(a.first, b.first)) return true;
    if (before(b.first, a.first)) return false;
    return a.second < b.second;
  });
  apply_order(entries, keyed);
}

// A date that is not a number would break the ordering the sort relies on; it sorts last.
double date_key(double d) { return std::isnan(d) ? -std::numeric_limits<double>::infinity() : d; }

const auto ascending = [](const auto& a, const auto& b) { return a < b; };
const auto descending = [](const auto& a, const auto& b) { return a > b; };

bool wanted(const FoundFileRecord& f, const TCustomFilter& filter) {
  // A wiped entry has no name; the filter is asked only about the others.
  return !f.name.empty() && passes_custom_filter(filter, f);
}

}  // namespace

int compare_sort_text(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char ca = sort_char(a[i]);
    const unsigned char cb = sort_char(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

void sort_table(FoundFileTable& table, int key) {
  auto& e = table.entries();
  switch (key) {
    case kSortNone:
      // Record numbers compare as signed 32-bit values.
      return sort_entries(e, [](const FoundFileRecord& f) { return static_cast<int32_t>(f.record_no); }, ascending);
    case kSortFilename:
      return sort_entries(e, [](const FoundFileRecord& f) { return sort_text(f.name); }, ascending);
    case kSortPath:
      return sort_entries(e, [](const FoundFileRecord& f) { return sort_text(f.path); }, ascending);
    case kSortStatus:
      return sort_entries(e, [](const FoundFileRecord& f) { return f.quality; }, descending);
    case kSortSize:
      return sort_entries(e, [](const FoundFileRecord& f) { return f.size; }, descending);
    case kSortCreated:
      return sort_entries(e, [](const FoundFileRecord& f) { return date_key(f.created); }, descending);
    case kSortModified:
      return sort_entries(e, [](const FoundFileRecord& f) { return date_key(f.modified); }, descending);
    default:
      return;  // not a key of the box (the untitled column): the order stays
  }
}

namespace {

// The folder and every folder below it on the drive, found through the parent links; each
// folder is taken once, whatever loops the list holds.
std::unordered_set<uint32_t> folder_and_below(const ScanResults& results, uint32_t folder, char letter) {
  std::unordered_set<uint32_t> out{folder};
  for (const DriveInfo& d : results.drives) {
    if (d.letter != letter) continue;
    std::unordered_multimap<int32_t, int32_t> children;
    for (const FolderRecord& f : d.folders) children.emplace(f.parent_id, f.id);
    std::vector<int32_t> todo{static_cast<int32_t>(folder)};
    while (!todo.empty()) {
      const int32_t at = todo.back();
      todo.pop_back();
      auto [first, last] = children.equal_range(at);
      for (auto it = first; it != last; ++it) {
        if (out.insert(static_cast<uint32_t>(it->second)).second) todo.push_back(it->second);
      }
    }
  }
  return out;
}

}  // namespace

std::size_t set_folder_filter(ScanResults& results, const TCustomFilter& filter, TableView& view,
                              uint32_t folder, char letter, uint16_t type) {
  return set_folder_filter(results, filter, view, folder, letter, type, false);
}

std::size_t set_folder_filter(ScanResults& results, const TCustomFilter& filter, TableView& view,
                              uint32_t folder, char letter, uint16_t type, bool subfolders) {
  view = TableView{folder, letter, type, subfolders};
  const auto& entries = results.found.entries();
  std::vector<int32_t>& visible = results.visible;
  visible.clear();
  if (folder != 0 && subfolders) {
    const bool whole_drive = folder == kRootFolderId;
    const std::unordered_set<uint32_t> folders =
        whole_drive ? std::unordered_set<uint32_t>{} : folder_and_below(results, folder, letter);
    for (std::size_t p = 0; p < entries.size(); ++p) {
      const FoundFileRecord& f = entries[p];
      if (f.drive_letter == letter && (whole_drive || folders.count(f.folder_id)) && wanted(f, filter))
        visible.push_back(static_cast<int32_t>(p));
    }
  } else if (folder != 0) {
    for (std::size_t p = 0; p < entries.size(); ++p) {
      const FoundFileRecord& f = entries[p];
      if (f.folder_id == folder && f.drive_letter == letter && wanted(f, filter))
        visible.push_back(static_cast<int32_t>(p));
    }
  } else {
    // Sized once for every unwiped file so the pass never reallocates.
    visible.reserve(static_cast<std::size_t>(std::max(files_found(results), 0)));
    for (std::size_t p = 0; p < entries.size(); ++p) {
      const FoundFileRecord& f = entries[p];
      if ((type == 0 || f.type_id == type) && wanted(f, filter)) visible.push_back(static_cast<int32_t>(p));
    }
  }
  return visible.size();
}

std::size_t refresh_visible(ScanResults& results, const TCustomFilter& filter, TableView& view) {
  const TableView current = view;
  return set_folder_filter(results, filter, view, current.view_folder, current.view_letter, current.view_type,
                           current.view_subfolders);
}

int32_t files_found(const ScanResults& results) { return results.found.found_count() - results.found.wiped_count; }

void sort_folders(DriveInfo& drive) {
  std::stable_sort(drive.folders.begin(), drive.folders.end(),
                   [](const FolderRecord& a, const FolderRecord& b) { return a.parent_id < b.parent_id; });
  // Folder look-ups go through the id index, which holds positions.
  drive.reindex_folders();
}

void count_types(ScanResults& results, TypeCatalogue& catalogue) {
  catalogue.load_catalogue();
  for (FoundFileRecord& f : results.found.entries()) {
    f.type_id = catalogue.find_type(file_extension(f.name));
    if (!f.name.empty()) catalogue.add_file(f.type_id);
  }
}

}  // namespace norvex
