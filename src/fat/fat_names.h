// Pure decoding of FAT directory-entry text and dates: short names, long-name runs, the
// name and attribute tests of the scan, and DOS date/time words. No I/O, so fuzzers and
// tests can drive them with any bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace norvex::fat {

// Directory-entry layout (32 bytes, little-endian).
namespace entry {
inline constexpr std::size_t kNameBase = 0;      // 8 bytes, blank-padded
inline constexpr std::size_t kExtension = 8;     // 3 bytes, blank-padded
inline constexpr std::size_t kAttributes = 11;   // 8 bits
inline constexpr std::size_t kCreateTime = 14;   // 16 bits
inline constexpr std::size_t kCreateDate = 16;   // 16 bits
inline constexpr std::size_t kCaseFlags = 12;    // 8 bits: 0x08 base, 0x10 extension in lower case
inline constexpr std::size_t kClusterHigh = 20;  // 16 bits
inline constexpr std::size_t kWriteTime = 22;    // 16 bits
inline constexpr std::size_t kWriteDate = 24;    // 16 bits
inline constexpr std::size_t kClusterLow = 26;   // 16 bits
inline constexpr std::size_t kSize = 28;         // 32 bits
// Name characters of a long-name entry: UTF-16 runs of 5, 6 and 2 units.
inline constexpr std::size_t kLongRun1 = 1;
inline constexpr std::size_t kLongRun2 = 14;
inline constexpr std::size_t kLongRun3 = 28;
}  // namespace entry

inline constexpr uint8_t kDeletedMark = 0xE5;
inline constexpr uint8_t kAttrVolumeLabel = 0x08;
inline constexpr uint8_t kAttrDirectory = 0x10;
inline constexpr uint8_t kAttrLongName = 0x0F;

// Days since 30 December 1899 with the time of day as the fraction; 0 for no valid date.
// An invalid time keeps the date at midnight. Stored local time, no zone conversion.
double dos_date_time(uint16_t date, uint16_t time);

// The short name of an entry: base and extension, each cut at its first 0 byte and trimmed
// of characters up to blank, joined by "." when the extension is not empty. `raw` keeps the
// bytes as stored (the first may be the deletion mark); `text` is UTF-8, bytes above 0x7F
// read as Latin-1 code points. When `mark_to_underscore` is set and the first byte is the
// deletion mark, it becomes "_" in `text`. The entry's case flags (byte 12) say that the
// systems that wrote it show the base or the extension in lower case; `text` does the same
// for the letters A-Z ("lower.txt" rather than "LOWER.TXT").
inline constexpr uint8_t kCaseLowerBase = 0x08;
inline constexpr uint8_t kCaseLowerExtension = 0x10;
struct ShortName {
  std::string raw;
  std::size_t base_bytes = 0;  // bytes of `raw` before the "." (all of it without an extension)
  uint8_t case_flags = 0;
  bool starts_with_mark() const { return !raw.empty() && static_cast<uint8_t>(raw[0]) == kDeletedMark; }
  std::string text(bool mark_to_underscore) const;
};
ShortName short_entry_name(ByteView entry32);

// The name spelt by a run of consecutive long-name entries, given in on-disk order (the
// entry holding the last part of the name first). Each entry's three character runs are
// cut at their first 0 unit; the pieces are joined front to back. Units with no text form
// (the 0xFFFF padding, unpaired surrogates) become "?". `run` holds whole 32-byte entries.
std::string assemble_long_name(ByteView run);

// Removes every trailing "?".
void strip_trailing_question_marks(std::string& name);

// Removes leading and trailing characters whose code is 32 or less.
std::string_view trim_blanks(std::string_view s);

// False for an empty name, one holding \ / : * ? < > | or a double quote, or one whose
// first or last character is 0x14.
bool valid_entry_name(std::string_view name);
// False when a reserved bit (0x40, 0x80) is set, or the volume-label bit without the
// attributes being exactly those of a long-name entry.
bool valid_entry_attributes(uint8_t attributes);

// True for an entry that Wipe Selected has scrubbed: the deletion mark, "Z" in every other
// name byte, no first cluster and no size. The scan does not list it (it is no file).
bool is_wiped_entry(ByteView entry32);

// The checksum of an 11-byte short name that its long-name entries carry (byte 13).
uint8_t short_name_checksum(ByteView entry32);

// True when `cluster` holds directory entries and nothing else, judged by content alone: every
// entry up to the end mark (first byte 0) is a plausible short entry (name bytes, attributes,
// reserved bits, dates and times, a first cluster below `cluster_limit`) or a long-name entry,
// long-name entries come in whole sets that agree on their checksum (and, while not deleted,
// on their ordinals and the short entry's checksum; a set may run over either edge of the
// cluster), and everything after the end mark is 0. At least one short entry is required, so
// a cluster of zeros is not a directory. File data practically never passes.
bool looks_like_directory_cluster(ByteView cluster, uint64_t cluster_limit);

// When `cluster` begins the way every folder's first cluster does, with its "." and ".."
// entries, the first cluster the ".." entry names (0 for the root), else nothing.
std::optional<uint32_t> dot_entries_parent(ByteView cluster);

}  // namespace norvex::fat
