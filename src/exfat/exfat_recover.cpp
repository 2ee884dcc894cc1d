// Recovery of one deleted file. Its entry set is read again for what the record does not
// keep (NoFatChain, ValidDataLength); its clusters come from ClusterWalk; the bytes past
// ValidDataLength were never written and come back as zeros.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "exfat/exfat.h"
#include "exfat/exfat_engine.h"
#include "volume/tbuffer.h"

namespace norvex {

namespace {

using namespace exfat;

constexpr int kProgressEvery = 500;  // clusters between progress updates

}  // namespace

void recover_exfat_file_to(Session& s, const FoundFileRecord& r, RestoreTarget& file) {
  Feedback& fb = s.feedback;
  if (r.drive_index < 0 || static_cast<std::size_t>(r.drive_index) >= s.results.drives.size()) {
    file.fail("no drive for the file");
    return;
  }
  const DriveInfo& drive = s.results.drives[static_cast<std::size_t>(r.drive_index)];
  // Small windows for the boot sector, the FAT and the bitmap; the data window is sized to
  // the file (a full window per small file would copy megabytes for a few kilobytes).
  constexpr uint32_t kTableWindowSectors = 8;
  TBuffer table_reader(s.sources, fb, drive.letter, std::min<uint32_t>(fb.aux_buffer_sectors, kTableWindowSectors));
  if (table_reader.error != 0) {
    file.fail("the volume cannot be read");
    return;
  }
  std::string why;
  const auto layout = ExfatLayout::load(table_reader, &why);
  if (!layout) {
    file.fail("exFAT volume not usable: " + why);
    return;
  }
  TBuffer bitmap_reader(s.sources, fb, drive.letter, std::min<uint32_t>(fb.aux_buffer_sectors, kTableWindowSectors));
  const int64_t cluster = static_cast<int64_t>(layout->cluster_bytes());
  TBuffer data(s.sources, fb, drive.letter, file_window_sectors(r.size, cluster, fb.buffer_sectors));
  if (data.error != 0 || bitmap_reader.error != 0) {
    file.fail("the volume cannot be read");
    return;
  }

  // What the record does not keep comes from the entry set, when it still is this file's;
  // otherwise the file is taken as written in full through a FAT chain.
  bool no_fat_chain = false;
  int64_t valid = r.size;
  if (const auto placed = locate_set(*layout, data, table_reader, r)) {
    no_fat_chain = placed->set.no_fat_chain();
    valid = static_cast<int64_t>(std::min<uint64_t>(placed->set.valid_data_length, static_cast<uint64_t>(r.size)));
  }
  RestoreWalk walk(s, *layout, data, table_reader, bitmap_reader, r, no_fat_chain);
  int64_t written = 0;
  int64_t counter = 0;
  while (written < valid && !fb.StopRequested) {
    fb.pump_messages();
    const uint32_t c = walk.next();
    if (c == 0) {
      file.fail("the volume ends before the file does");
      return;
    }
    const int64_t n = std::min(cluster, valid - written);
    const uint8_t* bytes = data.view(n, layout->cluster_position(c));
    if (bytes == nullptr) {
      file.fail("cannot read cluster " + std::to_string(c));
      return;
    }
    if (!file.append(bytes, static_cast<std::size_t>(n))) return;
    file.placed(written, layout->cluster_position(c), n);
    written += n;
    fb.undelete_done += n;
    if (counter++ % kProgressEvery == 0) fb.set_progress_position(fb.undelete_percent());
  }
  // The bytes past ValidDataLength read as zeros: the file is extended to its length without
  // writing them, which leaves a hole where the file system allows one.
  if (!fb.StopRequested && written < r.size && file.truncate(r.size)) {
    file.placed_fill(written, r.size - written);
    fb.undelete_done += r.size - written;
    fb.set_progress_position(fb.undelete_percent());
  }
}

bool recover_exfat_file(Session& s, const FoundFileRecord& r, const std::string& target_path,
                        const RestoreOptions& options) {
  const RestoreEnd end =
      restore_at_path(s, target_path, r.size, options, [&](RestoreTarget& out) { recover_exfat_file_to(s, r, out); });
  return end != RestoreEnd::kFailed;
}

}  // namespace norvex
