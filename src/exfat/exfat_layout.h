// An exFAT volume as the engine's operations see it: the checked boot region, the FAT in
// use, and the allocation bitmap found through the root folder's entries. Reads go through
// TBuffer readers the caller owns, so that FAT, bitmap and directory reads keep windows of
// their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "exfat/exfat_entries.h"

namespace norvex {
class TBuffer;
}

namespace norvex::exfat {

class ExfatLayout {
 public:
  // Reads the boot sector through `reader`, checks it against the source's size, and finds
  // the allocation bitmap (and the up-case table) in the root folder. Nothing when the boot
  // region fails a check or the root folder holds no usable bitmap; `why` tells which.
  static std::optional<ExfatLayout> load(TBuffer& reader, std::string* why = nullptr);

  const BootRegion& boot() const { return boot_; }
  uint64_t cluster_bytes() const { return boot_.cluster_bytes(); }
  uint32_t cluster_count() const { return boot_.cluster_count; }
  bool is_data_cluster(uint64_t c) const { return boot_.is_data_cluster(c); }
  int64_t cluster_position(uint64_t c) const { return static_cast<int64_t>(boot_.cluster_position(c)); }
  // The up-case table's first cluster and length (0 when the root folder names none).
  uint32_t upcase_cluster() const { return upcase_cluster_; }
  uint64_t upcase_bytes() const { return upcase_bytes_; }
  // The volume label from the root folder's label entry (UTF-8), empty when there is none.
  const std::string& label() const { return label_; }

  // FAT entry of cluster c; an end of chain when it cannot be read.
  uint32_t fat_entry(TBuffer& fat_reader, uint64_t c) const;
  // True when the bitmap marks data cluster c in use; clusters outside the heap and bits
  // that cannot be read count as in use.
  bool in_use(TBuffer& bitmap_reader, uint64_t c) const;
  // The first free cluster after c, or 0 when none is left before the heap's end.
  uint64_t next_free(TBuffer& bitmap_reader, uint64_t c) const;
  // Free clusters among the heap's first `limit` clusters (the whole heap by default);
  // nothing when the bitmap cannot be read.
  std::optional<uint64_t> free_clusters(TBuffer& bitmap_reader, uint64_t limit = UINT64_MAX) const;
  // Clusters of a live chain from `first`: followed through the FAT while each next entry
  // names a data cluster not met before, at most `max` clusters.
  std::vector<uint32_t> chain(TBuffer& fat_reader, uint32_t first, uint64_t max) const;
  // 512-byte sectors from the FAT's first byte to its last entry in use: a window this large
  // serves every FAT lookup without a refill.
  uint64_t fat_span_sectors() const;
  // The same for the bitmap when it is contiguous; the bitmap's length otherwise.
  uint64_t bitmap_span_sectors() const;

 private:
  // Byte position of bitmap byte i; -1 when it lies outside the bitmap.
  int64_t bitmap_byte_position(uint64_t i) const;

  BootRegion boot_;
  std::vector<uint32_t> bitmap_clusters_;
  uint64_t bitmap_bytes_ = 0;
  uint32_t upcase_cluster_ = 0;
  uint64_t upcase_bytes_ = 0;
  std::string label_;
};

// Clusters already taken by one walk: a hash set while few, one bit per heap cluster once
// many, so that neither a short walk nor a file of millions of clusters costs much.
class ClusterSet {
 public:
  explicit ClusterSet(uint32_t cluster_count) : count_(cluster_count) {}
  // True when c was not in the set yet.
  bool insert(uint32_t c);

 private:
  uint32_t count_;
  std::unordered_set<uint32_t> few_;
  std::vector<bool> bits_;
};

// The clusters of a file (or deleted folder) in the order recovery takes them. A file whose
// Stream Extension says NoFatChain lies in consecutive clusters from its first one. Else its
// FAT chain is followed while each next cluster looks like this file's: a data cluster, free
// in the bitmap, not met before. Where the chain gives out (deletion may have cleared it),
// the walk goes on with the next free cluster after the last one taken, and when no free
// cluster is left, with the neighbouring clusters.
class ClusterWalk {
 public:
  ClusterWalk(const ExfatLayout& layout, TBuffer& fat_reader, TBuffer& bitmap_reader, uint32_t first, bool no_fat_chain);
  // The next cluster, or 0 when the heap has run out.
  uint32_t next();
  // True while the clusters came from the FAT chain (or are consecutive by NoFatChain).
  bool exact() const { return exact_; }

 private:
  const ExfatLayout& layout_;
  TBuffer& fat_reader_;
  TBuffer& bitmap_reader_;
  uint32_t current_ = 0;
  uint32_t first_;
  bool contiguous_;
  bool exact_ = true;
  bool started_ = false;
  ClusterSet taken_;
};

}  // namespace norvex::exfat
