// Wipe of one deleted file's directory entries: every entry of its run (long-name entries
// and the short entry) gets a fixed pattern for its name, and 0 for its first cluster and
// size; a long-name entry loses every name character it holds. Data clusters and the
// allocation table are left alone. The run is walked to its short entry before anything is
// written, and the wipe goes ahead only when the run is still the deleted file the scan
// listed. Every sector written is read back and compared.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "fat/fat.h"
#include "fat/fat_engine.h"
#include "fat/fat_names.h"

namespace norvex {

namespace {

using namespace fat;

constexpr int64_t kSector = 512;

void scrub_entry(std::vector<uint8_t>& window, int64_t offset) {
  uint8_t* e = window.data() + offset;
  e[0] = kDeletedMark;
  for (int i = 1; i <= 10; ++i) e[i] = 'Z';
  e[20] = e[21] = 0;             // first cluster, high word
  e[26] = e[27] = 0;             // first cluster, low word
  e[28] = e[29] = e[30] = e[31] = 0;  // size
  // A long-name entry holds name characters 6 to 11 where a short entry holds its times and
  // dates, and characters 12 and 13 where it holds its size: they go too, so that no part
  // of the name is left (the checksum, attributes and type stay).
  if (e[entry::kAttributes] == kAttrLongName) {
    for (std::size_t i = entry::kLongRun2; i < entry::kLongRun2 + 12; ++i) e[i] = 0;
    for (std::size_t i = entry::kLongRun3; i < entry::kLongRun3 + 4; ++i) e[i] = 0;
  }
}

// A stretch of the volume read into memory, scrubbed, and written back by whole sectors.
struct Window {
  std::vector<uint8_t> bytes;
  int64_t position = 0;
  int64_t first_dirty = -1;  // byte range that was scrubbed, for the write back
  int64_t end_dirty = -1;

  bool read(TBuffer& reader, int64_t at, int64_t length) {
    position = at;
    first_dirty = end_dirty = -1;
    bytes.assign(static_cast<std::size_t>(length), 0);
    // The write back goes by 512-byte sectors: the stretch must start on one.
    if (at < 0 || at % kSector != 0 || length <= 0) return false;
    return reader.read(length, bytes.data(), at) == length;
  }
  void scrub(int64_t offset) {
    scrub_entry(bytes, offset);
    if (first_dirty < 0 || offset < first_dirty) first_dirty = offset;
    end_dirty = std::max(end_dirty, offset + kEntryBytes);
  }
  uint8_t attributes(int64_t offset) const { return bytes[static_cast<std::size_t>(offset) + entry::kAttributes]; }
  // Writes back the sectors holding the scrubbed entries, and reads them back: true only when
  // the volume now holds exactly what was written (the scrubbed entries and, unchanged, the
  // entries beside them).
  bool write_back(TBuffer& writer) {
    if (first_dirty < 0) return true;
    const int64_t from = first_dirty / kSector * kSector;
    const int64_t to = std::min<int64_t>((end_dirty + kSector - 1) / kSector * kSector,
                                         static_cast<int64_t>(bytes.size()) / kSector * kSector);
    const int64_t count = (to - from) / kSector;
    first_dirty = end_dirty = -1;
    if (count <= 0) return false;
    if (writer.write(count, bytes.data() + from, (position + from) / kSector) != count * kSector) return false;
    std::vector<uint8_t> check(static_cast<std::size_t>(count * kSector));
    // The write dropped the reader's window over these sectors: this read goes to the volume.
    return writer.read(count * kSector, check.data(), position + from) == count * kSector &&
           std::equal(check.begin(), check.end(), bytes.begin() + from);
  }
};

bool entry_fits(int64_t offset, int64_t length) { return offset >= 0 && offset <= length - kEntryBytes; }

// Told when the run at the recorded place ends in another file's short entry, or in none:
// the folder changed since the scan (a new file may have taken the slots), and scrubbing
// there would destroy a live entry.
constexpr const char* kNotThisFile = "the entry no longer holds this file";

// True when the entry that ends a run is still the short entry the scan listed: the same
// first cluster, read as the scan reads it (high word and low word on every FAT kind), and
// the same size, and the run still spells the listed name (its long name, or its short
// name as the scan shows it).
bool holds_found_file(ByteView long_entries, ByteView e, const FoundFileRecord& r) {
  if (e.size() < static_cast<std::size_t>(kEntryBytes) || e.u8(entry::kAttributes) == kAttrLongName) return false;
  const uint32_t first = (uint32_t{e.u16(entry::kClusterHigh)} << 16) | e.u16(entry::kClusterLow);
  if (first != r.start_cluster || int64_t{e.u32(entry::kSize)} != r.size) return false;
  if (long_entries.size() > 0) {
    std::string long_name = assemble_long_name(long_entries);
    strip_trailing_question_marks(long_name);
    if (cut_utf8(long_name, kNameLimit) == r.name) return true;
  }
  const ShortName short_name = short_entry_name(e);
  return cut_utf8(short_name.text(true), kNameLimit) == r.name || cut_utf8(short_name.text(false), kNameLimit) == r.name;
}

// A live file written since the scan in the slots of the listed one has the same place and
// may have the same name, first cluster and size: only the deletion mark tells them apart.
// An entry without it is a deleted file's only in a deleted folder, whose clusters the
// allocation table gives to no one (were they given again, the folder would be live).
constexpr const char* kLiveEntry = "the entry holds a live file now";

bool marked_deleted(ByteView e) { return e.size() > 0 && e.u8(0) == kDeletedMark; }

ByteView entry_at(const Window& w, int64_t offset) {
  return ByteView(w.bytes.data(), w.bytes.size()).sub(static_cast<std::size_t>(offset),
                                                   static_cast<std::size_t>(kEntryBytes));
}

// The fixed root of FAT12/16: read whole, so that a run anywhere in it can be scrubbed.
bool wipe_in_fixed_root(const FatLayout& layout, TBuffer& reader, const FoundFileRecord& r, std::string& failure) {
  const int64_t root = layout.root_bytes();
  const int64_t f = r.entry_offset;
  if (!entry_fits(f, root)) {
    failure = "entry outside the root folder";
    return false;
  }
  Window w;
  if (!w.read(reader, layout.root_position(), (root + kSector - 1) / kSector * kSector)) {
    failure = "cannot read the root folder";
    return false;
  }
  // The run's short entry, found before anything is scrubbed; the root's end cuts a run off.
  int64_t end = f;
  while (w.attributes(end) == kAttrLongName && entry_fits(end + kEntryBytes, root)) end += kEntryBytes;
  const ByteView long_entries = ByteView(w.bytes.data(), w.bytes.size())
                                    .sub(static_cast<std::size_t>(f), static_cast<std::size_t>(end - f));
  if (!holds_found_file(long_entries, entry_at(w, end), r)) {
    failure = kNotThisFile;
    return false;
  }
  // The root folder is never deleted: its entries must carry the mark.
  if (!marked_deleted(entry_at(w, end))) {
    failure = kLiveEntry;
    return false;
  }
  for (int64_t at = f; at <= end; at += kEntryBytes) w.scrub(at);
  if (!w.write_back(reader)) failure = "cannot write the root folder";
  return failure.empty();
}

// Where a run lies in a folder's cluster chain: the clusters it touches in order, the
// offset of its first entry in the first of them and of its short entry in the last.
struct ChainRun {
  std::vector<uint32_t> clusters;
  int64_t first_offset = 0;
  int64_t short_offset = 0;
};

// Walks a run from its recorded place to its short entry through the folder's chain,
// reading only. Each cluster is entered once, so a looping chain ends the walk.
bool locate_chain_run(const FatLayout& layout, TBuffer& reader, TBuffer& alloc_reader, const FoundFileRecord& r,
                      ChainRun& run, std::string& failure) {
  const int64_t cluster = layout.cluster_bytes();
  uint32_t g = static_cast<uint32_t>(r.entry_cluster);
  int64_t f = r.entry_offset;
  if (!layout.is_data_cluster(g) || !entry_fits(f, cluster)) {
    failure = "entry outside the data area";
    return false;
  }
  Window w;
  if (!w.read(reader, layout.cluster_position(g), cluster)) {
    failure = "cannot read cluster " + std::to_string(g);
    return false;
  }
  std::unordered_set<uint32_t> visited{g};
  run.clusters = {g};
  run.first_offset = f;
  std::vector<uint8_t> long_entries;
  while (w.attributes(f) == kAttrLongName) {
    const uint8_t* slot = w.bytes.data() + f;
    long_entries.insert(long_entries.end(), slot, slot + kEntryBytes);
    f += kEntryBytes;
    if (cluster - f >= kEntryBytes) continue;
    g = layout.fat_entry(alloc_reader, g);
    // The chain ends (or loops) before the run reaches a short entry.
    if (g < 2 || layout.is_chain_end(g) || !layout.is_data_cluster(g) || !visited.insert(g).second) {
      failure = kNotThisFile;
      return false;
    }
    if (!w.read(reader, layout.cluster_position(g), cluster)) {
      failure = "cannot read cluster " + std::to_string(g);
      return false;
    }
    run.clusters.push_back(g);
    f = 0;
  }
  if (!holds_found_file(ByteView(long_entries.data(), long_entries.size()), entry_at(w, f), r)) {
    failure = kNotThisFile;
    return false;
  }
  if (!marked_deleted(entry_at(w, f))) {
    for (const uint32_t c : run.clusters) {
      if (layout.fat_entry(alloc_reader, c) != 0) {
        failure = kLiveEntry;
        return false;
      }
    }
  }
  run.short_offset = f;
  return true;
}

// Scrubs a run that locate_chain_run found, one cluster at a time.
bool scrub_chain_run(const FatLayout& layout, TBuffer& reader, const ChainRun& run, std::string& failure) {
  const int64_t cluster = layout.cluster_bytes();
  Window w;
  for (std::size_t i = 0; i < run.clusters.size(); ++i) {
    const uint32_t g = run.clusters[i];
    if (!w.read(reader, layout.cluster_position(g), cluster)) {
      failure = "cannot read cluster " + std::to_string(g);
      return false;
    }
    const int64_t from = i == 0 ? run.first_offset : 0;
    const int64_t to = i + 1 == run.clusters.size() ? run.short_offset : cluster - kEntryBytes;
    for (int64_t at = from; at <= to; at += kEntryBytes) w.scrub(at);
    if (!w.write_back(reader)) {
      failure = "cannot write cluster " + std::to_string(g);
      return false;
    }
  }
  return true;
}

// A folder held in a cluster chain: a run may go on in the folder's next cluster.
bool wipe_in_chain(const FatLayout& layout, TBuffer& reader, TBuffer& alloc_reader, const FoundFileRecord& r,
                   std::string& failure) {
  ChainRun run;
  return locate_chain_run(layout, reader, alloc_reader, r, run, failure) &&
         scrub_chain_run(layout, reader, run, failure);
}

}  // namespace

bool wipe_fat_file(Session& s, const FoundFileRecord& r) {
  Feedback& fb = s.feedback;
  if (r.drive_index < 0 || static_cast<std::size_t>(r.drive_index) >= s.results.drives.size()) return false;
  const DriveInfo& drive = s.results.drives[static_cast<std::size_t>(r.drive_index)];
  TBuffer entry_reader(s.sources, fb, drive.letter, fb.buffer_sectors);
  if (entry_reader.error != 0) return false;
  const FatLayout layout = FatLayout::of_volume(read_boot_sector_copy(entry_reader), entry_reader.volume_bytes());
  TBuffer alloc_reader(s.sources, fb, drive.letter, fb.aux_buffer_sectors);
  std::string failure;
  bool ok = false;
  if (!layout.is_fat32() && r.entry_cluster == 0)
    ok = wipe_in_fixed_root(layout, entry_reader, r, failure);
  else if (r.entry_cluster > 0 && r.entry_cluster <= UINT32_MAX)
    ok = wipe_in_chain(layout, entry_reader, alloc_reader, r, failure);
  else
    failure = "entry outside the data area";
  if (!ok) {
    // Nothing is written from a window that could not be read, nor over a run that no
    // longer ends in this file's entry; a failed write is told.
    fb.out_text(s.ui(72) + failure + ": " + r.name, kKindPlain, false);
    return false;
  }
  fb.out_text((fb.StopRequested ? s.ui(73) : s.ui(75)) + r.name, kKindPlain, false);
  return true;
}

}  // namespace norvex
