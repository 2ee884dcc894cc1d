// Clean Disk's work files must never outlive the run, even when the program is killed. Where
// the file system allows it the erasers unlink each file right after creating it; the work
// folders of the directory-entry eraser, and every work file on file systems that cannot
// unlink an open file safely, keep their names while the run needs them. For those, a small
// watcher process waits for this one to end and removes whatever is still recorded as
// present when it ended without cleaning up. It also gives back a live file that was left
// extended over its tip.
//
// Only what the run created itself is ever recorded: every work file and folder is created
// under a name that did not exist (O_EXCL, mkdir), and a name that is taken is passed over.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace norvex {

// Names of the work files and folders, in the volume's root folder.
std::string tmpdir_name(uint32_t index);     // "TMPDIR000000"
std::string numbered_name(uint64_t number);  // "000000000001"
std::string deltemp_name(uint32_t number);   // "DELTEMP00000"
inline constexpr const char* kDeltempNames[2] = {"DELTEMP00000", "DELTEMP00001"};
inline constexpr uint32_t kFilesPerTmpdir = 3000;

// Removes a work file that is no longer open: cut to nothing and renamed to a one-character
// name first, so that the entry the file system leaves behind holds neither its name nor its
// data. True when it is gone (also when it was gone already). No allocation: the watcher uses it.
bool remove_work_file(int dir_fd, const char* name);

class WorkGuard {
 public:
  static constexpr uint32_t kMaxFolders = 2048;
  static constexpr uint32_t kMaxSkipped = 256;
  static constexpr std::size_t kMaxPath = 4096;

  // What is present now; written by this process, read by the watcher after this one ended.
  struct State {
    // Work folders in creation order by their numbers; folders before tmpdirs_first are gone.
    std::atomic<uint32_t> tmpdirs{0};
    std::atomic<uint32_t> tmpdirs_first{0};
    std::atomic<uint32_t> folder_numbers[kMaxFolders]{};
    // Files first .. n-1 of the work folders; file f in folder f / 3000 of the list.
    std::atomic<uint64_t> tmpdir_files_first{0};
    std::atomic<uint64_t> tmpdir_files{0};
    // DELTEMP files by their number + 1; 0 for none.
    std::atomic<uint32_t> deltemp[2]{};
    // Numbered files first .. last-1 in the root, less the numbers that were taken already.
    std::atomic<uint64_t> numbered_first{0};
    std::atomic<uint64_t> numbered_last{0};
    std::atomic<uint32_t> skipped_count{0};
    std::atomic<uint64_t> skipped[kMaxSkipped]{};
    // A live file while its tip is written: its path, its size and times before, and the
    // largest size the run gives it. tip_set is 1 while the record is valid.
    std::atomic<uint32_t> tip_set{0};
    char tip_path[kMaxPath]{};
    int64_t tip_size = 0;
    int64_t tip_limit = 0;
    timespec tip_times[2]{};
  };

  // Starts the watcher for the folder open as `root_fd` (the volume's mount point; the fd
  // stays the caller's). Without one (fork refused) everything still works; only a killed
  // run can leave files behind.
  explicit WorkGuard(int root_fd);
  ~WorkGuard();
  WorkGuard(const WorkGuard&) = delete;
  WorkGuard& operator=(const WorkGuard&) = delete;

  State& state() { return *state_; }
  bool watching() const { return watcher_ > 0; }

  // Removes every work file and folder still recorded; what is removed is no longer
  // recorded, what could not be removed stays recorded (the watcher tries again) and is
  // returned by its path under the root. `folder_done` is told after each work folder.
  std::vector<std::string> remove_recorded(void (*folder_done)(void*, uint32_t, uint32_t) = nullptr,
                                           void* ctx = nullptr);

  // Records the live file at `path` before its tip is written, and drops the record after.
  void tip_begin(const std::string& path, int64_t size, int64_t limit, const timespec times[2]);
  void tip_end() { state_->tip_set = 0; }

 private:
  State* state_ = nullptr;
  State* local_ = nullptr;
  int root_fd_ = -1;
  int pipe_write_ = -1;
  pid_t watcher_ = -1;
};

}  // namespace norvex
