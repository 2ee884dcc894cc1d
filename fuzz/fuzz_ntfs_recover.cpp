// The NTFS scan, then the recovery of every file it listed, over an arbitrary volume: each
// recovered file stays within its record's size and the source is never written.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "ntfs/ntfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  norvex::fuzz::FuzzVolume v(data, size, "NTFS");
  // With the deep scan: files from records outside the MFT are recovered too.
  v.session().deep_scan = true;
  if (!norvex::scan_ntfs(v.session())) return 0;
  // Partial files are kept, so that their size is checked too.
  norvex::RestoreOptions keep;
  keep.keep_partial = true;
  norvex::fuzz::recover_all(v, [&](norvex::Session& s, const norvex::FoundFileRecord& r, const std::string& t) {
    return norvex::recover_ntfs(s, r, t, keep);
  });
  v.check_unchanged();
  return 0;
}
