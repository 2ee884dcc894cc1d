// The free space of a FAT volume for the content search: clusters whose allocation-table
// entry is free and that no file listed by the scan claims.
#include <algorithm>
#include <utility>
#include <vector>

#include "fat/fat.h"
#include "fat/fat_engine.h"
#include "fat/fat_layout.h"
#include "volume/tbuffer.h"

namespace norvex {

bool fat_free_space(Session& s, const std::function<bool(uint64_t, uint64_t)>& extent) {
  using namespace fat;
  const DriveInfo& drive = s.results.drive();
  TBuffer reader(s.sources, s.feedback, drive.letter, s.feedback.aux_buffer_sectors);
  if (reader.error != 0) return false;
  const FatLayout layout = FatLayout::of_volume(read_boot_sector_copy(reader), reader.volume_bytes());
  const int64_t cb = layout.cluster_bytes();
  if (cb <= 0 || layout.volume_clusters() == 0) return false;
  const uint64_t clusters = layout.volume_clusters();
  // What the listed deleted files would take if they lay in one run from their first cluster
  // (what their restore reads): one pair per file, sorted.
  std::vector<std::pair<uint64_t, uint64_t>> claimed;
  for (const FoundFileRecord& r : s.results.found.entries()) {
    if (r.drive_index != s.results.current_drive || r.by_content || r.size <= 0 || r.start_cluster < 2) continue;
    const uint64_t n = (static_cast<uint64_t>(r.size) + static_cast<uint64_t>(cb) - 1) / static_cast<uint64_t>(cb);
    claimed.emplace_back(r.start_cluster, r.start_cluster + n);
  }
  std::sort(claimed.begin(), claimed.end());
  std::size_t next_claim = 0;
  uint64_t claimed_to = 0;  // clusters below this are claimed
  const auto is_claimed = [&](uint64_t c) {
    while (next_claim < claimed.size() && claimed[next_claim].first <= c) {
      claimed_to = std::max(claimed_to, claimed[next_claim].second);
      ++next_claim;
    }
    return c < claimed_to;
  };
  uint64_t run_start = 0, run_length = 0;
  for (uint64_t c = 2; c < clusters + 2; ++c) {
    const bool free = layout.fat_entry(reader, c) == 0 && !is_claimed(c);
    if (free) {
      if (run_length == 0) run_start = c;
      ++run_length;
      if (c + 1 < clusters + 2) continue;
    }
    if (run_length > 0) {
      const int64_t at = layout.cluster_position(run_start);
      const uint64_t bytes = run_length * static_cast<uint64_t>(cb);
      run_length = 0;
      if (at >= 0 && !extent(static_cast<uint64_t>(at), bytes)) return true;
    }
  }
  return true;
}

}  // namespace norvex
