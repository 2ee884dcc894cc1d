// The NTFS engine's entry points: scan a volume for deleted files, recover one, wipe the
// record of one, and read the figures Windows would report for the volume.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/feedback.h"
#include "base/restore_output.h"
#include "base/scan_results.h"
#include "base/session.h"
#include "volume/source.h"

namespace norvex {

class Engine;

// The NTFS engine behind the engine interface.
const Engine& ntfs_engine();

// Lists the deleted files of the drive s.results.current_drive. False when the volume cannot
// be used; true otherwise, also when the MFT cannot be loaded or the scan was stopped.
bool scan_ntfs(Session& s);

// Writes the data of the deleted file r into `out`. Every read, decompression and write is
// checked; what keeps the file from being complete is recorded with out.fail. The caller
// ends the restore (finish_restore), which logs the outcome.
void recover_ntfs_to(Session& s, const FoundFileRecord& r, RestoreTarget& out);

// The same into a file created at target_path (never through a symbolic link; an existing
// file is replaced only with options.overwrite, else the next free name is taken), ended and
// logged. True when the whole file was written or the user stopped the copy; false when the
// target could not be created or the file could not be restored whole.
bool recover_ntfs(Session& s, const FoundFileRecord& r, const std::string& target_path,
                  const RestoreOptions& options = {});

// Overwrites the MFT record of the deleted file r with zeros. True when the record was written.
bool wipe_ntfs(Session& s, const FoundFileRecord& r);

// Calls `extent` with each run of clusters $Bitmap shows free and no listed file's data runs
// name, as byte offset and length from the volume's start (see Engine::free_space).
bool ntfs_free_space(Session& s, const std::function<bool(uint64_t, uint64_t)>& extent);

// What Windows' FSCTL_GET_NTFS_VOLUME_DATA answered, read raw from the boot sector, MFT record
// 0 and $Bitmap.
struct NtfsVolumeData {
  uint32_t bytes_per_sector;
  uint32_t bytes_per_cluster;
  uint32_t bytes_per_record;
  uint64_t total_clusters;
  uint64_t free_clusters;
  uint64_t mft_valid_length;
};
std::optional<NtfsVolumeData> read_ntfs_volume_data(SourceProvider& sources, Feedback& fb, char letter);

// The two figures of the volume data that show the MFT growing (the record size and the
// valid length of $MFT's data), from the boot sector and MFT record 0 only: cheap enough to
// ask again after every few files created.
struct NtfsMftExtent {
  uint32_t bytes_per_record;
  uint64_t mft_valid_length;
};
std::optional<NtfsMftExtent> read_ntfs_mft_extent(SourceProvider& sources, Feedback& fb, char letter);

// The volume label: $VOLUME_NAME of the $Volume record; empty when none or unreadable.
std::string read_ntfs_volume_label(SourceProvider& sources, Feedback& fb, char letter);

}  // namespace norvex
