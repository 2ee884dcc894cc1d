// The scan results every subsystem shares: the drive list, the table of deleted files found,
// the per-drive folder lists met while building paths, and the visible index. One ScanResults
// object is owned by the application (GUI window, CLI run or test) and handed to the engines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/drive_info.h"
#include "base/large_buffer.h"

namespace norvex {

// Byte limits of the text fields kept in records.
inline constexpr std::size_t kNameLimit = 255;
inline constexpr std::size_t kFsNameLimit = 5;

// Cuts UTF-8 text to at most max_bytes without splitting a character.
std::string cut_utf8(std::string_view text, std::size_t max_bytes);

// Folders a path is followed through before the walk gives up: far beyond any real tree, and
// a guard against parent chains that loop.
inline constexpr std::size_t kFolderLevelBound = 4096;

// The text stored in `path`: the upper-case drive letter, ":\" and the folder names from the
// root down, each followed by "\"; `innermost_first` lists them the other way round. A path
// longer than the record's 255 bytes keeps its innermost folders and shows where it was cut:
// "C:\…\L06\L07\" (a single folder name too long even so is cut at its end). `cut` marks a
// path whose walk ended before the root (a parent chain that loops) the same way.
std::string folder_path_text(char upper_letter, const std::vector<std::string_view>& innermost_first,
                             bool cut = false);

// UTF-16 to UTF-8 (this platform's "ANSI" code page). An unpaired surrogate becomes "?".
std::string wide_to_ansi(std::u16string_view wide);
// Same, from `units` little-endian UTF-16 code units at `bytes`.
std::string wide_to_ansi(const unsigned char* bytes, std::size_t units);

// RecoveryQuality codes besides the 0..100 percentage.
enum : int8_t { kQualityError = -1, kQualityCompressed = -2, kQualityEncrypted = -3 };

// The UI message number for a quality (46 Overwritten ... 50 Very Good, 43/44/45 for the
// codes), or -1 when the quality has no text.
int quality_message(int quality);

struct FoundFileRecord {
  int32_t drive_index = 0;
  std::string fs_name;  // at most 5 bytes
  char drive_letter = 0;
  uint32_t record_no = 0;
  uint32_t start_cluster = 0;
  int64_t size = 0;
  int8_t quality = 0;
  double created = 0;
  double modified = 0;
  std::string name;  // at most 255 bytes; empty marks an entry emptied by Wipe Selected
  uint16_t type_id = 0;
  std::string path;  // "C:\DOCS\OLD\", at most 255 bytes
  uint32_t folder_id = 0;
  bool ticked = false;
  int64_t entry_cluster = 0;
  int32_t entry_offset = 0;
  // Found by its content (no entry names it): its bytes start content_offset bytes into the
  // drive's source and run for `size` bytes.
  bool by_content = false;
  uint64_t content_offset = 0;
  // Found in two pieces: the first content_split bytes at content_offset, the rest at
  // content_resume (other data lies between). content_split 0: one piece.
  uint64_t content_split = 0;
  uint64_t content_resume = 0;
  // NTFS: the named $DATA stream this row stands for ("summary" of "report.doc:summary");
  // empty for a file's main data.
  std::string stream;
  // NTFS: the file's data from its first byte lies as stored in plain_clusters clusters from
  // cluster first_lcn (its first run: not compressed, not sparse). 0 and 0 when it starts
  // otherwise, lies in the record or is held by extension records. A restore gives exactly
  // these bytes first; the content checks read them without going back to the record.
  uint64_t first_lcn = 0;
  uint32_t plain_clusters = 0;
  // NTFS: the record was found by the deep scan in a free cluster, outside the MFT: it is
  // read again at entry_cluster and entry_offset rather than by its number.
  bool outside_mft = false;

  void set_name(std::string_view n) { name = cut_utf8(n, kNameLimit); }
  void set_path(std::string_view p) { path = cut_utf8(p, kNameLimit); }
};

// The table's storage: it grows to megabytes on large volumes.
using FoundFileVector = std::vector<FoundFileRecord, LargeAllocator<FoundFileRecord>>;

class FoundFileTable {
 public:
  int32_t found_count() const { return static_cast<int32_t>(entries_.size()); }
  int32_t wiped_count = 0;

  // Appends a new entry with ticked cleared and returns it for the engine to fill.
  FoundFileRecord& append();
  // Room for n entries in all, for an engine that can bound what it will append.
  void reserve(std::size_t n) { entries_.reserve(n); }
  void clear();

  FoundFileRecord& operator[](std::size_t i) { return entries_[i]; }
  const FoundFileRecord& operator[](std::size_t i) const { return entries_[i]; }
  FoundFileVector& entries() { return entries_; }
  const FoundFileVector& entries() const { return entries_; }

 private:
  FoundFileVector entries_;
};

struct FolderLookup {
  std::string name;
  int32_t parent_id = 0;
};

class ScanResults {
 public:
  std::vector<DriveInfo> drives;
  FoundFileTable found;
  std::vector<int32_t> visible;  // VisibleIndex
  int32_t current_drive = 0;

  // Called before the first drive of a scan: empties the table, the visible index and every
  // drive's folder list.
  void clear_for_scan();

  DriveInfo& drive() { return drives.at(static_cast<std::size_t>(current_drive)); }
  const DriveInfo& drive() const { return drives.at(static_cast<std::size_t>(current_drive)); }

  // On the current drive. A folder id is added once; later adds of the same id are ignored.
  void add_folder(int32_t id, std::string_view name, int32_t parent_id, bool deleted);
  std::optional<FolderLookup> find_folder(int32_t id) const;

  // Appends a found file with the current drive's index, letter and fs_name filled in.
  FoundFileRecord& add_found();
};

}  // namespace norvex
