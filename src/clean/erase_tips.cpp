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
#include <csignal>
#include <cstring>
#include <vector>
#include <string>

#include "clean/clean_disk.h"
#include "clean/unique_fd.h"
#include "clean/work_guard.h"

namespace norvex {

namespace {

// Folders deeper than this are not entered: every level holds one open descriptor.
constexpr int kMaxDepth = 512;

int open_for_tip(int dir_fd, const char* name);

// Set by SIGIO: another program opened the file whose lease this run holds.
volatile sig_atomic_t g_lease_broken = 0;
void on_lease_break(int) { g_lease_broken = 1; }

class TipWalk {
 public:
  TipWalk(CleanContext& c, int32_t cluster_size, int64_t used_bytes, dev_t dev)
      : c_(c), cluster_(cluster_size), total_(used_bytes), dev_(dev) {}

  // Walks the open folder `dir_fd` (taken over), depth first, in the order the file system
  // lists its entries.
  void walk(int dir_fd, const std::string& folder, int depth);
  void file_entry(int dir_fd, const char* name, const std::string& path, const struct stat& st);
  void wipe_file_tip(UniqueFd fd, const std::string& path, const struct stat& measured);
  uint32_t failures() const { return failures_; }

 private:
  void error(int code, const std::string& path) {
    ++failures_;
    c_.fb.out_text(c_.ui(72) + std::to_string(code) + " " + path, kKindPlain, false);
  }
  // A file left as it was, its tip not written.
  void skip(const std::string& why, const std::string& path) {
    ++failures_;
    c_.fb.out_text(why + path, kKindPlain, false);
  }
  // A live file that is not as it was: the run stops at once.
  void fatal(const std::string& why, const std::string& path) {
    ++failures_;
    c_.fatal = true;
    c_.fb.StopRequested = true;
    c_.fb.out_text(why + path, kKindPlain, false);
  }

  CleanContext& c_;
  int32_t cluster_;
  int64_t total_;
  int64_t done_ = 0;
  uint32_t count_ = 0;
  uint32_t failures_ = 0;
  dev_t dev_;
  bool ask_flags_ = true;
  std::vector<uint8_t> before_;
  std::vector<uint8_t> after_;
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
  // Fewer blocks than bytes: the file is sparse or compressed and has no cluster tip of its
  // own. On NTFS, a file with less than a cluster allocated is kept inside its MFT record
  // (ntfs-3g counts its bytes there): writing past its end would only move it out.
  const int64_t size = static_cast<int64_t>(st.st_size);
  const int64_t allocated = static_cast<int64_t>(st.st_blocks) * 512;
  const bool resident = c_.drive.fs_name == "NTFS" && size > 0 && allocated < cluster_;
  const bool own_clusters = allocated >= size && !resident;
  if (st.st_nlink > 1) {
    // Another name of the same file may be open elsewhere, where a lease on this name does
    // not reach (a user-space file system gives each name its own inode).
    skip(c_.ui(128), path);
  } else if (own_clusters && !c_.fatal) {
    ++count_;
    // The passes of a batch of files reach the device together.
    if (count_ % 64 == 0) ::syncfs(c_.root_fd);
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
      wipe_file_tip(UniqueFd(fd), path, st);
    }
    if (changed_mode) ::fchmodat(dir_fd, name, st.st_mode & 07777, 0);
  }
  done_ += size;
  if (count_ % 500 == 0) {
    const double ratio = total_ > 0 ? static_cast<double>(done_) / static_cast<double>(total_) * 100.0 : 100.0;
    c_.fb.set_progress_position(static_cast<int64_t>(std::min(100.0, std::nearbyint(ratio))));
  }
}

int open_for_tip(int dir_fd, const char* name) {
  return ::openat(dir_fd, name, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// Reads up to n bytes at `at`; the count read before the end of the file, -1 on an error.
int64_t read_up_to(int fd, uint8_t* buf, int64_t n, int64_t at) {
  int64_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, buf + done, static_cast<std::size_t>(n - done), at + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += got;
  }
  return done;
}

bool read_exactly(int fd, uint8_t* buf, int64_t n, int64_t at) { return read_up_to(fd, buf, n, at) == n; }

bool write_exactly(int fd, const uint8_t* buf, int64_t n, int64_t at) {
  int64_t done = 0;
  while (done < n) {
    const ssize_t put = ::pwrite(fd, buf + done, static_cast<std::size_t>(n - done), at + done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += put;
  }
  return true;
}

// The bytes as the file system holds them, not as this process's cache holds them.
int64_t read_from_volume(int fd, uint8_t* buf, int64_t n, int64_t at) {
  ::posix_fadvise(fd, at, n, POSIX_FADV_DONTNEED);
  return read_up_to(fd, buf, n, at);
}

bool same_change(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void TipWalk::wipe_file_tip(UniqueFd fd, const std::string& path, const struct stat& measured) {
  const int64_t size = static_cast<int64_t>(measured.st_size);
  // A write lease is granted only while no other program has the file open: a file in use
  // is skipped, as the exclusive open skips it on other systems. Another program that opens
  // it later breaks the lease (SIGIO): the file is given back at once. File systems without
  // leases do not keep the file from being processed.
  g_lease_broken = 0;
  const bool leased = ::fcntl(fd.get(), F_SETLEASE, F_WRLCK) == 0;
  if (!leased && (errno == EAGAIN || errno == EBUSY)) {
    error(errno, path);
    return;
  }
  struct Unlease {
    int fd;
    bool on;
    ~Unlease() {
      if (on) ::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
  } unlease{fd.get(), leased};
  struct stat st {};
  // A file system without the flags (a user-space one answers each call with a round trip and
  // a refusal) is not asked again.
  int flags = 0;
  bool no_tip = false;
  if (ask_flags_) {
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
      no_tip = (flags & (FS_COMPR_FL | FS_ENCRYPT_FL)) != 0;
    } else if (errno == ENOTTY || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      ask_flags_ = false;
    }
  }
  if (no_tip || cluster_ <= 0 || ::fstat(fd.get(), &st) != 0) return;
  if (!same_change(st, measured)) {
    skip(c_.ui(129), path);
    return;
  }
  const int64_t tip = (size / cluster_ + 1) * cluster_ - size;
  if (tip <= 0 || tip >= cluster_ || !c_.patterns.prepare()) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(fd.get(), times);
    return;
  }
  // The live bytes of the last cluster, to compare with after the cut.
  const int64_t tail_at = size / cluster_ * cluster_;
  const int64_t tail = size - tail_at;
  before_.resize(static_cast<std::size_t>(tail));
  after_.resize(static_cast<std::size_t>(std::max(tail + 1, tip)));
  if (!read_exactly(fd.get(), before_.data(), tail, tail_at)) {
    error(errno != 0 ? errno : EIO, path);
    return;
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  c_.guard.tip_begin(path, size, size + tip, times);

  // Gives the file back as it was: its size (when nobody else changed it) and its times.
  auto give_back = [&](bool cut) {
    if (cut) {
      while (::ftruncate(fd.get(), size) != 0 && errno == EINTR) {
      }
    }
  };
  // The times go back last, after every read of the checks.
  struct TimesBack {
    int fd;
    const timespec* times;
    WorkGuard& guard;
    ~TimesBack() {
      ::futimens(fd, times);
      guard.tip_end();
    }
  } times_back{fd.get(), times, c_.guard};

  bool wrote = true;
  bool readback = true;
  for (int k = 0; k < 3 && wrote && readback && !g_lease_broken; ++k) {
    c_.fb.pump_messages();
    wrote = write_exactly(fd.get(), c_.patterns.block(k), tip, size);
    if (wrote && !g_lease_broken) {
      readback = read_exactly(fd.get(), after_.data(), tip, size) &&
                 std::memcmp(after_.data(), c_.patterns.block(k), static_cast<std::size_t>(tip)) == 0;
    }
  }
  if (g_lease_broken) {
    give_back(true);
    skip(c_.ui(127), path);
    return;
  }
  const int write_error = errno;
  struct stat written {};
  const bool stat_ok = ::fstat(fd.get(), &written) == 0;
  // Only the file as this run left it is cut: a file another program has grown or changed
  // since keeps what it holds.
  if (wrote && readback && stat_ok && written.st_size == size + tip) {
    readback = read_from_volume(fd.get(), after_.data(), tip, size) == tip &&
               std::memcmp(after_.data(), c_.patterns.block(2), static_cast<std::size_t>(tip)) == 0;
  }
  struct stat now {};
  if (g_lease_broken) {
    give_back(true);
    skip(c_.ui(127), path);
    return;
  }
  if (!stat_ok || ::fstat(fd.get(), &now) != 0 || !same_change(now, written) ||
      (written.st_size != size + tip && written.st_size != size)) {
    give_back(false);
    skip(c_.ui(129), path);
    return;
  }
  give_back(true);
  if (!wrote) error(write_error != 0 ? write_error : EIO, path);
  if (wrote && !readback) {
    fatal(c_.ui(126), path);
    return;
  }
  // The live bytes and the size must be exactly what they were: the last cluster reads back
  // as before, and not a byte more.
  if (read_from_volume(fd.get(), after_.data(), tail + 1, tail_at) != tail ||
      std::memcmp(after_.data(), before_.data(), static_cast<std::size_t>(tail)) != 0) {
    fatal(c_.ui(125), path);
  }
}

}  // namespace

uint32_t erase_cluster_tips(CleanContext& c, int32_t cluster_size, int64_t used_bytes) {
  uint32_t failures = 0;
  c.fb.set_progress_max(100);
  c.fb.set_progress_position(0);
  const std::string root = c.drive.root();
  const int fd = c.root_fd >= 0 ? ::openat(c.root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  // A lease break must not end the program: it gives the file back instead.
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = on_lease_break;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  const bool handled = ::sigaction(SIGIO, &sa, &old) == 0;
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    TipWalk walk(c, cluster_size, used_bytes, st.st_dev);
    walk.walk(fd, root.ends_with('/') ? root : root + "/", 0);
    failures = walk.failures();
  } else if (fd >= 0) {
    ::close(fd);
  }
  // The tips of the last batch of files reach the device.
  if (c.root_fd >= 0) ::syncfs(c.root_fd);
  if (handled) ::sigaction(SIGIO, &old, nullptr);
  c.fb.set_progress_position(100);
  return failures;
}

}  // namespace norvex
