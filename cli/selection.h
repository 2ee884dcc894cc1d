// The selection options of scan, undelete and wipe, turned into the core's filter, view and
// sort key, and applied to the scan results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"
#include "recovery/workflows.h"

namespace norvex::cli {

struct Selection {
  TCustomFilter filter;
  uint16_t type_id = 0;        // 0: all types
  std::string folder;          // stored form ("C:\DOCS\"), empty: all folders
  int sort_key = kSortNone;
  bool sort = false;           // false keeps the scan order
};

// Checks and converts the options; throws UsageError naming the bad one.
Selection parse_selection(const SelectionOptions& options, const TypeCatalogue& catalogue);

// "c:/docs/old", "C:\DOCS\OLD\" and "c:" give the stored form "C:\docs\old\" / "C:\"; empty
// when the text does not start with a drive letter and a colon.
std::string stored_folder_form(const std::string& text);

// Sorts the table (when asked), rebuilds the visible list for the type and filter and keeps
// the files of the folder; returns the table positions listed, in table order.
std::vector<int32_t> apply_selection(const Selection& selection, ScanResults& results, ListState& list);

}  // namespace norvex::cli
