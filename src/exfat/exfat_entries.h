// Pure decoding of exFAT on-disk structures: the boot sector's geometry fields with their
// checks, directory entry sets (File, Stream Extension and File Name entries), their
// checksum, UTF-16 names and the 32-bit timestamps. No I/O, so fuzzers and tests can drive
// them with any bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace norvex::exfat {

inline constexpr std::size_t kBootSectorBytes = 512;
inline constexpr int64_t kEntryBytes = 32;
// A File entry names at most 18 secondary entries: one Stream Extension and 17 File Name
// entries (255 characters at 15 a piece).
inline constexpr int kMaxSetEntries = 19;
inline constexpr uint32_t kFirstDataCluster = 2;
inline constexpr uint32_t kEndOfChain = 0xFFFFFFFF;
// Directories are at most 256 MiB long.
inline constexpr uint64_t kMaxDirectoryBytes = 256ull * 1024 * 1024;

// Entry types as stored with the in-use bit (0x80) set.
namespace type {
inline constexpr uint8_t kEndOfDirectory = 0x00;
inline constexpr uint8_t kInUse = 0x80;
inline constexpr uint8_t kBitmap = 0x81;
inline constexpr uint8_t kUpcase = 0x82;
inline constexpr uint8_t kVolumeLabel = 0x83;
inline constexpr uint8_t kFile = 0x85;
inline constexpr uint8_t kStream = 0xC0;
inline constexpr uint8_t kName = 0xC1;
inline constexpr uint8_t kSecondaryBit = 0x40;  // type category: secondary entry
}  // namespace type

inline constexpr uint16_t kAttrDirectory = 0x10;
// Stream Extension flags.
inline constexpr uint8_t kAllocationPossible = 0x01;
inline constexpr uint8_t kNoFatChain = 0x02;

// The geometry of an exFAT volume from its boot sector, each field checked against the
// published limits and against the size of the source that holds it.
struct BootRegion {
  uint64_t volume_sectors = 0;     // VolumeLength
  uint32_t fat_offset = 0;         // sectors
  uint32_t fat_length = 0;         // sectors
  uint32_t heap_offset = 0;        // sectors
  uint32_t cluster_count = 0;
  uint32_t root_cluster = 0;
  uint32_t serial = 0;
  uint16_t flags = 0;              // VolumeFlags; bit 0 names the active FAT
  uint8_t sector_shift = 0;        // bytes per sector = 1 << sector_shift
  uint8_t cluster_shift = 0;       // sectors per cluster = 1 << cluster_shift
  uint8_t fat_count = 0;

  uint32_t bytes_per_sector() const { return uint32_t{1} << sector_shift; }
  uint64_t cluster_bytes() const { return uint64_t{1} << (sector_shift + cluster_shift); }
  // Byte position of the FAT in use (the second one when the volume flags say so).
  uint64_t fat_position() const;
  uint64_t heap_position() const { return uint64_t{heap_offset} << sector_shift; }
  // True when c names a cluster of the heap (2 .. cluster_count + 1).
  bool is_data_cluster(uint64_t c) const { return c >= kFirstDataCluster && c - kFirstDataCluster < cluster_count; }
  // Byte position of data cluster c (a data cluster).
  uint64_t cluster_position(uint64_t c) const { return heap_position() + ((c - kFirstDataCluster) << (sector_shift + cluster_shift)); }
};

// True when the sector carries the exFAT signature ("EXFAT   " at byte 3).
bool has_exfat_signature(ByteView boot_sector);
// The boot region's geometry when every field the engine uses is within the published
// limits and the structures it describes lie inside `volume_bytes`; nothing otherwise.
// `why` (when given) receives the first field that failed.
std::optional<BootRegion> parse_boot_region(ByteView boot_sector, uint64_t volume_bytes, std::string* why = nullptr);

// Checksum of an entry set (the File entry and its secondaries, whole 32-byte entries),
// taken as if every entry were in use: deletion clears only the in-use bits, so a deleted
// set keeps the checksum it was written with. Bytes 2 and 3 of the File entry (the stored
// checksum) are left out.
uint16_t entry_set_checksum(ByteView set);

// A File entry set as far as it could be read.
struct FileSet {
  bool deleted = false;          // the File entry's in-use bit is clear
  uint8_t secondary_count = 0;
  uint16_t stored_checksum = 0;
  uint16_t attributes = 0;
  uint32_t create_stamp = 0;
  uint32_t modify_stamp = 0;
  uint8_t create_10ms = 0;
  uint8_t modify_10ms = 0;
  uint8_t create_utc = 0;
  uint8_t modify_utc = 0;
  uint8_t stream_flags = 0;
  uint8_t name_length = 0;
  uint64_t valid_data_length = 0;
  uint32_t first_cluster = 0;
  uint64_t data_length = 0;
  std::u16string name;
  // Every secondary the File entry names is present, of a secondary type and in the same
  // in-use state as the File entry.
  bool whole = false;
  bool checksum_ok = false;  // whole, and the stored checksum matches
  int entries = 0;           // entries that belong to the set (to step over it)

  bool is_directory() const { return (attributes & kAttrDirectory) != 0; }
  bool no_fat_chain() const { return (stream_flags & kNoFatChain) != 0; }
};

// Decodes the set whose File entry (in use or not) starts `entries`, which holds up to
// kMaxSetEntries consecutive 32-byte entries of a directory (fewer at its end). Nothing
// when the first entry is not a File entry or its Stream Extension or File Name entries are
// not readable: missing, of another type, or in another in-use state than the File entry.
std::optional<FileSet> decode_file_set(ByteView entries);

// The set's name as UTF-8 (this platform's code page); unpaired surrogates become "?".
std::string set_name_text(const FileSet& set);

// Days since 30 December 1899 (time of day as the fraction) for a 32-bit timestamp with its
// 10 ms increment and UTC offset byte; 0 when the date is not valid. A valid UTC offset
// turns the stored local time into UTC; without one the stored time is kept as it is. An
// invalid time of day keeps the date at midnight.
double exfat_date_time(uint32_t stamp, uint8_t increment_10ms, uint8_t utc_offset);

}  // namespace norvex::exfat
