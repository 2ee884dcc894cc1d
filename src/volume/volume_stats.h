// Sizes of an unmounted volume, computed from its own file system structures.
#pragma once

#include "volume/volume_table.h"

namespace norvex {

// Fills cluster_size, total_bytes and free_bytes of a FAT, exFAT or NTFS volume from its boot
// sector and allocation structures. False when the file system is not one of those or its
// structures cannot be read.
bool sizes_from_file_system(VolumeEntry& e);

}  // namespace norvex
