// Recognising a volume's file system from its boot sector alone.
#pragma once

#include <string>

#include "base/bytes.h"

namespace norvex {

// "NTFS", "FAT32", "FAT" (FAT12 and FAT16), or empty for anything else (exFAT included: its
// engine checks its own boot region, and it is never taken for FAT). A FAT boot sector counts only when
// its parameter block is self-consistent; FAT32 is the layout whose 16-bit FAT size is 0.
std::string detect_fs_name(ByteView boot_sector);

// True when the sector is a FAT, NTFS or exFAT boot sector, so that it must not be taken for
// a partition table although both end in the same 0x55 0xAA signature.
bool looks_like_boot_sector(ByteView sector);

}  // namespace norvex
