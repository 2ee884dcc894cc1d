// The exFAT scan, then the recovery and the wipe of every file it listed, over an arbitrary
// volume: each recovered file stays within its record's size, and the scan and the
// recoveries never write to the source.
#include <cstddef>
#include <cstdint>
#include <string>

#include "exfat/exfat.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  norvex::fuzz::FuzzVolume v(data, size, norvex::kExfatName);
  norvex::fuzz::set_exfat_sizes(v);
  if (!norvex::scan_exfat_volume(v.session())) return 0;
  // Partial files are kept, so that their size is checked too.
  norvex::RestoreOptions keep;
  keep.keep_partial = true;
  norvex::fuzz::recover_all(v, [&](norvex::Session& s, const norvex::FoundFileRecord& r, const std::string& t) {
    return norvex::recover_exfat_file(s, r, t, keep);
  });
  v.check_unchanged();
  return 0;
}
