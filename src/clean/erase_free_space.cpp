// Erasing free space: work files fill the volume, each byte written three times, and are
// removed again. Phase 1 writes large unbuffered runs, phase 2 the rest a large run no longer
// takes, phase 3 small files, each taking one more file record and whatever still fits.
#include <fcntl.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "clean/clean_disk.h"
#include "clean/hidden.h"
#include "clean/unique_fd.h"
#include "clean/work_guard.h"
#include "recovery/size_text.h"

namespace norvex {

namespace {

constexpr int64_t kClustersPerRun = 256;
constexpr int64_t kSmallFileRun = 4096;

// True when a user quota with a block limit applies to this user on the mounted device.
// Reserved blocks of the file system are no quota: they only leave some space out of reach.
bool user_quota_limits(const MountedVolume& m) {
  struct stat st {};
  if (m.mount_source.empty() || ::stat(m.mount_source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  dqblk q{};
  if (::quotactl(QCMD(Q_GETQUOTA, USRQUOTA), m.mount_source.c_str(), static_cast<int>(::getuid()),
                 reinterpret_cast<caddr_t>(&q)) != 0) {
    return false;
  }
  return (q.dqb_valid & QIF_BLIMITS) != 0 && (q.dqb_bhardlimit != 0 || q.dqb_bsoftlimit != 0);
}

// The work files of one run, in opening order. Where the file system unlinks an open file
// safely, each is unlinked at once and goes when closed; elsewhere each keeps its name until
// it is closed and is then removed, and the guard knows about it meanwhile.
class WorkFiles {
 public:
  WorkFiles(int root_fd, bool unlink_at_once, WorkGuard::State& guard)
      : root_fd_(root_fd), unlink_at_once_(unlink_at_once), guard_(guard) {}
  ~WorkFiles() { close_all(); }

  // Opens a work file; -1 with errno set when it cannot be created.
  int open(const std::string& name, int flags, uint32_t guard_bit, uint64_t number) {
    int fd = ::openat(root_fd_, name.c_str(), flags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (flags & O_DIRECT) && errno == EINVAL) {
      fd = ::openat(root_fd_, name.c_str(), (flags & ~O_DIRECT) | O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) return -1;
    if (unlink_at_once_ && ::unlinkat(root_fd_, name.c_str(), 0) == 0) {
      files_.push_back({fd, std::string()});
      return fd;
    }
    set_hidden_attribute(fd);
    files_.push_back({fd, name});
    if (guard_bit != 0) guard_.deltemp |= guard_bit;
    if (number != 0) {
      if (guard_.numbered_first == 0) guard_.numbered_first = number;
      guard_.numbered_last = number + 1;
    }
    return fd;
  }

  // Closes every file in opening order; a named one is removed right after its close.
  void close_all() {
    for (const File& f : files_) {
      ::close(f.fd);
      if (!f.name.empty()) ::unlinkat(root_fd_, f.name.c_str(), 0);
    }
    files_.clear();
    guard_.deltemp = 0;
    guard_.numbered_first = 0;
    guard_.numbered_last = 0;
  }

 private:
  struct File {
    int fd;
    std::string name;
  };
  int root_fd_;
  bool unlink_at_once_;
  WorkGuard::State& guard_;
  std::vector<File> files_;
};

}  // namespace

bool erase_free_space(CleanContext& c) {
  Feedback& fb = c.fb;
  const UiText& ui = c.ui;
  const std::string& root = c.drive.root();
  struct statvfs vs {};
  if (::statvfs(root.c_str(), &vs) != 0 || vs.f_bsize == 0) {
    fb.out_text(ui(109) + std::to_string(errno), kKindPlain, false);
    return false;
  }
  const int64_t unit = static_cast<int64_t>(vs.f_frsize != 0 ? vs.f_frsize : vs.f_bsize);
  const int64_t cluster = static_cast<int64_t>(vs.f_bsize);
  const int64_t free_total = static_cast<int64_t>(vs.f_bfree) * unit;
  if (user_quota_limits(*c.drive.mount)) {
    fb.out_text(ui(111), kKindPlain, false);
    return false;
  }

  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A user-space file system may hide an unlinked open file under a new name, and some
  // (fusefat) lose it that way: there the work files keep their names until closed.
  WorkFiles files(root_fd.get(), !c.drive.mount->fuse, c.guard.state());
  FillTarget big;
  big.fd = root_fd.get() < 0 ? -1 : files.open(kDeltempNames[0], O_TRUNC | O_DIRECT, 1, 0);
  if (big.fd < 0) {
    fb.out_text(ui(112) + std::to_string(errno), kKindPlain, false);
    return false;
  }
  const int status = ::fcntl(big.fd, F_GETFL);
  big.direct = status >= 0 && (status & O_DIRECT) != 0;
  big.sync_passes = !big.direct;

  int64_t chunk = kClustersPerRun * cluster;
  fb.set_progress_max(100);
  fb.set_progress_position(0);
  c.patterns.invalidate();
  int64_t written = 0;
  int64_t count = 0;

  // Phase 1: large unbuffered runs until one no longer fits.
  while (chunk > cluster && !fb.StopRequested) {
    fb.pump_messages();
    const FillOutcome r = fill_write(big, chunk, c.patterns, fb);
    written += r.covered;
    if (!r.ok) break;
    ++count;
    if (count % 10 == 0 && free_total > 0) fb.set_progress_position(std::min<int64_t>(100, written * 100 / free_total));
  }

  // Phase 2: the rest, write-through, in runs that shrink while they do not fit. A run that
  // fits nothing at all is halved rather than shortened a byte at a time, which would take a
  // write per byte of the run on a full volume.
  FillTarget rest;
  rest.fd = files.open(kDeltempNames[1], O_EXCL | O_DSYNC, 2, 0);
  for (int64_t size = chunk; rest.fd >= 0 && size > 0 && !fb.StopRequested;) {
    fb.pump_messages();
    const FillOutcome r = fill_write(rest, size, c.patterns, fb);
    if (!r.ok && r.covered == 0) size /= 2;
  }

  // Phase 3: small files, each one more file record, until none can be made or none takes
  // a single byte. Each file starts again from a full run: a file kept inside its record
  // takes some hundred bytes, and a run size carried over from the file before would make
  // every later file grow a byte at a time.
  for (uint64_t number = 1; !fb.StopRequested; ++number) {
    fb.pump_messages();
    FillTarget small;
    small.fd = files.open(numbered_name(number), O_EXCL, 0, number);
    if (small.fd < 0) break;
    bool took = false;
    for (int64_t s = kSmallFileRun; s > 0 && !fb.StopRequested;) {
      fb.pump_messages();
      const FillOutcome r = fill_write(small, s, c.patterns, fb);
      if (r.covered > 0) took = true;
      if (!r.ok && r.covered == 0) s /= 2;
    }
    if (!took) break;
  }

  // With the volume full, what is still free is what this user may not write: the blocks a
  // file system keeps for the administrator or for itself. Say how much stayed as it was.
  struct statvfs full {};
  if (!fb.StopRequested && ::statvfs(root.c_str(), &full) == 0 && full.f_bfree > 0) {
    fb.out_text(ui(118) + size_text(static_cast<int64_t>(full.f_bfree) * unit), kKindPlain, false);
  }
  files.close_all();
  fb.set_progress_position(100);
  return true;
}

}  // namespace norvex
