// Finding a volume's backup boot sector or region when its main one fails the checks a
// driver makes before mounting, so that a volume whose first sectors were damaged is still
// read (through the copy its file system keeps for exactly that).
//
// The choice is made on the bytes of the source alone, the same way wherever the volume is
// opened (the drive list, and every reader of a scan, a restore, a wipe or the figures), so
// that all of them see one consistent boot sector.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace norvex {

class VolumeSource;

// A backup laid over the start of the volume in place of the damaged main copy.
struct BootBackup {
  // The bytes that stand for [0, bytes.size()) of the volume: the backup boot sector (and,
  // FAT32, its FSInfo and third sector; exFAT, the whole 12-sector region).
  std::vector<uint8_t> bytes;
  // Where the copy came from, for the drive list and the log: "FAT32 backup boot sector
  // (sector 6)", "exFAT backup boot region (sectors 12-23)", "NTFS backup boot sector (last
  // sector, 16383)".
  std::string where;
};

// True when the first sector (with, for exFAT, the region that follows: `region` holds the
// volume's first 12 sectors of the sector size it names, or less) passes the checks of its
// file system. A sector that names no file system known here passes: it is not ours to mend.
bool main_boot_usable(ByteView region);

// The backup to use for the volume of `length` bytes at `base` of `src`, when its main boot
// sector or region fails its checks and a backup passes them; nothing otherwise (a whole
// main copy, a volume of a kind without a backup, or no usable backup).
std::optional<BootBackup> find_boot_backup(VolumeSource& src, uint64_t base, uint64_t length);

// The exFAT boot checksum of the 11 sectors of a boot region (of `sector_bytes` each):
// every byte but the volume flags (106, 107) and the percent in use (112) of the first.
uint32_t exfat_boot_checksum(ByteView sectors, std::size_t sector_bytes);

}  // namespace norvex
