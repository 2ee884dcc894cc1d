// An owned file descriptor, closed when it goes.
#pragma once

#include <unistd.h>

namespace norvex {

// Move-only holder of one descriptor, with -1 meaning empty: moves empty the source through
// release, so only the last holder's reset closes it.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    // Moving onto itself keeps the descriptor: release has already left -1 here, so reset closes
    // nothing and stores it again.
    reset(o.release());
    return *this;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace norvex
