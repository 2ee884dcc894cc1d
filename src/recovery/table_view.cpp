#include "recovery/table_view.h"

#include <algorithm>

namespace norvex {

namespace {

unsigned char sort_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - 'a' + 'A') : u;
}

// "a comes before b" for one key, in that key's direction.
bool comes_before(const FoundFileRecord& a, const FoundFileRecord& b, int key) {
  switch (key) {
    case kSortNone:
      return static_cast<int32_t>(a.record_no) < static_cast<int32_t>(b.record_no);
    case kSortFilename:
      return compare_sort_text(a.name, b.name) < 0;
    case kSortPath:
      return compare_sort_text(a.path, b.path) < 0;
    case kSortStatus:
      return a.quality > b.quality;
    case kSortSize:
      return a.size > b.size;
    case kSortCreated:
      return a.created > b.created;
    case kSortModified:
      return a.modified > b.modified;
    default:
      return false;
  }
}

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
  if (key < 0 || key >= kSortKeyCount) return;
  auto& entries = table.entries();
  // A stable merge sort: O(n log n) on any input, and ties keep their order, which is one of
  // the orders a sort with undefined tie order may give.
  std::stable_sort(entries.begin(), entries.end(),
                   [key](const FoundFileRecord& a, const FoundFileRecord& b) { return comes_before(a, b, key); });
}

std::size_t set_folder_filter(ScanResults& results, const TCustomFilter& filter, TableView& view,
                              uint32_t folder, char letter, uint16_t type) {
  view = TableView{folder, letter, type};
  const auto& entries = results.found.entries();
  std::vector<int32_t>& visible = results.visible;
  visible.clear();
  if (folder != 0) {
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
  return set_folder_filter(results, filter, view, current.view_folder, current.view_letter, current.view_type);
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
