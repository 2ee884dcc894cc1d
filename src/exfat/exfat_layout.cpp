/*
 * Turns an exFAT boot sector and root folder into a layout that answers which cluster follows
 * another and which clusters are free, then uses it to walk a file's clusters. Loading comes
 * first: it checks the geometry, follows the root folder's chain and records where the bitmap's
 * clusters lie. Every later bitmap query goes through that list, while FAT lookups need only the
 * geometry. A layout holds no reader, so callers pass one to each query. Read failures become
 * ordinary answers such as end of chain, in use or no free cluster, which is how chains and walks
 * stop without an error path.
 */
#include "exfat/exfat_layout.h"

#include <algorithm>

#include "base/scan_results.h"
#include "volume/tbuffer.h"

namespace norvex::exfat {

namespace {

// Allocation Bitmap and Up-case Table directory entries.
inline constexpr std::size_t kBitmapFlags = 1;
inline constexpr std::size_t kFirstCluster = 20;
inline constexpr std::size_t kDataLength = 24;
// Volume Label directory entry: a count of UTF-16 units, then at most 11 of them.
inline constexpr std::size_t kLabelUnits = 1;
inline constexpr std::size_t kLabelText = 2;
inline constexpr std::size_t kLabelMaxUnits = 11;

// Rounds up without forming a + b - 1, which could overflow for a large a; b must not be zero. 13
// bits over 8 give 2 bytes.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

std::optional<ExfatLayout> ExfatLayout::load(TBuffer& reader, std::string* why) {
  uint8_t sector[kBootSectorBytes] = {};
  if (reader.read(kBootSectorBytes, sector, 0) != static_cast<int64_t>(kBootSectorBytes)) {
    if (why != nullptr) *why = "boot sector unreadable";
    return std::nullopt;
  }
  const uint64_t volume_bytes = reader.volume_bytes();
  auto boot = parse_boot_region(ByteView(sector, sizeof sector), volume_bytes, why);
  if (!boot) return std::nullopt;
  ExfatLayout layout;
  layout.boot_ = *boot;
  // The bitmap and the up-case table are entries of the root folder, before any file.
  const uint64_t cb = layout.cluster_bytes();
  // Following a chain needs only the boot region, so this works before the bitmap is known. The
  // cap is the directory size limit in clusters: 2048 for 128 KiB clusters.
  const auto root = layout.chain(reader, boot->root_cluster, std::max<uint64_t>(1, kMaxDirectoryBytes / cb));
  const bool second_fat = boot->fat_count == 2 && (boot->flags & 1) != 0;
  bool found = false;
  uint8_t e[kEntryBytes];
  for (const uint32_t c : root) {
    bool ended = false;
    for (uint64_t off = 0; off + kEntryBytes <= cb; off += kEntryBytes) {
      // An unreadable entry ends the whole root scan, yet a bitmap found before it still lets the
      // load succeed.
      if (reader.read(kEntryBytes, e, layout.cluster_position(c) + static_cast<int64_t>(off)) != kEntryBytes) {
        ended = true;
        break;
      }
      const ByteView v(e, sizeof e);
      const uint8_t t = e[0];
      if (t == type::kEndOfDirectory) {
        ended = true;
        break;
      }
      if (t == type::kBitmap && !found) {
        // With two FATs there are two bitmaps; the one whose flag matches the active FAT counts.
        if (boot->fat_count == 2 && ((v.u8(kBitmapFlags) & 1) != 0) != second_fat) continue;
        const uint32_t first = v.u32(kFirstCluster);
        const uint64_t length = v.u64(kDataLength);
        const uint64_t needed = ceil_div(boot->cluster_count, 8);
        // Skipping an unusable entry leaves found unset, so a later bitmap entry can still be
        // taken. The length may exceed what the heap needs, but not fall short of it.
        if (!layout.is_data_cluster(first) || length < needed) continue;
        const uint64_t clusters = ceil_div(needed, cb);
        // The bitmap's own chain; a chain that stops short or leaves the heap is read as
        // consecutive clusters, which is how it is laid out when it was made.
        auto list = layout.chain(reader, first, clusters);
        if (list.size() < clusters) {
          list.clear();
          for (uint64_t i = 0; i < clusters && layout.is_data_cluster(first + i); ++i)
            list.push_back(static_cast<uint32_t>(first + i));
        }
        // The consecutive fallback comes up short when it would leave the heap; a partial list is
        // never stored.
        if (list.size() < clusters) continue;
        layout.bitmap_clusters_ = std::move(list);
        layout.bitmap_bytes_ = needed;
        found = true;
      } else if (t == type::kVolumeLabel && layout.label_.empty()) {
        // The clamp keeps the text inside the entry: 11 units of two bytes from byte 2 end at byte
        // 24 of 32.
        const std::size_t units = std::min<std::size_t>(v.u8(kLabelUnits), kLabelMaxUnits);
        layout.label_ = wide_to_ansi(e + kLabelText, units);
      } else if (t == type::kUpcase && layout.upcase_cluster_ == 0) {
        layout.upcase_cluster_ = v.u32(kFirstCluster);
        layout.upcase_bytes_ = v.u64(kDataLength);
      }
    }
    if (ended) break;
  }
  if (!found) {
    if (why != nullptr) *why = "no allocation bitmap in the root folder";
    return std::nullopt;
  }
  return layout;
}

uint32_t ExfatLayout::fat_entry(TBuffer& fat_reader, uint64_t c) const {
  if (c > uint64_t{boot_.cluster_count} + 1) return kEndOfChain;
  uint8_t raw[4];
  const int64_t position = static_cast<int64_t>(boot_.fat_position() + c * 4);
  if (fat_reader.read(4, raw, position) != 4) return kEndOfChain;
  return ByteView(raw, 4).u32(0);
}

// Maps a bitmap offset through the cluster list, as the bitmap may be fragmented. With 4096-byte
// clusters, byte 5000 is byte 904 of the second listed cluster.
int64_t ExfatLayout::bitmap_byte_position(uint64_t i) const {
  if (i >= bitmap_bytes_) return -1;
  const uint64_t cb = cluster_bytes();
  const uint64_t index = i / cb;
  if (index >= bitmap_clusters_.size()) return -1;
  return cluster_position(bitmap_clusters_[index]) + static_cast<int64_t>(i % cb);
}

bool ExfatLayout::in_use(TBuffer& bitmap_reader, uint64_t c) const {
  if (!is_data_cluster(c)) return true;
  const uint64_t bit = c - kFirstDataCluster;
  const int64_t position = bitmap_byte_position(bit / 8);
  uint8_t byte = 0xFF;
  if (position < 0 || bitmap_reader.read(1, &byte, position) != 1) return true;
  // The lowest bit stands for the lowest cluster: cluster 12 is bit 10, so bit 2 of byte 1.
  return (byte >> (bit % 8)) & 1;
}

uint64_t ExfatLayout::next_free(TBuffer& bitmap_reader, uint64_t c) const {
  const uint64_t last = uint64_t{boot_.cluster_count} + 1;
  uint64_t a = c + 1;
  if (a < kFirstDataCluster) a = kFirstDataCluster;
  while (a <= last) {
    const uint64_t bit = a - kFirstDataCluster;
    const int64_t position = bitmap_byte_position(bit / 8);
    uint8_t byte = 0xFF;
    // An unreadable byte ends the search with the same 0 as a full heap; callers cannot tell the
    // two apart.
    if (position < 0 || bitmap_reader.read(1, &byte, position) != 1) return 0;
    if (byte == 0xFF) {
      // From cluster 12 (bit 10) this adds 6 and lands on cluster 18, the first bit of byte 2.
      a += 8 - bit % 8;  // a whole byte of clusters in use: on to the next byte
      continue;
    }
    if (((byte >> (bit % 8)) & 1) == 0) return a;
    ++a;
  }
  return 0;
}

std::optional<uint64_t> ExfatLayout::free_clusters(TBuffer& bitmap_reader, uint64_t limit) const {
  const uint64_t count = std::min<uint64_t>(boot_.cluster_count, limit);
  const uint64_t bytes = std::min(bitmap_bytes_, ceil_div(count, 8));
  uint64_t used = 0;
  uint8_t chunk[4096];
  for (uint64_t i = 0; i < bytes;) {
    const int64_t position = bitmap_byte_position(i);
    const uint64_t cb = cluster_bytes();
    // One piece never crosses a bitmap cluster, whose successor may lie elsewhere.
    const uint64_t n = std::min<uint64_t>({sizeof chunk, bytes - i, cb - i % cb});
    if (position < 0 || bitmap_reader.read(static_cast<int64_t>(n), chunk, position) != static_cast<int64_t>(n))
      return std::nullopt;
    for (uint64_t k = 0; k < n; ++k) {
      uint8_t byte = chunk[k];
      const uint64_t first_bit = (i + k) * 8;
      // Bits past the last cluster are not clusters.
      if (first_bit + 8 > count) byte &= static_cast<uint8_t>((1u << (count - first_bit)) - 1);
      used += static_cast<uint64_t>(__builtin_popcount(byte));
    }
    i += n;
  }
  return count - std::min(used, count);
}

std::vector<uint32_t> ExfatLayout::chain(TBuffer& fat_reader, uint32_t first, uint64_t max) const {
  std::vector<uint32_t> out;
  if (!is_data_cluster(first) || max == 0) return out;
  ClusterSet seen(boot_.cluster_count);
  uint32_t c = first;
  // The set stops a looping chain. A result shorter than max may be a normal end or a broken
  // chain, so callers compare sizes.
  while (out.size() < max && is_data_cluster(c) && seen.insert(c)) {
    out.push_back(c);
    c = fat_entry(fat_reader, c);
  }
  return out;
}

uint64_t ExfatLayout::fat_span_sectors() const {
  // The FAT has two entries ahead of cluster 2, hence the + 2. 1000 clusters take 4008 bytes,
  // which is 8 sectors, plus the spare one.
  const uint64_t bytes = (uint64_t{boot_.cluster_count} + 2) * 4;
  return (bytes + 511) / 512 + 1;  // one more in case the FAT does not start on 512 bytes
}

uint64_t ExfatLayout::bitmap_span_sectors() const { return (bitmap_bytes_ + 511) / 512 + 1; }

bool ClusterSet::insert(uint32_t c) {
  constexpr std::size_t kFew = 4096;
  // An empty bit vector means the hash set is still in use; once filled, it never goes back. Its
  // two extra bits let cluster numbers index it directly.
  if (bits_.empty()) {
    if (few_.size() < kFew) return few_.insert(c).second;
    bits_.assign(uint64_t{count_} + 2, false);
    for (const uint32_t x : few_)
      if (x < bits_.size()) bits_[x] = true;
    few_.clear();
  }
  // A cluster beyond the heap is reported as already present, which ends a caller's walk.
  if (c >= bits_.size()) return false;
  if (bits_[c]) return false;
  bits_[c] = true;
  return true;
}

// The layout and both readers are kept by reference and must outlive the walk.
ClusterWalk::ClusterWalk(const ExfatLayout& layout, TBuffer& fat_reader, TBuffer& bitmap_reader, uint32_t first,
                         bool no_fat_chain)
    : layout_(layout), fat_reader_(fat_reader), bitmap_reader_(bitmap_reader), first_(first),
      contiguous_(no_fat_chain), taken_(layout.cluster_count()) {}

uint32_t ClusterWalk::next() {
  if (!started_) {
    started_ = true;
    // current_ stays 0 here, so every later call returns 0 as well. A valid first cluster is
    // returned without asking the bitmap.
    if (!layout_.is_data_cluster(first_)) return 0;
    current_ = first_;
    if (!contiguous_) taken_.insert(current_);
    return current_;
  }
  if (current_ == 0) return 0;
  uint64_t next = 0;
  if (contiguous_) {
    next = uint64_t{current_} + 1;
  } else {
    if (exact_) {
      const uint32_t v = layout_.fat_entry(fat_reader_, current_);
      // The insert comes last so that only accepted clusters are recorded.
      if (layout_.is_data_cluster(v) && !layout_.in_use(bitmap_reader_, v) && taken_.insert(v)) {
        next = v;
      } else {
        exact_ = false;
      }
    }
    // Also runs in the call where the chain just failed, so no step is lost. The switch is
    // permanent: later calls no longer consult the FAT.
    if (!exact_) {
      next = layout_.next_free(bitmap_reader_, current_);
      // No free cluster left: go on with the neighbours, in use or not.
      if (next == 0) next = uint64_t{current_} + 1;
    }
  }
  current_ = layout_.is_data_cluster(next) ? static_cast<uint32_t>(next) : 0;
  return current_;
}

}  // namespace norvex::exfat
