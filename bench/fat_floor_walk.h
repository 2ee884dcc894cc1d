// The I/O floor of a FAT scan: read the boot sector, the first allocation table and every
// directory cluster the scan's walk visits, decoding only what finds those clusters (no names,
// no rating, no records). Shared by the in-process benchmark and the norvex_fat_floor program,
// which measures the same reads as a process of its own, as norvex-cli scan is.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"

namespace norvex::bench {

// Directory clusters (or fixed roots) read, or -1 when the boot sector or table cannot be read.
inline int64_t fat_floor_walk(int fd) {
  int64_t clusters_read = 0;
  uint8_t boot[512];
  if (::pread(fd, boot, sizeof boot, 0) != 512) return -1;
  const ByteView b(boot, sizeof boot);
  const uint64_t bps = b.u16(11), spc = b.u8(13), rsv = b.u16(14), nfats = b.u8(16);
  const bool fat32 = b.u16(22) == 0;
  const uint64_t fat_sectors = fat32 ? b.u32(36) : b.u16(22);
  const uint64_t root_bytes = uint64_t{b.u16(17)} * 32;
  const uint64_t root_start = rsv + nfats * fat_sectors;
  const uint64_t data_start = root_start + root_bytes / bps;
  const uint64_t cluster = bps * spc;
  std::vector<uint8_t> fat(fat_sectors * bps);
  if (::pread(fd, fat.data(), fat.size(), static_cast<off_t>(rsv * bps)) != static_cast<ssize_t>(fat.size())) return -1;
  const ByteView table(fat.data(), fat.size());
  const int bits = fat32 ? 32 : 16;  // the benchmark volumes are FAT16 or FAT32
  auto entry = [&](uint64_t n) -> uint32_t { return bits == 32 ? table.u32(n * 4) : table.u16(n * 2); };
  const uint32_t end = bits == 32 ? 0x0FFFFFF8 : 0xFFF8;

  struct Dir {
    uint32_t first;
    bool deleted;
  };
  std::vector<Dir> todo{{fat32 ? b.u32(44) : 0u, false}};
  std::unordered_set<uint32_t> seen;
  std::vector<uint8_t> buf(std::max<uint64_t>(cluster, root_bytes));
  while (!todo.empty()) {
    const Dir d = todo.back();
    todo.pop_back();
    if (!seen.insert(d.first).second) continue;
    uint32_t c = d.first;
    bool first_cluster = true;
    while (true) {
      const bool root = !fat32 && d.first == 0;
      const uint64_t at = root ? root_start * bps : (data_start + (c - 2) * spc) * bps;
      const uint64_t len = root ? root_bytes : cluster;
      if (::pread(fd, buf.data(), len, static_cast<off_t>(at)) != static_cast<ssize_t>(len)) break;
      ++clusters_read;
      if (d.deleted && first_cluster && buf[0] != '.') break;
      first_cluster = false;
      bool end_of_dir = false;
      for (uint64_t off = 0; off < len; off += 32) {
        const uint8_t* e = buf.data() + off;
        if (e[0] == 0) {
          end_of_dir = true;
          break;
        }
        if ((e[11] & 0x10) && !(e[11] & 0x08) && e[11] != 0x0F && e[0] != '.') {
          const uint32_t sub = (uint32_t{ByteView(e, 32).u16(20)} << 16) | ByteView(e, 32).u16(26);
          todo.push_back({sub, d.deleted || e[0] == 0xE5});
        }
      }
      if (end_of_dir || root) break;
      const uint32_t next = entry(c);
      if ((d.deleted && next == 0) || next >= end || next < 2) break;
      c = next;
    }
  }
  return clusters_read;
}

}  // namespace norvex::bench
