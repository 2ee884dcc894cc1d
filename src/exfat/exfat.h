// The exFAT engine: scan an exFAT volume for deleted files, rate them, recover and wipe
// them, and report the sizes a mounted exFAT volume would show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/session.h"
#include "base/bytes.h"
#include "volume/source.h"

namespace norvex {

class Engine;

// The exFAT engine behind the engine interface.
const Engine& exfat_engine();

// The name the drive list gives an exFAT volume.
inline constexpr const char* kExfatName = "exFAT";

// "exFAT" when the sector is the boot sector of an exFAT volume whose fields pass their
// checks for a source of volume_bytes (0: size unknown); empty otherwise.
std::string recognise_exfat(ByteView boot_sector, uint64_t volume_bytes);

// Finds the deleted files of the drive at s.results.current_drive and appends them to the
// scan results. False when the volume cannot be opened or is no usable exFAT volume.
bool scan_exfat_volume(Session& s);

// Writes the content of one deleted file to target_path (a full path the caller has made
// safe). False when the target cannot be created or written, or the volume cannot be read.
bool recover_exfat_file(Session& s, const FoundFileRecord& r, const std::string& target_path);

// Scrubs the directory entry set of one deleted file in place on its volume, after checking
// that the set still is the listed file.
bool wipe_exfat_file(Session& s, const FoundFileRecord& r);

// Sizes a mounted exFAT volume would report: the volume's length in whole clusters and the
// bitmap's free clusters.
struct ExfatVolumeStats {
  uint32_t cluster_size;
  uint64_t total_bytes;
  uint64_t free_bytes;
};
std::optional<ExfatVolumeStats> read_exfat_volume_stats(SourceProvider& sources, Feedback& fb, char letter);

}  // namespace norvex
