#include "volume/fs_detect.h"

#include <cstring>

namespace norvex {

namespace {

// Boot sector fields shared by FAT12/16/32 (all little-endian).
constexpr std::size_t kOemId = 3;            // 8 bytes
constexpr std::size_t kBytesPerSector = 11;  // u16
constexpr std::size_t kSectorsPerCluster = 13;
constexpr std::size_t kReservedSectors = 14;  // u16
constexpr std::size_t kFatCount = 16;
constexpr std::size_t kRootEntries = 17;    // u16, 0 on FAT32
constexpr std::size_t kTotalSectors16 = 19;  // u16, 0 when the 32-bit field is used
constexpr std::size_t kMedia = 21;
constexpr std::size_t kFatSize16 = 22;       // u16, 0 on FAT32
constexpr std::size_t kTotalSectors32 = 32;  // u32
constexpr std::size_t kFatSize32 = 36;       // u32, FAT32 only

bool oem_is(ByteView b, const char* id) {
  return b.fits(kOemId, 8) && std::memcmp(b.data() + kOemId, id, 8) == 0;
}

bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The FAT parameter block passes the checks a FAT driver makes before mounting.
bool fat_parameters_valid(ByteView b) {
  if (!b.fits(0, 40)) return false;
  const uint32_t bps = b.u16(kBytesPerSector);
  if (bps < 512 || bps > 4096 || !power_of_two(bps)) return false;
  if (!power_of_two(b.u8(kSectorsPerCluster))) return false;
  const uint64_t reserved = b.u16(kReservedSectors);
  const uint64_t fats = b.u8(kFatCount);
  if (reserved == 0 || fats == 0) return false;
  const uint8_t media = b.u8(kMedia);
  if (media != 0xF0 && media < 0xF8) return false;
  const uint64_t total = b.u16(kTotalSectors16) != 0 ? b.u16(kTotalSectors16) : b.u32(kTotalSectors32);
  const uint64_t fat_size = b.u16(kFatSize16) != 0 ? b.u16(kFatSize16) : b.u32(kFatSize32);
  if (total == 0 || fat_size == 0) return false;
  const uint64_t root_sectors = (uint64_t{b.u16(kRootEntries)} * 32 + bps - 1) / bps;
  // All terms are at most 2^40, so the sum cannot wrap.
  return reserved + fats * fat_size + root_sectors < total;
}

}  // namespace

std::string detect_fs_name(ByteView b) {
  if (oem_is(b, "NTFS    ")) return "NTFS";
  // An exFAT boot sector keeps no FAT parameter block; its own engine recognises it.
  if (oem_is(b, "EXFAT   ")) return "";
  if (!fat_parameters_valid(b)) return "";
  return b.u16(kFatSize16) == 0 ? "FAT32" : "FAT";
}

bool looks_like_boot_sector(ByteView sector) {
  return oem_is(sector, "EXFAT   ") || !detect_fs_name(sector).empty();
}

}  // namespace norvex
