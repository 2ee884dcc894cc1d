// The FAT engine: scan a FAT12/16/32 volume for deleted files, rate them, recover and wipe
// them, and report the sizes a mounted FAT volume would show.
#pragma once

#include <functional>

#include <cstdint>
#include <optional>
#include <string>

#include "base/restore_output.h"
#include "base/session.h"
#include "volume/source.h"

namespace norvex {

class Engine;

// The FAT engine behind the engine interface (FAT12, FAT16 and FAT32).
const Engine& fat_engine();

// Finds the deleted files of the drive at s.results.current_drive and appends them to the
// scan results. False when the volume cannot be opened.
bool scan_fat_volume(Session& s);

// Writes the content of one deleted file into `out`, checking every read and write; what
// keeps the file from being complete is recorded with out.fail. The caller ends the restore
// (finish_restore), which logs the outcome.
void recover_fat_file_to(Session& s, const FoundFileRecord& r, RestoreTarget& out);

// The number forensic tools give the file's entry: its short entry's position (past the long
// name entries that precede it), in 32-byte entries from the first sector after the
// allocation tables, plus 3. The record number when the entry cannot be read.
uint64_t fat_entry_number(Session& s, const FoundFileRecord& r);

// The same into a file created at target_path (a full path the caller has made safe; never
// through a symbolic link; an existing file is replaced only with options.overwrite, else the
// next free name is taken), ended and logged. True when the whole file was written or the
// user stopped the copy; false when the target could not be created or the file could not be
// restored whole.
bool recover_fat_file(Session& s, const FoundFileRecord& r, const std::string& target_path,
                      const RestoreOptions& options = {});

// Scrubs the directory entries of one deleted file in place on its volume.
bool wipe_fat_file(Session& s, const FoundFileRecord& r);

// The free clusters of the current drive that no file of the scan results claims, as runs of
// byte offset and length in increasing order (see Engine::free_space).
bool fat_free_space(Session& s, const std::function<bool(uint64_t, uint64_t)>& extent);

// Sizes a mounted FAT volume would report: from the boot sector and the allocation table.
struct FatVolumeStats {
  uint32_t cluster_size;  // bytes per cluster
  uint64_t total_bytes;   // data clusters x cluster size
  uint64_t free_bytes;    // free allocation-table entries x cluster size
  int fat_bits;           // 12, 16 or 32, by the data cluster count
};
std::optional<FatVolumeStats> read_fat_volume_stats(SourceProvider& sources, Feedback& fb, char letter);

}  // namespace norvex
