#include "clean/clean_disk.h"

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
    d.mount = find_volume_mount(e->source, e->offset);
    // A mounted volume reports its block size, which a user-space FAT driver gives as 1 KiB
    // whatever the clusters are; the tips are measured in the file system's own clusters.
    VolumeEntry raw = *e;
    raw.mount_point.clear();
    if (!raw.fs_name.empty() && sizes_from_file_system(raw) && raw.cluster_size > 0) d.cluster_size = raw.cluster_size;
  }
  return d;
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
  run.started = true;
  {
    WorkGuard guard(drive->root());
    CleanContext c{fb, ui, patterns, *drive, guard};
    if (actions.directory_entries) {
      fb.out_text(ui(102), kKindPlain, false);
      log_outcome(fb, ui, erase_directory_entries(c), run);
    }
    if (actions.cluster_tips && !fb.StopRequested) {
      fb.out_text(ui(105), kKindPlain, false);
      run.tip_failures = erase_cluster_tips(c, drive->cluster_size, drive->total_bytes - drive->free_bytes);
      log_outcome(fb, ui, true, run);
    }
    if (actions.free_space && !fb.StopRequested) {
      fb.out_text(ui(106), kKindPlain, false);
      log_outcome(fb, ui, erase_free_space(c), run);
    }
  }
  if (fb.StopRequested) run.interrupted = true;
  fb.StopRequested = false;
  return run;
}

}  // namespace norvex
