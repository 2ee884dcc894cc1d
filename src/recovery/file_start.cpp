#include "recovery/file_start.h"

#include <algorithm>

#include "fat/fat.h"
#include "ntfs/ntfs.h"
#include "recovery/recording_feedback.h"
#include "recovery/recovery_output.h"

namespace norvex {

FileStart read_file_start(Session& session, const FoundFileRecord& record, std::size_t limit) {
  FileStart out;
  const bool fat = record.fs_name == "FAT32" || record.fs_name == "FAT";
  const bool ntfs = record.fs_name == "NTFS";
  if (!fat && !ntfs) return out;
  // The engines copy up to the record's size: a record cut to the limit makes them stop
  // there, so a preview of a huge file reads no more than it shows.
  FoundFileRecord cut = record;
  cut.size = std::clamp<int64_t>(record.size, 0, static_cast<int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  RecordingFeedback quiet;
  quiet.buffer_sectors = session.feedback.buffer_sectors;
  quiet.aux_buffer_sectors = session.feedback.aux_buffer_sectors;
  Session s{session.results, quiet, session.ui, session.sources};
  MemoryOutput memory(static_cast<std::size_t>(cut.size));
  out.readable = fat ? recover_fat_into(s, cut, memory) : recover_ntfs_into(s, cut, memory);
  if (out.readable) {
    out.bytes = memory.take();
  }
  return out;
}

}  // namespace norvex
