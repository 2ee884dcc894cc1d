// Sizes of an unmounted volume, computed from its own file system structures.
#pragma once

#include <string>
#include <vector>

#include "volume/volume_table.h"

namespace norvex {

// Fills cluster_size, total_bytes and free_bytes of a volume from its own structures,
// through the engine that recognised it. False when no engine did or the figures cannot be
// read.
// A line of the engine about the volume's size goes to `notes`.
bool sizes_from_file_system(VolumeEntry& e, std::vector<std::string>& notes);
// The same, the engine's lines left out.
bool sizes_from_file_system(VolumeEntry& e);

// The label the recognising engine reads from the volume's own structures (exFAT's root
// folder, NTFS's $Volume), control characters shown as "?"; empty when there is none.
std::string label_from_file_system(const VolumeEntry& e);

}  // namespace norvex
