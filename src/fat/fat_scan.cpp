// The directory scan: a depth-first walk from the root through live and deleted
// directories, listing every deleted file that still has content.
#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "fat/fat.h"
#include "fat/fat_engine.h"
#include "fat/fat_names.h"

namespace norvex {

namespace {

using namespace fat;

constexpr int32_t kRootId = 5;
constexpr int32_t kRootParentId = 4;
constexpr int kPathLevels = 20;

// Window of the reader that serves directory entries. Folders lie scattered between the
// files' data, so nearly every folder costs a refill: a window of buffer_sectors (5 MiB)
// would copy megabytes for the few kilobytes a folder holds. 64 KiB keeps a folder's
// clusters in one fill in the common case at a hundredth of the cost.
uint32_t scan_window_sectors(const Feedback& fb) { return std::min<uint32_t>(fb.buffer_sectors, 128); }

struct WalkedFolder {
  int32_t id;
  uint32_t first_cluster;  // 0 stands for the fixed root of FAT12 and FAT16
  int32_t parent_id;
  std::string name;
  bool deleted;
};

// Where the walk of one directory stands: the current cluster (0 in the fixed root), the
// offset inside it, and whether the directory has run out. Every cluster of a directory is
// entered at most once and a chain takes at most as many steps as the volume has
// clusters, so neither a looping chain nor one that never ends keeps the scan going.
struct DirCursor {
  bool fixed_root = false;
  bool deleted = false;
  uint32_t cur = 0;
  int64_t off = 0;
  int64_t bytes_read = 0;
  bool ended = false;
  uint64_t steps = 0;
  std::unordered_set<uint32_t> visited;
};

struct Frame {
  DirCursor cursor;
  int32_t id = 0;
  bool finished = false;
};

class FatScan {
 public:
  FatScan(Session& s, const FatLayout& layout, std::unique_ptr<TBuffer>& entry_reader, TBuffer& chain_reader,
          TBuffer& alloc_reader)
      : s_(s), drive_(s.results.drive()), layout_(layout), entry_reader_(entry_reader), chain_reader_(chain_reader),
        alloc_reader_(alloc_reader), files_label_(s.ui(9)) {
    used_bytes_ = drive_.total_bytes - drive_.free_bytes;
  }

  int64_t unread_directory_bytes() const { return unread_directory_bytes_; }

  void run() {
    const std::string root_name = std::string(1, upper_letter(drive_.letter)) + ":";
    const uint32_t root = layout_.is_fat32() ? layout_.boot().root_cluster : 0;
    walk_fat_directory(root, root_name, false, kRootParentId);
  }

 private:
  bool is_walked(uint32_t first_cluster) const { return walked_clusters_.count(first_cluster) != 0; }

  int32_t register_folder(uint32_t first_cluster, const std::string& name, bool deleted, int32_t parent_id) {
    const int32_t id = kRootId + static_cast<int32_t>(walked_folders_.size());
    walked_folders_.push_back({id, first_cluster, parent_id, cut_utf8(name, kNameLimit), deleted});
    walked_clusters_.insert(first_cluster);
    return id;
  }

  // Enters directory a: it is walked entry by entry from the main loop, before the rest of
  // the directory that named it (depth first, with an explicit stack so that deep or
  // crafted trees cannot exhaust the call stack).
  void walk_fat_directory(uint32_t a, const std::string& name, bool deleted, int32_t parent_id) {
    if (is_walked(a)) return;
    Frame f;
    f.id = register_folder(a, name, deleted, parent_id);
    f.cursor.deleted = deleted;
    f.cursor.cur = a;
    f.cursor.fixed_root = !layout_.is_fat32() && a == 0;
    if (!f.cursor.fixed_root) {
      // A chain that starts outside the data area would read the allocation table or the
      // fixed root as if they were directory entries.
      if (!layout_.is_data_cluster(a)) {
        f.finished = true;
        if (beyond_source(a)) unread_directory_bytes_ += layout_.cluster_bytes();
      }
      f.cursor.visited.insert(a);
    } else if (layout_.root_bytes() < kEntryBytes) {
      f.finished = true;
    }
    stack_.push_back(std::move(f));
    if (stack_.size() > 1) return;  // the running loop picks it up
    while (!stack_.empty()) {
      if (stack_.back().finished || s_.feedback.StopRequested) {
        stack_.pop_back();
        continue;
      }
      walk_one_entry(stack_.size() - 1);
    }
  }

  int64_t entry_position(const DirCursor& c) const {
    return c.fixed_root ? layout_.root_position() + c.off : layout_.cluster_position(c.cur) + c.off;
  }

  bool read_entry(const DirCursor& c, uint8_t* e) {
    return entry_reader_->read(kEntryBytes, e, entry_position(c)) == kEntryBytes;
  }

  // The entry at the cursor could not be read: the rest of its sector is given up (entries
  // never straddle a sector) and the walk goes on with the next sector, or the next cluster
  // of the chain, so that a damaged sector costs only the entries it holds.
  void skip_unreadable_sector(DirCursor& c) {
    const int64_t position = entry_position(c);
    const int64_t rest = 512 - position % 512;
    unread_directory_bytes_ += rest;
    if (c.fixed_root) {
      c.off += rest;
      c.bytes_read += rest;
      if (layout_.root_bytes() - c.off < kEntryBytes) c.ended = true;
      return;
    }
    if (layout_.cluster_bytes() - (c.off + rest) >= kEntryBytes) {
      c.off += rest;
      c.bytes_read += rest;
      return;
    }
    // The last sector of the cluster: step to the next cluster as advance does.
    c.bytes_read += rest - kEntryBytes;
    c.off = layout_.cluster_bytes() - kEntryBytes;
    advance(c);
  }

  // True when cluster c lies in the data area the boot sector claims but beyond the end of
  // the source: it exists on the disk the image was taken from, but cannot be read here.
  bool beyond_source(uint64_t c) const {
    return c >= 2 && c - 2 >= layout_.volume_clusters() && c - 2 < layout_.claimed_clusters();
  }

  void advance(DirCursor& c) {
    c.off += kEntryBytes;
    c.bytes_read += kEntryBytes;
    if (c.fixed_root) {
      if (layout_.root_bytes() - c.off < kEntryBytes) c.ended = true;
      return;
    }
    if (layout_.cluster_bytes() - c.off >= kEntryBytes) return;
    const uint32_t next = layout_.next_in_chain(chain_reader_, c.cur, c.deleted);
    c.cur = next;
    c.off = 0;
    if (layout_.is_chain_end(next) || !layout_.is_data_cluster(next) || !c.visited.insert(next).second ||
        ++c.steps > layout_.volume_clusters()) {
      c.ended = true;
      if (beyond_source(next)) unread_directory_bytes_ += layout_.cluster_bytes();
    }
  }

  void walk_one_entry(std::size_t level) {
    s_.feedback.pump_messages();
    Frame& f = stack_[level];
    DirCursor& c = f.cursor;
    uint8_t e[kEntryBytes];
    const int64_t place_cluster = c.fixed_root ? 0 : c.cur;
    const int64_t place_offset = c.off;
    if (!read_entry(c, e)) {
      skip_unreadable_sector(c);
      if (c.ended) f.finished = true;
      return;
    }
    advance(c);
    if (c.deleted && c.bytes_read == kEntryBytes && !begins_with_dot_entry(e)) {
      f.finished = true;  // the first cluster no longer holds this directory
      return;
    }
    std::string name;
    ShortName short_name;
    bool long_name = false;
    if (e[entry::kAttributes] == kAttrLongName) {
      name = read_long_name(c, e);
      long_name = true;
    } else {
      short_name = short_entry_name(ByteView(e, kEntryBytes));
      name = short_name.text(false);
    }
    strip_trailing_question_marks(name);
    const ByteView E(e, kEntryBytes);
    if (valid_entry_name(name) && valid_entry_attributes(E.u8(entry::kAttributes))) {
      handle_entry(f.id, c.deleted, E, name, long_name ? nullptr : &short_name, place_cluster, place_offset);
    }
    // handle_entry may have grown the stack: reach the frame again by its level.
    Frame& again = stack_[level];
    if (name.empty() || s_.feedback.StopRequested || again.cursor.ended) again.finished = true;
  }

  static bool begins_with_dot_entry(const uint8_t* e) {
    std::string base;
    for (int i = 0; i < 8 && e[i] != 0; ++i) base.push_back(static_cast<char>(e[i]));
    return trim_blanks(base) == ".";
  }

  // Reads the rest of a long-name run after its first entry (in e). On return e holds the
  // entry that ended the run: the owning short entry, or a long-name entry when the run
  // was cut off by a failed read, the end of the chain or the end of the fixed root.
  std::string read_long_name(DirCursor& c, uint8_t* e) {
    run_.assign(e, e + kEntryBytes);
    // Nothing lies past the end of the chain or of the fixed root: reading there would
    // address a position outside the volume.
    while (!c.ended) {
      uint8_t next[kEntryBytes];
      if (!read_entry(c, next)) break;
      std::copy(next, next + kEntryBytes, e);
      advance(c);
      if (c.ended) break;
      if (e[entry::kAttributes] != kAttrLongName) break;
      run_.insert(run_.end(), e, e + kEntryBytes);
    }
    return assemble_long_name(ByteView(run_.data(), run_.size()));
  }

  void handle_entry(int32_t dir_id, bool dir_deleted, ByteView E, std::string& name, const ShortName* short_name,
                    int64_t place_cluster, int64_t place_offset) {
    const uint8_t attrs = E.u8(entry::kAttributes);
    const uint8_t first_byte = E.u8(0);
    const uint32_t first_cluster = (uint32_t{E.u16(entry::kClusterHigh)} << 16) | E.u16(entry::kClusterLow);
    const uint32_t size = E.u32(entry::kSize);
    if ((attrs & kAttrDirectory) && !(attrs & kAttrVolumeLabel) && first_byte != '.') {
      if (first_byte == kDeletedMark) {
        const std::string dir_name = short_name ? short_name->text(true) : name;
        walk_fat_directory(first_cluster, dir_name, true, dir_id);
      } else {
        walk_fat_directory(first_cluster, name, dir_deleted, dir_id);
      }
    }
    if (attrs != kAttrLongName && !(attrs & kAttrDirectory) && first_byte != kDeletedMark && !name.empty() &&
        !dir_deleted) {
      ++files_seen_;
      bytes_seen_ += size;
    }
    update_progress();
    if (!(attrs & kAttrDirectory) && !(attrs & kAttrVolumeLabel) && !name.empty() && size != 0 &&
        (first_byte == kDeletedMark || dir_deleted)) {
      if (short_name && short_name->raw.size() >= 2) name = short_name->text(true);
      add_found_file(dir_id, E, name, first_cluster, size, place_cluster, place_offset);
    }
  }

  void update_progress() {
    if (files_seen_ % 100 != 0 || bytes_seen_ <= 0) return;
    int64_t position = 0;
    if (used_bytes_ > 0) {
      // bytes_seen is a sum of 32-bit sizes; the product stays far inside 64 bits in
      // practice, but a crafted volume must not overflow it.
      position = bytes_seen_ > INT64_MAX / 100 ? 100 : 100 * bytes_seen_ / used_bytes_;
      if (position > 100) position = 100;
    }
    if (position == last_progress_) return;  // same position as before: nothing to redraw
    last_progress_ = position;
    s_.feedback.set_progress_position(position);
  }

  void add_found_file(int32_t dir_id, ByteView E, const std::string& name, uint32_t first_cluster, uint32_t size,
                      int64_t place_cluster, int64_t place_offset) {
    const int8_t quality = CheckRecoveryQuality(layout_, alloc_reader_, s_.feedback, first_cluster, size);
    const std::string path = folder_path(dir_id);
    const uint32_t record_no = static_cast<uint32_t>(s_.results.found.found_count());
    FoundFileRecord& r = s_.results.add_found();
    r.record_no = record_no;
    r.start_cluster = first_cluster;
    r.size = static_cast<int64_t>(size);
    r.quality = quality;
    r.created = dos_date_time(E.u16(entry::kCreateDate), E.u16(entry::kCreateTime));
    r.modified = dos_date_time(E.u16(entry::kWriteDate), E.u16(entry::kWriteTime));
    r.set_name(name);
    r.set_path(path);
    r.folder_id = static_cast<uint32_t>(dir_id);
    r.ticked = false;
    r.entry_cluster = place_cluster;
    r.entry_offset = static_cast<int32_t>(place_offset);
    s_.feedback.set_file_counter(files_label_ + std::to_string(s_.results.found.found_count()));
  }

  // "C:\DOCS\OLD\" for a file two folders below the root; at most the 20 innermost folder
  // names. Adds a FolderRecord for each folder on the path that has none yet. The result
  // depends only on the id, so it is kept for the next file of the same folder.
  const std::string& folder_path(int32_t id) {
    const std::size_t slot = static_cast<std::size_t>(id - kRootId);
    if (path_cache_.size() <= slot) path_cache_.resize(walked_folders_.size());
    if (!path_cache_[slot].empty()) return path_cache_[slot];
    std::vector<const std::string*> names;
    int32_t cur = id;
    for (int round = 0; round < kPathLevels && cur != kRootId; ++round) {
      // Ids are 5 + the position in walked_folders, and a parent always stands before its
      // children, so a folder's entry is found by its id directly.
      const int64_t index = int64_t{cur} - kRootId;
      if (index < 0 || index >= static_cast<int64_t>(walked_folders_.size())) break;
      const WalkedFolder& w = walked_folders_[static_cast<std::size_t>(index)];
      if (!s_.results.find_folder(cur)) s_.results.add_folder(w.id, w.name, w.parent_id, w.deleted);
      names.push_back(&w.name);
      cur = w.parent_id;
    }
    std::string path(1, upper_letter(drive_.letter));
    path += ":\\";
    for (auto it = names.rbegin(); it != names.rend(); ++it) path += **it + "\\";
    path_cache_[slot] = std::move(path);
    return path_cache_[slot];
  }

  Session& s_;
  DriveInfo& drive_;
  const FatLayout& layout_;
  std::unique_ptr<TBuffer>& entry_reader_;
  TBuffer& chain_reader_;
  TBuffer& alloc_reader_;
  const std::string files_label_;
  std::vector<WalkedFolder> walked_folders_;
  std::unordered_set<uint32_t> walked_clusters_;
  std::vector<Frame> stack_;
  std::vector<uint8_t> run_;
  std::vector<std::string> path_cache_;
  int64_t files_seen_ = 0;
  int64_t bytes_seen_ = 0;
  int64_t used_bytes_ = 0;
  int64_t last_progress_ = -1;
  int64_t unread_directory_bytes_ = 0;
};

}  // namespace

bool scan_fat_volume(Session& s) {
  DriveInfo& drive = s.results.drive();
  Feedback& fb = s.feedback;
  auto entry_reader = std::make_unique<TBuffer>(s.sources, fb, drive.letter, scan_window_sectors(fb));
  if (entry_reader->error != 0) return false;
  const FatLayout layout = FatLayout::of_volume(read_boot_sector_copy(*entry_reader), entry_reader->volume_bytes());
  // The table windows need be no larger than the table: a small volume's table then costs
  // kilobytes instead of two full windows of the volume's first megabytes.
  const uint64_t table_sectors = layout.table_span_sectors();
  const auto window = [&](uint32_t limit) { return static_cast<uint32_t>(std::min<uint64_t>(limit, table_sectors)); };
  TBuffer chain_reader(s.sources, fb, drive.letter, window(fb.buffer_sectors));
  // When the whole table fits one window, the chain walk and the rating share it: two
  // readers would only hold two copies of the same bytes.
  std::unique_ptr<TBuffer> own_alloc_reader;
  if (window(fb.aux_buffer_sectors) < table_sectors || window(fb.buffer_sectors) < table_sectors) {
    own_alloc_reader = std::make_unique<TBuffer>(s.sources, fb, drive.letter, window(fb.aux_buffer_sectors));
  }
  TBuffer& alloc_reader = own_alloc_reader ? *own_alloc_reader : chain_reader;
  // Start both table windows at the table's first entry, so that a table that fits one
  // window is read once, rather than refilled whenever a lookup falls below the window.
  layout.fat_entry(chain_reader, 0);
  layout.fat_entry(alloc_reader, 0);
  drive.unread.clear();
  if (layout.claimed_clusters() > layout.volume_clusters()) {
    fb.out_text("FAT boot sector: the volume claims " + std::to_string(layout.claimed_clusters()) +
                    " clusters, its source holds " + std::to_string(layout.volume_clusters()) +
                    "; what lies beyond the source's end cannot be read",
                kKindPlain, false);
  }
  fb.set_progress_max(100);
  fb.set_progress_position(0);
  FatScan scan(s, layout, entry_reader, chain_reader, alloc_reader);
  scan.run();
  fb.set_progress_position(100);
  // A failed table read ends the chain it was on (its next cluster is unknown) or lowers the
  // rating of the file it was for; the walk and the other files go on.
  const int64_t table_failures =
      chain_reader.failed_reads() + (own_alloc_reader ? own_alloc_reader->failed_reads() : 0);
  std::string unread;
  if (scan.unread_directory_bytes() > 0)
    unread = std::to_string(scan.unread_directory_bytes()) + " bytes of folders";
  if (table_failures > 0)
    unread += (unread.empty() ? "" : " and ") + std::to_string(table_failures) + " reads of the allocation table";
  if (!unread.empty()) drive.unread = unread + " could not be read";
  return true;
}

}  // namespace norvex
