// Clean Disk: destroys what deleted files leave behind on a whole mounted volume. Three
// erasers (the free MFT records of NTFS, the cluster tips of every file, the free space) run
// one after the other through the mounted file system; run_clean is the start button's
// sequence with its log lines, shared by the window's dialog and norvex-cli.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "volume/mount_table.h"
#include "clean/fill_write.h"
#include "i18n/ui_text.h"
#include "base/feedback.h"
#include "base/scan_results.h"
#include "volume/volume_table.h"

namespace norvex {

class WorkGuard;

// A drive as Clean Disk sees it: the drive list's figures, the raw volume behind it (read
// for the NTFS volume data) and its mount, looked up when the drive is chosen.
struct CleanDrive {
  char letter = 0;
  std::string fs_name;
  int32_t cluster_size = 0;
  int64_t total_bytes = 0;
  int64_t free_bytes = 0;
  std::string source;  // image file or block device; empty when unknown
  uint64_t offset = 0;
  uint64_t length = 0;
  const Engine* engine = nullptr;  // the engine that recognised the raw volume
  bool trust_driver = false;       // test aid: a driver known to misbehave is not refused
  std::optional<MountedVolume> mount;  // empty when the volume is not mounted

  const std::string& root() const { return mount->mount_point; }
};

// The drive of the drive list with its source from the volume table and its mount as the
// mount table shows it now.
CleanDrive clean_drive(const VolumeTable& table, const DriveInfo& drive);

struct CleanActions {
  bool directory_entries = false;
  bool cluster_tips = false;
  bool free_space = false;
  bool any() const { return directory_entries || cluster_tips || free_space; }
};

struct CleanRun {
  bool started = false;      // a drive and an action were given and the drive could be cleaned
  bool failed = false;       // an action ended with errors, or the drive cannot be cleaned
  bool interrupted = false;  // a stop was requested
  // Files the tips eraser logged as not processed. The action itself still ends " Ok", as it
  // has no failure result; a caller with an exit status counts them as errors.
  uint32_t tip_failures = 0;
};

// What the erasers work with.
struct CleanContext {
  Feedback& fb;
  const UiText& ui;
  PatternBlocks& patterns;
  const CleanDrive& drive;
  WorkGuard& guard;
  int root_fd = -1;    // the volume's root folder, checked to be on the volume's device
  bool fatal = false;  // a live file was found changed: the run stops at once
};

// True for the file systems the engines read and Clean Disk cleans: FAT12/16/32, exFAT, NTFS.
bool cleanable_file_system(const std::string& fs_name);

// Why the drive cannot be cleaned with these actions, as the log line to show (the file
// system is not one the engines recognise from the raw volume, the mount's driver is known
// to damage files); empty when it can.
std::string clean_refusal(const CleanDrive& drive, const UiText& ui, CleanActions actions);

// The start of a clean: clears StopRequested, checks the drive (none: message 100) and the
// actions (none: 101), refuses a drive that is not mounted or mounted read-only (with their
// own messages, writing nothing), then runs the chosen actions in their fixed order with
// their log lines (" Erase directory entries ...", " Ok", " Process interrupted", ...).
// Every work file is gone when it returns, also after a stop. The caller locks its controls
// around it; StopRequested is cleared again at the end.
CleanRun run_clean(Feedback& fb, const UiText& ui, PatternBlocks& patterns, const CleanDrive* drive,
                   CleanActions actions);

// The erasers. Each writes its own causes to the log; see run_clean for the summary lines.
// True when the MFT grew, so that every free record was used (NTFS only).
bool erase_directory_entries(CleanContext& c);
// Overwrites the slack behind every file's end three times; sizes and times stay. Returns
// the number of files logged as not processed (not opened, or their tip not written).
uint32_t erase_cluster_tips(CleanContext& c, int32_t cluster_size, int64_t used_bytes);
// Fills the free space three times with work files, then gives it back. False for the
// failures before anything was written.
bool erase_free_space(CleanContext& c);

// Removes a folder and everything in it, links not followed. True when it is gone.
bool delete_folder_tree(const std::string& path);

}  // namespace norvex
