// The exFAT scan over an arbitrary volume: no crash, hang or unbounded allocation, and the
// source is never written.
#include <cstddef>
#include <cstdint>

#include "exfat/exfat.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  norvex::fuzz::FuzzVolume v(data, size, norvex::kExfatName);
  norvex::fuzz::set_exfat_sizes(v);
  norvex::scan_exfat_volume(v.session());
  // The deep scan reads every free cluster as a possible folder as well.
  v.session().deep_scan = true;
  v.results().clear_for_scan();
  norvex::scan_exfat_volume(v.session());
  v.check_unchanged();
  return 0;
}
