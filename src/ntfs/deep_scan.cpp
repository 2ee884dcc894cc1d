#include "ntfs/deep_scan.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "ntfs/layout.h"
#include "ntfs/names.h"
#include "ntfs/ntfs.h"

namespace norvex {

namespace L = ntfs_layout;

namespace {

constexpr std::size_t kRecBytesInUse = 24;      // u32
constexpr std::size_t kRecBytesAllocated = 28;  // u32
constexpr std::size_t kRecBaseReference = 32;   // u64
constexpr std::size_t kRecNumber = 44;          // u32 (NTFS 3.1)
// Free space is read in pieces of this size.
constexpr int64_t kReadBytes = int64_t{4} << 20;
// Records found beyond this many are not kept: a volume of millions of old records lists the
// first ones and says so.
constexpr std::size_t kMaxRecords = std::size_t{1} << 22;
// The records of the system files, which every format writes anew.
constexpr uint32_t kFirstUserRecord = 16;

// What is kept of a folder record found outside the MFT.
struct OldFolder {
  std::string name;
  uint32_t parent = 0;
};

// What is kept of a file record found outside the MFT, until the folders are all known.
struct OldFile {
  uint32_t number = 0;
  uint32_t parent = 0;
  std::string name;
  int64_t size = 0;
  int8_t quality = 0;
  double created = 0;
  double modified = 0;
  int64_t cluster = 0;
  int32_t offset = 0;
};

bool bit_of(const std::vector<uint8_t>& bits, uint64_t c) {
  return c / 8 < bits.size() ? ((bits[c / 8] >> (c & 7)) & 1) != 0 : true;
}

// x / total × 100 to the nearest integer, halves to the even neighbour.
int percent_half_even(uint64_t x, uint64_t total) {
  const unsigned __int128 scaled = static_cast<unsigned __int128>(x) * 100;
  uint64_t q = static_cast<uint64_t>(scaled / total);
  const unsigned __int128 twice_rest = (scaled % total) * 2;
  if (twice_rest > total || (twice_rest == total && (q & 1))) ++q;
  return static_cast<int>(q);
}

}  // namespace

bool check_file_record(std::vector<uint8_t>& record, int32_t record_size) {
  if (record_size < 512 || record.size() < static_cast<std::size_t>(record_size)) return false;
  ByteView r(record.data(), static_cast<std::size_t>(record_size));
  if (std::memcmp(record.data(), "FILE", 4) != 0) return false;
  const uint16_t usa = r.u16(L::kRecUsaOffset);
  const uint16_t count = r.u16(L::kRecUsaCount);
  if (count != record_size / L::kFixupStride + 1 || usa < 40 || (usa & 1) || usa + 2 * count > 1024 ||
      usa + 2u * count > static_cast<unsigned>(record_size))
    return false;
  const uint32_t in_use = r.u32(kRecBytesInUse);
  const uint32_t allocated = r.u32(kRecBytesAllocated);
  const uint16_t first = r.u16(L::kRecFirstAttribute);
  if (allocated != static_cast<uint32_t>(record_size) || in_use > allocated || first < usa + 2 * count || first >= in_use ||
      (first & 7))
    return false;
  // Every sector's last two bytes hold the update sequence number.
  const uint16_t usn = r.u16(usa);
  for (std::size_t i = 1; i < count; ++i)
    if (r.u16(i * L::kFixupStride - 2) != usn) return false;
  apply_fixups(record);
  r = ByteView(record.data(), static_cast<std::size_t>(record_size));
  // The attribute chain: each attribute 8-aligned, inside the bytes in use, up to the end mark.
  std::size_t off = first;
  for (int n = 0; n < 512; ++n) {
    if (!r.fits(off, 4) || off + 4 > in_use) return false;
    if (r.u32(off) == 0xFFFFFFFF) return true;
    const uint32_t len = r.u32(off + L::kAttrLength);
    if (len < 16 || (len & 7) || off + len > in_use) return false;
    off += len;
  }
  return false;
}

void ntfs_deep_scan(Session& s, NtfsVolume& vol) {
  Feedback& fb = s.feedback;
  DriveInfo& drive = s.results.drive();
  const int64_t cs = vol.cluster_size();
  const int32_t rs = vol.record_size();
  const int64_t total = vol.cluster_count();
  if (cs <= 0 || rs <= 0 || total <= 0) return;
  // The volume bitmap, whole: what is free is what is searched.
  const std::optional<NtfsVolume::Record> bitmap_record = vol.read_record(L::kBitmapRecord);
  const std::optional<NtfsAttribute> bitmap_data =
      bitmap_record ? find_attribute(bitmap_record->view(), L::kData, 0) : std::nullopt;
  if (!bitmap_data) {
    fb.out_text("NTFS deep scan: the volume bitmap cannot be read", kKindPlain, false);
    return;
  }
  const std::vector<uint8_t> bits = vol.read_attribute_data(*bitmap_data, static_cast<std::size_t>((total + 7) / 8));
  OpenResult opened = s.sources.open(drive.letter, false);
  if (!opened.source) return;
  VolumeSource& source = *opened.source;

  std::unordered_map<uint32_t, OldFolder> folders;
  std::vector<OldFile> files;
  std::unordered_set<uint32_t> seen_files;
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> record(static_cast<std::size_t>(rs));
  const int64_t per_read = std::max<int64_t>(1, kReadBytes / cs);
  // A record starts on a cluster, or every record size inside one.
  const int64_t step = std::min<int64_t>(rs, cs);
  bool capped = false;
  fb.set_progress_position(0);
  int64_t last_position = -1;
  for (int64_t c = 0; c < total && !capped;) {
    fb.pump_messages();
    if (fb.StopRequested) break;
    if (bit_of(bits, static_cast<uint64_t>(c))) {
      ++c;
      continue;
    }
    // A stretch of free clusters, read in one piece.
    int64_t end = c + 1;
    while (end < total && end - c < per_read && !bit_of(bits, static_cast<uint64_t>(end))) ++end;
    buffer.resize(static_cast<std::size_t>((end - c) * cs));
    const int64_t got = source.read_at(buffer.data(), buffer.size(), static_cast<uint64_t>(c * cs));
    const int64_t held = std::max<int64_t>(0, got);
    for (int64_t at = 0; at + rs <= held; at += step) {
      if (std::memcmp(buffer.data() + at, "FILE", 4) != 0) continue;
      std::memcpy(record.data(), buffer.data() + at, static_cast<std::size_t>(rs));
      if (!check_file_record(record, rs)) continue;
      const ByteView r(record.data(), record.size());
      if (r.u64(kRecBaseReference) != 0) continue;  // extension records: their base holds the name
      const uint32_t number = r.u32(kRecNumber);
      if (number < kFirstUserRecord) continue;
      const RecordName nm = best_name(r);
      if (name_is_blank(nm.name)) continue;
      const uint16_t flags = r.u16(L::kRecFlags);
      if (flags & L::kRecFlagDirectory) {
        folders.emplace(number, OldFolder{nm.name, nm.parent});
        continue;
      }
      // A record met twice (copies of an MFT) is listed once.
      if (!seen_files.insert(number).second) continue;
      if (files.size() >= kMaxRecords) {
        capped = true;
        break;
      }
      OldFile f;
      f.number = number;
      f.parent = nm.parent;
      f.name = nm.name;
      const int64_t position = c * cs + at;
      f.cluster = position / cs;
      f.offset = static_cast<int32_t>(position % cs);
      if (const auto si = find_attribute(r, L::kStandardInformation, 0)) {
        const ByteView v = si->value();
        f.modified = ntfs_time(v.u64(L::kSiRecordChanged));
        f.created = ntfs_time(v.u64(L::kSiCreated));
      }
      const std::optional<NtfsAttribute> data = find_attribute(r, L::kData, 0);
      if (!data) {
        f.quality = kQualityError;  // data only through an attribute list: not followed here
      } else if (!data->non_resident()) {
        f.quality = 100;
        f.size = data->bytes.u32(L::kAttrValueLength);
      } else if (data->flags() & L::kAttrFlagEncrypted) {
        f.quality = static_cast<int8_t>(kQualityEncrypted);
        f.size = data->real_size();
      } else {
        f.size = std::max<int64_t>(0, data->real_size());
        uint64_t used = 0, free = 0;
        for (const DataRun& run : decode_runs(*data)) {
          if (run.sparse) continue;
          if (run.lcn < 0 || run.lcn >= total) {
            used += static_cast<uint64_t>(run.length);
            continue;
          }
          const int64_t stop = std::min(total, run.lcn + run.length);
          for (int64_t k = run.lcn; k < stop; ++k) (bit_of(bits, static_cast<uint64_t>(k)) ? used : free) += 1;
          used += static_cast<uint64_t>(run.length - (stop - run.lcn));
        }
        f.quality = used + free == 0 ? 0 : static_cast<int8_t>(percent_half_even(free, used + free));
      }
      files.push_back(std::move(f));
    }
    c = end;
    const int64_t position = c * 100 / total;
    if (position != last_position) {
      last_position = position;
      fb.set_progress_position(position);
    }
  }
  if (capped)
    fb.out_text("NTFS deep scan: more than " + std::to_string(kMaxRecords) + " records found; the rest are not listed",
                kKindPlain, false);

  // Paths: the folders found too, up to the root or to a folder that was not found, which
  // stands as "$Lost folder N" (its old record number) under the root.
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive.letter)));
  std::unordered_map<uint32_t, std::pair<std::string, int32_t>> paths;  // parent -> path, folder id
  auto path_of = [&](uint32_t parent) -> const std::pair<std::string, int32_t>& {
    if (const auto it = paths.find(parent); it != paths.end()) return it->second;
    std::vector<std::string> names;
    std::unordered_set<uint32_t> on_path;
    uint32_t p = parent;
    bool looped = false;
    while (p != L::kRootRecord) {
      const int32_t id = kOutsideMftFolderBase + static_cast<int32_t>(p & 0x3FFFFFFF);
      if (names.size() >= kFolderLevelBound || !on_path.insert(p).second) {
        looped = true;
        break;
      }
      const auto f = folders.find(p);
      if (f == folders.end()) {
        const std::string lost = "$Lost folder " + std::to_string(p);
        if (!s.results.find_folder(id)) s.results.add_folder(id, lost, static_cast<int32_t>(L::kRootRecord), true);
        names.push_back(lost);
        break;
      }
      const uint32_t up = f->second.parent;
      const int32_t up_id =
          up == L::kRootRecord ? static_cast<int32_t>(L::kRootRecord) : kOutsideMftFolderBase + static_cast<int32_t>(up & 0x3FFFFFFF);
      if (!s.results.find_folder(id)) s.results.add_folder(id, f->second.name, up_id, true);
      names.push_back(f->second.name);
      p = up;
    }
    const int32_t folder_id = parent == L::kRootRecord ? static_cast<int32_t>(L::kRootRecord)
                                                       : kOutsideMftFolderBase + static_cast<int32_t>(parent & 0x3FFFFFFF);
    return paths.emplace(parent, std::make_pair(folder_path_text(letter, std::vector<std::string_view>(names.begin(), names.end()), looped), folder_id))
        .first->second;
  };
  for (const OldFile& f : files) {
    const auto& [path, folder_id] = path_of(f.parent);
    FoundFileRecord& r = s.results.add_found();
    r.record_no = f.number;
    r.outside_mft = true;
    r.set_path(path);
    r.folder_id = static_cast<uint32_t>(folder_id);
    r.set_name(f.name);
    r.entry_cluster = f.cluster;
    r.entry_offset = f.offset;
    r.ticked = false;
    r.size = f.size;
    r.quality = f.quality;
    r.created = f.created;
    r.modified = f.modified;
  }
  fb.set_file_counter(s.ui(9) + std::to_string(s.results.found.found_count()));
  fb.set_progress_position(100);
}

}  // namespace norvex
