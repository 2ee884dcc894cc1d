// Geometry of a FAT12/16/32 volume and the allocation-table arithmetic the engine shares:
// the boot-sector fields it uses, the entry width, cluster positions, chain steps and the
// free-cluster search.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"

namespace norvex {
class TBuffer;
}

namespace norvex::fat {

inline constexpr std::size_t kBootSectorBytes = 512;
inline constexpr int64_t kEntryBytes = 32;

// Byte offsets of the boot-sector fields the engine reads (all little-endian).
namespace boot {
inline constexpr std::size_t kBytesPerSector = 11;     // 16 bits
inline constexpr std::size_t kSectorsPerCluster = 13;  // 8 bits
inline constexpr std::size_t kReservedSectors = 14;    // 16 bits
inline constexpr std::size_t kFatCount = 16;           // 8 bits
inline constexpr std::size_t kRootEntryCount = 17;     // 16 bits
inline constexpr std::size_t kTotalSectors16 = 19;     // 16 bits
inline constexpr std::size_t kFatSize16 = 22;          // 16 bits
inline constexpr std::size_t kTotalSectors32 = 32;     // 32 bits
inline constexpr std::size_t kFatSize32 = 36;          // 32 bits
inline constexpr std::size_t kRootCluster = 44;        // 32 bits
}  // namespace boot

// The boot-sector fields as stored; no field is checked here (see FatLayout).
struct BootSectorCopy {
  uint16_t bytes_per_sector = 0;
  uint8_t sectors_per_cluster = 0;
  uint16_t reserved_sectors = 0;
  uint8_t fat_count = 0;
  uint16_t root_entry_count = 0;
  uint16_t fat_size16 = 0;
  uint32_t fat_size32 = 0;
  uint32_t root_cluster = 0;
  uint16_t total_sectors16 = 0;
  uint32_t total_sectors32 = 0;

  static BootSectorCopy parse(ByteView sector);
};

// End-of-chain thresholds and the value a deleted directory's free entry stands for.
inline constexpr uint32_t kEnd12 = 0xFF8;
inline constexpr uint32_t kEnd16 = 0xFFF8;
inline constexpr uint32_t kEnd32 = 0x0FFFFFF8;

// Values derived from the boot sector. The engine builds its layout with of_volume; the
// constructor takes the layout ("FAT32" or "FAT") and the data area's size in bytes as given.
class FatLayout {
 public:
  FatLayout(const BootSectorCopy& b, std::string_view fs_name, int64_t total_bytes);

  // The layout the boot sector describes: FAT32 when its 16-bit table size is 0; data
  // clusters from its sector counts. Clusters whose data would lie beyond the source's
  // `source_bytes` are left out of volume_clusters (see claimed_clusters); the entry width
  // still follows the count the boot sector gives.
  static FatLayout of_volume(const BootSectorCopy& b, uint64_t source_bytes);
  // Data clusters the boot sector claims, before the cut to the source's size.
  uint64_t claimed_clusters() const { return claimed_clusters_; }

  const BootSectorCopy& boot() const { return boot_; }
  bool is_fat32() const { return fat32_; }
  int64_t cluster_bytes() const { return cluster_bytes_; }
  // Data clusters of the volume; they are numbered 2 .. volume_clusters + 1.
  uint64_t volume_clusters() const { return volume_clusters_; }
  int64_t root_position() const { return root_position_; }
  int64_t root_bytes() const { return root_bytes_; }
  int64_t data_start_sector() const { return data_start_sector_; }

  // 12, 16 or 32. FAT12 is chosen below 4087 data clusters (this engine's threshold).
  int entry_bits() const;
  // Byte position of the first byte of data cluster c; no range check.
  int64_t cluster_position(uint64_t c) const;
  // 512-byte sectors from the first table's first sector through the entries of every data
  // cluster (and the four bytes a lookup reads): a reader window this large, started at the
  // table, serves every lookup of a walk without a refill.
  uint64_t table_span_sectors() const;
  // True when c names a data cluster of this volume.
  bool is_data_cluster(uint64_t c) const { return c >= 2 && c - 2 < volume_clusters_; }

  // Allocation-table entry of cluster n from the first table. When the read delivers
  // nothing the entry reads as an end of chain, so no chain follows stale bytes.
  uint32_t fat_entry(TBuffer& reader, uint64_t n) const;
  // fat_entry, except that a free entry ends the chain of a deleted directory.
  uint32_t next_in_chain(TBuffer& reader, uint32_t n, bool deleted) const;
  bool is_chain_end(uint32_t value) const;
  // The first free cluster after n and below limit, or 0 when there is none.
  uint32_t next_free_cluster(TBuffer& reader, uint32_t n, uint32_t limit) const;

 private:
  BootSectorCopy boot_;
  bool fat32_ = false;
  int64_t cluster_bytes_ = 0;
  uint64_t volume_clusters_ = 0;
  uint64_t claimed_clusters_ = 0;
  int entry_bits_ = 0;  // set by of_volume; 0 derives the width from volume_clusters_
  int64_t root_position_ = 0;
  int64_t root_bytes_ = 0;
  int64_t data_start_sector_ = 0;
};

}  // namespace norvex::fat
