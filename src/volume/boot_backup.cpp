#include "volume/boot_backup.h"

#include <algorithm>
#include <cstring>

#include "volume/fs_detect.h"
#include "volume/source.h"
#include "volume/tbuffer.h"

namespace norvex {

namespace {

constexpr std::size_t kExfatRegionSectors = 12;  // boot, 8 extended boot, OEM, reserved, checksum
constexpr std::size_t kExfatSectorShift = 108;
constexpr std::size_t kFat32BackupField = 50;    // BPB_BkBootSec
constexpr uint32_t kFat32DefaultBackup = 6;
constexpr std::size_t kFat32BackupSectors = 3;   // boot sector, FSInfo, third boot sector

bool oem_is(ByteView b, const char* id) { return b.fits(3, 8) && std::memcmp(b.data() + 3, id, 8) == 0; }

bool signed_sector(ByteView b) { return b.u8(510) == 0x55 && b.u8(511) == 0xAA; }

bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Reads n bytes at `offset` of the volume into out; false when they are not all there.
bool read_exact(VolumeSource& src, uint64_t base, uint64_t length, uint64_t offset, std::size_t n,
                std::vector<uint8_t>& out) {
  if (offset > length || n > length - offset) return false;
  out.assign(n, 0);
  return src.read_at(out.data(), n, base + offset) == static_cast<int64_t>(n);
}

// An exFAT boot region of 12 sectors of 2^shift bytes: signature, sector size, boot
// signature and the checksum sector.
bool exfat_region_ok(ByteView region, unsigned shift) {
  const std::size_t ss = std::size_t{1} << shift;
  if (!region.fits(0, kExfatRegionSectors * ss)) return false;
  if (!oem_is(region, "EXFAT   ") || region.u8(kExfatSectorShift) != shift || !signed_sector(region)) return false;
  const uint32_t sum = exfat_boot_checksum(region.sub(0, 11 * ss), ss);
  for (std::size_t i = 0; i < ss; i += 4)
    if (region.u32(11 * ss + i) != sum) return false;
  return true;
}

// The fields an NTFS driver needs to find the MFT are usable.
bool ntfs_sector_ok(ByteView b) {
  if (!oem_is(b, "NTFS    ") || !signed_sector(b)) return false;
  const uint32_t bps = b.u16(11);
  if (!power_of_two(bps) || bps < 256 || bps > 4096) return false;
  const uint64_t spc = decode_sectors_per_cluster(b.u8(13));
  if (spc == 0) return false;
  const int64_t total = b.i64(40);
  const int64_t mft = b.i64(48);
  if (total <= 0 || mft <= 0 || static_cast<uint64_t>(mft) >= static_cast<uint64_t>(total) / spc) return false;
  return b.u8(64) != 0;  // clusters (or 2^-n bytes) per record
}

std::optional<BootBackup> exfat_backup(VolumeSource& src, uint64_t base, uint64_t length) {
  std::vector<uint8_t> region;
  for (unsigned shift = 9; shift <= 12; ++shift) {
    const std::size_t bytes = kExfatRegionSectors << shift;
    if (!read_exact(src, base, length, bytes, bytes, region)) continue;
    if (exfat_region_ok(ByteView(region.data(), region.size()), shift))
      return BootBackup{std::move(region), "exFAT backup boot region (sectors 12-23)"};
  }
  return std::nullopt;
}

std::optional<BootBackup> fat32_backup(VolumeSource& src, uint64_t base, uint64_t length, ByteView main) {
  // The sector the main boot sector names, when it still names one; else where formatters put it.
  std::vector<uint32_t> numbers;
  const uint32_t named = main.u16(kFat32BackupField);
  if (named != 0 && named != kFat32DefaultBackup && named < 32) numbers.push_back(named);
  numbers.push_back(kFat32DefaultBackup);
  std::vector<uint8_t> sectors;
  for (const uint32_t n : numbers) {
    for (uint32_t bps = 512; bps <= 4096; bps *= 2) {
      if (!read_exact(src, base, length, uint64_t{n} * bps, kFat32BackupSectors * bps, sectors)) continue;
      const ByteView b(sectors.data(), sectors.size());
      if (detect_fs_name(b.sub(0, 512)) != "FAT32" || b.u16(11) != bps || b.u16(kFat32BackupField) != n ||
          !signed_sector(b))
        continue;
      // The FSInfo sector follows the backup boot sector; without its signatures only the
      // boot sector is taken and the main FSInfo stays.
      const ByteView info = b.sub(bps, bps);
      if (!(info.u32(0) == 0x41615252 && info.u32(484) == 0x61417272)) sectors.resize(bps);
      return BootBackup{std::move(sectors), "FAT32 backup boot sector (sector " + std::to_string(n) + ")"};
    }
  }
  return std::nullopt;
}

std::optional<BootBackup> ntfs_backup(VolumeSource& src, uint64_t base, uint64_t length) {
  std::vector<uint8_t> sector;
  for (uint32_t bps = 512; bps <= 4096; bps *= 2) {
    if (length < 2 * uint64_t{bps}) continue;
    const uint64_t last = length / bps - 1;
    if (!read_exact(src, base, length, last * bps, bps, sector)) continue;
    const ByteView b(sector.data(), sector.size());
    // The copy describes a volume that ends at or before it.
    if (!ntfs_sector_ok(b) || b.u16(11) != bps || static_cast<uint64_t>(b.i64(40)) > last) continue;
    return BootBackup{std::move(sector), "NTFS backup boot sector (last sector, " + std::to_string(last) + ")"};
  }
  return std::nullopt;
}

}  // namespace

uint32_t exfat_boot_checksum(ByteView sectors, std::size_t sector_bytes) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i < sectors.size(); ++i) {
    if (i < sector_bytes && (i == 106 || i == 107 || i == 112)) continue;
    sum = ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + sectors.u8(i);
  }
  return sum;
}

bool main_boot_usable(ByteView region) {
  if (oem_is(region, "EXFAT   ")) {
    const unsigned shift = region.u8(kExfatSectorShift);
    return shift >= 9 && shift <= 12 && exfat_region_ok(region, shift);
  }
  const std::string name = detect_fs_name(region.sub(0, 512));
  if (name == "NTFS") return ntfs_sector_ok(region);
  return !name.empty();
}

std::optional<BootBackup> find_boot_backup(VolumeSource& src, uint64_t base, uint64_t length) {
  std::vector<uint8_t> main;
  if (!read_exact(src, base, length, 0, 512, main)) return std::nullopt;
  // Only a sector that was a boot sector (it keeps the boot signature) or was wiped (all
  // zeros) is looked past: anything else is not a damaged boot sector of ours.
  const bool wiped = std::all_of(main.begin(), main.end(), [](uint8_t b) { return b == 0; });
  if (!wiped && !signed_sector(ByteView(main.data(), main.size()))) return std::nullopt;
  if (oem_is(ByteView(main.data(), main.size()), "EXFAT   ")) {
    // The checksum covers the whole region.
    const unsigned shift = main[kExfatSectorShift];
    if (shift >= 9 && shift <= 12) read_exact(src, base, length, 0, kExfatRegionSectors << shift, main);
  }
  const ByteView m(main.data(), main.size());
  if (main_boot_usable(m)) return std::nullopt;
  if (auto b = exfat_backup(src, base, length)) return b;
  if (auto b = fat32_backup(src, base, length, m)) return b;
  return ntfs_backup(src, base, length);
}

}  // namespace norvex
