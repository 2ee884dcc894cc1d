// Placeholders so that front ends link while the scan, recovery and wipe are being merged.
#include "fat/fat.h"

namespace norvex {

bool recover_fat_file(Session& s, const FoundFileRecord&, const std::string&) {
  s.feedback.out_text("FAT recovery not available in this build", kKindError, false);
  return false;
}
bool wipe_fat_file(Session& s, const FoundFileRecord&) {
  s.feedback.out_text("FAT wipe not available in this build", kKindError, false);
  return false;
}

}  // namespace norvex
