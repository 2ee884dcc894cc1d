// Choosing a record's name among its $FILE_NAME attributes.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"

namespace norvex {

struct RecordName {
  std::string name;       // empty when the record has no usable name
  uint32_t parent = 0;    // low 32 bits of the parent reference of the last $FILE_NAME
  bool any = false;       // at least one unnamed $FILE_NAME attribute was met
};

// The best name of a record: the lowest namespace wins (POSIX, then Win32, then DOS, then
// Win32-and-DOS), the first of equal namespaces; the folder is that of the last $FILE_NAME.
RecordName best_name(ByteView record);

// True when the name holds something besides blanks and control characters.
bool name_is_blank(const std::string& name);

}  // namespace norvex
