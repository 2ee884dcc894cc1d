// Wiping the trace of one deleted NTFS file: its MFT record is overwritten with zeros, so it
// no longer carries "FILE", a name or data runs. Data clusters and bitmaps are not touched.
#include <cstring>

#include "ntfs/layout.h"
#include "ntfs/mft.h"
#include "ntfs/ntfs.h"

namespace norvex {

namespace L = ntfs_layout;

namespace {

enum class WipeOutcome { kWritten, kNothing, kRefused, kWriteFailed };

// Zeros the record at r's location. A location that now holds a record in use (the volume
// changed since the scan and the record was given to a live file) is refused: zeroing it
// would destroy that file.
WipeOutcome zero_record(NtfsVolume& vol, const FoundFileRecord& r) {
  if (r.entry_cluster <= 0) return WipeOutcome::kNothing;
  const NtfsGeometry& g = vol.geometry();
  const int64_t rs = g.record_size;
  if (r.entry_cluster >= vol.cluster_count() || r.entry_offset < 0 || r.entry_offset >= vol.cluster_size())
    return WipeOutcome::kRefused;
  const int64_t sector = r.entry_cluster * g.sectors_per_cluster + r.entry_offset / g.bytes_per_sector;
  const int64_t pos = sector * g.bytes_per_sector;
  if (pos + rs > vol.cluster_count() * vol.cluster_size()) return WipeOutcome::kRefused;
  // The writer works in whole 512-byte sectors; a record that does not fill them exactly
  // cannot be zeroed without touching its neighbours.
  if (pos % 512 != 0 || rs % 512 != 0) return WipeOutcome::kRefused;
  std::vector<uint8_t> current(static_cast<std::size_t>(rs), 0);
  if (vol.buffer().read(rs, current.data(), pos) == 0) return WipeOutcome::kRefused;
  const ByteView cur(current.data(), current.size());
  if (std::memcmp(current.data(), "FILE", 4) == 0 && (cur.u16(L::kRecFlags) & L::kRecFlagInUse))
    return WipeOutcome::kRefused;
  const std::vector<uint8_t> zeros(static_cast<std::size_t>(rs), 0);
  if (vol.buffer().write(rs / 512, zeros.data(), pos / 512) != rs) return WipeOutcome::kWriteFailed;
  // Read back (the write dropped the reader's window over the record): the volume must hold
  // the zeros now.
  if (vol.buffer().read(rs, current.data(), pos) != rs || current != zeros) return WipeOutcome::kWriteFailed;
  return WipeOutcome::kWritten;
}

}  // namespace

bool wipe_ntfs(Session& s, const FoundFileRecord& r) {
  Feedback& fb = s.feedback;
  if (r.outside_mft) {
    // Found in free space by its content: nothing on the volume says that place is not
    // about to be, or already, someone else's.
    fb.out_text("Record not wiped, it lies outside the MFT (found by the deep scan): " + r.name, kKindError, false);
    return false;
  }
  char letter = r.drive_letter;
  if (r.drive_index >= 0 && static_cast<std::size_t>(r.drive_index) < s.results.drives.size())
    letter = s.results.drives[static_cast<std::size_t>(r.drive_index)].letter;
  NtfsVolume::OpenStatus status;
  std::unique_ptr<NtfsVolume> vol = NtfsVolume::open(s.sources, fb, letter, status);
  if (!vol) return false;
  const WipeOutcome outcome = zero_record(*vol, r);
  vol.reset();
  if (outcome == WipeOutcome::kRefused) {
    fb.out_text("Record not wiped, its place no longer holds a deleted record: " + r.name, kKindError, false);
    return false;
  }
  if (outcome == WipeOutcome::kWriteFailed) {
    fb.out_text("Record not wiped, the volume could not be written: " + r.name, kKindError, false);
    return false;
  }
  if (fb.StopRequested) fb.out_text(s.ui(73) + r.name, kKindPlain, false);
  else fb.out_text(s.ui(75) + r.name + " .", kKindPlain, false);
  return outcome == WipeOutcome::kWritten;
}

}  // namespace norvex
