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
#include "volume/volume_stats.h"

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

// The work files of one run, in opening order, each created under a name that was free.
// Where the file system unlinks an open file safely, each is unlinked at once and goes when
// closed; elsewhere each keeps its name until it is closed and is then removed, and the
// guard knows about it meanwhile.
class WorkFiles {
 public:
  WorkFiles(int root_fd, bool unlink_at_once, WorkGuard& guard)
      : root_fd_(root_fd), unlink_at_once_(unlink_at_once), guard_(guard) {}
  ~WorkFiles() { close_all(); }

  // Opens "DELTEMP" + five digits for phase `k` (0 or 1), the first number from 2 k on that
  // is free; -1 with errno set when none can be created.
  int open_deltemp(int k, int flags) {
    for (uint32_t n = static_cast<uint32_t>(k); n < 100000; n += 2) {
      const std::string name = deltemp_name(n);
      const int fd = create(name, flags);
      if (fd >= 0) {
        if (!unlinked_) guard_.state().deltemp[k] = n + 1;
        return fd;
      }
      if (errno != EEXIST) return -1;
    }
    return -1;
  }

  // Opens the numbered file `number`; -1 with errno EEXIST when the name is taken (the
  // number is then passed over for good).
  int open_numbered(uint64_t number, int flags) {
    WorkGuard::State& s = guard_.state();
    const int fd = create(numbered_name(number), flags);
    if (fd < 0 && errno == EEXIST) {
      const uint32_t k = s.skipped_count.load();
      if (k >= WorkGuard::kMaxSkipped) {
        errno = ENOSPC;
        return -1;
      }
      s.skipped[k] = number;
      s.skipped_count = k + 1;
      errno = EEXIST;
      return -1;
    }
    if (fd >= 0 && !unlinked_) {
      if (s.numbered_last.load() == 0) s.numbered_first = number;
      s.numbered_last = number + 1;
    }
    return fd;
  }

  // Closes every file in opening order: each named one is emptied first, so that the
  // records it leaves hold no data; then the guard removes the named ones.
  // The name the last file was created under.
  const std::string& last_name() const { return last_name_; }

  void close_all() {
    for (const File& f : files_) {
      if (f.named) ::ftruncate(f.fd, 0);
      ::close(f.fd);
    }
    files_.clear();
  }

 private:
  int create(const std::string& name, int flags) {
    last_name_ = name;
    int fd = ::openat(root_fd_, name.c_str(), flags | O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (flags & O_DIRECT) && errno == EINVAL) {
      fd = ::openat(root_fd_, name.c_str(), (flags & ~O_DIRECT) | O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
    }
    unlinked_ = false;
    if (fd < 0) return -1;
    if (unlink_at_once_ && ::unlinkat(root_fd_, name.c_str(), 0) == 0) {
      unlinked_ = true;
      files_.push_back({fd, false});
      return fd;
    }
    set_hidden_attribute(fd);
    files_.push_back({fd, true});
    return fd;
  }

  struct File {
    int fd;
    bool named;
  };
  int root_fd_;
  bool unlink_at_once_;
  bool unlinked_ = false;
  WorkGuard& guard_;
  std::vector<File> files_;
  std::string last_name_;
};

// The free bytes the volume's own structures give, read raw from its source after the
// mounted file system was flushed; -1 when they cannot be read.
int64_t raw_free_bytes(const CleanDrive& d, int root_fd) {
  if (d.source.empty() || !d.engine) return -1;
  ::syncfs(root_fd);
  VolumeEntry e;
  e.letter = d.letter != 0 ? d.letter : 'c';
  e.source = d.source;
  e.offset = d.offset;
  e.length = d.length;
  e.fs_name = d.fs_name;
  e.engine = d.engine;
  if (!sizes_from_file_system(e) || e.free_bytes < 0) return -1;
  return e.free_bytes;
}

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

  // The fill never writes more than the volume's own structures count as free: a driver
  // that never reports a full volume must not grow its image or overwrite live data.
  const int64_t raw_free = raw_free_bytes(c.drive, c.root_fd);
  if (raw_free < 0) {
    fb.out_text(ui(110) + std::to_string(EIO), kKindPlain, false);
    return false;
  }
  int64_t budget = raw_free;
  auto bounded = [&](int64_t n) { return std::min(n, budget); };
  // A run that does not read back as written means the driver puts writes somewhere else,
  // perhaps into live files: the run stops at once.
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  std::string misplaced;
  auto read_back = [&](const FillOutcome& r, const std::string& name) {
    if (r.read_back) return true;
    misplaced = prefix + name;
    c.fatal = true;
    fb.StopRequested = true;
    return false;
  };

  // A user-space file system may hide an unlinked open file under a new name, and some
  // (fusefat) lose it that way: there the work files keep their names until closed.
  WorkFiles files(c.root_fd, !c.drive.mount->fuse, c.guard);
  FillTarget big;
  big.fd = files.open_deltemp(0, O_DIRECT);
  if (big.fd < 0) {
    fb.out_text(ui(112) + std::to_string(errno), kKindPlain, false);
    return false;
  }
  const int status = ::fcntl(big.fd, F_GETFL);
  big.direct = status >= 0 && (status & O_DIRECT) != 0;
  big.sync_passes = !big.direct;
  big.verify = true;
  const std::string big_name = files.last_name();

  int64_t chunk = kClustersPerRun * cluster;
  fb.set_progress_max(100);
  fb.set_progress_position(0);
  c.patterns.invalidate();
  int64_t written = 0;
  int64_t count = 0;

  // Phase 1: large unbuffered runs until one no longer fits.
  while (chunk > cluster && !fb.StopRequested && budget >= chunk) {
    fb.pump_messages();
    const FillOutcome r = fill_write(big, chunk, c.patterns, fb);
    written += r.covered;
    budget -= r.covered;
    if (!read_back(r, big_name) || !r.ok) break;
    ++count;
    if (count % 10 == 0 && free_total > 0) fb.set_progress_position(std::min<int64_t>(100, written * 100 / free_total));
  }

  // Phase 2: the rest, write-through, in runs that shrink while they do not fit. A run that
  // fits nothing at all is halved rather than shortened a byte at a time, which would take a
  // write per byte of the run on a full volume.
  FillTarget rest;
  rest.fd = budget > 0 && !c.fatal ? files.open_deltemp(1, O_DSYNC) : -1;
  rest.verify = true;
  const std::string rest_name = files.last_name();
  for (int64_t size = chunk; rest.fd >= 0 && size > 0 && budget > 0 && !fb.StopRequested;) {
    fb.pump_messages();
    const FillOutcome r = fill_write(rest, bounded(size), c.patterns, fb);
    budget -= r.covered;
    if (!read_back(r, rest_name)) break;
    if (!r.ok && r.covered == 0) size /= 2;
  }

  // Phase 3: small files, each one more file record, until none can be made or none takes
  // a single byte. Each file starts again from a full run: a file kept inside its record
  // takes some hundred bytes, and a run size carried over from the file before would make
  // every later file grow a byte at a time. Each file may hold a record's worth of bytes
  // beyond the clusters counted free (its data kept inside its record); no more.
  const int64_t kRecordRoom = c.drive.fs_name == "NTFS" ? 1024 : 0;
  constexpr uint64_t kMaxSmallFiles = 4000000;
  for (uint64_t number = 1; !fb.StopRequested && number < kMaxSmallFiles; ++number) {
    fb.pump_messages();
    FillTarget small;
    small.verify = true;
    small.fd = files.open_numbered(number, 0);
    if (small.fd < 0 && errno == EEXIST) continue;  // someone's file: passed over
    if (small.fd < 0) break;
    budget += kRecordRoom;
    bool took = false;
    for (int64_t s = kSmallFileRun; s > 0 && budget > 0 && !fb.StopRequested;) {
      fb.pump_messages();
      const FillOutcome r = fill_write(small, bounded(s), c.patterns, fb);
      budget -= r.covered;
      if (!read_back(r, files.last_name())) break;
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
  c.guard.remove_recorded();  // what stays is named when the run ends
  fb.set_progress_position(100);
  if (c.fatal) {
    fb.out_text(ui(126) + misplaced, kKindPlain, false);
    return false;
  }
  return true;
}

}  // namespace norvex
