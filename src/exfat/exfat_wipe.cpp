// Wipe of one deleted file's entry set: every entry of the set keeps only its type, with
// the in-use bit clear, and every other byte becomes 0: the name, the first cluster and
// the lengths are gone, and no folder reader takes the entries for a file again. The set
// is found and checked to be the listed deleted file before anything is written, and every
// sector written is read back. Data clusters, the FAT and the bitmap are left alone.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "exfat/exfat.h"
#include "exfat/exfat_engine.h"
#include "volume/tbuffer.h"

namespace norvex {

namespace {

using namespace exfat;

constexpr int64_t kSector = 512;

// The set's entries are never the end-of-folder entry (type 0) after scrubbing: the type of
// a File entry or a secondary entry keeps bits beside the in-use bit.
void scrub_entry(uint8_t* e) {
  e[0] = static_cast<uint8_t>(e[0] & ~type::kInUse);
  std::memset(e + 1, 0, kEntryBytes - 1);
}

// A file written again since the scan in the same entries has the same place, name, first
// cluster and length: only the in-use bit tells them apart. A set in use is a deleted file's
// only inside a deleted folder, whose clusters the bitmap gives to no one.
bool set_is_deleted(const ExfatLayout& layout, TBuffer& bitmap_reader, const PlacedSet& placed) {
  if (placed.set.deleted) return true;
  const int64_t heap = layout.cluster_position(2);
  const int64_t cb = static_cast<int64_t>(layout.cluster_bytes());
  for (const int64_t p : placed.positions) {
    if (p < heap || layout.in_use(bitmap_reader, static_cast<uint64_t>((p - heap) / cb) + 2)) return false;
  }
  return true;
}

}  // namespace

bool wipe_exfat_file(Session& s, const FoundFileRecord& r) {
  Feedback& fb = s.feedback;
  if (r.drive_index < 0 || static_cast<std::size_t>(r.drive_index) >= s.results.drives.size()) return false;
  const DriveInfo& drive = s.results.drives[static_cast<std::size_t>(r.drive_index)];
  TBuffer entry_reader(s.sources, fb, drive.letter, 64);
  if (entry_reader.error != 0) return false;
  std::string why;
  const auto layout = ExfatLayout::load(entry_reader, &why);
  TBuffer fat_reader(s.sources, fb, drive.letter, 8);
  TBuffer bitmap_reader(s.sources, fb, drive.letter, 8);
  std::string failure;
  std::optional<PlacedSet> placed;
  if (!layout) {
    failure = "exFAT volume not usable: " + why;
  } else if (!(placed = locate_set(*layout, entry_reader, fat_reader, r))) {
    // The folder changed since the scan: the set there is no longer this file's, and
    // scrubbing it could destroy a live entry.
    failure = "the entry no longer holds this file";
  } else if (!set_is_deleted(*layout, bitmap_reader, *placed)) {
    failure = "the entry holds a live file now";
  }
  if (failure.empty()) {
    // Each sector that holds entries of the set is read, scrubbed and written back once.
    std::vector<int64_t> sectors;
    for (const int64_t p : placed->positions) sectors.push_back(p / kSector);
    std::sort(sectors.begin(), sectors.end());
    sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());
    for (const int64_t sector : sectors) {
      uint8_t buffer[kSector];
      if (entry_reader.read(kSector, buffer, sector * kSector) != kSector) {
        failure = "cannot read sector " + std::to_string(sector);
        break;
      }
      for (const int64_t p : placed->positions)
        if (p / kSector == sector) scrub_entry(buffer + p % kSector);
      uint8_t check[kSector];
      // The write drops the reader's window over the sector: the read back goes to the volume.
      if (entry_reader.write(1, buffer, sector) != kSector ||
          entry_reader.read(kSector, check, sector * kSector) != kSector || std::memcmp(check, buffer, kSector) != 0) {
        failure = "cannot write sector " + std::to_string(sector);
        break;
      }
    }
  }
  if (!failure.empty()) {
    fb.out_text(s.ui(72) + failure + ": " + r.name, kKindPlain, false);
    return false;
  }
  fb.out_text((fb.StopRequested ? s.ui(73) : s.ui(75)) + r.name, kKindPlain, false);
  return true;
}

}  // namespace norvex
