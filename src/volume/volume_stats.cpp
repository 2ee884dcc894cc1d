#include "volume/volume_stats.h"

namespace norvex {

bool sizes_from_file_system(VolumeEntry& e) {
  (void)e;
  return false;
}

}  // namespace norvex
