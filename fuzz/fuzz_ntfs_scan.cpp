// The NTFS scan over an arbitrary volume: it must end, stay within memory and never write.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "ntfs/ntfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  norvex::fuzz::FuzzVolume v(data, size, "NTFS");
  norvex::scan_ntfs(v.session());
  // The deep scan reads every free cluster as a possible file record as well.
  v.session().deep_scan = true;
  v.results().clear_for_scan();
  norvex::scan_ntfs(v.session());
  v.check_unchanged();
  return 0;
}
