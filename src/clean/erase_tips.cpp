// Erasing cluster tips: the bytes between a file's end and the end of its last cluster still
// hold what was there before. Each file is extended over its tip with the three patterns and
// cut back to its size; its times are set back.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>

#include "clean/clean_disk.h"
#include "clean/unique_fd.h"

namespace norvex {

namespace {

// Folders deeper than this are not entered: every level holds one open descriptor.
constexpr int kMaxDepth = 512;

int open_for_tip(int dir_fd, const char* name);

class TipWalk {
 public:
  TipWalk(CleanContext& c, int32_t cluster_size, int64_t used_bytes, dev_t dev)
      : c_(c), cluster_(cluster_size), total_(used_bytes), dev_(dev) {}

  // Walks the open folder `dir_fd` (taken over), depth first, in the order the file system
  // lists its entries.
  void walk(int dir_fd, const std::string& folder, int depth);
  void file_entry(int dir_fd, const char* name, const std::string& path, const struct stat& st);
  void wipe_file_tip(UniqueFd fd, const std::string& path, int64_t size);
  uint32_t failures() const { return failures_; }

 private:
  void error(int code, const std::string& path) {
    ++failures_;
    c_.fb.out_text(c_.ui(72) + std::to_string(code) + " " + path, kKindPlain, false);
  }

  CleanContext& c_;
  int32_t cluster_;
  int64_t total_;
  int64_t done_ = 0;
  uint32_t count_ = 0;
  uint32_t failures_ = 0;
  dev_t dev_;
};

void TipWalk::walk(int dir_fd, const std::string& folder, int depth) {
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return;
  }
  Feedback& fb = c_.fb;
  while (!fb.StopRequested) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) break;
    fb.pump_messages();
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string path = folder + name;
    if (S_ISDIR(st.st_mode)) {
      // Another file system mounted inside this one is not this drive.
      if (st.st_dev != dev_ || depth >= kMaxDepth) continue;
      const int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk(sub, path + "/", depth + 1);
    } else if (S_ISREG(st.st_mode)) {
      file_entry(::dirfd(dir), e->d_name, path, st);
    }
  }
  ::closedir(dir);
}

void TipWalk::file_entry(int dir_fd, const char* name, const std::string& path, const struct stat& st) {
  // Fewer blocks than bytes: the file is sparse, compressed or kept inside its record, and
  // has no cluster tip of its own.
  const bool holey = static_cast<int64_t>(st.st_blocks) * 512 < static_cast<int64_t>(st.st_size);
  if (!holey) {
    ++count_;
    // A read-only file is made writable for its owner while its tip is written, where the
    // file cannot be opened for writing as it is.
    const bool read_only = (st.st_mode & S_IWUSR) == 0;
    int fd = open_for_tip(dir_fd, name);
    bool changed_mode = false;
    if (fd < 0 && read_only && (errno == EACCES || errno == EPERM)) {
      changed_mode = ::fchmodat(dir_fd, name, (st.st_mode & 07777) | S_IWUSR, 0) == 0;
      if (changed_mode) fd = open_for_tip(dir_fd, name);
    }
    if (fd < 0) {
      error(errno, path);
    } else {
      wipe_file_tip(UniqueFd(fd), path, static_cast<int64_t>(st.st_size));
    }
    if (changed_mode) ::fchmodat(dir_fd, name, st.st_mode & 07777, 0);
  }
  done_ += static_cast<int64_t>(st.st_size);
  if (count_ % 500 == 0) {
    const double ratio = total_ > 0 ? static_cast<double>(done_) / static_cast<double>(total_) * 100.0 : 100.0;
    c_.fb.set_progress_position(static_cast<int64_t>(std::min(100.0, std::nearbyint(ratio))));
  }
}

// Write-through, so that each of the three passes reaches the device.
int open_for_tip(int dir_fd, const char* name) {
  return ::openat(dir_fd, name, O_RDWR | O_DSYNC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

void TipWalk::wipe_file_tip(UniqueFd fd, const std::string& path, int64_t size) {
  // A write lease is granted only while no other program has the file open: a file in use
  // is skipped, as the exclusive open skips it on other systems. File systems without leases
  // do not keep the file from being processed.
  const bool leased = ::fcntl(fd.get(), F_SETLEASE, F_WRLCK) == 0;
  if (!leased && (errno == EAGAIN || errno == EBUSY)) {
    error(errno, path);
    return;
  }
  struct stat st {};
  int flags = 0;
  const bool no_tip = ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_COMPR_FL | FS_ENCRYPT_FL)) != 0;
  if (!no_tip && ::fstat(fd.get(), &st) == 0 && st.st_size == size && cluster_ > 0) {
    const int64_t tip = (size / cluster_ + 1) * cluster_ - size;
    if (tip > 0 && tip < cluster_ && ::lseek(fd.get(), size, SEEK_SET) == size) {
      FillTarget target{fd.get(), false, false};
      // The tip's overwrite is not a result the walk stops for, but a file whose tip could
      // not be written (fusefat refuses writes to files it did not create) is named in the log.
      const int before = errno;
      errno = 0;
      if (!fill_write(target, tip, c_.patterns, c_.fb).ok) error(errno != 0 ? errno : EIO, path);
      errno = before;
      // Cut back to exactly the old size, whatever the fill managed.
      while (::ftruncate(fd.get(), size) != 0 && errno == EINTR) {
      }
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(fd.get(), times);
  }
  if (leased) ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
}

}  // namespace

uint32_t erase_cluster_tips(CleanContext& c, int32_t cluster_size, int64_t used_bytes) {
  uint32_t failures = 0;
  c.fb.set_progress_max(100);
  c.fb.set_progress_position(0);
  const std::string root = c.drive.root();
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    TipWalk walk(c, cluster_size, used_bytes, st.st_dev);
    walk.walk(fd, root.ends_with('/') ? root : root + "/", 0);
    failures = walk.failures();
  } else if (fd >= 0) {
    ::close(fd);
  }
  c.fb.set_progress_position(100);
  return failures;
}

}  // namespace norvex
