// Pieces the FAT scan, recovery and wipe share inside the engine.
#pragma once

#include <cstdint>
#include <memory>

#include "fat/fat_layout.h"
#include "base/feedback.h"
#include "base/scan_results.h"
#include "volume/tbuffer.h"

namespace norvex::fat {

// The boot sector copy every operation reads right after its first reader is usable. A
// read that delivers nothing leaves all fields 0.
BootSectorCopy read_boot_sector_copy(TBuffer& reader);

// Share (0-100) of the n = size div cluster + 1 clusters from first_cluster on that the
// allocation table shows free in one unbroken run. Logs and gives 0 when the boot sector's
// bytes per sector or sectors per cluster is 0.
int8_t CheckRecoveryQuality(const FatLayout& layout, TBuffer& alloc_reader, Feedback& fb, uint32_t first_cluster,
                            int64_t size);

// Upper-case form of a lower-case drive letter.
char upper_letter(char letter);

}  // namespace norvex::fat
