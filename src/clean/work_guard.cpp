#include "clean/work_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>

namespace norvex {

namespace {

// Writes `number` with `digits` digits (leading zeros) after `prefix` into out; no allocation,
// so that the watcher may use it after fork.
void format_name(char* out, const char* prefix, uint64_t number, int digits) {
  int i = 0;
  while (prefix[i] != '\0') {
    out[i] = prefix[i];
    ++i;
  }
  for (int d = digits - 1; d >= 0; --d) {
    out[i + d] = static_cast<char>('0' + number % 10);
    number /= 10;
  }
  out[i + digits] = '\0';
}

void pause_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Renames `name` to a one-character name that nothing holds (never over an existing entry)
// and removes it; `flags` 0 for a file, AT_REMOVEDIR for a folder.
bool rename_short_and_remove(int dir_fd, const char* name, int flags) {
  static constexpr char kShort[] = "~_$#!";
  for (const char ch : kShort) {
    if (ch == '\0') break;
    const char one[2] = {ch, '\0'};
    int r = ::renameat2(dir_fd, name, dir_fd, one, RENAME_NOREPLACE);
    if (r != 0 && errno == EINVAL) {
      // The file system cannot refuse a taken name itself (FUSE without rename flags).
      struct stat st {};
      if (::fstatat(dir_fd, one, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
      r = ::renameat(dir_fd, name, dir_fd, one);
    }
    if (r == 0) return ::unlinkat(dir_fd, one, flags) == 0 || errno == ENOENT;
    if (errno == ENOENT) return true;
    if (errno != EEXIST) break;
  }
  return ::unlinkat(dir_fd, name, flags) == 0 || errno == ENOENT;
}

bool is_skipped(const WorkGuard::State& s, uint64_t n) {
  const uint32_t count = s.skipped_count.load();
  for (uint32_t i = 0; i < count && i < WorkGuard::kMaxSkipped; ++i)
    if (s.skipped[i].load() == n) return true;
  return false;
}

using Failed = void (*)(void*, const char*);
using FolderDone = void (*)(void*, uint32_t, uint32_t);

// Removes everything recorded in `s` under `root_fd`; keeps recorded what stays. No
// allocation: the watcher runs it.
void remove_all(int root_fd, WorkGuard::State& s, Failed failed, FolderDone folder_done, void* ctx) {
  char name[64];
  char path[64];
  for (uint32_t k = 0; k < 2; ++k) {
    const uint32_t n = s.deltemp[k].load();
    if (n == 0) continue;
    format_name(name, "DELTEMP", n - 1, 5);
    if (remove_work_file(root_fd, name)) {
      s.deltemp[k] = 0;
    } else if (failed) {
      failed(ctx, name);
    }
  }
  uint64_t keep = s.numbered_last.load();
  for (uint64_t n = s.numbered_first.load(); n < s.numbered_last.load(); ++n) {
    if (is_skipped(s, n)) continue;
    format_name(name, "", n, 12);
    if (!remove_work_file(root_fd, name)) {
      if (failed) failed(ctx, name);
      if (keep > n) keep = n;
    }
  }
  if (keep >= s.numbered_last.load()) {
    s.numbered_first = 0;
    s.numbered_last = 0;
    s.skipped_count = 0;
  } else {
    s.numbered_first = keep;
  }

  const uint32_t folders = s.tmpdirs.load();
  const uint64_t files = s.tmpdir_files.load();
  uint64_t first_left = files;
  uint32_t first_folder_left = folders;
  uint64_t f = s.tmpdir_files_first.load();
  for (uint32_t d = s.tmpdirs_first.load(); d < folders && d < WorkGuard::kMaxFolders; ++d) {
    format_name(path, "TMPDIR", s.folder_numbers[d].load(), 6);
    const int dir = ::openat(root_fd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool all_gone = true;
    for (; f < files && f / kFilesPerTmpdir == d; ++f) {
      format_name(name, "", f, 12);
      if (dir >= 0 && remove_work_file(dir, name)) continue;
      if (dir < 0 && errno == ENOENT) continue;
      all_gone = false;
      if (first_left > f) first_left = f;
      if (failed) {
        char where[64];
        format_name(where, "TMPDIR", s.folder_numbers[d].load(), 6);
        where[12] = '/';
        format_name(where + 13, "", f, 12);
        failed(ctx, where);
      }
    }
    if (dir >= 0) ::close(dir);
    if (f < (static_cast<uint64_t>(d) + 1) * kFilesPerTmpdir) f = (static_cast<uint64_t>(d) + 1) * kFilesPerTmpdir;
    const bool gone = all_gone && rename_short_and_remove(root_fd, path, AT_REMOVEDIR);
    if (!gone) {
      if (first_folder_left > d) first_folder_left = d;
      if (all_gone && failed) failed(ctx, path);
    }
    if (folder_done) folder_done(ctx, d + 1 - s.tmpdirs_first.load(), folders - s.tmpdirs_first.load());
  }
  if (first_folder_left >= folders) {
    s.tmpdirs = 0;
    s.tmpdirs_first = 0;
    s.tmpdir_files = 0;
    s.tmpdir_files_first = 0;
  } else {
    s.tmpdirs_first = first_folder_left;
    // Files of the kept folders that went already are found gone again: that counts as removed.
    s.tmpdir_files_first = static_cast<uint64_t>(first_folder_left) * kFilesPerTmpdir;
  }
}

// Gives back the live file recorded mid-tip: cut to its size, its times set back. Only when
// its size is still between that size and the largest the run gave it.
void restore_tip(const WorkGuard::State& s) {
  if (s.tip_set.load() != 1) return;
  const int fd = ::open(s.tip_path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size >= s.tip_size && st.st_size <= s.tip_limit) {
    if (st.st_size != s.tip_size) ::ftruncate(fd, s.tip_size);
    ::futimens(fd, s.tip_times);
  }
  ::close(fd);
}

// Only system calls from here on: the watcher is a fork of a process that may run threads.
[[noreturn]] void watch(int pipe_read, int root_fd, pid_t parent, WorkGuard::State& s) {
  ::setsid();  // out of the terminal's process group: a Ctrl+C there is for the parent
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  const int lo = pipe_read < root_fd ? pipe_read : root_fd;
  const int hi = pipe_read < root_fd ? root_fd : pipe_read;
  if (lo > 0) ::close_range(0, static_cast<unsigned>(lo - 1), 0);
  if (hi > lo + 1) ::close_range(static_cast<unsigned>(lo + 1), static_cast<unsigned>(hi - 1), 0);
  ::close_range(static_cast<unsigned>(hi + 1), ~0u, 0);

  char byte;
  while (true) {
    const ssize_t got = ::read(pipe_read, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    break;  // the parent closed the pipe: it cleaned up, or it has ended
  }
  // The pipe closes early in the parent's exit; its other files close a moment later. Wait
  // until it is gone (this process is handed to another parent), then give a user-space
  // file system time to see the last closes before anything is removed.
  for (int i = 0; i < 600 && ::getppid() == parent; ++i) pause_ms(50);
  pause_ms(200);
  restore_tip(s);
  remove_all(root_fd, s, nullptr, nullptr, nullptr);
  ::_exit(0);
}

}  // namespace

bool remove_work_file(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    return ::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT;
  }
  ::ftruncate(fd, 0);
  ::close(fd);
  return rename_short_and_remove(dir_fd, name, 0);
}

std::string tmpdir_name(uint32_t index) {
  char buf[32];
  format_name(buf, "TMPDIR", index, 6);
  return buf;
}

std::string numbered_name(uint64_t number) {
  char buf[32];
  format_name(buf, "", number, 12);
  return buf;
}

std::string deltemp_name(uint32_t number) {
  char buf[32];
  format_name(buf, "DELTEMP", number, 5);
  return buf;
}

WorkGuard::WorkGuard(int root_fd) {
  local_ = new State();
  state_ = local_;
  root_fd_ = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 3);
  void* page = ::mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return;
  state_ = new (page) State();
  int fds[2];
  if (root_fd_ < 0 || ::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) watch(fds[0], root_fd_, parent, *state_);
  ::close(fds[0]);
  if (child < 0) {
    ::close(fds[1]);
    return;
  }
  watcher_ = child;
  pipe_write_ = fds[1];
}

std::vector<std::string> WorkGuard::remove_recorded(void (*folder_done)(void*, uint32_t, uint32_t), void* ctx) {
  struct Collect {
    std::vector<std::string> names;
    FolderDone done;
    void* ctx;
  } collect{{}, folder_done, ctx};
  if (root_fd_ < 0) return collect.names;
  remove_all(
      root_fd_, *state_, [](void* p, const char* name) { static_cast<Collect*>(p)->names.emplace_back(name); },
      folder_done ? +[](void* p, uint32_t j, uint32_t n) {
        auto* c = static_cast<Collect*>(p);
        c->done(c->ctx, j, n);
      }
                  : nullptr,
      &collect);
  return collect.names;
}

void WorkGuard::tip_begin(const std::string& path, int64_t size, int64_t limit, const timespec times[2]) {
  State& s = *state_;
  s.tip_set = 0;
  if (path.size() >= kMaxPath) return;
  path.copy(s.tip_path, path.size());
  s.tip_path[path.size()] = '\0';
  s.tip_size = size;
  s.tip_limit = limit;
  s.tip_times[0] = times[0];
  s.tip_times[1] = times[1];
  s.tip_set = 1;
}

WorkGuard::~WorkGuard() {
  // What is still recorded could not be removed by its owner: the watcher tries once more
  // after this process has gone, and keeps the shared record until then. Otherwise it is
  // told to stop waiting.
  const State& s = *state_;
  const bool left = s.tmpdirs.load() != 0 || s.deltemp[0].load() != 0 || s.deltemp[1].load() != 0 ||
                    s.numbered_last.load() != 0 || s.tip_set.load() != 0;
  if (watcher_ > 0) {
    ::close(pipe_write_);
    if (!left) {
      ::kill(watcher_, SIGKILL);
      while (::waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (state_ != local_ && (watcher_ <= 0 || !left)) {
    state_->~State();
    ::munmap(state_, sizeof(State));
  }
  delete local_;
  if (root_fd_ >= 0) ::close(root_fd_);
}

}  // namespace norvex
