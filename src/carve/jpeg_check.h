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

// How much of a picture decodes whole: `whole` of its `all` units (MCUs, the blocks of pixels
// in the order they are coded; or rows of the picture where libjpeg decides) come before the
// first that does not decode. all 0: not known (a progressive picture, a header the check
// cannot follow).
struct JpegWhole {
  uint64_t whole = 0;
  uint64_t all = 0;
};

// Decodes the `size` bytes from the start of the candidate that `read` serves: by walking
// its Huffman codes where that decides, else with libjpeg. `part`, when given, is told how
// much of the picture decodes whole where that can be said.
JpegDecode check_jpeg_decodes(const ReadAt& read, uint64_t size, JpegWhole* part = nullptr);

// The two ways the check is made, each on its own (for tests and fuzzing).
// decode_jpeg: libjpeg's decoding at 1/8 scale; Clean only when it warns of nothing.
// `part`: the picture's rows (at the scale decoded) output before the first warning, of a
// picture coded in one sequential scan; not told when that warning came after the last row
// with data left over.
JpegDecode decode_jpeg(const ReadAt& read, uint64_t size, JpegWhole* part = nullptr);
// walk_jpeg_codes: a single-scan baseline JPEG's entropy-coded data walked code by code (no
// coefficients kept, no pixels made), several times faster than decoding. It answers only
// where libjpeg's answer is certain from the bits alone: Clean when every block's codes are
// whole, each restart marker comes in turn right after its interval and the end marker right
// after the last block; Corrupt for a block that needs bits past a marker, a restart marker
// out of turn, or more bytes left over before a marker than libjpeg's bit buffer holds.
// Unknown for everything else (progressive or arithmetic coding, several scans, tables or
// headers libjpeg might object to, a code no table holds, a few bytes left over before a
// marker, data that ends early), which decode_jpeg then decides.
// `part`: the MCUs walked whole before the walk stopped on bad data (a code no table holds,
// bits past a marker, a restart marker out of turn or late; with restart markers, those
// before the interval it stopped in), of all the frame has; all of them when every block
// decodes and the data ends there. Not told when every block decodes but the data after them
// is wrong: a break lies somewhere the codes cannot place.
JpegDecode walk_jpeg_codes(const ReadAt& read, uint64_t size, JpegWhole* part = nullptr);

}  // namespace norvex::carve
