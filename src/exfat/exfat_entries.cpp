/*
 * Turns raw exFAT bytes into checked values: a boot sector into a BootRegion, a run of 32-byte
 * directory entries into a FileSet, and a packed date stamp into a day count. The bytes come in as
 * views, so the caller does the reading and no state is kept between calls. Boot fields are copied
 * first and then tested in an order where later sums rely on earlier limits. Entry sets are
 * accepted live or deleted, provided their entries agree on which, and a set with damaged trailing
 * entries is still returned, marked as not whole.
 */
#include "exfat/exfat_entries.h"

#include <cmath>
#include <cstring>

#include "base/scan_results.h"

namespace norvex::exfat {

namespace {

// Boot sector fields (little-endian).
namespace boot {
inline constexpr std::size_t kName = 3;              // 8 bytes, "EXFAT   "
inline constexpr std::size_t kMustBeZero = 11;       // 53 bytes, 11 .. 63
inline constexpr std::size_t kMustBeZeroEnd = 64;
inline constexpr std::size_t kVolumeLength = 72;     // 64 bits, sectors
inline constexpr std::size_t kFatOffset = 80;        // 32 bits, sectors
inline constexpr std::size_t kFatLength = 84;        // 32 bits, sectors
inline constexpr std::size_t kHeapOffset = 88;       // 32 bits, sectors
inline constexpr std::size_t kClusterCount = 92;     // 32 bits
inline constexpr std::size_t kRootCluster = 96;      // 32 bits
inline constexpr std::size_t kSerial = 100;          // 32 bits
inline constexpr std::size_t kVolumeFlags = 106;     // 16 bits
inline constexpr std::size_t kSectorShift = 108;     // 8 bits
inline constexpr std::size_t kClusterShift = 109;    // 8 bits
inline constexpr std::size_t kFatCount = 110;        // 8 bits
inline constexpr std::size_t kSignature = 510;       // 0x55 0xAA
}  // namespace boot

// File entry fields.
namespace file {
inline constexpr std::size_t kSecondaryCount = 1;
inline constexpr std::size_t kChecksum = 2;
inline constexpr std::size_t kAttributes = 4;
inline constexpr std::size_t kCreate = 8;
inline constexpr std::size_t kModify = 12;
inline constexpr std::size_t kCreate10ms = 20;
inline constexpr std::size_t kModify10ms = 21;
inline constexpr std::size_t kCreateUtc = 22;
inline constexpr std::size_t kModifyUtc = 23;
}  // namespace file

// Stream Extension fields.
namespace stream {
inline constexpr std::size_t kFlags = 1;
inline constexpr std::size_t kNameLength = 3;
inline constexpr std::size_t kValidDataLength = 8;
inline constexpr std::size_t kFirstCluster = 20;
inline constexpr std::size_t kDataLength = 24;
}  // namespace stream

inline constexpr std::size_t kNameChars = 2;  // File Name entry: 15 UTF-16 units from byte 2
inline constexpr int kCharsPerNameEntry = 15;

// Returns false only so that callers can chain it with a comma before std::nullopt; `why` may be
// null when the reason is not wanted.
bool fail(std::string* why, const char* what) {
  if (why != nullptr) *why = what;
  return false;
}

bool in_use(uint8_t t) { return (t & type::kInUse) != 0; }
// Deleting a file clears just the in-use bit, so codes are compared without it: a File entry is
// 0x85 while live and 0x05 once deleted, and both give the same code.
uint8_t code(uint8_t t) { return static_cast<uint8_t>(t & ~type::kInUse); }

// Days from 1 January 1970 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last, so January and February belong
  // to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 1 March gives 0 and 1 January gives 306. For 1 January 1970 the
  // year is 1969, era 4, yoe 369 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; exfat_date_time tests the month before calling.
unsigned month_days(unsigned y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

// Bit 0 of the volume flags selects the second FAT, which follows the first directly. It counts
// only when the volume has two; with one FAT the bit is ignored, since the sum would point past
// that FAT.
uint64_t BootRegion::fat_position() const {
  const bool second = fat_count == 2 && (flags & 1) != 0;
  return (uint64_t{fat_offset} + (second ? uint64_t{fat_length} : 0)) << sector_shift;
}

bool has_exfat_signature(ByteView b) { return b.fits(boot::kName, 8) && std::memcmp(b.data() + boot::kName, "EXFAT   ", 8) == 0; }

// Gives the region only when every check passes; otherwise `why` names the first one that failed.
// A volume_bytes of 0 means the size is unknown and skips the checks against the source.
std::optional<BootRegion> parse_boot_region(ByteView b, uint64_t volume_bytes, std::string* why) {
  if (!b.fits(0, kBootSectorBytes)) return fail(why, "boot sector too short"), std::nullopt;
  if (!has_exfat_signature(b)) return fail(why, "no exFAT signature"), std::nullopt;
  if (b.u8(boot::kSignature) != 0x55 || b.u8(boot::kSignature + 1) != 0xAA)
    return fail(why, "boot signature"), std::nullopt;
  // The bytes a FAT parameter block would occupy are zero on exFAT, so that no FAT driver
  // takes the volume for its own.
  for (std::size_t i = boot::kMustBeZero; i < boot::kMustBeZeroEnd; ++i)
    if (b.u8(i) != 0) return fail(why, "FAT parameter block not zero"), std::nullopt;
  BootRegion r;
  r.volume_sectors = b.u64(boot::kVolumeLength);
  r.fat_offset = b.u32(boot::kFatOffset);
  r.fat_length = b.u32(boot::kFatLength);
  r.heap_offset = b.u32(boot::kHeapOffset);
  r.cluster_count = b.u32(boot::kClusterCount);
  r.root_cluster = b.u32(boot::kRootCluster);
  r.serial = b.u32(boot::kSerial);
  r.flags = b.u16(boot::kVolumeFlags);
  r.sector_shift = b.u8(boot::kSectorShift);
  r.cluster_shift = b.u8(boot::kClusterShift);
  r.fat_count = b.u8(boot::kFatCount);
  // Sectors of 512 to 4096 bytes. This must come before bytes_per_sector and the position shifts
  // below, which take the raw byte as a shift count.
  if (r.sector_shift < 9 || r.sector_shift > 12) return fail(why, "bytes per sector"), std::nullopt;
  // Caps a cluster at 2^25 bytes, 32 MiB: with 512-byte sectors (shift 9) the cluster shift may
  // reach 16, with 4096-byte sectors (shift 12) only 13.
  if (r.cluster_shift > 25 - r.sector_shift) return fail(why, "sectors per cluster"), std::nullopt;
  if (r.fat_count != 1 && r.fat_count != 2) return fail(why, "number of FATs"), std::nullopt;
  const uint64_t bps = r.bytes_per_sector();
  // At least 1 MiB, and no more sectors than 64-bit byte positions can address.
  if (r.volume_sectors < (uint64_t{1} << 20) / bps || r.volume_sectors > (UINT64_MAX >> 12))
    return fail(why, "volume length"), std::nullopt;
  // Clusters are numbered from 2, so the highest number is the count plus 1. This limit keeps it
  // at 0xFFFFFFF6, below the FAT's bad-cluster mark 0xFFFFFFF7.
  if (r.cluster_count == 0 || r.cluster_count > 0xFFFFFFF5u) return fail(why, "cluster count"), std::nullopt;
  // The main and backup boot regions take 12 sectors each, so no FAT can start earlier.
  if (r.fat_offset < 24) return fail(why, "FAT offset"), std::nullopt;
  // The FAT holds a 32-bit entry for every cluster, the two reserved ones included.
  const uint64_t fat_bytes_needed = (uint64_t{r.cluster_count} + 2) * 4;
  // For example, 1000 clusters need 1002 entries or 4008 bytes, which is 8 sectors of 512.
  if (uint64_t{r.fat_length} * bps < fat_bytes_needed) return fail(why, "FAT length"), std::nullopt;
  const uint64_t fats_end = uint64_t{r.fat_offset} + uint64_t{r.fat_length} * r.fat_count;
  if (r.heap_offset < fats_end) return fail(why, "cluster heap offset"), std::nullopt;
  // Widened before the shift: a 32-bit count shifted by up to 16 would overflow 32 bits but fits
  // easily in 64.
  const uint64_t heap_end = uint64_t{r.heap_offset} + (uint64_t{r.cluster_count} << r.cluster_shift);
  if (heap_end > r.volume_sectors) return fail(why, "cluster heap beyond the volume"), std::nullopt;
  if (!r.is_data_cluster(r.root_cluster)) return fail(why, "root folder cluster"), std::nullopt;
  // The structures the engine reads first must lie inside the source. The heap may run past
  // a source that was cut short (a partial copy of a card): reads there fail one by one.
  if (volume_bytes != 0) {
    if ((fats_end << r.sector_shift) > volume_bytes) return fail(why, "FAT beyond the source"), std::nullopt;
    if (r.cluster_position(r.root_cluster) + r.cluster_bytes() > volume_bytes)
      return fail(why, "root folder beyond the source"), std::nullopt;
  }
  return r;
}

// Rotates the 16-bit sum right by one and adds the next byte, wrapping at 16 bits: a sum of 1 and
// a byte of 2 give 0x8002. Bytes 2 and 3 are left out because they hold the stored checksum
// itself.
uint16_t entry_set_checksum(ByteView set) {
  uint16_t sum = 0;
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i == 2 || i == 3) continue;
    uint8_t byte = set.data()[i];
    // The stored checksum was made while the file was live, so each entry's in-use bit is put
    // back; without this no deleted set would match.
    if (i % kEntryBytes == 0) byte |= type::kInUse;
    sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + byte);
  }
  return sum;
}

// Expects the File entry first. Returns nothing unless the File, Stream Extension and all needed
// name entries are there; `entries` may hold more than the set, and what follows it is ignored.
std::optional<FileSet> decode_file_set(ByteView entries) {
  const std::size_t available = entries.size() / kEntryBytes;
  if (available < 1) return std::nullopt;
  const uint8_t primary = entries.u8(0);
  if (code(primary) != code(type::kFile)) return std::nullopt;
  const bool live = in_use(primary);
  FileSet s;
  s.deleted = !live;
  s.secondary_count = entries.u8(file::kSecondaryCount);
  s.stored_checksum = entries.u16(file::kChecksum);
  s.attributes = entries.u16(file::kAttributes);
  s.create_stamp = entries.u32(file::kCreate);
  s.modify_stamp = entries.u32(file::kModify);
  s.create_10ms = entries.u8(file::kCreate10ms);
  s.modify_10ms = entries.u8(file::kModify10ms);
  s.create_utc = entries.u8(file::kCreateUtc);
  s.modify_utc = entries.u8(file::kModifyUtc);
  // The smallest set has one stream and one name entry besides the File entry.
  if (s.secondary_count < 2 || s.secondary_count + 1 > kMaxSetEntries) return std::nullopt;
  const auto entry = [&](std::size_t i) { return entries.sub(i * kEntryBytes, kEntryBytes); };
  // The entry at i belongs to this set: a secondary entry of the expected code (any when
  // `want` is 0) in the File entry's in-use state.
  const auto belongs = [&](std::size_t i, uint8_t want) {
    if (i >= available) return false;
    const uint8_t t = entries.u8(i * kEntryBytes);
    // A live entry among deleted ones, or the reverse, means the slot has been reused by another
    // set.
    if (in_use(t) != live || (t & type::kSecondaryBit) == 0 || t == 0) return false;
    return want == 0 || code(t) == code(want);
  };
  if (!belongs(1, type::kStream)) return std::nullopt;
  const ByteView st = entry(1);
  s.stream_flags = st.u8(stream::kFlags);
  s.name_length = st.u8(stream::kNameLength);
  s.valid_data_length = st.u64(stream::kValidDataLength);
  s.first_cluster = st.u32(stream::kFirstCluster);
  s.data_length = st.u64(stream::kDataLength);
  if (s.name_length == 0) return std::nullopt;
  // Rounds up: 15 characters take one name entry, 16 take two.
  const int name_entries = (s.name_length + kCharsPerNameEntry - 1) / kCharsPerNameEntry;
  if (1 + name_entries > s.secondary_count) return std::nullopt;
  s.name.reserve(s.name_length);
  for (int n = 0; n < name_entries; ++n) {
    const std::size_t i = 2 + static_cast<std::size_t>(n);
    if (!belongs(i, type::kName)) return std::nullopt;
    const ByteView ne = entry(i);
    // Stops at the recorded length, so the unused units at the end of the last name entry stay out
    // of the name.
    for (int k = 0; k < kCharsPerNameEntry && s.name.size() < s.name_length; ++k)
      s.name.push_back(static_cast<char16_t>(ne.u16(kNameChars + 2 * static_cast<std::size_t>(k))));
  }
  s.whole = true;
  for (std::size_t i = 2 + static_cast<std::size_t>(name_entries); i <= s.secondary_count; ++i)
    if (!belongs(i, 0)) s.whole = false;
  // Counts only entries shown to belong. With 4 secondaries and a two-entry name this is 5 when
  // whole and 4 when not; locate_set trims its positions to it.
  s.entries = s.whole ? 1 + s.secondary_count : 2 + name_entries;
  if (s.whole) {
    const std::size_t bytes = static_cast<std::size_t>(1 + s.secondary_count) * kEntryBytes;
    // A mismatch does not reject the set; locate_set merely prefers a placement whose checksum
    // fits.
    s.checksum_ok = entry_set_checksum(entries.sub(0, bytes)) == s.stored_checksum;
  }
  return s;
}

std::string set_name_text(const FileSet& set) { return wide_to_ansi(set.name); }

// Returns days with the time as fraction, moved to UTC when the offset is marked valid, or 0 when
// the date itself is impossible.
double exfat_date_time(uint32_t stamp, uint8_t increment_10ms, uint8_t utc_offset) {
  const unsigned seconds = (stamp & 0x1F) * 2;
  const unsigned minutes = (stamp >> 5) & 0x3F;
  const unsigned hours = (stamp >> 11) & 0x1F;
  const unsigned day = (stamp >> 16) & 0x1F;
  const unsigned month = (stamp >> 21) & 0x0F;
  const unsigned year = 1980 + ((stamp >> 25) & 0x7F);
  if (day == 0 || month == 0 || month > 12 || day > month_days(year, month)) return 0;
  // Day 0 of the count is 30 December 1899, 25569 days before 1 January 1970.
  double days = static_cast<double>(days_from_civil(year, month, day) + 25569);
  // The field widths allow values such as 62 seconds or 31 hours; a bad time costs only the time,
  // and the day is kept.
  if (seconds > 59 || minutes > 59 || hours > 23) return days;
  double secs = hours * 3600.0 + minutes * 60.0 + seconds;
  // The stamp counts in steps of two seconds, and this adds up to 1.99 more: 150 means 1.5
  // seconds.
  if (increment_10ms <= 199) secs += increment_10ms / 100.0;
  // Without the top bit the offset is not valid and the time stays as stored.
  if (utc_offset & 0x80) {
    // Seven-bit two's complement count of 15-minute steps east of UTC.
    const int steps = (utc_offset & 0x40) ? static_cast<int>(utc_offset & 0x7F) - 128 : (utc_offset & 0x7F);
    // Local time minus the offset is UTC: 0x84 is 4 steps, so one hour is taken off; 0xF8 is -8
    // steps, so two hours are added. The result may be negative or exceed a day, which the sum
    // below carries into the neighbouring date.
    secs -= steps * 15.0 * 60.0;
  }
  return days + secs / 86400.0;
}

}  // namespace norvex::exfat
