/*
 * Turns scan results into text for people, as aligned tables, and for programs, as one JSON
 * object. Rows are passed as positions in `results.found`, and that position, not the row's place
 * in the output, is the number shown. The file table formats each row twice, first to find the
 * column widths and then to write it, while the JSON is appended piece by piece in a single pass.
 * Both file writers collect text and hand it to the stream in blocks of about 64 KiB, so memory
 * use does not grow with the length of the output.
 */
#include "output.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "recovery/console_feedback.h"
#include "recovery/date_text.h"
#include "recovery/size_text.h"

namespace norvex::cli {

namespace {

using json = nlohmann::ordered_json;

// East Asian wide characters take two terminal columns.
bool is_wide(char32_t cp) {
  // U+303F lies inside the second range but is a half-width character, hence the exception.
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF && cp != 0x303F) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
         (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
         (cp >= 0x20000 && cp <= 0x3FFFD);
}

// Terminal columns of UTF-8 text, so that names in other scripts line up.
std::size_t text_width(std::string_view s) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {  // the common case: plain ASCII
      ++width;
      ++i;
      continue;
    }
    // The lead byte gives the length of the sequence. A stray continuation byte (0x80 to 0xBF)
    // counts as one character of one column, so malformed text still moves the loop forward.
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // The shift leaves just the payload bits of the lead byte. For E4 B8 AD the length is 3 and
    // the mask 0x0F, giving 4; the next two bytes make it 0x138 and then 0x4E2D, a wide character
    // of two columns.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    // The bound on `i + k` stops at the end of text that breaks off inside a sequence.
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    width += is_wide(cp) ? 2 : 1;
    i += len;
  }
  return width;
}

// The cell's text for the console: unchanged unless it holds control characters, which are
// made harmless in `scratch`.
std::string_view safe_text(std::string_view text, std::string& scratch) {
  // The result views either `text` or `scratch`, so it holds only as long as both stay unchanged.
  if (!needs_console_safe(text)) return text;
  scratch = console_safe(text);
  return scratch;
}

// Appends one row of cells to `out`, each but the last padded to its column's width plus two
// blanks, with the blanks that end the line dropped.
void append_row(std::string& out, std::span<const std::string_view> cells, std::span<const std::size_t> cell_widths,
                std::span<const std::size_t> column_widths) {
  // Limits the trimming to this row: a row of blanks shrinks to a bare newline and leaves the
  // earlier content of `out` alone.
  const std::size_t line_start = out.size();
  for (std::size_t c = 0; c < cells.size(); ++c) {
    out.append(cells[c]);
    // Widths are terminal columns, not bytes: a cell of 5 in a column of 8 gets 3 + 2 = 5 blanks.
    // The subtraction is unsigned, so a column must be at least as wide as each of its cells;
    // callers measure the same cells beforehand.
    if (c + 1 < cells.size()) out.append(column_widths[c] - cell_widths[c] + 2, ' ');
  }
  while (out.size() > line_start && out.back() == ' ') out.pop_back();
  out += '\n';
}

// The cells of one result-list row. Formatted twice per row, once to measure the columns and
// once to write them, so that a list of hundreds of thousands of files is never held whole.
class FileRowCells {
 public:
  static constexpr std::size_t kColumns = 7;

  explicit FileRowCells(const UiText& ui) : ui_(ui) {}

  // Fills the cells for one file. They are views into this object's buffers or into `r` itself, so
  // they last until the next call and no longer than the record.
  void set(const FoundFileRecord& r, int32_t position) {
    // to_chars writes no terminating zero, so the length comes from the end pointer it returns.
    cells_[0] = std::string_view(index_, static_cast<std::size_t>(std::to_chars(index_, index_ + sizeof index_, position).ptr - index_));
    cells_[1] = safe_text(r.name, name_scratch_);
    cells_[2] = safe_text(r.path, path_scratch_);
    // The cast keeps the index within the 256 slots. A status text is looked up when its quality
    // first appears and then reused, and the cell can view it because a filled slot is not changed
    // again.
    std::optional<std::string>& status = status_[static_cast<uint8_t>(r.quality)];
    if (!status) status = status_text(ui_, r.quality);
    cells_[3] = *status;
    size_ = size_text(r.size);
    cells_[4] = size_;
    cells_[5] = std::string_view(created_, format_file_date(r.by_content, r.created, created_));
    cells_[6] = std::string_view(modified_, format_file_date(r.by_content, r.modified, modified_));
    for (std::size_t c = 0; c < kColumns; ++c) widths_[c] = text_width(cells_[c]);
  }
  std::span<const std::string_view> cells() const { return cells_; }
  std::span<const std::size_t> widths() const { return widths_; }

 private:
  // Held by reference, so the caller's UiText must outlive this object.
  const UiText& ui_;
  // A quality is one of a few hundred values, each with one status text.
  std::array<std::optional<std::string>, 256> status_;
  char index_[24];
  std::string name_scratch_;
  std::string path_scratch_;
  std::string size_;
  char created_[kDateTextMax];
  char modified_[kDateTextMax];
  // These views mostly point into the members above, so a copy of the object would still refer to
  // the original's buffers.
  std::array<std::string_view, kColumns> cells_;
  std::array<std::size_t, kColumns> widths_{};
};

// Every kind other than 1 is shown as removable.
std::string kind_text(int32_t kind) { return kind == 1 ? "fixed" : "removable"; }

}  // namespace

// A negative message number means the quality has no text; it gives an empty string instead of
// reaching the lookup.
std::string status_text(const UiText& ui, int quality) {
  const int message = quality_message(quality);
  return message < 0 ? std::string() : ui(message);
}

// The ordered JSON type keeps keys as inserted, so the order here is the order in the output. The
// letter is written as stored, whereas drives_table shows it in upper case.
json drive_json(const DriveInfo& drive, const std::string& source, bool scanned) {
  return json{{"letter", std::string(1, drive.letter)},
              {"source", source},
              {"kind", drive.kind},
              {"fs_name", drive.fs_name},
              {"size_mb", drive.size_mb},
              {"cluster_size", drive.cluster_size},
              {"total_bytes", drive.total_bytes},
              {"free_bytes", drive.free_bytes},
              {"boot_backup", drive.boot_backup},
              {"scanned", scanned}};
}

namespace {

// Valid UTF-8 with nothing JSON escapes: such text goes out as it is, in quotes.
bool plain_json_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\' ) return false;
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    // C0 and C1 could only begin overlong two-byte forms and nothing above F4 begins valid UTF-8,
    // so they are refused here. That is why the check after the loop deals with lengths 3 and 4
    // only.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      // ED A0 80, for example, adds up to 0xD800, a surrogate, and E0 80 80 to 0, an overlong
      // form; both have well-formed bytes and are refused only by the check on the value.
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not plain.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Appends a JSON string exactly as dump_json writes it.
void append_json_text(std::string& out, std::string_view s) {
  // Plain text skips building a JSON value, which matters with several strings per file. Anything
  // else is not an error: dump_json escapes it and replaces invalid bytes.
  if (plain_json_text(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += dump_json(json(std::string(s)));
}

template <typename T>
void append_number(std::string& out, T value) {
  // A 64-bit integer takes at most 20 characters, sign included, so the buffer suffices and the
  // error result is not looked at.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void append_date(std::string& out, double days) {
  // Zero days stands for no date. A value that formats to no text is written as null as well, so
  // readers meet either a date text or null.
  if (days == 0) {
    out += "null";
    return;
  }
  char text[kDateTextMax];
  const std::size_t n = format_date_text(days, true, text);
  if (n == 0) {
    out += "null";
    return;
  }
  append_json_text(out, std::string_view(text, n));
}

// One file's object: index, drive_letter, fs_name, name, path, size, quality, status, type,
// created, modified (date text or null), record_no, start_cluster, folder_id, entry_cluster,
// entry_offset; for a file found by its content also found_by_content, content_offset (bytes
// into the drive's source), for one found in two pieces content_split (bytes of the first)
// and content_resume (where the second starts), and partial (its structure breaks; it
// restores up to the break).
class FileJsonWriter {
 public:
  explicit FileJsonWriter(const TypeName& type_name) : type_name_(type_name) {}

  // Appends one complete object without a separator; the caller puts the commas between objects.
  // Keys are literal text, so each must carry its own comma, quotes and colon.
  void append(std::string& out, const FoundFileRecord& r, int32_t index) {
    out += "{\"index\":";
    append_number(out, index);
    out += ",\"drive_letter\":";
    append_json_text(out, std::string_view(&r.drive_letter, 1));
    out += ",\"fs_name\":";
    append_json_text(out, r.fs_name);
    out += ",\"name\":";
    append_json_text(out, r.name);
    out += ",\"path\":";
    append_json_text(out, r.path);
    out += ",\"size\":";
    append_number(out, r.size);
    out += ",\"quality\":";
    append_number(out, static_cast<int>(r.quality));
    out += ",\"status\":";
    // The cached text is already quoted and escaped and can be appended as it is. It comes from
    // the writer's own UiText, so the language chosen for the tables does not reach it.
    std::optional<std::string>& status = status_[static_cast<uint8_t>(r.quality)];
    if (!status) {
      status = std::string();
      append_json_text(*status, status_text(english_, r.quality));
    }
    out += *status;
    out += ",\"type\":";
    // The type name is asked for once per distinct id and kept in its JSON form, as the status is.
    auto type = types_.find(r.type_id);
    if (type == types_.end()) {
      std::string text;
      append_json_text(text, type_name_(r.type_id));
      type = types_.emplace(r.type_id, std::move(text)).first;
    }
    out += type->second;
    out += ",\"created\":";
    append_date(out, r.created);
    out += ",\"modified\":";
    append_date(out, r.modified);
    out += ",\"record_no\":";
    append_number(out, r.record_no);
    out += ",\"start_cluster\":";
    append_number(out, r.start_cluster);
    out += ",\"folder_id\":";
    append_number(out, r.folder_id);
    out += ",\"entry_cluster\":";
    append_number(out, r.entry_cluster);
    out += ",\"entry_offset\":";
    append_number(out, r.entry_offset);
    // Files found by their content say so (files found through entries keep their form).
    if (r.by_content) {
      out += ",\"found_by_content\":true,\"content_offset\":";
      append_number(out, r.content_offset);
      // A split of 0 means the content lies in one piece, and both keys are left out.
      if (r.content_split != 0) {
        out += ",\"content_split\":";
        append_number(out, r.content_split);
        out += ",\"content_resume\":";
        append_number(out, r.content_resume);
      }
      // Among files found by content, quality 100 marks a whole one; any other value is reported
      // as partial.
      out += ",\"partial\":";
      out += r.quality == 100 ? "false" : "true";
    }
    out += '}';
  }

 private:
  const TypeName& type_name_;
  UiText english_;
  std::array<std::optional<std::string>, 256> status_;
  std::unordered_map<uint16_t, std::string> types_;
};

}  // namespace

// Each entry of `rows` must be a valid position in `results.found`, since it is used without a
// range check. Rows {7, 2} give objects with index 7 and then 2.
void write_scan_json(std::ostream& out, const ScanResults& results, const std::vector<int32_t>& rows,
                     const std::vector<bool>& scanned, const SourceName& source, const TypeName& type_name) {
  json drives = json::array();
  for (std::size_t i = 0; i < results.drives.size(); ++i) {
    const DriveInfo& d = results.drives[i];
    // `scanned` runs parallel to the drives but may be shorter; drives past its end are reported
    // as not scanned.
    drives.push_back(drive_json(d, source(d.letter), i < scanned.size() && scanned[i]));
  }
  std::string text = "{\"drives\":" + dump_json(drives) + ",\"files\":[";
  FileJsonWriter writer(type_name);
  bool first = true;
  for (int32_t p : rows) {
    if (!first) text += ',';
    first = false;
    writer.append(text, results.found[static_cast<std::size_t>(p)], p);
    // Checked after a whole object, so a block can exceed the limit by part of one file's text.
    if (text.size() >= 64 * 1024) {
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      text.clear();
    }
  }
  // Also sends what is left below the limit; with no rows the list comes out as an empty array.
  text += "]}";
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Compact, on one line, with non-ASCII text kept as UTF-8. The `replace` handler substitutes
// U+FFFD for invalid bytes, where the default would throw. plain_json_text relies on these
// settings: escaping non-ASCII here, for instance, would make the two paths of append_json_text
// differ.
std::string dump_json(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string format_columns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length; the longest one sets the number of columns.
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], text_width(row[c]));
  }
  std::string out;
  std::vector<std::string_view> cells;
  std::vector<std::size_t> cell_widths;
  for (const auto& row : rows) {
    // The views refer to the strings in `rows`, which stay in place while the line is built.
    cells.assign(row.begin(), row.end());
    cell_widths.clear();
    for (const std::string& c : row) cell_widths.push_back(text_width(c));
    append_row(out, cells, cell_widths, widths);
  }
  return out;
}

std::string drives_table(const ScanResults& results, const UiText& ui, const SourceName& source) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"Drive", "Source", "Kind", ui(30), "File system", "Cluster", "Total bytes", "Free bytes"});
  for (const DriveInfo& d : results.drives) {
    const char upper = static_cast<char>(d.letter >= 'a' && d.letter <= 'z' ? d.letter - 'a' + 'A' : d.letter);
    // An empty file system name shows as a dash, and a nonempty `boot_backup` adds a note in
    // brackets after the name. The cells must keep the order and number of the header row above.
    rows.push_back({std::string(1, upper) + ":\\", console_safe(source(d.letter)), kind_text(d.kind), size_text(d.total_bytes),
                    d.fs_name.empty() ? "-" : d.boot_backup.empty() ? d.fs_name : d.fs_name + " (" + ui(181) + ")",
                    std::to_string(d.cluster_size),
                    std::to_string(d.total_bytes), std::to_string(d.free_bytes)});
  }
  return format_columns(rows);
}

void write_files_table(std::ostream& out, const ScanResults& results, const std::vector<int32_t>& rows, const UiText& ui) {
  // The order must match the cells set by FileRowCells. An array accepts fewer initialisers than
  // its size, so a missing heading would show up as a blank one rather than as a compile error.
  const std::array<std::string, FileRowCells::kColumns> header{"#", ui(27), ui(28), ui(29), ui(30), ui(31), ui(32)};
  std::array<std::string_view, FileRowCells::kColumns> header_cells;
  std::array<std::size_t, FileRowCells::kColumns> header_widths;
  std::array<std::size_t, FileRowCells::kColumns> widths;
  for (std::size_t c = 0; c < header.size(); ++c) {
    header_cells[c] = header[c];
    header_widths[c] = widths[c] = text_width(header[c]);
  }
  // One object serves both passes, so status texts found while measuring are reused while writing.
  FileRowCells row(ui);
  for (int32_t p : rows) {
    row.set(results.found[static_cast<std::size_t>(p)], p);
    for (std::size_t c = 0; c < widths.size(); ++c) widths[c] = std::max(widths[c], row.widths()[c]);
  }
  std::string text;
  append_row(text, header_cells, header_widths, widths);
  // The second pass must produce exactly the cells measured in the first, because append_row
  // counts on no cell being wider than its column.
  for (int32_t p : rows) {
    row.set(results.found[static_cast<std::size_t>(p)], p);
    append_row(text, row.cells(), row.widths(), widths);
    if (text.size() >= 64 * 1024) {
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      text.clear();
    }
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Holds the whole table in memory; for long lists write_files_table can send it straight to a
// stream.
std::string files_table(const ScanResults& results, const std::vector<int32_t>& rows, const UiText& ui) {
  std::ostringstream out;
  write_files_table(out, results, rows, ui);
  return out.str();
}

}  // namespace norvex::cli
