#include "recovery/dispatch.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "base/engine.h"
#include "carve/carve.h"
#include "recovery/content_check.h"
#include "recovery/date_text.h"
#include "base/restore_output.h"
#include "recovery/engines.h"
#include "recovery/target_path.h"
#include "volume/source.h"
#include "volume/tbuffer.h"

namespace norvex {

namespace {

// FAT directory entries hold the local wall-clock time of the machine that wrote them; NTFS
// and exFAT hold UTC. A restored file's time is read back as an instant, so a local value is taken in
// this machine's time zone.
void set_modified_time(int folder_fd, const std::string& name, const FoundFileRecord& record, bool local) {
  const auto when = date_to_timespec(record.modified, local);
  if (!when) return;
  const timespec times[2] = {{0, UTIME_OMIT}, *when};
  ::utimensat(folder_fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The folders a batch has restored into, kept open for its later files that go there (a
// batch visits the same folders again and again, in no particular order). Kept only once made
// and checked; a bounded number, so that a batch over thousands of folders keeps its
// descriptors well below the process's limit.
struct KeptFolders : RunCache::Entry {
  // A quarter of the descriptors the process may open, between 16 and 4096.
  std::size_t max_open = [] {
    rlimit limit{};
    const rlim_t cur = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    return static_cast<std::size_t>(std::clamp<rlim_t>(cur / 4, 16, 4096));
  }();
  std::map<std::pair<bool, std::string>, std::unique_ptr<TargetFolder>> open;
};
constexpr char kFolderKey = 0;

// The checked folder for `target`: one the batch keeps when it has it, else made and checked
// now (and kept when the session runs a batch). `own` holds one not kept.
const TargetFolder& folder_for(Session& session, const TargetPath& target, bool create,
                               std::unique_ptr<TargetFolder>& own) {
  KeptFolders* kept = nullptr;
  if (session.run != nullptr) {
    kept = dynamic_cast<KeptFolders*>(session.run->find(&kFolderKey, 0));
    if (kept == nullptr)
      kept = &static_cast<KeptFolders&>(session.run->put(&kFolderKey, 0, std::make_unique<KeptFolders>()));
  }
  std::pair<bool, std::string> key{create, kept != nullptr ? target.folder_path() : std::string()};
  if (kept != nullptr) {
    const auto it = kept->open.find(key);
    if (it != kept->open.end()) return *it->second;
  }
  own = std::make_unique<TargetFolder>(target, create);
  if (kept == nullptr || !own->ok()) return *own;
  if (kept->open.size() >= kept->max_open) kept->open.clear();
  return *kept->open.emplace(std::move(key), std::move(own)).first->second;
}

}  // namespace

const Engine* engine_of(const ScanResults& results, const FoundFileRecord& record) {
  // A file found by its content is restored from its bytes, whatever holds the volume.
  if (record.by_content) return &carve_engine();
  const auto& drives = results.drives;
  if (record.drive_index >= 0 && static_cast<std::size_t>(record.drive_index) < drives.size() &&
      drives[static_cast<std::size_t>(record.drive_index)].letter == record.drive_letter)
    return drives[static_cast<std::size_t>(record.drive_index)].engine;
  // The drive list was rebuilt since the scan: the letter still names the volume.
  for (const DriveInfo& d : drives)
    if (d.letter == record.drive_letter) return d.engine;
  return nullptr;
}

// A drive listed without being read (a device that only opens when it is scanned) has a
// name from the system but no engine yet: it is recognised now. A drive with neither was
// recognised by no engine and is left untouched.
const Engine* engine_of_drive(Session& session, DriveInfo& drive) {
  if (drive.engine != nullptr || drive.fs_name.empty()) return drive.engine;
  // Through a reader, so that a volume that cannot be opened is reported as any other.
  TBuffer reader(session.sources, session.feedback, drive.letter, 1);
  if (reader.error != 0) return nullptr;
  uint8_t sector[512];
  if (reader.read(sizeof sector, sector, 0) != static_cast<int64_t>(sizeof sector)) return nullptr;
  drive.engine = engine_registry().recognise(ByteView(sector, sizeof sector), reader.volume_bytes()).engine;
  return drive.engine;
}

bool scan_drive(Session& session) {
  DriveInfo& drive = session.results.drive();
  const Engine* engine = engine_of_drive(session, drive);
  if (engine == nullptr) {
    // No file system recognised: with the content search, the whole source is searched.
    return session.carve && carve_drive(session, nullptr);
  }
  {
    // Every reader of the scan takes the backup the same way; the user learns it once.
    TBuffer reader(session.sources, session.feedback, drive.letter, 1);
    if (reader.error == 0) {
      const BootBackup* backup = reader.boot_backup();
      drive.boot_backup = backup != nullptr ? backup->where : std::string();
      if (backup != nullptr) session.feedback.out_text(session.ui(180) + backup->where, kKindPlain, false);
    }
  }
  const std::size_t first = static_cast<std::size_t>(session.results.found.found_count());
  if (!engine->scan(session)) return false;
  // The ratings so far say only whether the clusters are free: the content of those that
  // vouch for it is looked at.
  check_found_content(session, first);
  if (session.carve && !session.feedback.StopRequested) carve_drive(session, engine);
  return true;
}

RestoreOutcome restore_file(Session& session, const FoundFileRecord& record, const std::string& destination,
                            bool keep, const RestoreOptions& options, RestoredFile* report) {
  const Engine* engine = engine_of(session.results, record);
  if (engine == nullptr) return RestoreOutcome::kNoEngine;
  Feedback& fb = session.feedback;
  const TargetPath target = build_target_path(destination, record.path, record.name, keep);
  if (report != nullptr) {
    *report = RestoredFile{};
    report->path = target.full();
    report->expected = record.size;
  }
  // The folder is made (with keep) and checked handle by handle; the file is then created
  // relative to that handle, so nothing swapped in on the way can redirect it.
  std::unique_ptr<TargetFolder> own;
  const TargetFolder& folder = folder_for(session, target, keep, own);
  // A link under the file's name is a name already taken (the file gets the next free one);
  // only replacing it is refused.
  const int error = !folder.ok() ? folder.error() : options.overwrite ? folder.link_at(target.name) : 0;
  if (error != 0) {
    fb.out_text(session.ui(72) + std::strerror(error) + ": " + target.full(), kKindError, false);
    if (report != nullptr) report->reason = std::strerror(error);
    return RestoreOutcome::kUnsafeTarget;
  }
  auto file = std::make_unique<RestoreFile>(folder.fd(), target.folder_path(), target.name, options);
  // A stream's row ("report.doc:summary") on a destination that takes no ':' in names (a
  // FAT or NTFS folder): the same name with '_' for ':'.
  if (!file->ok() && file->error() == EINVAL && target.name.find(':') != std::string::npos) {
    std::string plain = target.name;
    std::replace(plain.begin(), plain.end(), ':', '_');
    if (folder.link_at(plain) == 0)
      file = std::make_unique<RestoreFile>(folder.fd(), target.folder_path(), plain, options);
  }
  if (!file->ok()) {
    fb.out_text(session.ui(72) + std::strerror(file->error()) + ": " + target.full(), kKindError, false);
    if (report != nullptr) report->reason = std::strerror(file->error());
    return RestoreOutcome::kFailed;
  }
  engine->restore(session, record, *file);
  // The words for a whole file are kept for content the rating and the written bytes vouch for.
  const std::string damage =
      restore_damage(session, record, ByteView(file->head().data(), file->head().size()));
  if (!damage.empty()) file->damaged(damage);
  switch (finish_restore(session, *file, record.size, options, report)) {
    case RestoreEnd::kComplete:
      set_modified_time(folder.fd(), file->name(), record, engine->local_times());
      return RestoreOutcome::kRestored;
    case RestoreEnd::kDamaged:
      set_modified_time(folder.fd(), file->name(), record, engine->local_times());
      return RestoreOutcome::kDamaged;
    case RestoreEnd::kInterrupted:
      return RestoreOutcome::kInterrupted;
    case RestoreEnd::kFailed:
      break;
  }
  return RestoreOutcome::kFailed;
}

bool undelete_file(Session& session, const FoundFileRecord& record, const std::string& destination, bool keep,
                   const RestoreOptions& options) {
  restore_file(session, record, destination, keep, options);
  return true;
}

bool wipe_file(Session& session, const FoundFileRecord& record) {
  const Engine* engine = engine_of(session.results, record);
  return engine != nullptr && engine->wipe(session, record);
}

bool read_mft_record(Session& session, const FoundFileRecord& record, std::array<uint8_t, 1024>& dest) {
  const Engine* engine = engine_of(session.results, record);
  return engine != nullptr && engine->read_raw_record(session, record, dest);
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
