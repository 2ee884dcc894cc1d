// The NTFS scan, then the recovery of every file it listed, over an arbitrary volume: each
// recovered file stays within its record's size and the source is never written.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "ntfs/ntfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  norvex::fuzz::FuzzVolume v(data, size, "NTFS");
  if (!norvex::scan_ntfs(v.session())) return 0;
  norvex::fuzz::recover_all(v, norvex::recover_ntfs);
  v.check_unchanged();
  return 0;
}
