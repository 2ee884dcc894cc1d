/*
 * Both sinks take pieces at explicit offsets, so nothing here depends on their order. One passes
 * them to a descriptor it owns, the other keeps what lies below its limit.
 */
#include "recovery/recovery_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace norvex {

FileOutput::~FileOutput() {
  if (fd_ >= 0) ::close(fd_);
}

int FileOutput::write_at(const uint8_t* data, std::size_t n, int64_t pos) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::pwrite(fd_, data + done, n - done, pos + static_cast<int64_t>(done));
    if (w < 0 && errno == EINTR) continue;
    // A zero-byte write sets no errno and retrying could loop forever, so it is reported as
    // ENOSPC.
    if (w <= 0) return w < 0 ? errno : ENOSPC;
    done += static_cast<std::size_t>(w);
  }
  return 0;
}

int FileOutput::close() {
  const int fd = fd_;
  // Cleared first, so the destructor cannot close the same number again.
  fd_ = -1;
  return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

int MemoryOutput::write_at(const uint8_t* data, std::size_t n, int64_t pos) {
  if (pos < 0 || static_cast<uint64_t>(pos) >= limit_ || n == 0) return 0;
  const std::size_t start = static_cast<std::size_t>(pos);
  // With a limit of 100, 50 bytes at 80 keep 20.
  const std::size_t keep = std::min(n, limit_ - start);
  // Bytes not written yet (a gap before pos) read as zeros, as in a file.
  if (bytes_.size() < start + keep) bytes_.resize(start + keep, 0);
  std::memcpy(bytes_.data() + start, data, keep);
  return 0;
}

}  // namespace norvex
