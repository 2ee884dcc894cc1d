// The seam between the front ends and the engines: a drive's scan, and the restore, wipe and
// raw reads of one found file, each routed to the engine that recognised the drive's volume
// (DriveInfo::engine). File-system names are for display only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/engine.h"
#include "base/restore_output.h"
#include "base/session.h"

namespace norvex {

// The engine of the drive a found file came from: the drive at its drive_index when that
// still has its letter, else the drive with its letter; null when there is none or no
// engine recognised it.
const Engine* engine_of(const ScanResults& results, const FoundFileRecord& record);

// Scans the drive `current_drive`. False when no engine recognised its volume (the volume is
// then not touched) or when the engine could not use the volume.
bool scan_drive(Session& session);

enum class RestoreOutcome {
  kRestored,     // the whole file was written, and its rating and content check hold
  kDamaged,      // the whole file was written, but its content is damaged or overwritten (logged)
  kInterrupted,  // the user stopped the copy before its end; the part written is kept
  kFailed,       // the target could not be created, or the file could not be written whole (logged)
  kUnsafeTarget, // the target folder could not be made or a link was in the way (logged here)
  kNoEngine,     // no engine handles the file's drive: nothing was done
};

// Restores one record into `destination` (with keep, below its former folders, created when
// missing). Every folder or file name from the disk is made safe first, so the file lands
// inside `destination` whatever the disk holds; a symbolic link on the way is refused, and the
// file is created relative to the checked folder's handle. An existing file is never replaced
// (the file takes the next free name "name (2).ext") unless options.overwrite is set. A file
// that cannot be written whole is reported with the bytes restored and removed unless
// options.keep_partial is set. After a complete restore the file gets the record's
// modification time (FAT: local time, NTFS: UTC), set without following links.
// When `report` is given it receives what became of the file (with its digests when
// options.hash is set).
RestoreOutcome restore_file(Session& session, const FoundFileRecord& record, const std::string& destination,
                            bool keep, const RestoreOptions& options = {}, RestoredFile* report = nullptr);

// The same, returning true whatever happened, as the undelete run expects: the outcome has
// been logged for the user.
bool undelete_file(Session& session, const FoundFileRecord& record, const std::string& destination, bool keep,
                   const RestoreOptions& options = {});

// Routes the wipe of one record to its engine: true when its entries were wiped, false when
// they were not (the engine logs why), and for a drive no engine handles.
bool wipe_file(Session& session, const FoundFileRecord& record);

// The 1024 bytes of a file's raw record as stored on disk (an NTFS file's MFT record), into
// dest. Returns false, leaving dest as it was, for a file system without such records, a
// record without a position, or a volume that cannot be read.
bool read_mft_record(Session& session, const FoundFileRecord& record, std::array<uint8_t, 1024>& dest);

// Sector 0 of a drive into dest. Returns false, leaving dest as it was, when it cannot be read.
bool read_first_sector(Session& session, char letter, std::array<uint8_t, 512>& dest);

}  // namespace norvex
