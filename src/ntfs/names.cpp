#include "ntfs/names.h"

#include <algorithm>

#include "ntfs/layout.h"
#include "ntfs/mft.h"
#include "base/scan_results.h"

namespace norvex {

namespace L = ntfs_layout;

RecordName best_name(ByteView record) {
  RecordName out;
  unsigned best = 4;  // namespaces are 0..3; 4 means none chosen yet
  // One pass over the attribute chain meets every unnamed $FILE_NAME in order, as the
  // skip-count walk of find_attribute does (which meets some of them twice).
  for (uint32_t skip = 0;; ++skip) {
    const std::optional<NtfsAttribute> a = find_attribute(record, L::kFileName, skip);
    if (!a) break;
    const ByteView v = a->value();
    out.any = true;
    out.parent = v.u32(L::kFnParent);
    const unsigned ns = v.u8(L::kFnNamespace);
    if (ns <= 3 && ns < best) {
      best = ns;
      // A length running past the value keeps only the units that are there.
      const std::size_t room = v.size() > L::kFnName ? (v.size() - L::kFnName) / 2 : 0;
      const std::size_t units = std::min<std::size_t>(v.u8(L::kFnNameLength), room);
      out.name = units ? wide_to_ansi(v.data() + L::kFnName, units) : std::string();
    }
  }
  return out;
}

bool name_is_blank(const std::string& name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

}  // namespace norvex
