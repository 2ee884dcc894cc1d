// Where a found file's bytes lie on its volume, as the engine's own restore finds them.
#pragma once

#include <cstdint>
#include <vector>

namespace norvex {

struct ByteRun {
  int64_t file_offset = 0;
  int64_t length = 0;
  // Byte position on the volume; -1 for bytes that are not stored (a sparse gap, the zeros
  // past the valid data length), which read as zeros.
  int64_t volume_offset = -1;
  // Bytes held inside the file's own record (NTFS resident data).
  bool resident = false;
  // The run holds compressed data; uncompressed_length is what it gives.
  bool compressed = false;
  int64_t uncompressed_length = 0;
};

// Runs in file order; a run that continues the last one on the file and on the volume joins it.
class ByteRunList {
 public:
  void add(const ByteRun& run) {
    if (run.length <= 0) return;
    if (!runs_.empty()) {
      ByteRun& last = runs_.back();
      const bool follows = last.file_offset + last.length == run.file_offset && last.resident == run.resident &&
                           !last.compressed && !run.compressed &&
                           ((last.volume_offset < 0 && run.volume_offset < 0) ||
                            (last.volume_offset >= 0 && last.volume_offset + last.length == run.volume_offset));
      if (follows) {
        last.length += run.length;
        return;
      }
    }
    runs_.push_back(run);
  }
  const std::vector<ByteRun>& runs() const { return runs_; }
  std::vector<ByteRun> take() { return std::move(runs_); }

 private:
  std::vector<ByteRun> runs_;
};

}  // namespace norvex
