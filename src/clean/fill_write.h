// The writer Clean Disk overwrites bytes with: zeros, then 0xFF bytes, then random bytes over
// the same run of a file, from three blocks prepared once and kept for later runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/feedback.h"

namespace norvex {

// pattern_buffers and patterns_ready: three page-aligned 8 MiB blocks (all zero, all 0xFF,
// random), prepared by the first fill and again after a free-space run asked for a new
// random pattern.
class PatternBlocks {
 public:
  static constexpr std::size_t kBlockBytes = 8u << 20;

  // Allocates and fills the blocks unless they are ready. False when memory is short; then
  // nothing is kept.
  bool prepare();
  // The next prepare makes the blocks anew, with a new random pattern.
  void invalidate() { patterns_ready = false; }
  const uint8_t* block(int k) const { return blocks_[k].get(); }

  bool patterns_ready = false;

 private:
  struct Free {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, Free> blocks_[3];
};

// An open work or target file as fill_write writes it.
struct FillTarget {
  int fd = -1;
  // Opened with O_DIRECT: pieces go straight to the device. A file system that refuses such a
  // write gets the file switched to buffered writes with sync_passes set.
  bool direct = false;
  // Each pass is flushed to the device before the next one starts, so that all three reach
  // it; for buffered files that stand in for unbuffered or write-through ones.
  bool sync_passes = false;
  // After the last pass, the first and the last bytes of the run are read back from the
  // volume and compared with the pattern: a driver that puts writes elsewhere is caught.
  bool verify = false;
};

struct FillOutcome {
  bool ok = false;      // all n bytes got all three patterns
  int64_t covered = 0;  // bytes after the start that got all three (less than n when space ran out)
  bool read_back = true;  // false when a verified run did not read back as the last pass wrote it
};

// Writes the three patterns, one after the other, over the next n bytes from the file
// position, in pieces of at most 1 MiB, pumping messages around each piece. When the first
// pass comes short (the volume is full), the other two cover what it wrote and no more. The
// file position ends `covered` bytes after where it started. A run that does not read back
// reports it and counts as incomplete.
FillOutcome fill_write(FillTarget& file, int64_t n, PatternBlocks& patterns, Feedback& fb);

}  // namespace norvex
