// The free space of an exFAT volume for the content search: clusters the allocation bitmap
// shows free and that no file listed by the scan takes as its restore reads it.
#include <algorithm>
#include <vector>

#include "base/free_extents.h"
#include "exfat/exfat.h"
#include "exfat/exfat_engine.h"
#include "volume/tbuffer.h"

namespace norvex {

bool exfat_free_space(Session& s, const std::function<bool(uint64_t, uint64_t)>& extent) {
  using namespace exfat;
  const DriveInfo& drive = s.results.drive();
  Feedback& fb = s.feedback;
  constexpr uint32_t kSmallWindow = 8;
  TBuffer table_reader(s.sources, fb, drive.letter, std::min<uint32_t>(fb.aux_buffer_sectors, kSmallWindow));
  if (table_reader.error != 0) return false;
  const auto layout = ExfatLayout::load(table_reader);
  if (!layout || layout->cluster_bytes() == 0) return false;
  TBuffer entry_reader(s.sources, fb, drive.letter, std::min<uint32_t>(fb.aux_buffer_sectors, kSmallWindow));
  TBuffer bitmap_reader(s.sources, fb, drive.letter,
                        static_cast<uint32_t>(std::clamp<uint64_t>(layout->bitmap_span_sectors(), 1, fb.aux_buffer_sectors)));
  if (entry_reader.error != 0 || bitmap_reader.error != 0) return false;
  const uint64_t cb = layout->cluster_bytes();
  const uint64_t heap_end = uint64_t{layout->cluster_count()} + 2;

  // The clusters each listed deleted file's restore would take (RestoreWalk); a run's cache
  // keeps the placements of each date's files, which every file of that date shares.
  RunCache cache;
  RunCache* const outer = s.run;
  if (outer == nullptr) s.run = &cache;
  struct Restore {
    Session& s;
    RunCache* outer;
    ~Restore() { s.run = outer; }
  } restore{s, outer};
  std::vector<ClusterRun> claimed;
  for (const FoundFileRecord& r : s.results.found.entries()) {
    if (r.drive_index != s.results.current_drive || r.by_content || r.size <= 0 || !layout->is_data_cluster(r.start_cluster)) {
      continue;
    }
    bool no_fat_chain = false;
    if (const auto placed = locate_set(*layout, entry_reader, table_reader, r)) no_fat_chain = placed->set.no_fat_chain();
    const uint64_t n = (static_cast<uint64_t>(r.size) + cb - 1) / cb;
    RestoreWalk walk(s, *layout, entry_reader, table_reader, bitmap_reader, r, no_fat_chain);
    for (uint64_t k = 0; k < n; ++k) {
      const uint32_t c = walk.next();
      if (c == 0) break;
      append_cluster(claimed, c);
    }
    fb.pump_messages();
    if (fb.StopRequested) return true;
  }
  merge_runs(claimed);
  for_each_free_run(
      2, heap_end, claimed, [&](uint64_t c) { return !layout->in_use(bitmap_reader, c); },
      [&](uint64_t first, uint64_t count) {
        return extent(static_cast<uint64_t>(layout->cluster_position(first)), count * cb);
      });
  return true;
}

}  // namespace norvex
