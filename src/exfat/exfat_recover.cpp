// Recovery of one deleted file. Its entry set is read again for what the record does not
// keep (NoFatChain, ValidDataLength); its clusters come from ClusterWalk; the bytes past
// ValidDataLength were never written and come back as zeros.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "exfat/exfat.h"
#include "exfat/exfat_engine.h"
#include "volume/tbuffer.h"

namespace norvex {

namespace {

using namespace exfat;

constexpr int kProgressEvery = 500;  // clusters between progress updates

// Writes everything or tells why not.
bool write_all(int fd, const uint8_t* p, std::size_t n, int& error) {
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      error = put < 0 ? errno : ENOSPC;
      return false;
    }
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

bool recover_exfat_file(Session& s, const FoundFileRecord& r, const std::string& target_path) {
  Feedback& fb = s.feedback;
  const int fd = ::open(target_path.c_str(), O_NOFOLLOW | O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    fb.out_text(s.ui(72) + std::strerror(errno), kKindPlain, false);
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  if (r.drive_index < 0 || static_cast<std::size_t>(r.drive_index) >= s.results.drives.size()) {
    fb.out_text(s.ui(72) + "no drive for " + target_path, kKindPlain, false);
    return false;
  }
  const DriveInfo& drive = s.results.drives[static_cast<std::size_t>(r.drive_index)];
  // Small windows for the boot sector, the FAT and the bitmap; the data window is sized to
  // the file (a full window per small file would copy megabytes for a few kilobytes).
  constexpr uint32_t kTableWindowSectors = 8;
  TBuffer table_reader(s.sources, fb, drive.letter, std::min<uint32_t>(fb.aux_buffer_sectors, kTableWindowSectors));
  if (table_reader.error != 0) return false;
  std::string why;
  const auto layout = ExfatLayout::load(table_reader, &why);
  if (!layout) {
    fb.out_text(s.ui(72) + "exFAT volume not usable: " + why, kKindPlain, false);
    return false;
  }
  TBuffer bitmap_reader(s.sources, fb, drive.letter, std::min<uint32_t>(fb.aux_buffer_sectors, kTableWindowSectors));
  const int64_t cluster = static_cast<int64_t>(layout->cluster_bytes());
  const uint64_t cluster_sectors = static_cast<uint64_t>(cluster / 512);
  const uint64_t file_clusters = static_cast<uint64_t>(std::max<int64_t>(r.size, 0)) / 512 / cluster_sectors + 1;
  const uint64_t data_sectors =
      std::max(cluster_sectors, std::min<uint64_t>(file_clusters * cluster_sectors, fb.buffer_sectors)) + 1;
  TBuffer data(s.sources, fb, drive.letter, static_cast<uint32_t>(std::min<uint64_t>(data_sectors, UINT32_MAX)));
  if (data.error != 0 || bitmap_reader.error != 0) return false;

  // What the record does not keep comes from the entry set, when it still is this file's;
  // otherwise the file is taken as written in full through a FAT chain.
  bool no_fat_chain = false;
  int64_t valid = r.size;
  if (const auto placed = locate_set(*layout, data, table_reader, r)) {
    no_fat_chain = placed->set.no_fat_chain();
    valid = static_cast<int64_t>(std::min<uint64_t>(placed->set.valid_data_length, static_cast<uint64_t>(r.size)));
  }
  ClusterWalk walk(*layout, table_reader, bitmap_reader, r.start_cluster, no_fat_chain);
  int64_t written = 0;
  int64_t counter = 0;
  int error = 0;
  std::string failure;
  while (written < valid && !fb.StopRequested) {
    fb.pump_messages();
    const uint32_t c = walk.next();
    if (c == 0) {
      failure = "the volume ends before the file: " + target_path;
      break;
    }
    const int64_t n = std::min(cluster, valid - written);
    const uint8_t* bytes = data.view(n, layout->cluster_position(c));
    if (bytes == nullptr) {
      failure = "cannot read cluster " + std::to_string(c) + " for " + target_path;
      break;
    }
    if (!write_all(fd, bytes, static_cast<std::size_t>(n), error)) {
      failure = std::strerror(error);
      break;
    }
    written += n;
    fb.undelete_done += n;
    if (counter++ % kProgressEvery == 0) fb.set_progress_position(fb.undelete_percent());
  }
  // The bytes past ValidDataLength read as zeros: the file is extended to its length without
  // writing them, which leaves a hole where the file system allows one.
  if (failure.empty() && !fb.StopRequested && written < r.size) {
    if (::ftruncate(fd, r.size) != 0) {
      failure = std::strerror(errno);
    } else {
      fb.undelete_done += r.size - written;
      fb.set_progress_position(fb.undelete_percent());
    }
  }
  const int fd_to_close = closer.fd;
  closer.fd = -1;
  if (::close(fd_to_close) != 0 && failure.empty()) failure = std::strerror(errno);
  if (!failure.empty()) {
    fb.out_text(s.ui(72) + failure, kKindPlain, false);
    return false;
  }
  fb.out_text((fb.StopRequested ? s.ui(73) : s.ui(74)) + target_path, kKindPlain, false);
  return true;
}

}  // namespace norvex
