// The FAT scan over an arbitrary volume (FAT12, FAT16 or FAT32 by its boot sector): it must
// end, stay within memory and never write.
#include <cstddef>
#include <cstdint>

#include "fat/fat.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  norvex::fuzz::FuzzVolume v(data, size, norvex::fuzz::fat_fs_name(data, size));
  norvex::fuzz::set_fat_sizes(v);
  norvex::scan_fat_volume(v.session());
  // The deep scan reads every free cluster as a possible folder as well.
  v.session().deep_scan = true;
  v.results().clear_for_scan();
  norvex::scan_fat_volume(v.session());
  v.check_unchanged();
  return 0;
}
