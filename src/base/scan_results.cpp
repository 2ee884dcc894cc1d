/*
 * Builds the text and records that a scan leaves behind. UTF-16 names become UTF-8, and cut_utf8
 * bounds the text stored here by bytes without splitting a character. Folders and found files are
 * filed under the drive that current_drive selects, so that index must be valid before either is
 * added or looked up. Each drive pairs its folder list with an index from id to list position; the
 * two have to change together, because lookups go through the index alone.
 */
#include "base/scan_results.h"

#include <algorithm>

namespace norvex {

std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Reading text[end] is in bounds because the text is longer than max_bytes here. With a limit of
  // 5, "abcdé" (6 bytes) has a continuation byte at 5, so end drops to 4 and "abcd" remains.
  std::size_t end = max_bytes;
  // Step back over continuation bytes so the cut lands on a character's first byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string folder_path_text(char upper_letter, const std::vector<std::string_view>& innermost_first, bool cut) {
  static constexpr std::string_view kCutMark = "\xE2\x80\xA6\\";  // "…\"
  const std::size_t prefix = 3;  // "C:\"
  std::size_t whole = prefix;
  // The extra byte is the backslash after each name.
  for (const std::string_view name : innermost_first) whole += name.size() + 1;
  std::size_t keep = innermost_first.size();
  if (cut) whole += kCutMark.size();
  if (whole > kNameLimit) {
    // Keep as many innermost names as fit after the drive and the cut mark.
    std::size_t used = prefix + kCutMark.size();
    keep = 0;
    // Stops at the first name that does not fit, even if a shorter one lies further out, so the
    // kept folders stay contiguous.
    while (keep < innermost_first.size() && used + innermost_first[keep].size() + 1 <= kNameLimit) {
      used += innermost_first[keep].size() + 1;
      ++keep;
    }
  }
  std::string path;
  path.reserve(std::min(whole, kNameLimit));
  path.push_back(upper_letter);
  path += ":\\";
  if (cut || keep < innermost_first.size()) {
    path += kCutMark;
    // The drive and mark take 7 bytes and the closing backslash 1, which leaves 247 for the name
    // and fills the limit of 255 exactly.
    if (keep == 0 && !innermost_first.empty()) {
      // Even the innermost folder's name does not fit: keep its start.
      const std::size_t room = kNameLimit - path.size() - 1;
      path += cut_utf8(innermost_first.front(), room);
      path += '\\';
      return path;
    }
  }
  // Runs from the outermost kept name down to index 0; testing before the decrement keeps the
  // unsigned counter from wrapping when keep is 0.
  for (std::size_t i = keep; i-- > 0;) {
    path += innermost_first[i];
    path += '\\';
  }
  return path;
}

namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

template <typename UnitAt>
std::string utf16_to_utf8(std::size_t units, UnitAt unit_at) {
  std::string out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit_at(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char16_t low = unit_at(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // Only this one unit is consumed, so whatever follows a lone high surrogate is still converted
    // on its own.
    if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back('?');
      continue;
    }
    append_utf8(out, u);
  }
  return out;
}

}  // namespace

std::string wide_to_ansi(std::u16string_view wide) {
  return utf16_to_utf8(wide.size(), [&](std::size_t i) { return wide[i]; });
}

std::string wide_to_ansi(const unsigned char* bytes, std::size_t units) {
  return utf16_to_utf8(units, [&](std::size_t i) {
    // Joining single bytes works at any alignment and on any host byte order; the caller must
    // supply 2 * units readable bytes.
    return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  });
}

int quality_message(int quality) {
  if (quality == 100) return 50;
  if (quality >= 67 && quality <= 99) return 49;
  if (quality >= 34 && quality <= 66) return 48;
  if (quality >= 1 && quality <= 33) return 47;
  if (quality == 0) return 46;
  if (quality == kQualityError) return 43;
  if (quality == kQualityCompressed) return 44;
  if (quality == kQualityEncrypted) return 45;
  return -1;
}

void DriveInfo::reindex_folders() {
  folder_index.clear();
  // If an id occurs twice, emplace keeps the first position, matching add_folder.
  for (std::size_t i = 0; i < folders.size(); ++i) folder_index.emplace(folders[i].id, static_cast<uint32_t>(i));
}

// The returned reference holds only until the next append, which may move the entries.
FoundFileRecord& FoundFileTable::append() {
  // The vector grows geometrically, so a scan of hundreds of thousands of files reallocates
  // rarely; a position stays the same entry until the table is sorted.
  entries_.emplace_back();
  return entries_.back();
}

void FoundFileTable::clear() {
  // Swapping with an empty vector releases the storage, which a plain clear() would keep.
  FoundFileVector().swap(entries_);
  wiped_count = 0;
}

void ScanResults::clear_for_scan() {
  found.clear();
  visible.clear();
  for (auto& d : drives) {
    std::vector<FolderRecord>().swap(d.folders);
    // A leftover index would make add_folder reject ids as known and find_folder read past the
    // emptied list.
    d.folder_index.clear();
  }
}

void ScanResults::add_folder(int32_t id, std::string_view name, int32_t parent_id, bool deleted) {
  DriveInfo& d = drive();
  // The size before the append is the position the new record will get.
  if (!d.folder_index.emplace(id, static_cast<uint32_t>(d.folders.size())).second) return;
  FolderRecord& f = d.folders.emplace_back();
  f.id = id;
  f.fs_name = cut_utf8(d.fs_name, kFsNameLimit);
  f.drive_letter = d.letter;
  f.name = cut_utf8(name, kNameLimit);
  f.parent_id = parent_id;
  f.deleted = deleted;
}

std::optional<FolderLookup> ScanResults::find_folder(int32_t id) const {
  const DriveInfo& d = drive();
  auto it = d.folder_index.find(id);
  if (it == d.folder_index.end()) return std::nullopt;
  const FolderRecord& f = d.folders[it->second];
  return FolderLookup{f.name, f.parent_id};
}

FoundFileRecord& ScanResults::add_found() {
  const DriveInfo& d = drive();
  FoundFileRecord& r = found.append();
  r.drive_index = current_drive;
  r.fs_name = cut_utf8(d.fs_name, kFsNameLimit);
  r.drive_letter = d.letter;
  return r;
}

}  // namespace norvex
