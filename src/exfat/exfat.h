// The exFAT engine: scan an exFAT volume for deleted files, rate them, recover and wipe
// them, and report the sizes a mounted exFAT volume would show.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/session.h"
#include "base/bytes.h"
#include "base/restore_output.h"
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

// Writes the content of one deleted file into `out`, checking every read and write; what
// keeps the file from being complete is recorded with out.fail. The caller ends the restore
// (finish_restore), which logs the outcome.
void recover_exfat_file_to(Session& s, const FoundFileRecord& r, RestoreTarget& out);

// The same into a file created at target_path (a full path the caller has made safe), ended
// and logged as recover_fat_file does. False when the target could not be created or the
// file could not be restored whole.
bool recover_exfat_file(Session& s, const FoundFileRecord& r, const std::string& target_path,
                        const RestoreOptions& options = {});

// Scrubs the directory entry set of one deleted file in place on its volume, after checking
// that the set still is the listed file.
bool wipe_exfat_file(Session& s, const FoundFileRecord& r);

// Calls `extent` with each run of free clusters that no listed file's restore would take, as
// byte offset and length from the volume's start (see Engine::free_space).
bool exfat_free_space(Session& s, const std::function<bool(uint64_t, uint64_t)>& extent);

// Sizes a mounted exFAT volume would report: the volume's length in whole clusters and the
// bitmap's free clusters.
struct ExfatVolumeStats {
  uint32_t cluster_size;
  uint64_t total_bytes;
  uint64_t free_bytes;
};
std::optional<ExfatVolumeStats> read_exfat_volume_stats(SourceProvider& sources, Feedback& fb, char letter);

// The volume label the root folder's label entry holds; empty when none or unreadable.
std::string read_exfat_volume_label(SourceProvider& sources, Feedback& fb, char letter);

}  // namespace norvex
