// Clean Disk's work files must never outlive the run, even when the program is killed. Where
// the file system allows it the erasers unlink each file right after creating it; the work
// folders of the directory-entry eraser, and every work file on file systems that cannot
// unlink an open file safely, keep their names while the run needs them. For those, a small
// watcher process waits for this one to end and removes whatever is still recorded as
// present when it ended without cleaning up.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace norvex {

// Names of the work files and folders, in the volume's root folder.
std::string tmpdir_name(uint32_t index);     // "TMPDIR000000"
std::string numbered_name(uint64_t number);  // "000000000001"
inline constexpr const char* kDeltempNames[2] = {"DELTEMP00000", "DELTEMP00001"};
inline constexpr uint32_t kFilesPerTmpdir = 3000;

class WorkGuard {
 public:
  // What is present now; written by this process, read by the watcher after this one ended.
  struct State {
    std::atomic<uint32_t> tmpdirs{0};        // TMPDIR000000 .. tmpdirs-1
    std::atomic<uint64_t> tmpdir_files{0};   // files 0 .. n-1, file f in folder f / 3000
    std::atomic<uint32_t> deltemp{0};        // bit k: DELTEMP0000k
    std::atomic<uint64_t> numbered_first{0};  // numbered files first .. last-1
    std::atomic<uint64_t> numbered_last{0};
  };

  // Starts the watcher for the folder `root` (the volume's mount point). Without one (fork
  // refused) everything still works; only a killed run can leave files behind.
  explicit WorkGuard(const std::string& root);
  ~WorkGuard();
  WorkGuard(const WorkGuard&) = delete;
  WorkGuard& operator=(const WorkGuard&) = delete;

  State& state() { return *state_; }
  bool watching() const { return watcher_ > 0; }

 private:
  State* state_ = nullptr;
  State local_;
  int pipe_write_ = -1;
  pid_t watcher_ = -1;
};

}  // namespace norvex
