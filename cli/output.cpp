#include "output.h"

#include <algorithm>

#include "recovery/console_feedback.h"
#include "recovery/date_text.h"
#include "recovery/size_text.h"

namespace norvex::cli {

namespace {

using json = nlohmann::ordered_json;

json date_json(double days) {
  if (days == 0) return nullptr;
  const std::string text = date_text(days, true);
  return text.empty() ? json(nullptr) : json(text);
}

// East Asian wide characters take two terminal columns.
bool is_wide(char32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF && cp != 0x303F) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
         (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
         (cp >= 0x20000 && cp <= 0x3FFFD);
}

// Terminal columns of UTF-8 text, so that names in other scripts line up.
std::size_t text_width(const std::string& s) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    width += is_wide(cp) ? 2 : 1;
    i += len;
  }
  return width;
}

std::string kind_text(int32_t kind) { return kind == 1 ? "fixed" : "removable"; }

}  // namespace

std::string status_text(const UiText& ui, int quality) {
  const int message = quality_message(quality);
  return message < 0 ? std::string() : ui(message);
}

json drive_json(const DriveInfo& drive, const std::string& source, bool scanned) {
  return json{{"letter", std::string(1, drive.letter)},
              {"source", source},
              {"kind", drive.kind},
              {"fs_name", drive.fs_name},
              {"size_mb", drive.size_mb},
              {"cluster_size", drive.cluster_size},
              {"total_bytes", drive.total_bytes},
              {"free_bytes", drive.free_bytes},
              {"scanned", scanned}};
}

json file_json(const FoundFileRecord& r, int32_t index, const TypeName& type_name) {
  UiText english;
  return json{{"index", index},
              {"drive_letter", std::string(1, r.drive_letter)},
              {"fs_name", r.fs_name},
              {"name", r.name},
              {"path", r.path},
              {"size", r.size},
              {"quality", r.quality},
              {"status", status_text(english, r.quality)},
              {"type", type_name(r.type_id)},
              {"created", date_json(r.created)},
              {"modified", date_json(r.modified)},
              {"record_no", r.record_no},
              {"start_cluster", r.start_cluster},
              {"folder_id", r.folder_id},
              {"entry_cluster", r.entry_cluster},
              {"entry_offset", r.entry_offset}};
}

json scan_json(const ScanResults& results, const std::vector<int32_t>& rows, const std::vector<bool>& scanned,
               const SourceName& source, const TypeName& type_name) {
  json drives = json::array();
  for (std::size_t i = 0; i < results.drives.size(); ++i) {
    const DriveInfo& d = results.drives[i];
    drives.push_back(drive_json(d, source(d.letter), i < scanned.size() && scanned[i]));
  }
  json files = json::array();
  for (int32_t p : rows) files.push_back(file_json(results.found[static_cast<std::size_t>(p)], p, type_name));
  return json{{"drives", std::move(drives)}, {"files", std::move(files)}};
}

std::string dump_json(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string format_columns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], text_width(row[c]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line.append(widths[c] - text_width(row[c]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string drives_table(const ScanResults& results, const UiText& ui, const SourceName& source) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"Drive", "Source", "Kind", ui(30), "File system", "Cluster", "Total bytes", "Free bytes"});
  for (const DriveInfo& d : results.drives) {
    const char upper = static_cast<char>(d.letter >= 'a' && d.letter <= 'z' ? d.letter - 'a' + 'A' : d.letter);
    rows.push_back({std::string(1, upper) + ":\\", console_safe(source(d.letter)), kind_text(d.kind), size_text(d.total_bytes),
                    d.fs_name.empty() ? "-" : d.fs_name, std::to_string(d.cluster_size),
                    std::to_string(d.total_bytes), std::to_string(d.free_bytes)});
  }
  return format_columns(rows);
}

std::string files_table(const ScanResults& results, const std::vector<int32_t>& rows, const UiText& ui) {
  std::vector<std::vector<std::string>> table;
  table.push_back({"#", ui(27), ui(28), ui(29), ui(30), ui(31), ui(32)});
  for (int32_t p : rows) {
    const FoundFileRecord& r = results.found[static_cast<std::size_t>(p)];
    table.push_back({std::to_string(p), console_safe(r.name), console_safe(r.path), status_text(ui, r.quality), size_text(r.size),
                     date_text(r.created), date_text(r.modified)});
  }
  return format_columns(table);
}

}  // namespace norvex::cli
