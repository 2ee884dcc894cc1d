// Copying a failing drive into an image file: a forward pass in large blocks, then the failed
// areas again in sectors, with a bounded number of retries of each bad sector. Unreadable
// sectors stay zeros in the image; the state of every byte is kept in a map in GNU ddrescue's
// mapfile format, so that a later run (ours or ddrescue's) reads only what is still missing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "volume/source.h"

namespace norvex {

// ddrescue's block states.
enum class RescueState : char {
  kNonTried = '?',
  kNonTrimmed = '*',
  kNonScraped = '/',
  kBadSector = '-',
  kFinished = '+',
};

// The map of a rescue: contiguous blocks from 0 to the source's size, each in one state.
class RescueMap {
 public:
  struct Block {
    int64_t pos = 0;
    int64_t size = 0;
    RescueState state = RescueState::kNonTried;
  };

  // One non-tried block over `size` bytes.
  explicit RescueMap(int64_t size = 0);
  // Reads a mapfile's text. nullopt (why says why) when it is not one, or does not describe
  // a source of `size` bytes (a map of a larger source, blocks that overlap or leave gaps).
  // A map that ends before `size` is extended with a non-tried block.
  static std::optional<RescueMap> parse(const std::string& text, int64_t size, std::string& why);
  // The mapfile's text; `command_line` goes into its heading comment.
  std::string text(const std::string& command_line, bool finished) const;

  // Sets [pos, pos+size) to `state`, merging with neighbours of the same state.
  void set(int64_t pos, int64_t size, RescueState state);
  const std::vector<Block>& blocks() const { return blocks_; }
  int64_t size() const { return size_; }
  // Bytes in a state.
  int64_t bytes_in(RescueState state) const;
  // The blocks in a state, as they stand now.
  std::vector<Block> blocks_in(RescueState state) const;

  // Where the run stands, for the heading line.
  int64_t current_pos = 0;
  char current_status = '?';
  int current_pass = 1;

 private:
  int64_t size_ = 0;
  std::vector<Block> blocks_;
};

struct ImageProgress {
  int64_t size = 0;         // the source's bytes
  int64_t copied = 0;       // bytes in the image (finished)
  int64_t unreadable = 0;   // bytes found unreadable so far
  double rate = 0;          // bytes per second read in this run
  double seconds_left = -1; // an estimate; -1 when none can be made yet
};

struct ImageOptions {
  std::size_t block = std::size_t{4} << 20;  // bytes read at once in the forward pass
  std::size_t sector = 512;                  // the smallest unit read back over failed areas
  int retries = 2;                           // further tries of each bad sector per run
};

struct ImageResult {
  bool ok = false;            // the run completed (some sectors may still be unreadable)
  bool stopped = false;       // the user stopped it; the image and map keep what was done
  std::string error;          // why the run could not go on (a write or map error)
  int64_t copied = 0;
  int64_t unreadable = 0;
  int64_t bytes_read_this_run = 0;  // source bytes asked for in this run (reads of the map's missing areas only)
};

// Copies `source` into the open image file `image_fd` along `map`, which it updates and saves
// to `map_path` (by writing a new file and renaming it over the old) now and then and at the
// end. `progress` is called at most a few times a second; `stop` is polled between reads.
ImageResult make_image(VolumeSource& source, int image_fd, RescueMap& map, const std::string& map_path,
                       const std::string& command_line, const ImageOptions& options,
                       const std::function<void(const ImageProgress&)>& progress, const std::atomic<bool>& stop);

// The image file and map of a run over a source of `size` bytes. With a map there already, the
// run resumes: the map is read back and the image kept as it is; without one, the image starts
// empty. The image is made `size` bytes long so that unread areas read as zeros.
struct ImageTarget {
  int fd = -1;              // the image, open for writing; -1 when it could not be opened
  RescueMap map;
  bool resumed = false;     // an existing map was read back
  std::string error;        // why the run cannot start (nothing was written)
};
ImageTarget open_image_target(const std::string& image_path, const std::string& map_path, int64_t size);

// A source that fails reads touching given byte ranges (for tests and trials of the rescue):
// a read of such a range returns -1 with EIO, as a failing disk does.
class FailingSource : public VolumeSource {
 public:
  struct Range {
    uint64_t pos = 0;
    uint64_t size = 0;
  };
  FailingSource(VolumeSource& inner, std::vector<Range> bad) : inner_(inner), bad_(std::move(bad)) {}
  uint64_t size() const override { return inner_.size(); }
  int64_t read_at(void* dest, std::size_t n, uint64_t offset) override;
  int64_t write_at(const void*, std::size_t, uint64_t) override { return -1; }
  // Bytes the rescue asked for, in all.
  uint64_t bytes_asked() const { return asked_; }
  // The reads asked for, as (offset, length).
  const std::vector<std::pair<uint64_t, uint64_t>>& reads() const { return reads_; }

 private:
  VolumeSource& inner_;
  std::vector<Range> bad_;
  uint64_t asked_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> reads_;
};

}  // namespace norvex
