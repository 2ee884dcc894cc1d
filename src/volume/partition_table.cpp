#include "volume/partition_table.h"

#include <cstring>
#include <set>

#include "volume/fs_detect.h"

namespace norvex {

namespace {

// MBR layout: four 16-byte entries from offset 446, signature 0x55 0xAA at 510.
constexpr std::size_t kMbrEntries = 446;
constexpr std::size_t kMbrEntrySize = 16;
constexpr std::size_t kEntryStatus = 0;  // 0x00 or 0x80 (bootable)
constexpr std::size_t kEntryType = 4;
constexpr std::size_t kEntryFirstLba = 8;   // u32
constexpr std::size_t kEntrySectors = 12;  // u32
constexpr uint8_t kTypeProtectiveGpt = 0xEE;

// GPT header fields (at logical sector 1).
constexpr std::size_t kGptHeaderSize = 12;     // u32
constexpr std::size_t kGptEntriesLba = 72;     // u64
constexpr std::size_t kGptEntryCount = 80;     // u32
constexpr std::size_t kGptEntrySize = 84;      // u32
constexpr std::size_t kGptMinHeaderSize = 92;
// GPT entry fields.
constexpr std::size_t kGptTypeGuid = 0;    // 16 bytes, all zero for an unused entry
constexpr std::size_t kGptFirstLba = 32;   // u64
constexpr std::size_t kGptLastLba = 40;    // u64, inclusive

struct Entry {
  uint8_t status, type;
  uint32_t first, count;
};

Entry mbr_entry(ByteView s, int i) {
  const std::size_t at = kMbrEntries + static_cast<std::size_t>(i) * kMbrEntrySize;
  return {s.u8(at + kEntryStatus), s.u8(at + kEntryType), s.u32(at + kEntryFirstLba), s.u32(at + kEntrySectors)};
}

bool is_extended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }
bool is_empty(const Entry& e) { return e.type == 0 || e.count == 0; }

// Reads exactly n bytes at offset, or nothing.
std::vector<uint8_t> read_exact(VolumeSource& disk, uint64_t offset, std::size_t n) {
  std::vector<uint8_t> buf(n);
  if (disk.read_at(buf.data(), n, offset) != static_cast<int64_t>(n)) return {};
  return buf;
}

bool has_signature(ByteView s) { return s.u8(510) == 0x55 && s.u8(511) == 0xAA; }

// Adds [first, first + count) logical sectors, clipped to the disk; wrap-safe.
void add_span(PartitionLayout& out, uint64_t disk_size, uint64_t first, uint64_t count, uint32_t ss, uint32_t number) {
  if (count == 0 || first > disk_size / ss) return;
  const uint64_t offset = first * ss;
  if (offset >= disk_size) return;
  const uint64_t room = disk_size - offset;
  const uint64_t length = count > room / ss ? room : count * ss;
  out.partitions.push_back({offset, length, number});
}

bool read_gpt(VolumeSource& disk, uint32_t ss, PartitionLayout& out) {
  const std::vector<uint8_t> hbuf = read_exact(disk, ss, ss);
  const ByteView h(hbuf.data(), hbuf.size());
  if (!h.fits(0, 8) || std::memcmp(h.data(), "EFI PART", 8) != 0) return false;
  const uint32_t header_size = h.u32(kGptHeaderSize);
  const uint64_t entries_lba = h.u64(kGptEntriesLba);
  const uint32_t count = h.u32(kGptEntryCount);
  const uint32_t esize = h.u32(kGptEntrySize);
  if (header_size < kGptMinHeaderSize || header_size > ss) return false;
  if (esize < 128 || esize > 4096 || esize % 8 != 0) return false;
  if (count == 0 || count > kMaxGptEntries) return false;
  if (entries_lba == 0 || entries_lba > disk.size() / ss) return false;
  const std::vector<uint8_t> ebuf = read_exact(disk, entries_lba * ss, std::size_t{count} * esize);
  if (ebuf.empty()) return false;
  const ByteView all(ebuf.data(), ebuf.size());
  out.scheme = PartitionScheme::kGpt;
  static const uint8_t kZeroGuid[16] = {};
  for (uint32_t i = 0; i < count; ++i) {
    const ByteView e = all.sub(std::size_t{i} * esize, esize);
    if (std::memcmp(e.data() + kGptTypeGuid, kZeroGuid, 16) == 0) continue;
    const uint64_t first = e.u64(kGptFirstLba);
    const uint64_t last = e.u64(kGptLastLba);
    if (first == 0 || last < first || last == UINT64_MAX) continue;
    add_span(out, disk.size(), first, last - first + 1, ss, i + 1);
  }
  return true;
}

// Follows the chain of extended boot records that describes the logical partitions.
void read_logical(VolumeSource& disk, uint32_t ss, uint64_t ext_first, uint64_t ext_count, PartitionLayout& out) {
  std::set<uint64_t> seen;
  uint64_t ebr = ext_first;
  uint32_t number = 5;
  for (int link = 0; link < kMaxLogicalPartitions; ++link) {
    if (!seen.insert(ebr).second || ebr > disk.size() / ss) return;
    const std::vector<uint8_t> buf = read_exact(disk, ebr * ss, 512);
    const ByteView s(buf.data(), buf.size());
    if (buf.empty() || !has_signature(s)) return;
    const Entry logical = mbr_entry(s, 0);
    const Entry next = mbr_entry(s, 1);
    if (!is_empty(logical)) add_span(out, disk.size(), ebr + logical.first, logical.count, ss, number++);
    // The next link is relative to the extended partition and must stay inside it.
    if (!is_extended(next.type) || next.first == 0 || next.first >= ext_count) return;
    ebr = ext_first + next.first;
  }
}

}  // namespace

PartitionLayout read_partition_table(VolumeSource& disk, uint32_t ss) {
  PartitionLayout out;
  if (ss < 512 || ss > 4096 || (ss & (ss - 1)) != 0) return out;
  const std::vector<uint8_t> buf = read_exact(disk, 0, 512);
  const ByteView s(buf.data(), buf.size());
  if (buf.empty() || !has_signature(s) || looks_like_boot_sector(s)) return out;
  Entry entries[4];
  bool any = false, protective = false;
  for (int i = 0; i < 4; ++i) {
    entries[i] = mbr_entry(s, i);
    if (entries[i].status != 0x00 && entries[i].status != 0x80) return out;
    if (is_empty(entries[i])) continue;
    if (entries[i].first == 0) return out;
    any = true;
    protective |= entries[i].type == kTypeProtectiveGpt;
  }
  if (!any) return out;
  if (protective) {
    if (read_gpt(disk, ss, out)) return out;
    if (ss == 512 && read_gpt(disk, 4096, out)) return out;
    return PartitionLayout{};
  }
  out.scheme = PartitionScheme::kMbr;
  const Entry* extended = nullptr;
  for (int i = 0; i < 4; ++i) {
    const Entry& e = entries[i];
    if (is_empty(e)) continue;
    if (is_extended(e.type)) {
      if (!extended) extended = &e;
      continue;
    }
    add_span(out, disk.size(), e.first, e.count, ss, static_cast<uint32_t>(i + 1));
  }
  if (extended) read_logical(disk, ss, extended->first, extended->count, out);
  return out;
}

}  // namespace norvex
