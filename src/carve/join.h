// Files found in two pieces. When a file's structure breaks where another file's clusters
// start (a camera wrote it around files that were there), its second piece lies somewhere after
// them. The search looks a bounded distance ahead for the cluster where the structure carries
// on, and takes the two pieces only when the joined file validates to its end.
#pragma once

#include <cstdint>
#include <optional>

#include "carve/file_types.h"

namespace norvex::carve {

// A file laid out as `split` bytes at `offset` of the source, then the rest at `resume`.
// `split` 0: the file lies in one piece at `offset`.
struct Pieces {
  uint64_t offset = 0;
  uint64_t split = 0;
  uint64_t resume = 0;
};

// Reads the file laid out as `p` through `source` (which reads the source at absolute
// offsets): the returned reader takes offsets from the file's start.
ReadAt piece_reader(ReadAt source, Pieces p);

struct JoinLimits {
  uint32_t step = 512;                        // pieces start on multiples of this from the file's start
  uint64_t look_back = uint64_t{8} << 20;     // where the first piece may end: before the break (ISO)
  uint64_t look_ahead = uint64_t{8} << 20;    // after the break (ZIP, PNG)
  uint64_t max_gap = uint64_t{32} << 20;      // second piece: at most this far after the first
  uint64_t scan_gap = uint64_t{4} << 20;      // clusters tested one by one after the files in the gap
  unsigned max_tries = 12;                    // joined files validated
  unsigned max_chain = 16;                    // whole files followed across the gap
  uint64_t max_file = uint64_t{4} << 30;
  unsigned max_reads = 8192;
};

struct Joined {
  uint64_t split = 0;
  uint64_t resume = 0;
  uint64_t size = 0;  // the joined file's length
};

// True for the types whose joined files can be validated (JPEG, PNG, ZIP-based, ISO media).
bool joinable(const FileType& type);

// The file of `type` at `offset` of a source of `source_bytes` whose walk broke after `good`
// bytes: the second piece that continues it, when the joined file validates to its end
// (JPEG: its markers to the end and a clean decode; PNG: every chunk's CRC; ZIP: every
// entry's CRC and the central directory's offsets; ISO media: the box chain and every chunk
// offset inside the media data). The first piece ends on a cluster boundary where another
// file's header starts near the break, or (JPEG) just before the break. Nothing when none
// is found within the limits.
std::optional<Joined> find_join(const ReadAt& source, uint64_t source_bytes, uint64_t offset, const FileType& type,
                                uint64_t good, const JoinLimits& limits);

}  // namespace norvex::carve
