// What a found file says about itself: a name part and dates from its own metadata (a photo's
// EXIF date-time and camera model, a movie's creation time, a document's title and creation
// date). Unknown dates stay 0, never a guess.
#pragma once

#include <cstdint>
#include <string>

#include "carve/file_types.h"

namespace norvex::carve {

struct FileMeta {
  std::string name;    // "2021-06-14 09-30-15 NX-500", "Annual report"; empty when none
  double created = 0;  // days since 30 December 1899; 0 when unknown
  double modified = 0;
};

// Reads the metadata of the file of `size` bytes at `offset` of the source behind `read`
// (a few reads near its start and end).
FileMeta read_meta(const FileType& type, const ReadAt& read, uint64_t offset, uint64_t size);

// Days since 30 December 1899 of a date and time; 0 when a field is out of range.
double day_count(int year, int month, int day, int hour, int minute, int second);

}  // namespace norvex::carve
