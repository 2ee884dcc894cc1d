// What norvex-cli prints on standard output: the drive list and the result list, as aligned
// text columns or as one JSON object.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "i18n/ui_text.h"
#include "base/scan_results.h"

namespace norvex::cli {

// The source behind a drive letter, as the user named it (with the partition when there is one).
using SourceName = std::function<std::string(char letter)>;
// The catalogue name of a type id.
using TypeName = std::function<std::string(uint16_t type_id)>;

// The status text of a quality in the given language (empty for codes without one).
std::string status_text(const UiText& ui, int quality);

nlohmann::ordered_json drive_json(const DriveInfo& drive, const std::string& source, bool scanned);

// The object `scan --json` prints (the drives, and the files at the given table positions),
// written to `out` row by row as it is formatted, without holding the whole document.
void write_scan_json(std::ostream& out, const ScanResults& results, const std::vector<int32_t>& rows,
                     const std::vector<bool>& scanned, const SourceName& source, const TypeName& type_name);

// JSON text safe for any bytes a disk may hold in a name (invalid UTF-8 is replaced).
std::string dump_json(const nlohmann::ordered_json& value);

// Columns padded to their widest cell (counted in characters); the last column is not padded.
std::string format_columns(const std::vector<std::vector<std::string>>& rows);

std::string drives_table(const ScanResults& results, const UiText& ui, const SourceName& source);
// The result list: an index column, then Filename, Path, Status, Size, Date Created, Date Modified.
std::string files_table(const ScanResults& results, const std::vector<int32_t>& rows, const UiText& ui);
// The same written to `out` as it is formatted, for lists too long to hold as one text.
void write_files_table(std::ostream& out, const ScanResults& results, const std::vector<int32_t>& rows, const UiText& ui);

}  // namespace norvex::cli
