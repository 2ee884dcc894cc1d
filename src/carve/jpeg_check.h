// Whether a JPEG's compressed data decodes: the marker walk finds where a JPEG ends, but a
// stretch of another file's bytes inside its entropy-coded data passes that walk and shows
// as a grey or garbled band. Decoding (at 1/8 scale, which still reads every coefficient)
// finds it.
#pragma once

#include <cstdint>

#include "carve/file_types.h"

namespace norvex::carve {

enum class JpegDecode {
  Clean,    // decoded to its end without a warning
  Corrupt,  // the decoder met data it could not use
  Unknown,  // not decided: too large to decode here, or the bytes could not be read
};

// Decodes the `size` bytes from the start of the candidate that `read` serves.
JpegDecode check_jpeg_decodes(const ReadAt& read, uint64_t size);

}  // namespace norvex::carve
