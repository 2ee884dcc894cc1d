// The free space of an NTFS volume for the content search: clusters $Bitmap shows free and
// that no data run of a listed deleted file names.
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "base/free_extents.h"
#include "ntfs/layout.h"
#include "ntfs/mft.h"
#include "ntfs/ntfs.h"
#include "ntfs/streams.h"

namespace norvex {

bool ntfs_free_space(Session& s, const std::function<bool(uint64_t, uint64_t)>& extent) {
  namespace L = ntfs_layout;
  const DriveInfo& drive = s.results.drive();
  Feedback& fb = s.feedback;
  NtfsVolume::OpenStatus status;
  const std::unique_ptr<NtfsVolume> vol = NtfsVolume::open(s.sources, fb, drive.letter, status, 64);
  if (!vol || !vol->load_mft()) return false;
  const int64_t cs = vol->cluster_size();
  const int64_t total = vol->cluster_count();
  if (cs <= 0 || total <= 0) return false;
  const std::optional<NtfsVolume::Record> bitmap_record = vol->read_record(L::kBitmapRecord);
  const std::optional<NtfsAttribute> bitmap_data =
      bitmap_record ? find_attribute(bitmap_record->view(), L::kData, 0) : std::nullopt;
  if (!bitmap_data) return false;
  const std::vector<uint8_t> bits = vol->read_attribute_data(*bitmap_data, static_cast<std::size_t>((total + 7) / 8));
  // Clusters past the bitmap's end count as in use.
  const uint64_t known = std::min<uint64_t>(static_cast<uint64_t>(total), bits.size() * uint64_t{8});

  // Every stream of every listed file (a file listed once per stream is read once).
  std::vector<ClusterRun> claimed;
  std::unordered_set<uint64_t> seen;
  for (const FoundFileRecord& r : s.results.found.entries()) {
    if (r.drive_index != s.results.current_drive || r.by_content) continue;
    const uint64_t key = r.outside_mft ? (uint64_t{1} << 63) | (static_cast<uint64_t>(r.entry_cluster) << 12) |
                                             static_cast<uint64_t>(r.entry_offset & 0xFFF)
                                       : r.record_no;
    if (!seen.insert(key).second) continue;
    const std::optional<NtfsVolume::Record> rec =
        r.outside_mft ? vol->read_record_at(r.entry_cluster, r.entry_offset) : vol->read_record(r.record_no);
    if (!rec) continue;
    // A record found outside the MFT has only what it holds: the numbers in its attribute
    // list are those of an MFT that is gone.
    FileStreams streams;
    if (r.outside_mft) {
      for (const NtfsAttribute& a : attributes_of_type(rec->view(), L::kData))
        streams.streams.push_back(DataStream{attribute_name(a), {a}, false});
    } else {
      streams = collect_streams(*vol, r.record_no, rec->view());
    }
    for (const DataStream& d : streams.streams) {
      for (const DataRun& run : d.runs()) {
        if (run.sparse || run.lcn < 0 || run.length <= 0 || run.lcn >= total) continue;
        claimed.push_back({static_cast<uint64_t>(run.lcn), static_cast<uint64_t>(std::min(run.length, total - run.lcn))});
      }
    }
    fb.pump_messages();
    if (fb.StopRequested) return true;
  }
  merge_runs(claimed);
  for_each_free_run(
      0, known, claimed, [&](uint64_t c) { return !bit_set(bits, c); },
      [&](uint64_t first, uint64_t count) { return extent(first * static_cast<uint64_t>(cs), count * static_cast<uint64_t>(cs)); });
  return true;
}

}  // namespace norvex
