// The search of a source's bytes for files by their content: positions on a block boundary
// whose first bytes start a known type, each followed by a walk of its structure to find where
// it ends or breaks. The bytes are read in large sequential pieces; memory holds one piece
// and one small record per file found.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <vector>

#include "carve/file_types.h"
#include "carve/jpeg_check.h"

namespace norvex::carve {

struct Find {
  uint64_t offset = 0;  // from the start of the source
  uint64_t size = 0;    // bytes to restore: the whole file, or the part before the break
  const FileType* type = nullptr;
  bool whole = false;   // the structure validated to its end
  // A file in two pieces: the first `split` bytes at `offset`, the rest at `resume` (the
  // clusters between hold other data). 0: one piece.
  uint64_t split = 0;
  uint64_t resume = 0;
  // A broken file: of the `meant` its structure says the whole file held (in the type's own
  // unit, as WalkResult counts it; 0 when it does not say), `meant_whole` come before the
  // break and are restored (counted again for a file cut shorter than its break).
  uint64_t meant = 0;
  uint64_t meant_whole = 0;
};

// The rating of a found file, 0..100: 100 for a whole one; for a broken one, the share of it
// that is whole scaled into 1..66 (it is known not whole, so never rated higher), or 33 when
// the share is not known.
int8_t find_quality(const Find& f);

struct SearchOptions {
  // Positions tested: multiples of `step` from the start of the source (a volume's cluster
  // size). With find_block, every 512 bytes, and a file whose walk breaks counts only on the
  // block boundary the whole files found so far share (the largest power of two that divides
  // all their offsets).
  uint32_t step = 512;
  bool find_block = false;
  uint64_t max_file = uint64_t{4} << 30;  // no file is followed further than this
  unsigned max_reads = 8192;              // reads one walk may make
  bool join = true;                       // files split in two are looked for their second piece
  // Told of the source's bytes the search will read soon (ahead of where it is), so that a
  // source that can reads them in the background; may be empty.
  std::function<void(uint64_t offset, uint64_t length)> will_need;
};

class ContentSearch {
 public:
  // `read` reads the source at an absolute offset (from more than one thread: JPEGs are
  // decoded beside the search); `source_bytes` is its size. `found` gets each file in the
  // order found, on the calling thread, a JPEG once its decoding is done; `progress` the bytes
  // searched so far and returns false to stop.
  ContentSearch(ReadAt read, uint64_t source_bytes, SearchOptions options, std::function<void(const Find&)> found,
                std::function<bool(uint64_t searched)> progress);
  ~ContentSearch();
  ContentSearch(const ContentSearch&) = delete;
  ContentSearch& operator=(const ContentSearch&) = delete;

  // Searches [offset, offset + length) of the source. Ranges are given in increasing order;
  // a file may run past its range (into space the caller has not offered), never past the
  // source. False when stopped.
  bool search(uint64_t offset, uint64_t length);

  uint64_t searched() const { return searched_; }
  uint64_t block() const { return block_; }

 private:
  bool test_at(uint64_t pos, ByteView head);
  bool claimed(uint64_t pos);
  bool join(uint64_t pos, const FileType& type, uint64_t good, Find& f);
  void hand_on(bool wait);

  // Finds not handed on yet, in the order found; a JPEG's while it is being decoded.
  // A broken file stays open while the search goes on inside it: a file found there ends it
  // (its bytes are not the broken file's), and it is handed on once ended or passed.
  struct Decoded {
    JpegDecode result = JpegDecode::Unknown;
    JpegWhole part;
  };
  struct Pending {
    Find find;
    std::future<Decoded> decode;
    bool open = false;
    bool cut = false;  // a broken file cut shorter where another file starts
  };
  void close_open(uint64_t pos);
  ReadAt reader_at(uint64_t pos) const;
  void count_whole(Pending& p);
  static constexpr int kDecodesAtOnce = 2;

  ReadAt read_;
  uint64_t source_bytes_;
  SearchOptions options_;
  std::function<void(const Find&)> found_;
  std::function<bool(uint64_t)> progress_;
  uint64_t skip_to_ = 0;     // positions below this lie inside a file already found
  // Second pieces of joined files ahead of the search: [from, to) of the source.
  std::vector<std::pair<uint64_t, uint64_t>> claimed_;
  uint64_t searched_ = 0;
  uint64_t hinted_to_ = 0;   // will_need has been told of the source up to here
  uint64_t block_ = 0;       // find_block: the boundary whole finds share; 0 before the first
  std::deque<Pending> pending_;
  int decoding_ = 0;
};

}  // namespace norvex::carve
