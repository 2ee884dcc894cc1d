#include "clean/work_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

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

// Only system calls from here on: the watcher is a fork of a process that may run threads.
[[noreturn]] void watch(int pipe_read, int root_fd, pid_t parent, const WorkGuard::State& s) {
  ::setsid();  // out of the terminal's process group: a Ctrl+C there is for the parent
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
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

  char name[64];
  char path[64];
  for (uint32_t k = 0; k < 2; ++k) {
    if (s.deltemp.load() & (1u << k)) ::unlinkat(root_fd, k == 0 ? "DELTEMP00000" : "DELTEMP00001", 0);
  }
  for (uint64_t n = s.numbered_first.load(); n < s.numbered_last.load(); ++n) {
    format_name(name, "", n, 12);
    ::unlinkat(root_fd, name, 0);
  }
  const uint64_t files = s.tmpdir_files.load();
  for (uint64_t f = 0; f < files; ++f) {
    format_name(path, "TMPDIR", f / kFilesPerTmpdir, 6);
    int i = 12;
    path[i++] = '/';
    format_name(path + i, "", f, 12);
    ::unlinkat(root_fd, path, 0);
  }
  for (uint32_t d = 0; d < s.tmpdirs.load(); ++d) {
    format_name(name, "TMPDIR", d, 6);
    ::unlinkat(root_fd, name, AT_REMOVEDIR);
  }
  ::_exit(0);
}

}  // namespace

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

WorkGuard::WorkGuard(const std::string& root) {
  state_ = &local_;
  void* page = ::mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return;
  state_ = new (page) State();
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fds[2];
  if (root_fd < 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
    if (root_fd >= 0) ::close(root_fd);
    return;
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) watch(fds[0], root_fd, parent, *state_);
  ::close(fds[0]);
  ::close(root_fd);
  if (child < 0) {
    ::close(fds[1]);
    return;
  }
  watcher_ = child;
  pipe_write_ = fds[1];
}

WorkGuard::~WorkGuard() {
  if (watcher_ > 0) {
    // Everything was removed by its owner: nothing is recorded any more.
    state_->deltemp = 0;
    state_->numbered_first = 0;
    state_->numbered_last = 0;
    state_->tmpdir_files = 0;
    state_->tmpdirs = 0;
    ::close(pipe_write_);
    // The watcher checks that this process is gone before it works; tell it to stop waiting.
    ::kill(watcher_, SIGKILL);
    while (::waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (state_ != &local_) {
    state_->~State();
    ::munmap(state_, sizeof(State));
  }
}

}  // namespace norvex
