// The seam between the front ends and the engines: a drive's scan, and the restore, wipe
// and raw reads of one found file, each routed to the FAT, exFAT or NTFS engine by the file
// system name ("FAT32", "FAT", "exFAT", "NTFS", compared exactly).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "recovery/session.h"

namespace norvex {

// Scans the drive `current_drive`. False when its file system is none of the three names
// (the volume is then not touched) or when the engine could not use the volume.
bool scan_drive(Session& session);

enum class RestoreOutcome {
  kRestored,     // the engine reported success
  kFailed,       // the engine ran and reported failure (it logged why)
  kUnsafeTarget, // the target folder could not be made or a link was in the way (logged here)
  kNoEngine,     // fs_name names no engine: nothing was done
};

// Restores one record into `destination` (with keep, below its former folders, created when
// missing). Every folder or file name from the disk is made safe first, so the file lands
// inside `destination` whatever the disk holds; a symbolic link on the way is refused. After
// a successful restore the file gets the record's modification time (FAT: local time, NTFS:
// UTC), set without following links.
RestoreOutcome restore_file(Session& session, const FoundFileRecord& record, const std::string& destination,
                            bool keep);

// The same, returning true whatever happened, as the undelete run expects: the outcome has
// been logged for the user.
bool undelete_file(Session& session, const FoundFileRecord& record, const std::string& destination, bool keep);

// Routes the wipe of one record to its engine: true when its entries were wiped, false when
// they were not (the engine logs why), and for a file system no engine handles.
bool wipe_file(Session& session, const FoundFileRecord& record);

// The 1024 bytes of an NTFS file's MFT record as stored on disk, into dest. Returns false,
// leaving dest as it was, for a file of another file system, a record without a position, or a
// volume that cannot be read.
bool read_mft_record(Session& session, const FoundFileRecord& record, std::array<uint8_t, 1024>& dest);

// Sector 0 of a drive into dest. Returns false, leaving dest as it was, when it cannot be read.
bool read_first_sector(Session& session, char letter, std::array<uint8_t, 512>& dest);

}  // namespace norvex
