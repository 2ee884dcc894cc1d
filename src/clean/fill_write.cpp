#include "clean/fill_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

namespace norvex {

namespace {

constexpr int64_t kPieceBytes = 1 << 20;
constexpr std::size_t kPageBytes = 4096;

// Writes up to n bytes from `bytes` (a block of at least kPieceBytes) at the file position;
// returns what was written before the file system refused more.
int64_t write_pass(FillTarget& f, const uint8_t* bytes, int64_t n, Feedback& fb) {
  int64_t done = 0;
  while (done < n) {
    const std::size_t piece = static_cast<std::size_t>(std::min(kPieceBytes, n - done));
    const ssize_t put = ::write(f.fd, bytes, piece);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EINVAL && f.direct) {
      // The file system takes no unbuffered write of this size or place: go on buffered,
      // flushing each pass so that it still reaches the device.
      const int flags = ::fcntl(f.fd, F_GETFL);
      if (flags < 0 || ::fcntl(f.fd, F_SETFL, flags & ~O_DIRECT) != 0) return done;
      f.direct = false;
      f.sync_passes = true;
      continue;
    }
    if (put <= 0) return done;
    done += put;
    fb.pump_messages();
  }
  return done;
}

}  // namespace

void PatternBlocks::Free::operator()(uint8_t* p) const { std::free(p); }

bool PatternBlocks::prepare() {
  if (patterns_ready) return true;
  for (auto& b : blocks_) {
    if (!b) b.reset(static_cast<uint8_t*>(std::aligned_alloc(kPageBytes, kBlockBytes)));
    if (!b) {
      for (auto& other : blocks_) other.reset();
      return false;
    }
  }
  std::memset(blocks_[0].get(), 0, kBlockBytes);
  std::memset(blocks_[1].get(), 0xFF, kBlockBytes);
  std::seed_seq seed{static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
                     static_cast<uint64_t>(std::random_device{}())};
  std::mt19937_64 gen(seed);
  uint8_t* r = blocks_[2].get();
  for (std::size_t i = 0; i < kBlockBytes; i += 8) {
    const uint64_t v = gen();
    std::memcpy(r + i, &v, 8);
  }
  patterns_ready = true;
  return true;
}

FillOutcome fill_write(FillTarget& file, int64_t n, PatternBlocks& patterns, Feedback& fb) {
  FillOutcome out;
  if (n <= 0) {
    out.ok = n == 0;
    return out;
  }
  if (!patterns.prepare()) return out;
  const off_t start = ::lseek(file.fd, 0, SEEK_CUR);
  if (start < 0) return out;
  bool complete = true;
  for (int k = 0; k < 3; ++k) {
    fb.pump_messages();
    // The later passes go back over the run the first one wrote, and only over that.
    const int64_t want = k == 0 ? n : out.covered;
    if (k > 0 && ::lseek(file.fd, start, SEEK_SET) != start) return out;
    const int64_t wrote = write_pass(file, patterns.block(k), want, fb);
    if (k == 0) out.covered = wrote;
    if (wrote < want) complete = false;
    if (file.sync_passes && wrote > 0) ::fdatasync(file.fd);
  }
  ::lseek(file.fd, start + out.covered, SEEK_SET);
  out.ok = complete && out.covered == n;
  return out;
}

}  // namespace norvex
