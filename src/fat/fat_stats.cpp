// Volume sizes from the boot sector and the first allocation table, as a mounted FAT
// volume reports them. Unlike the engine's own layout this reader checks every field it
// uses: its results feed the drive list, whatever the device holds.
#include <algorithm>
#include <string>
#include <vector>

#include "fat/fat.h"
#include "fat/fat_layout.h"
#include "base/bytes.h"
#include "volume/boot_backup.h"

namespace norvex {

namespace {

using fat::BootSectorCopy;

bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Reads exactly n bytes at offset; false on a short or failed read.
bool read_exact(VolumeSource& src, std::vector<uint8_t>& buf, std::size_t n, uint64_t offset) {
  buf.resize(n);
  return src.read_at(buf.data(), n, offset) == static_cast<int64_t>(n);
}

// Counts the zero entries of clusters 2 .. last (inclusive) in the table at table_offset.
std::optional<uint64_t> count_free(VolumeSource& src, uint64_t table_offset, int bits, uint64_t last) {
  std::vector<uint8_t> buf;
  if (bits == 12) {
    // A FAT12 table holds at most 4086 entries (about 6 KiB): read it in one piece.
    const std::size_t bytes = static_cast<std::size_t>((last + 1) * 3 / 2 + 2);
    if (!read_exact(src, buf, bytes, table_offset)) return std::nullopt;
    const ByteView t(buf.data(), buf.size());
    uint64_t free = 0;
    for (uint64_t n = 2; n <= last; ++n) {
      uint32_t v = t.u16(static_cast<std::size_t>(n * 3 / 2));
      v = (n & 1) ? (v >> 4) : (v & 0xFFF);
      free += v == 0;
    }
    return free;
  }
  const uint64_t width = static_cast<uint64_t>(bits / 8);
  // Read in pieces small enough that the buffer's fresh pages cost less than the reads.
  constexpr uint64_t kChunkEntries = 32 * 1024;
  uint64_t free = 0;
  for (uint64_t first = 2; first <= last; first += kChunkEntries) {
    const uint64_t count = std::min(kChunkEntries, last - first + 1);
    if (!read_exact(src, buf, static_cast<std::size_t>(count * width), table_offset + first * width)) return std::nullopt;
    const ByteView t(buf.data(), buf.size());
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t v = static_cast<uint32_t>(t.le(static_cast<std::size_t>(i * width), static_cast<std::size_t>(width)));
      if (bits == 32) v &= 0x0FFFFFFF;  // the top nibble is reserved, not part of the value
      free += v == 0;
    }
  }
  return free;
}

}  // namespace

std::optional<FatVolumeStats> read_fat_volume_stats(SourceProvider& sources, Feedback& fb, char letter) {
  OpenResult opened = sources.open(letter, false);
  if (!opened.source) return std::nullopt;
  VolumeSource& src = *opened.source;
  std::vector<uint8_t> sector;
  if (!read_exact(src, sector, fat::kBootSectorBytes, 0)) return std::nullopt;
  // A damaged main boot sector is read through its backup, as every reader of the volume does.
  if (const auto backup = sources.boot_backup_of(letter, &src))
    std::copy_n(backup->bytes.begin(), std::min(sector.size(), backup->bytes.size()), sector.begin());
  const ByteView bs(sector.data(), sector.size());
  const BootSectorCopy b = BootSectorCopy::parse(bs);

  auto refuse = [&](const std::string& field, uint64_t value) -> std::optional<FatVolumeStats> {
    fb.out_text("FAT boot sector: " + field + " " + std::to_string(value) + " is not usable", kKindPlain, false);
    return std::nullopt;
  };
  if (b.bytes_per_sector < 512 || b.bytes_per_sector > 4096 || !power_of_two(b.bytes_per_sector))
    return refuse("bytes per sector", b.bytes_per_sector);
  if (!power_of_two(b.sectors_per_cluster)) return refuse("sectors per cluster", b.sectors_per_cluster);
  if (b.reserved_sectors == 0) return refuse("reserved sectors", b.reserved_sectors);
  if (b.fat_count == 0) return refuse("number of allocation tables", b.fat_count);
  const uint64_t fat_sectors = b.fat_size16 != 0 ? b.fat_size16 : b.fat_size32;
  if (fat_sectors == 0) return refuse("sectors per allocation table", 0);
  const uint64_t total_sectors = bs.u16(fat::boot::kTotalSectors16) != 0 ? bs.u16(fat::boot::kTotalSectors16)
                                                                         : bs.u32(fat::boot::kTotalSectors32);
  const uint64_t bps = b.bytes_per_sector;
  const uint64_t root_sectors = (uint64_t{b.root_entry_count} * 32 + bps - 1) / bps;
  const uint64_t data_start = b.reserved_sectors + b.fat_count * fat_sectors + root_sectors;
  if (total_sectors <= data_start) return refuse("total sectors", total_sectors);

  uint64_t clusters = (total_sectors - data_start) / b.sectors_per_cluster;
  if (clusters == 0) return refuse("data clusters", 0);
  // The entry width the engine's own layout reads the table with: a 16-bit table size
  // means FAT12 or FAT16 whatever cluster count a damaged total claims.
  const int bits = fat::FatLayout::of_volume(b, src.size()).entry_bits();
  // The volume cannot be larger than its source: count only the clusters it holds.
  const uint64_t source_sectors = src.size() / b.bytes_per_sector;
  const uint64_t held = source_sectors > data_start ? (source_sectors - data_start) / b.sectors_per_cluster : 0;
  if (held < clusters) {
    fb.out_text("FAT boot sector: the volume claims " + std::to_string(clusters) + " clusters, its source holds " +
                    std::to_string(held) + "; the figures cover what the source holds",
                kKindPlain, false);
    if (held == 0) return std::nullopt;
    clusters = held;
  }
  // Entries that do not fit the table cannot be counted; clusters beyond it are unusable.
  const uint64_t table_entries = fat_sectors * bps * 8 / static_cast<uint64_t>(bits);
  if (table_entries <= 2) return refuse("sectors per allocation table", fat_sectors);
  const uint64_t last = std::min(clusters + 1, table_entries - 1);
  const auto free = count_free(src, uint64_t{b.reserved_sectors} * bps, bits, last);
  if (!free) return std::nullopt;

  const uint64_t cluster_size = bps * b.sectors_per_cluster;
  return FatVolumeStats{static_cast<uint32_t>(cluster_size), clusters * cluster_size, *free * cluster_size, bits};
}

}  // namespace norvex
