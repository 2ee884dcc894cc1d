#include "clean/fill_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace norvex {

namespace {

constexpr int64_t kPieceBytes = 1 << 20;
constexpr std::size_t kPageBytes = 4096;

constexpr int64_t kCheckBytes = 4096;

// Writes up to n bytes from `bytes` (a block of at least kPieceBytes) at the file position;
// returns what was written before the file system refused more. Every piece starts again from
// the block's start; `pieces`, when given, gets the length of the first piece written and
// where, after the run's start, the last one began.
struct Pieces {
  int64_t first = 0;
  int64_t last_at = 0;
};
int64_t write_pass(FillTarget& f, const uint8_t* bytes, int64_t n, Feedback& fb, Pieces* pieces = nullptr) {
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
    if (pieces) {
      if (done == 0) pieces->first = put;
      pieces->last_at = done;
    }
    done += put;
    fb.pump_messages();
  }
  return done;
}

// Reads `len` bytes at `at` of `fd` and compares them with `want`.
bool reads_back(int fd, int64_t at, int64_t len, const uint8_t* want) {
  if (len <= 0) return true;
  ::posix_fadvise(fd, at, len, POSIX_FADV_DONTNEED);
  uint8_t got[kCheckBytes];
  int64_t done = 0;
  while (done < len) {
    const ssize_t r = ::pread(fd, got + done, static_cast<std::size_t>(len - done), at + done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += r;
  }
  return done == len && std::memcmp(got, want, static_cast<std::size_t>(len)) == 0;
}

// Compares the given places of the run with the pattern, as the volume holds them: through a
// new buffered descriptor of the same file (the writer's may be write-only or unbuffered),
// after the writer's data reached the device and any cached copy was dropped.
bool run_reads_back(const FillTarget& f, int64_t head_at, int64_t head, const uint8_t* head_want, int64_t tail_at,
                    int64_t tail, const uint8_t* tail_want) {
  if (!f.direct) ::fdatasync(f.fd);
  const std::string self = "/proc/self/fd/" + std::to_string(f.fd);
  const int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  const bool same = reads_back(fd, head_at, head, head_want) && reads_back(fd, tail_at, tail, tail_want);
  ::close(fd);
  return same;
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
  Pieces pieces;
  int64_t third = 0;  // what the last pass wrote
  for (int k = 0; k < 3; ++k) {
    fb.pump_messages();
    // The later passes go back over the run the first one wrote, and only over that.
    const int64_t want = k == 0 ? n : out.covered;
    if (k > 0 && ::lseek(file.fd, start, SEEK_SET) != start) return out;
    const int64_t wrote = write_pass(file, patterns.block(k), want, fb, k == 2 ? &pieces : nullptr);
    if (k == 0) out.covered = wrote;
    if (k == 2) third = wrote;
    if (wrote < want) complete = false;
    if (file.sync_passes && wrote > 0) ::fdatasync(file.fd);
  }
  if (file.verify && third > 0) {
    const uint8_t* last = patterns.block(2);
    // The start of the first piece and the end of the last one; each piece began at the
    // block's start.
    const int64_t head = std::min(kCheckBytes, pieces.first);
    const int64_t tail = std::min(kCheckBytes, third - pieces.last_at);
    out.read_back = run_reads_back(file, start, head, last, start + third - tail, tail,
                                   last + (third - pieces.last_at - tail));
  }
  ::lseek(file.fd, start + out.covered, SEEK_SET);
  out.ok = complete && out.covered == n && out.read_back;
  return out;
}

}  // namespace norvex
