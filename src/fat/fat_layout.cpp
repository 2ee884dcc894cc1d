#include "fat/fat_layout.h"

#include <algorithm>

#include "volume/tbuffer.h"

namespace norvex::fat {

BootSectorCopy BootSectorCopy::parse(ByteView s) {
  BootSectorCopy b;
  b.bytes_per_sector = s.u16(boot::kBytesPerSector);
  b.sectors_per_cluster = s.u8(boot::kSectorsPerCluster);
  b.reserved_sectors = s.u16(boot::kReservedSectors);
  b.fat_count = s.u8(boot::kFatCount);
  b.root_entry_count = s.u16(boot::kRootEntryCount);
  b.fat_size16 = s.u16(boot::kFatSize16);
  b.fat_size32 = s.u32(boot::kFatSize32);
  b.root_cluster = s.u32(boot::kRootCluster);
  b.total_sectors16 = s.u16(boot::kTotalSectors16);
  b.total_sectors32 = s.u32(boot::kTotalSectors32);
  return b;
}

FatLayout::FatLayout(const BootSectorCopy& b, std::string_view fs_name, int64_t total_bytes)
    : boot_(b), fat32_(fs_name == "FAT32") {
  const int64_t bps = b.bytes_per_sector;
  const int64_t spc = b.sectors_per_cluster;
  cluster_bytes_ = spc * bps;
  // A zero field would divide by zero; the volume then has no usable clusters at all.
  if (spc != 0 && bps != 0 && total_bytes > 0)
    volume_clusters_ = static_cast<uint64_t>(total_bytes) / static_cast<uint64_t>(spc) / static_cast<uint64_t>(bps);
  if (fat32_) {
    data_start_sector_ = int64_t{b.reserved_sectors} + int64_t{b.fat_count} * int64_t{b.fat_size32};
  } else {
    const int64_t root_start = int64_t{b.reserved_sectors} + int64_t{b.fat_count} * int64_t{b.fat_size16};
    root_position_ = root_start * bps;
    root_bytes_ = int64_t{b.root_entry_count} * kEntryBytes;
    const int64_t root_sectors = bps != 0 ? root_bytes_ / bps : 0;
    data_start_sector_ = root_start + root_sectors;
  }
  claimed_clusters_ = volume_clusters_;
}

FatLayout FatLayout::of_volume(const BootSectorCopy& b, uint64_t source_bytes) {
  const bool fat32 = b.fat_size16 == 0;
  const uint64_t bps = b.bytes_per_sector;
  const uint64_t spc = b.sectors_per_cluster;
  const uint64_t total = b.total_sectors16 != 0 ? b.total_sectors16 : b.total_sectors32;
  const uint64_t fat_size = fat32 ? b.fat_size32 : b.fat_size16;
  // Every term is below 2^40: the sum cannot wrap.
  const uint64_t root_sectors = bps != 0 ? (uint64_t{b.root_entry_count} * kEntryBytes + bps - 1) / bps : 0;
  const uint64_t data_start = uint64_t{b.reserved_sectors} + uint64_t{b.fat_count} * fat_size + root_sectors;
  const uint64_t claimed = spc != 0 && total > data_start ? (total - data_start) / spc : 0;
  FatLayout layout(b, fat32 ? "FAT32" : "FAT", static_cast<int64_t>(claimed * spc * bps));
  layout.claimed_clusters_ = claimed;
  layout.entry_bits_ = layout.entry_bits();
  // Sectors the source holds beyond the data area's start, in whole clusters.
  const uint64_t source_sectors = bps != 0 ? source_bytes / bps : 0;
  const uint64_t held = spc != 0 && source_sectors > data_start ? (source_sectors - data_start) / spc : 0;
  layout.volume_clusters_ = std::min(claimed, held);
  return layout;
}

int FatLayout::entry_bits() const {
  if (entry_bits_ != 0) return entry_bits_;
  if (fat32_) return 32;
  return volume_clusters_ < 4087 ? 12 : 16;
}

int64_t FatLayout::cluster_position(uint64_t c) const {
  const int64_t rel = static_cast<int64_t>(c) - 2;
  return (data_start_sector_ + rel * int64_t{boot_.sectors_per_cluster}) * int64_t{boot_.bytes_per_sector};
}

uint64_t FatLayout::table_span_sectors() const {
  // Entries 0 .. volume_clusters + 2: the free-cluster search may look one past the last.
  const uint64_t entries = volume_clusters_ + 3;
  const uint64_t bytes = entries * static_cast<uint64_t>(entry_bits()) / 8 + 4;
  // One sector more in case the table does not start on a 512-byte boundary.
  return (bytes + 511) / 512 + 1;
}

uint32_t FatLayout::fat_entry(TBuffer& reader, uint64_t n) const {
  const int bits = entry_bits();
  const uint64_t bit_offset = n * static_cast<uint64_t>(bits);
  const int64_t position = int64_t{boot_.reserved_sectors} * int64_t{boot_.bytes_per_sector} +
                           static_cast<int64_t>(bit_offset / 8);
  uint8_t raw[4] = {0, 0, 0, 0};
  if (reader.read(4, raw, position) != 4) {
    // Nothing was read: end the chain rather than follow whatever the buffer held.
    return bits == 32 ? 0x0FFFFFFF : (bits == 16 ? 0xFFFF : 0xFFF);
  }
  uint32_t v = ByteView(raw, 4).u32(0);
  if (bit_offset % 8 != 0) v >>= 4;  // odd FAT12 entries start in the middle of a byte
  if (bits == 32) return v;          // all 32 bits, the reserved top nibble included
  return v & ((uint32_t{1} << bits) - 1);
}

uint32_t FatLayout::next_in_chain(TBuffer& reader, uint32_t n, bool deleted) const {
  const uint32_t v = fat_entry(reader, n);
  if (deleted && v == 0) return fat32_ ? kEnd32 : kEnd16;
  return v;
}

bool FatLayout::is_chain_end(uint32_t value) const {
  switch (entry_bits()) {
    case 12: return value >= kEnd12;
    case 16: return value >= kEnd16;
    default: return value >= kEnd32;
  }
}

uint32_t FatLayout::next_free_cluster(TBuffer& reader, uint32_t n, uint32_t limit) const {
  // 64-bit counter: a start at the top of the 32-bit range must not wrap back to 0.
  uint64_t a = n;
  uint32_t v = 0;
  do {
    ++a;
    v = fat_entry(reader, a);
  } while (v != 0 && a < limit);
  return a < limit ? static_cast<uint32_t>(a) : 0;
}

}  // namespace norvex::fat
