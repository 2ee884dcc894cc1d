#include "recovery/dispatch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "exfat/exfat.h"
#include "fat/fat.h"
#include "ntfs/ntfs.h"
#include "recovery/date_text.h"
#include "recovery/target_path.h"
#include "volume/bytes.h"
#include "volume/tbuffer.h"

namespace norvex {

namespace {

bool is_fat(const std::string& fs_name) { return fs_name == "FAT32" || fs_name == "FAT"; }
bool is_ntfs(const std::string& fs_name) { return fs_name == "NTFS"; }
bool is_exfat(const std::string& fs_name) { return fs_name == kExfatName; }

// FAT directory entries hold the local wall-clock time of the machine that wrote them; NTFS
// holds UTC, and so do exFAT records (their stamps carry the writer's UTC offset). A restored file's time is read back as an instant, so the FAT value is taken in
// this machine's time zone.
void set_modified_time(int folder_fd, const std::string& name, const FoundFileRecord& record) {
  const auto when = date_to_timespec(record.modified, is_fat(record.fs_name));
  if (!when) return;
  const timespec times[2] = {{0, UTIME_OMIT}, *when};
  ::utimensat(folder_fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

bool scan_drive(Session& session) {
  const std::string& fs_name = session.results.drive().fs_name;
  if (is_fat(fs_name)) return scan_fat_volume(session);
  if (is_ntfs(fs_name)) return scan_ntfs(session);
  if (is_exfat(fs_name)) return scan_exfat_volume(session);
  return false;
}

RestoreOutcome restore_file(Session& session, const FoundFileRecord& record, const std::string& destination,
                            bool keep) {
  if (!is_fat(record.fs_name) && !is_ntfs(record.fs_name) && !is_exfat(record.fs_name))
    return RestoreOutcome::kNoEngine;
  const TargetPath target = build_target_path(destination, record.path, record.name, keep);
  // The folder is made (with keep) and checked before the engine creates the file by its path.
  const TargetFolder folder(target, keep);
  if (!folder.ok()) {
    session.feedback.out_text(session.ui(72) + std::strerror(folder.error()) + ": " + target.full(), kKindError,
                              false);
    return RestoreOutcome::kUnsafeTarget;
  }
  const std::string path = target.full();
  const bool ok = is_fat(record.fs_name)     ? recover_fat_file(session, record, path)
                  : is_exfat(record.fs_name) ? recover_exfat_file(session, record, path)
                                             : recover_ntfs(session, record, path);
  if (!ok) return RestoreOutcome::kFailed;
  set_modified_time(folder.fd(), target.name, record);
  return RestoreOutcome::kRestored;
}

bool undelete_file(Session& session, const FoundFileRecord& record, const std::string& destination, bool keep) {
  restore_file(session, record, destination, keep);
  return true;
}

bool wipe_file(Session& session, const FoundFileRecord& record) {
  if (is_fat(record.fs_name)) return wipe_fat_file(session, record);
  if (is_ntfs(record.fs_name)) return wipe_ntfs(session, record);
  if (is_exfat(record.fs_name)) return wipe_exfat_file(session, record);
  return false;
}

bool read_mft_record(Session& session, const FoundFileRecord& record, std::array<uint8_t, 1024>& dest) {
  if (!is_ntfs(record.fs_name) || record.entry_cluster <= 0 || record.entry_offset < 0) return false;
  TBuffer buffer(session.sources, session.feedback, record.drive_letter, session.feedback.buffer_sectors);
  if (buffer.error != 0) return false;
  std::array<uint8_t, 512> boot{};
  if (buffer.read(512, boot.data(), 0) != 512) return false;
  const ByteView view(boot.data(), boot.size());
  const int64_t bytes_per_sector = view.u16(11);
  const int64_t sectors_per_cluster = decode_sectors_per_cluster(view.u8(13));
  if (bytes_per_sector == 0 || sectors_per_cluster == 0) return false;
  int64_t sector = 0;
  int64_t position = 0;
  if (__builtin_mul_overflow(record.entry_cluster, sectors_per_cluster, &sector) ||
      __builtin_add_overflow(sector, record.entry_offset / bytes_per_sector, &sector) ||
      __builtin_mul_overflow(sector, bytes_per_sector, &position)) {
    return false;
  }
  std::array<uint8_t, 1024> got{};
  if (buffer.read(1024, got.data(), position) != 1024) return false;
  dest = got;
  return true;
}

bool read_first_sector(Session& session, char letter, std::array<uint8_t, 512>& dest) {
  session.feedback.pump_messages();
  TBuffer buffer(session.sources, session.feedback, letter, session.feedback.buffer_sectors);
  std::array<uint8_t, 512> got{};
  if (buffer.read(512, got.data(), 0) != 512) return false;
  dest = got;
  return true;
}

}  // namespace norvex
