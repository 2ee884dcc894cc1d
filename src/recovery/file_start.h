// The start of a found file's content, read into memory exactly as a restore would write it
// (overwritten or not): for a preview. Nothing is written anywhere, the volume included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/session.h"

namespace norvex {

struct FileStart {
  bool readable = false;       // the engine could read the file's data
  std::vector<uint8_t> bytes;  // at most the limit asked for; fewer for a smaller file
};

// Reads at most `limit` bytes from the start of the file's content through its engine. The
// session's feedback sees nothing of it: no log lines, no progress, no byte counters.
FileStart read_file_start(Session& session, const FoundFileRecord& record, std::size_t limit);

}  // namespace norvex
