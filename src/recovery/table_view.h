// Ordering the found-file table, choosing which of its entries the result list shows, sorting
// a drive's folders for the folder tree, and giving every found file its catalogue type. No
// widgets: the GUI and the CLI both call these and draw the outcome themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "filter/custom_filter.h"
#include "base/scan_results.h"
#include "types/catalogue.h"

namespace norvex {

// Sort keys, numbered as the entries of the "Sort By" box. The text keys ascend, the others
// descend (best rating, largest size, newest date first); "None" gives back the scan order.
enum SortKey : int {
  kSortNone = 0,      // record_no as a signed 32-bit value, ascending
  kSortFilename = 1,  // name, ascending
  kSortPath = 2,      // path, ascending
  kSortStatus = 3,    // quality, descending
  kSortSize = 4,      // size, descending
  kSortCreated = 5,   // created, descending
  kSortModified = 6,  // modified, descending
};
inline constexpr int kSortKeyCount = 7;

// Compares two texts with the letters a to z taken as upper case and every other byte by its
// unsigned value; a text that is a prefix of the other comes first. Negative, 0 or positive.
int compare_sort_text(std::string_view a, std::string_view b);

// Reorders all entries of the table by the key, moving whole entries; a key outside 0 to 6
// does nothing. Entries with equal keys keep their order relative to each other.
void sort_table(FoundFileTable& table, int key);

// The selection the visible list was last built for. A folder id of 0 means no folder
// restriction; the letter counts only with a folder id, the type only without one (0 = all).
struct TableView {
  uint32_t view_folder = 0;
  char view_letter = 0;
  uint16_t view_type = 0;
  bool view_subfolders = false;  // with a folder id: the files of its subfolders too
};

// The letter the callers pass when no drive is meant.
inline constexpr char kAnyLetter = 20;
// Id of a volume's root folder on both file systems.
inline constexpr uint32_t kRootFolderId = 5;

// Rebuilds results.visible for the selection and remembers it in `view`: with a folder id,
// the named files directly in that folder of that drive; without one, the named files of the
// type (or of every type). Each candidate must also pass the filter. Positions stay in table
// order. Returns the number of entries now visible.
std::size_t set_folder_filter(ScanResults& results, const TCustomFilter& filter, TableView& view,
                              uint32_t folder, char letter, uint16_t type);
// The same; with `subfolders` set, a folder selection also takes the files of every folder
// below it (the drive's root folder: every file found on the drive).
std::size_t set_folder_filter(ScanResults& results, const TCustomFilter& filter, TableView& view,
                              uint32_t folder, char letter, uint16_t type, bool subfolders);
// The same for the view last chosen (after a sort, a filter change or a wipe).
std::size_t refresh_visible(ScanResults& results, const TCustomFilter& filter, TableView& view);

// Files found and not wiped: the number the status bar shows after "Files: ".
int32_t files_found(const ScanResults& results);

// Sorts the drive's folders by parent_id, ascending, and rebuilds its id index.
void sort_folders(DriveInfo& drive);

// Reloads the catalogue, gives every found file its type from its extension and counts the
// files of each type. Wiped entries (no name) are given "Other Files" but not counted.
void count_types(ScanResults& results, TypeCatalogue& catalogue);

}  // namespace norvex
