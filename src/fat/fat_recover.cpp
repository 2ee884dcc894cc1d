// Recovery of one deleted file: its first cluster, then the free clusters after it, until
// the size is reached. The allocation table no longer holds the file's chain, so the free
// clusters following the first are the best guess at where the rest of it lies.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "fat/fat.h"
#include "fat/fat_engine.h"

namespace norvex {

namespace {

using namespace fat;

constexpr int kProgressEvery = 500;  // clusters between progress updates
// Writes the copied clusters straight from the reader's window: clusters that lie side by
// side there go out in one piece, so a large file costs one write per window rather than a
// copy of every byte into a buffer of our own. The file is the same as one written cluster by
// cluster.
class OutputFile {
 public:
  explicit OutputFile(RestoreTarget& file) : file_(file) {}
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Adds n bytes at p to the pending piece. p must stay valid until the next flush: the
  // caller flushes before anything can refill the window p points into.
  bool append(const uint8_t* p, std::size_t n) {
    if (pending_ != nullptr && p == pending_ + pending_bytes_) {
      pending_bytes_ += n;
      return true;
    }
    if (!flush()) return false;
    pending_ = p;
    pending_bytes_ = n;
    return true;
  }

  bool flush() {
    const bool ok = pending_bytes_ == 0 || file_.append(pending_, pending_bytes_);
    pending_ = nullptr;
    pending_bytes_ = 0;
    return ok;
  }

 private:
  RestoreTarget& file_;
  const uint8_t* pending_ = nullptr;
  std::size_t pending_bytes_ = 0;
};

}  // namespace

void recover_fat_file_to(Session& s, const FoundFileRecord& r, RestoreTarget& file) {
  Feedback& fb = s.feedback;
  OutputFile out(file);
  if (r.drive_index < 0 || static_cast<std::size_t>(r.drive_index) >= s.results.drives.size()) {
    file.fail("no drive for the file");
    return;
  }
  const DriveInfo& drive = s.results.drives[static_cast<std::size_t>(r.drive_index)];
  // The readers' windows are sized to the file: a full window for each of thousands of
  // small files would copy megabytes per file for a few kilobytes of content. The table
  // window (which also serves the boot sector) is 4 KiB, a thousand or more entries; the
  // data window holds the file's clusters, and one cluster at least.
  constexpr uint32_t kTableWindowSectors = 8;
  TBuffer alloc_reader(s.sources, fb, drive.letter, std::min<uint32_t>(fb.aux_buffer_sectors, kTableWindowSectors));
  if (alloc_reader.error != 0) {
    file.fail("the volume cannot be read");
    return;
  }
  const FatLayout layout = FatLayout::of_volume(read_boot_sector_copy(alloc_reader), alloc_reader.volume_bytes());
  TBuffer data(s.sources, fb, drive.letter, file_window_sectors(r.size, layout.cluster_bytes(), fb.buffer_sectors));
  if (data.error != 0) {
    file.fail("the volume cannot be read");
    return;
  }

  const int64_t cluster = layout.cluster_bytes();
  const uint64_t volume_clusters = layout.volume_clusters();
  const uint32_t limit = static_cast<uint32_t>(volume_clusters);
  const uint32_t stop_at = layout.is_fat32() ? kEnd32 : 0xFFFF;
  // The clusters placed for the file (stepping over those other deleted files hold); past
  // them, the plain walk goes on.
  const FatPlacedFile placed = placed_walk(s, layout, alloc_reader, r);
  std::size_t run_index = 0;
  uint64_t in_run = 0;
  uint32_t c = r.start_cluster;
  int64_t written = 0;
  int64_t counter = 0;
  while (true) {
    fb.pump_messages();
    const int64_t n = std::max<int64_t>(0, std::min(cluster, r.size - written));
    if (n > 0) {
      const int64_t position = layout.cluster_position(c);
      // The pending piece points into the window: out with it before the window moves.
      if (!data.holds(cluster, position) && !out.flush()) break;
      // A cluster that cannot be read would leave stale bytes in the file: stop instead.
      const uint8_t* bytes = data.view(cluster, position);
      if (bytes == nullptr) {
        file.fail("cannot read cluster " + std::to_string(c));
        break;
      }
      if (!out.append(bytes, static_cast<std::size_t>(n))) break;
      file.placed(written, position, n);
    }
    fb.undelete_done += n;
    if (counter % kProgressEvery == 0) fb.set_progress_position(fb.undelete_percent());
    written += n;
    uint32_t next = 0;
    if (run_index < placed.walk.size() && ++in_run >= placed.walk[run_index].count) {
      ++run_index;
      in_run = 0;
    }
    if (run_index < placed.walk.size()) {
      next = static_cast<uint32_t>(placed.walk[run_index].first + in_run);
    } else {
      next = layout.next_free_cluster(alloc_reader, c, limit);
      // No free cluster left: go on with the neighbours, in use or not.
      if (next < 2 && uint64_t{c} + 1 < volume_clusters) next = c + 1;
    }
    ++counter;
    if (next >= stop_at || written >= r.size || next < 2 || fb.StopRequested) break;
    c = next;
  }
  out.flush();
  // Clusters ran out before the size was reached: the volume holds no more of the file.
  if (written < r.size && file.failure().empty() && file.write_error() == 0 && !fb.StopRequested)
    file.fail("the volume ends before the file does");
}

bool recover_fat_file(Session& s, const FoundFileRecord& r, const std::string& target_path,
                      const RestoreOptions& options) {
  const RestoreEnd end =
      restore_at_path(s, target_path, r.size, options, [&](RestoreTarget& out) { recover_fat_file_to(s, r, out); });
  return end != RestoreEnd::kFailed;
}

}  // namespace norvex
