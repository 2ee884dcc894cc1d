#include "clean/clean_disk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "clean/unique_fd.h"
#include "clean/work_guard.h"
#include "volume/volume_stats.h"

namespace norvex {

CleanDrive clean_drive(const VolumeTable& table, const DriveInfo& drive) {
  CleanDrive d;
  d.letter = drive.letter;
  d.fs_name = drive.fs_name;
  d.cluster_size = drive.cluster_size;
  d.total_bytes = drive.total_bytes;
  d.free_bytes = drive.free_bytes;
  if (const VolumeEntry* e = table.find(drive.letter)) {
    d.source = e->source;
    d.offset = e->offset;
    d.length = e->length;
    d.engine = e->engine;
    d.mount = find_volume_mount(e->source, e->offset);
    // A mounted volume reports its block size, which a user-space FAT driver gives as 1 KiB
    // whatever the clusters are; the tips are measured in the file system's own clusters.
    VolumeEntry raw = *e;
    raw.mount_point.clear();
    if (!raw.fs_name.empty() && sizes_from_file_system(raw) && raw.cluster_size > 0) d.cluster_size = raw.cluster_size;
  }
  return d;
}

bool cleanable_file_system(const std::string& fs_name) {
  return fs_name == "FAT" || fs_name == "FAT12" || fs_name == "FAT16" || fs_name == "FAT32" || fs_name == "exFAT" ||
         fs_name == "NTFS";
}

namespace {

// Drivers that damage live files when a file grows past its old end, or that never report a
// full volume: nothing that extends files or fills the volume runs through them.
std::string misbehaving_driver(const MountedVolume& m) {
  for (const char* name : {"fusefat"}) {
    if (m.fs_type == std::string("fuse.") + name || m.mount_source == name) return name;
  }
  return {};
}

}  // namespace

std::string clean_refusal(const CleanDrive& drive, const UiText& ui, CleanActions actions) {
  if (!cleanable_file_system(drive.fs_name)) {
    std::string what = drive.fs_name;
    if (what.empty()) what = drive.mount ? drive.mount->fs_type : std::string("?");
    return ui(121) + what;
  }
  if (drive.mount && !drive.trust_driver && (actions.cluster_tips || actions.free_space)) {
    const std::string driver = misbehaving_driver(*drive.mount);
    if (!driver.empty()) return ui(123) + driver + ui(124);
  }
  return {};
}

namespace {

// " Ok", or " Process interrupted" after a stop; an eraser's false result is logged as
// finished with errors.
void log_outcome(Feedback& fb, const UiText& ui, bool ok, CleanRun& run) {
  if (!ok) {
    fb.out_text(ui(104), kKindPlain, false);
    run.failed = true;
  } else if (fb.StopRequested) {
    fb.out_text(ui(39), kKindPlain, false);
    run.interrupted = true;
  } else {
    fb.out_text(ui(103), kKindPlain, false);
  }
}

}  // namespace

CleanRun run_clean(Feedback& fb, const UiText& ui, PatternBlocks& patterns, const CleanDrive* drive,
                   CleanActions actions) {
  CleanRun run;
  fb.StopRequested = false;
  if (!drive) {
    fb.out_text(ui(100), kKindPlain, false);
    return run;
  }
  if (!actions.any()) {
    fb.out_text(ui(101), kKindPlain, false);
    return run;
  }
  // Cleaning writes through the mounted file system only; an unmounted or read-only volume
  // is left exactly as it is.
  if (!drive->mount) {
    fb.out_text(ui(116), kKindPlain, false);
    run.failed = true;
    return run;
  }
  if (drive->mount->read_only) {
    fb.out_text(ui(117), kKindPlain, false);
    run.failed = true;
    return run;
  }
  if (const std::string refusal = clean_refusal(*drive, ui, actions); !refusal.empty()) {
    fb.out_text(refusal, kKindPlain, false);
    run.failed = true;
    return run;
  }
  // The folder opened for work must be the volume's own: another file system mounted over
  // the mount point since would be cleaned instead.
  UniqueFd root_fd(::open(drive->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat root_st {};
  if (root_fd.get() < 0 || ::fstat(root_fd.get(), &root_st) != 0 || !drive->mount->has_dev ||
      static_cast<uint64_t>(root_st.st_dev) != drive->mount->dev) {
    fb.out_text(ui(122) + drive->root(), kKindPlain, false);
    run.failed = true;
    return run;
  }
  run.started = true;
  {
    WorkGuard guard(root_fd.get());
    CleanContext c{fb, ui, patterns, *drive, guard, root_fd.get()};
    if (actions.directory_entries) {
      fb.out_text(ui(102), kKindPlain, false);
      log_outcome(fb, ui, erase_directory_entries(c), run);
    }
    if (actions.cluster_tips && !fb.StopRequested) {
      fb.out_text(ui(105), kKindPlain, false);
      run.tip_failures = erase_cluster_tips(c, drive->cluster_size, drive->total_bytes - drive->free_bytes);
      log_outcome(fb, ui, !c.fatal, run);
      if (c.fatal) fb.StopRequested = true;
    }
    if (actions.free_space && !fb.StopRequested) {
      fb.out_text(ui(106), kKindPlain, false);
      log_outcome(fb, ui, erase_free_space(c), run);
    }
    // The erasers removed their work files; whatever is still there is named.
    const std::string prefix = drive->root().ends_with('/') ? drive->root() : drive->root() + "/";
    for (const std::string& left : guard.remove_recorded()) {
      fb.out_text(ui(130) + prefix + left, kKindPlain, false);
      run.failed = true;
    }
    if (c.fatal) {
      run.failed = true;
      fb.StopRequested = false;
    }
  }
  if (fb.StopRequested) run.interrupted = true;
  fb.StopRequested = false;
  return run;
}

}  // namespace norvex
