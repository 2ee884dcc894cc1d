#include <cmath>

#include "fat/fat_engine.h"

namespace norvex::fat {

BootSectorCopy read_boot_sector_copy(TBuffer& reader) {
  uint8_t sector[kBootSectorBytes] = {};
  if (reader.read(kBootSectorBytes, sector, 0) != static_cast<int64_t>(kBootSectorBytes)) return BootSectorCopy{};
  return BootSectorCopy::parse(ByteView(sector, sizeof sector));
}

char upper_letter(char letter) { return (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter; }

int8_t CheckRecoveryQuality(const FatLayout& layout, TBuffer& alloc_reader, Feedback& fb, uint32_t first_cluster,
                            int64_t size) {
  if (layout.boot().bytes_per_sector == 0) {
    fb.out_text("Division by Zero - CheckRecoveryQuality - 1", kKindError, false);
    return 0;
  }
  const double cluster = static_cast<double>(layout.cluster_bytes());
  if (!(cluster > 0)) {
    fb.out_text("Division by Zero - CheckRecoveryQuality - 2", kKindError, false);
    return 0;
  }
  // One more cluster than a size of whole clusters needs; never fewer than one.
  int64_t n = static_cast<int64_t>(std::llround(std::floor(static_cast<double>(size) / cluster) + 1.0));
  if (n < 1) n = 1;  // only a negative size could get here
  int64_t k = 0;
  for (int64_t i = 0; i <= n; ++i) {
    // A cluster outside the data area is never free; its entry may lie beyond the volume,
    // and a read there would leave the reader unable to serve the next file.
    const uint64_t c = uint64_t{first_cluster} + static_cast<uint64_t>(i);
    if (!layout.is_data_cluster(c) || layout.fat_entry(alloc_reader, c) != 0) break;
    ++k;
  }
  if (k > n) k = n;
  // nearbyint rounds halves to the even neighbour in the default rounding mode.
  return static_cast<int8_t>(std::nearbyint(100.0 * static_cast<double>(k) / static_cast<double>(n)));
}

}  // namespace norvex::fat
