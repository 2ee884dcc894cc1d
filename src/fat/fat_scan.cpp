// The directory scan: a depth-first walk from the root through live and deleted
// directories, listing every deleted file. The deep scan adds a pass over the free clusters
// for folders whose own entry is gone and for directory clusters no chain leads to.
#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "carve/file_types.h"
#include "base/large_buffer.h"
#include "fat/fat.h"
#include "fat/fat_engine.h"
#include "fat/fat_names.h"
#include "recovery/content_check.h"

namespace norvex {

namespace {

using namespace fat;

constexpr int32_t kRootId = 5;
constexpr int32_t kRootParentId = 4;
// The deep scan reads the data area in pieces of this size.
constexpr int64_t kDeepReadBytes = 4 << 20;
// Name of a folder node for entries found without their folder's name: the number is the
// first cluster the entries were found in.
std::string lost_folder_name(uint32_t cluster) { return "$Lost folder " + std::to_string(cluster); }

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
  // A deleted directory must begin with its "." entry; a directory cluster found by its
  // content alone need not.
  bool dot_test = true;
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
        alloc_reader_(alloc_reader), files_label_(s.ui(9)), deep_(s.deep_scan) {
    used_bytes_ = drive_.total_bytes - drive_.free_bytes;
    if (deep_) {
      OpenResult opened = s.sources.open(drive_.letter, false);
      source_ = std::move(opened.source);
      // Clusters 0 .. volume_clusters + 1, but only those the source holds: a damaged boot
      // sector must not make the marks (one bit a cluster) larger than the volume allows.
      if (source_ && layout_.cluster_bytes() > 0) {
        const int64_t data_start = layout_.cluster_position(2);
        const uint64_t size = source_->size();
        const uint64_t held = data_start >= 0 && static_cast<uint64_t>(data_start) < size
                                  ? (size - static_cast<uint64_t>(data_start)) / static_cast<uint64_t>(layout_.cluster_bytes())
                                  : 0;
        deep_end_ = std::min<uint64_t>(layout_.volume_clusters(), held) + 2;
      }
      dir_clusters_.assign(static_cast<std::size_t>(deep_end_), false);
    }
  }

  int64_t unread_directory_bytes() const { return unread_directory_bytes_; }

  bool rated_later() const { return layout_.boot().bytes_per_sector != 0 && layout_.cluster_bytes() > 0; }

  // Rates the files this scan found, all at once: each deleted file's clusters are placed
  // among the others' (place_fat_group), and a cluster a more recently written file holds
  // counts as lost.
  void rate_found_files(std::size_t first_record) {
    if (!rated_later()) return;
    auto& found = s_.results.found;
    std::vector<std::size_t> index;
    // One record a file: the table of a large volume is megabytes, held on huge pages.
    std::vector<FatClaimant, LargeAllocator<FatClaimant>> files;
    const std::size_t count = static_cast<std::size_t>(found.found_count());
    index.reserve(count > first_record ? count - first_record : 0);
    files.reserve(index.capacity());
    for (std::size_t i = first_record; i < static_cast<std::size_t>(found.found_count()); ++i) {
      const FoundFileRecord& r = found[i];
      if (r.size <= 0) continue;
      index.push_back(i);
      files.push_back({r.start_cluster, r.size, claim_date(r.created, r.modified), r.record_no});
    }
    // The first cluster of an older file that a newer one's run reaches is read to see whose
    // it is: a few reads a volume, and only for names that give a type.
    constexpr uint32_t kHeadWindowSectors = 8;
    std::unique_ptr<TBuffer> head_reader;
    const auto own_start = [&](std::size_t k) {
      const FoundFileRecord& r = found[index[k]];
      const carve::FileType* type = carve::type_for_extension(extension_of(r.name));
      if (type == nullptr || type->starts == nullptr) return OwnStart::Unknown;
      if (!head_reader) head_reader = std::make_unique<TBuffer>(s_.sources, s_.feedback, drive_.letter, kHeadWindowSectors);
      const int64_t n = std::min<int64_t>({static_cast<int64_t>(carve::kHeadBytes), layout_.cluster_bytes(), r.size});
      const uint8_t* head = head_reader->error == 0 ? head_reader->view(n, layout_.cluster_position(r.start_cluster)) : nullptr;
      if (head == nullptr) return OwnStart::Unknown;
      return type->starts(ByteView(head, static_cast<std::size_t>(n))) ? OwnStart::Own : OwnStart::Foreign;
    };
    const std::vector<int8_t> rating = rate_fat_files(layout_, alloc_reader_, files, own_start);
    for (std::size_t k = 0; k < index.size(); ++k) found[index[k]].quality = rating[k];
  }

  void run() {
    const std::string root_name = std::string(1, upper_letter(drive_.letter)) + ":";
    const uint32_t root = layout_.is_fat32() ? layout_.boot().root_cluster : 0;
    walk_fat_directory(root, root_name, false, kRootParentId);
    if (deep_ && source_ && !s_.feedback.StopRequested) deep_pass();
  }

 private:
  bool is_walked(uint32_t first_cluster) const { return walked_clusters_.count(first_cluster) != 0; }

  int32_t register_folder(uint32_t first_cluster, const std::string& name, bool deleted, int32_t parent_id) {
    const int32_t id = kRootId + static_cast<int32_t>(walked_folders_.size());
    walked_folders_.push_back({id, first_cluster, parent_id, cut_utf8(name, kNameLimit), deleted});
    walked_clusters_.emplace(first_cluster, id);
    return id;
  }

  // The deep scan keeps a mark for every cluster whose entries a walk has read.
  void mark_dir_cluster(uint64_t c) {
    if (deep_ && c < dir_clusters_.size()) dir_clusters_[static_cast<std::size_t>(c)] = true;
  }
  bool is_dir_cluster(uint64_t c) const { return c < dir_clusters_.size() && dir_clusters_[static_cast<std::size_t>(c)]; }

  // Enters directory a: it is walked entry by entry from the main loop, before the rest of
  // the directory that named it (depth first, with an explicit stack so that deep or
  // crafted trees cannot exhaust the call stack).
  void walk_fat_directory(uint32_t a, const std::string& name, bool deleted, int32_t parent_id, bool dot_test = true) {
    if (is_walked(a)) return;
    Frame f;
    f.id = register_folder(a, name, deleted, parent_id);
    f.cursor.deleted = deleted;
    f.cursor.dot_test = dot_test;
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
      if (layout_.is_data_cluster(a)) mark_dir_cluster(a);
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
    const uint32_t next = deep_ && c.deleted ? deep_next_cluster(c.cur) : layout_.next_in_chain(chain_reader_, c.cur, c.deleted);
    c.cur = next;
    c.off = 0;
    if (layout_.is_chain_end(next) || !layout_.is_data_cluster(next) || !c.visited.insert(next).second ||
        ++c.steps > layout_.volume_clusters()) {
      c.ended = true;
      if (beyond_source(next)) unread_directory_bytes_ += layout_.cluster_bytes();
    } else {
      mark_dir_cluster(next);
    }
  }

  // The next cluster of a deleted directory in the deep scan. Deletion freed its chain, so
  // the cluster after a free one is the next free cluster (as a deleted file's recovery
  // assumes); a chain still in the table is followed. Either way the cluster must hold
  // directory entries by its content, must not be one a walk has read already, and must not
  // begin another folder; otherwise the directory ends here rather than read file data.
  uint32_t deep_next_cluster(uint32_t cur) {
    const uint32_t end = layout_.is_fat32() ? kEnd32 : kEnd16;
    const uint32_t entry_value = layout_.fat_entry(chain_reader_, cur);
    uint32_t next = entry_value;
    if (entry_value == 0) {
      next = layout_.next_free_cluster(alloc_reader_, cur, static_cast<uint32_t>(layout_.volume_clusters()));
      if (next == 0) return end;
    }
    if (layout_.is_chain_end(next) || !layout_.is_data_cluster(next) || is_dir_cluster(next)) return end;
    const ByteView bytes = read_cluster(next);
    if (bytes.size() == 0 || dot_entries_parent(bytes) || !looks_like_directory_cluster(bytes, cluster_limit()))
      return end;
    return next;
  }

  uint64_t cluster_limit() const { return layout_.volume_clusters() + 2; }

  // One whole cluster, read straight from the source; empty when it cannot be read.
  ByteView read_cluster(uint32_t c) {
    const int64_t n = layout_.cluster_bytes();
    const int64_t position = layout_.cluster_position(c);
    if (!source_ || n <= 0 || position < 0) return {};
    cluster_scratch_.resize(static_cast<std::size_t>(n));
    if (source_->read_at(cluster_scratch_.data(), cluster_scratch_.size(), static_cast<uint64_t>(position)) != n)
      return {};
    return ByteView(cluster_scratch_.data(), cluster_scratch_.size());
  }

  // The deep pass: every free cluster that no walk has read as a folder is looked at once,
  // in large sequential reads. A cluster that begins with "." and ".." is the first cluster
  // of a folder whose own entry is gone; another that holds directory entries by its content
  // is a later cluster of a deleted folder that no chain leads to. Both are walked as deleted
  // folders: the first kind under the folder its ".." entry names (or under a node of its
  // own when that folder is unknown), the second under a node of its own.
  void deep_pass() {
    const uint64_t first = 2;
    const uint64_t end = deep_end_;
    const int64_t cb = layout_.cluster_bytes();
    if (cb <= 0 || end <= first) return;
    // Free clusters not read as folders, from the allocation table in one sequential pass.
    std::vector<bool> candidate(static_cast<std::size_t>(end), false);
    uint64_t candidates = 0;
    for (uint64_t c = first; c < end; ++c) {
      if ((c & 0xFFFF) == 0) {
        s_.feedback.pump_messages();
        if (s_.feedback.StopRequested) return;
      }
      if (!is_dir_cluster(c) && layout_.fat_entry(alloc_reader_, c) == 0) {
        candidate[static_cast<std::size_t>(c)] = true;
        ++candidates;
      }
    }
    std::vector<std::pair<uint32_t, uint32_t>> folder_starts;  // first cluster, ".." cluster
    std::vector<uint32_t> orphans;
    const uint64_t per_read = static_cast<uint64_t>(std::max<int64_t>(1, kDeepReadBytes / cb));
    std::vector<uint8_t> buffer;
    uint64_t done = 0;
    for (uint64_t c = first; c < end;) {
      if (!candidate[static_cast<std::size_t>(c)]) {
        ++c;
        continue;
      }
      s_.feedback.pump_messages();
      if (s_.feedback.StopRequested) return;
      const uint64_t stop = std::min(end, c + per_read);
      // Read from this candidate through the last candidate before `stop`.
      uint64_t last = c;
      for (uint64_t k = c; k < stop; ++k)
        if (candidate[static_cast<std::size_t>(k)]) last = k;
      const uint64_t count = last - c + 1;
      buffer.resize(static_cast<std::size_t>(count * static_cast<uint64_t>(cb)));
      const int64_t position = layout_.cluster_position(c);
      const int64_t got =
          position < 0 ? -1 : source_->read_at(buffer.data(), buffer.size(), static_cast<uint64_t>(position));
      const uint64_t readable = got > 0 ? static_cast<uint64_t>(got) / static_cast<uint64_t>(cb) : 0;
      for (uint64_t k = c; k <= last; ++k) {
        if (!candidate[static_cast<std::size_t>(k)]) continue;
        ++done;
        if (k - c >= readable) continue;
        const ByteView bytes(buffer.data() + (k - c) * static_cast<uint64_t>(cb), static_cast<std::size_t>(cb));
        // A quick look at the first entry's attribute byte rules out most file data.
        const uint8_t attrs = bytes.u8(entry::kAttributes);
        if (attrs & 0xC0) continue;
        if (!looks_like_directory_cluster(bytes, cluster_limit())) continue;
        if (const std::optional<uint32_t> parent = dot_entries_parent(bytes))
          folder_starts.emplace_back(static_cast<uint32_t>(k), *parent);
        else
          orphans.push_back(static_cast<uint32_t>(k));
      }
      c = last + 1;
      set_deep_progress(done, candidates);
    }
    std::vector<bool>().swap(candidate);
    walk_lost_folders(folder_starts);
    for (const uint32_t c : orphans) {
      if (s_.feedback.StopRequested) return;
      if (is_dir_cluster(c) || is_walked(c)) continue;  // a walk took it in as a folder's cluster
      walk_fat_directory(c, lost_folder_name(c), true, kRootId, false);
    }
  }

  // Walks each folder found by its "." and ".." entries, parents before children: a folder
  // whose ".." names another such folder is walked after it, below it (or by its real name,
  // when the parent still holds its deleted entry).
  void walk_lost_folders(const std::vector<std::pair<uint32_t, uint32_t>>& starts) {
    std::unordered_map<uint32_t, uint32_t> parent_of;
    for (const auto& [first, parent] : starts) parent_of.emplace(first, parent);
    const uint32_t root = layout_.is_fat32() ? layout_.boot().root_cluster : 0;
    for (const auto& start : starts) {
      if (s_.feedback.StopRequested) return;
      // The chain of not yet walked ancestors that are lost folders too, innermost first.
      std::vector<uint32_t> chain;
      std::unordered_set<uint32_t> on_chain;
      uint32_t c = start.first;
      while (chain.size() < kFolderLevelBound && !is_walked(c) && parent_of.count(c) && on_chain.insert(c).second) {
        chain.push_back(c);
        c = parent_of[c];
      }
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (is_walked(*it)) continue;
        const uint32_t parent = parent_of[*it];
        int32_t parent_id = kRootId;
        if (parent != 0 && parent != root) {
          const auto known = walked_clusters_.find(parent);
          if (known != walked_clusters_.end()) parent_id = known->second;
        }
        walk_fat_directory(*it, lost_folder_name(*it), true, parent_id);
      }
    }
  }

  // The deep scan's walk fills the first half of the progress bar, the pass the second.
  void set_deep_progress(uint64_t done, uint64_t total) {
    const int64_t position = 50 + static_cast<int64_t>(total == 0 ? 50 : done * 50 / total);
    if (position == last_progress_) return;
    last_progress_ = position;
    s_.feedback.set_progress_position(position);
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
    if (c.deleted && c.dot_test && c.bytes_read == kEntryBytes && !begins_with_dot_entry(e)) {
      f.finished = true;  // the first cluster no longer holds this directory
      return;
    }
    std::string name;
    ShortName short_name;
    bool long_name = false;
    if (e[entry::kAttributes] == kAttrLongName) {
      // Entries found by their content alone may begin in the middle of a long name whose
      // first entries lay in a cluster before: such a run spells only part of the name, so
      // the short name stands in for it.
      const bool maybe_partial = !c.dot_test && c.bytes_read == kEntryBytes;
      name = read_long_name(c, e);
      long_name = true;
      if (maybe_partial && e[entry::kAttributes] != kAttrLongName) {
        short_name = short_entry_name(ByteView(e, kEntryBytes));
        name = short_name.text(false);
        long_name = false;
      }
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
    // Files of 0 bytes are listed too: a user looking for a name expects to find it.
    if (!(attrs & kAttrDirectory) && !(attrs & kAttrVolumeLabel) && !name.empty() &&
        (first_byte == kDeletedMark || dir_deleted) && !is_wiped_entry(E)) {
      // The deletion mark stands where the first character was, whatever the name's length.
      if (short_name) name = short_name->text(true);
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
    if (deep_) position /= 2;
    if (position == last_progress_) return;  // same position as before: nothing to redraw
    last_progress_ = position;
    s_.feedback.set_progress_position(position);
  }

  void add_found_file(int32_t dir_id, ByteView E, const std::string& name, uint32_t first_cluster, uint32_t size,
                      int64_t place_cluster, int64_t place_offset) {
    // An empty file has no content to lose: it comes back whole whatever the table says.
    // The ratings of a usable layout are given once the whole volume is known (rate_found_files):
    // another deleted file may hold this one's clusters.
    const int8_t quality = size == 0 ? int8_t{100}
                           : rated_later()
                               ? int8_t{0}
                               : CheckRecoveryQuality(layout_, alloc_reader_, s_.feedback, first_cluster, size);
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

  // "C:\DOCS\OLD\" for a file two folders below the root; a path too long for the record
  // keeps its innermost folders and marks the cut. Adds a FolderRecord for each folder on the
  // path that has none yet. The result depends only on the id, so it is kept for the next
  // file of the same folder.
  const std::string& folder_path(int32_t id) {
    const std::size_t slot = static_cast<std::size_t>(id - kRootId);
    if (path_cache_.size() <= slot) path_cache_.resize(walked_folders_.size());
    if (!path_cache_[slot].empty()) return path_cache_[slot];
    std::vector<std::string_view> names;
    int32_t cur = id;
    // A parent always stands before its child in walked_folders, so the chain cannot loop;
    // the bound guards it all the same.
    for (std::size_t round = 0; round < walked_folders_.size() && cur != kRootId; ++round) {
      // Ids are 5 + the position in walked_folders, so a folder's entry is found by its id.
      const int64_t index = int64_t{cur} - kRootId;
      if (index < 0 || index >= static_cast<int64_t>(walked_folders_.size())) break;
      const WalkedFolder& w = walked_folders_[static_cast<std::size_t>(index)];
      if (!s_.results.find_folder(cur)) s_.results.add_folder(w.id, w.name, w.parent_id, w.deleted);
      names.push_back(w.name);
      if (w.parent_id >= cur) break;
      cur = w.parent_id;
    }
    path_cache_[slot] = folder_path_text(upper_letter(drive_.letter), names);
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
  std::unordered_map<uint32_t, int32_t> walked_clusters_;  // first cluster -> folder id
  const bool deep_;
  std::vector<bool> dir_clusters_;  // deep scan: clusters read as directory entries
  uint64_t deep_end_ = 0;           // deep scan: clusters below this number are looked at
  std::unique_ptr<VolumeSource> source_;
  std::vector<uint8_t> cluster_scratch_;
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
  const std::size_t first_record = static_cast<std::size_t>(s.results.found.found_count());
  scan.run();
  scan.rate_found_files(first_record);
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
