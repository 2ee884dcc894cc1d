#include "volume/volume_stats.h"

#include <algorithm>
#include <climits>

#include "exfat/exfat.h"
#include "fat/fat.h"
#include "ntfs/ntfs.h"
#include "recovery/feedback.h"

namespace norvex {

namespace {

// Building the drive list is not an operation the user started: the readers' complaints
// about a damaged volume are not shown; the drive just keeps the sizes it can get.
class SilentFeedback : public Feedback {
 public:
  void out_text(std::string_view, int, bool) override {}
  void error_box(std::string_view) override {}
};

int64_t clamp_i64(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

uint64_t times(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

}  // namespace

bool sizes_from_file_system(VolumeEntry& e) {
  if (e.fs_name.empty()) return false;
  PathSourceProvider one;
  one.add('c', e.source, e.offset, e.length != 0 ? e.length : UINT64_MAX);
  SilentFeedback quiet;
  if (e.fs_name == "NTFS") {
    const auto d = read_ntfs_volume_data(one, quiet, 'c');
    if (!d || d->bytes_per_cluster == 0) return false;
    e.cluster_size = static_cast<int32_t>(std::min<uint32_t>(d->bytes_per_cluster, INT32_MAX));
    e.total_bytes = clamp_i64(times(d->total_clusters, d->bytes_per_cluster));
    e.free_bytes = clamp_i64(times(d->free_clusters, d->bytes_per_cluster));
    return true;
  }
  if (e.fs_name == kExfatName) {
    const auto x = read_exfat_volume_stats(one, quiet, 'c');
    if (!x || x->cluster_size == 0) return false;
    e.cluster_size = static_cast<int32_t>(std::min<uint32_t>(x->cluster_size, INT32_MAX));
    e.total_bytes = clamp_i64(x->total_bytes);
    e.free_bytes = clamp_i64(x->free_bytes);
    return true;
  }
  const auto f = read_fat_volume_stats(one, quiet, 'c');
  if (!f || f->cluster_size == 0) return false;
  e.cluster_size = static_cast<int32_t>(std::min<uint32_t>(f->cluster_size, INT32_MAX));
  e.total_bytes = clamp_i64(f->total_bytes);
  e.free_bytes = clamp_i64(f->free_bytes);
  return true;
}

}  // namespace norvex
