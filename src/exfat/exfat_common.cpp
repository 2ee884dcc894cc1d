// What the exFAT operations share: recognition, the rating, finding a listed file's entry
// set again, and the volume's sizes for the drive list.
#include <algorithm>
#include <climits>
#include <cmath>

#include "exfat/exfat.h"
#include "exfat/exfat_engine.h"
#include "volume/tbuffer.h"

namespace norvex {

namespace exfat {

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

int64_t clamp_size(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

}  // namespace

char upper_letter(char letter) { return (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter; }

uint64_t rated_cluster_count(const ExfatLayout& layout, uint64_t size) {
  return std::min<uint64_t>(std::max<uint64_t>(1, ceil_div(size, layout.cluster_bytes())), layout.cluster_count());
}

void rate_against_newer(const ExfatLayout& layout, std::deque<ExfatRated>& files,
                        const std::vector<std::vector<std::size_t>>* groups) {
  std::vector<std::vector<std::size_t>> own_groups;
  if (groups == nullptr) {
    std::vector<double> when(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) when[i] = files[i].when;
    own_groups = recency_groups(when);
    groups = &own_groups;
  }
  // What a file holds against older ones; only files whose clusters meet another's can lose
  // any or take any away.
  const auto held = [&](std::size_t i) -> const std::vector<ClusterRun>& {
    return files[i].claimed.empty() ? files[i].counted : files[i].claimed;
  };
  const std::vector<bool> meets = owners_that_meet(files.size(), held);
  ClusterClaims newer;
  for (const std::vector<std::size_t>& group : *groups) {
    for (const std::size_t i : group) {
      ExfatRated& f = files[i];
      if (!meets[i] || newer.empty() || f.counted.empty()) continue;
      const uint64_t n = rated_cluster_count(layout, f.size);
      uint64_t lost = 0;
      for (const ClusterRun& r : f.counted) lost += newer.claimed_by_others(r.first, r.count, static_cast<uint32_t>(i));
      if (lost == 0) continue;
      // A first cluster that a newer file holds leaves nothing of this one.
      const uint64_t k = newer.owner(f.counted.front().first) ? 0 : run_clusters(f.counted) - lost;
      f.quality = static_cast<int8_t>(std::nearbyint(100.0 * static_cast<double>(k) / static_cast<double>(n)));
    }
    for (const std::size_t i : group)
      if (meets[i]) newer.add(held(i), static_cast<uint32_t>(i));
  }
}

bool set_matches(const FileSet& set, const FoundFileRecord& r) {
  return set.first_cluster == r.start_cluster && clamp_size(set.data_length) == r.size &&
         cut_utf8(set_name_text(set), kNameLimit) == r.name;
}

namespace {

// Every way the entries of a set of `total` entries can lie from (cluster, offset) on: at
// each cluster end the set goes on in the cluster the FAT names or in the next one.
void placements(const ExfatLayout& layout, TBuffer& fat_reader, uint32_t cluster, int64_t offset, std::size_t total,
                std::vector<int64_t> positions, std::vector<std::vector<int64_t>>& out) {
  const int64_t cb = static_cast<int64_t>(layout.cluster_bytes());
  while (positions.size() < total && offset + kEntryBytes <= cb) {
    positions.push_back(layout.cluster_position(cluster) + offset);
    offset += kEntryBytes;
  }
  if (positions.size() == total) {
    out.push_back(std::move(positions));
    return;
  }
  const uint32_t by_fat = layout.fat_entry(fat_reader, cluster);
  const uint64_t by_order = uint64_t{cluster} + 1;
  bool any = false;
  if (layout.is_data_cluster(by_fat) && by_fat != cluster) {
    placements(layout, fat_reader, by_fat, 0, total, positions, out);
    any = true;
  }
  if (layout.is_data_cluster(by_order) && by_order != by_fat) {
    placements(layout, fat_reader, static_cast<uint32_t>(by_order), 0, total, positions, out);
    any = true;
  }
  if (!any) out.push_back(std::move(positions));  // the set is cut off where the heap ends
}

}  // namespace

std::optional<PlacedSet> locate_set(const ExfatLayout& layout, TBuffer& entry_reader, TBuffer& fat_reader,
                                    const FoundFileRecord& r) {
  const int64_t cb = static_cast<int64_t>(layout.cluster_bytes());
  if (!layout.is_data_cluster(static_cast<uint64_t>(std::max<int64_t>(0, r.entry_cluster))) || r.entry_offset < 0 ||
      r.entry_offset % kEntryBytes != 0 || r.entry_offset + kEntryBytes > cb)
    return std::nullopt;
  const uint32_t g = static_cast<uint32_t>(r.entry_cluster);
  uint8_t first[kEntryBytes];
  if (entry_reader.read(kEntryBytes, first, layout.cluster_position(g) + r.entry_offset) != kEntryBytes)
    return std::nullopt;
  const std::size_t total = 1 + std::min<std::size_t>(first[1], kMaxSetEntries - 1);
  std::vector<std::vector<int64_t>> ways;
  placements(layout, fat_reader, g, r.entry_offset, total, {}, ways);
  std::optional<PlacedSet> best;
  int best_score = 0;
  for (auto& way : ways) {
    PlacedSet p;
    p.bytes.resize(way.size() * kEntryBytes);
    bool ok = true;
    for (std::size_t i = 0; i < way.size() && ok; ++i)
      ok = entry_reader.read(kEntryBytes, p.bytes.data() + i * kEntryBytes, way[i]) == kEntryBytes;
    if (!ok) continue;
    const auto set = decode_file_set(ByteView(p.bytes.data(), p.bytes.size()));
    if (!set || !set_matches(*set, r)) continue;
    const int score = set->checksum_ok ? 2 : 1;
    if (score <= best_score) continue;
    p.set = *set;
    way.resize(static_cast<std::size_t>(set->entries));
    p.bytes.resize(way.size() * kEntryBytes);
    p.positions = std::move(way);
    best = std::move(p);
    best_score = score;
  }
  return best;
}

}  // namespace exfat

std::string recognise_exfat(ByteView boot_sector, uint64_t volume_bytes) {
  return exfat::parse_boot_region(boot_sector, volume_bytes) ? kExfatName : "";
}

std::optional<ExfatVolumeStats> read_exfat_volume_stats(SourceProvider& sources, Feedback& fb, char letter) {
  TBuffer reader(sources, fb, letter, 8);
  if (reader.error != 0) return std::nullopt;
  const auto layout = exfat::ExfatLayout::load(reader);
  if (!layout) return std::nullopt;
  TBuffer bitmap_reader(sources, fb, letter,
                        static_cast<uint32_t>(std::min<uint64_t>(fb.aux_buffer_sectors, layout->bitmap_span_sectors())));
  // The total is the whole volume in clusters, as the mounted volume reports it (the heap
  // alone is a little smaller). A volume that claims more than its source holds (an image cut
  // short) counts only what the source holds, and only the free clusters inside it.
  const uint64_t cb = layout->cluster_bytes();
  const exfat::BootRegion& boot = layout->boot();
  uint64_t volume_clusters = boot.volume_sectors >> boot.cluster_shift;
  uint64_t heap_limit = UINT64_MAX;
  const uint64_t source = reader.volume_bytes();
  if ((boot.volume_sectors << boot.sector_shift) > source) {
    fb.out_text("exFAT boot sector: the volume claims " + std::to_string(boot.volume_sectors) +
                    " sectors, its source holds " + std::to_string(source >> boot.sector_shift) +
                    "; the figures cover what the source holds",
                kKindPlain, false);
    volume_clusters = source / cb;
    heap_limit = source > boot.heap_position() ? (source - boot.heap_position()) / cb : 0;
  }
  const auto free = layout->free_clusters(bitmap_reader, heap_limit);
  if (!free) return std::nullopt;
  return ExfatVolumeStats{static_cast<uint32_t>(cb), volume_clusters * cb, *free * cb};
}

}  // namespace norvex
