// The folder scan: a depth-first walk from the root through live and deleted folders,
// listing every deleted file that still has content.
#include <algorithm>
#include <climits>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "exfat/exfat.h"
#include "exfat/exfat_engine.h"
#include "fat/fat_names.h"
#include "volume/tbuffer.h"

namespace norvex {

namespace {

using namespace exfat;

constexpr int32_t kRootId = 5;
constexpr int32_t kRootParentId = 4;
// The deep scan reads free clusters in pieces of this size.
constexpr uint64_t kDeepReadBytes = uint64_t{4} << 20;

std::string lost_folder_name(uint32_t cluster) { return "$Lost folder " + std::to_string(cluster); }

// Folders lie scattered between the files' data: a window sized for a few folder clusters
// serves a folder in one fill without copying megabytes of file data.
uint32_t scan_window_sectors(const Feedback& fb, uint64_t cluster_bytes) {
  const uint64_t want = std::max<uint64_t>(128, cluster_bytes / 512 * 2);
  return static_cast<uint32_t>(std::min<uint64_t>(fb.buffer_sectors, want));
}

struct WalkedFolder {
  int32_t id;
  uint32_t first_cluster;
  int32_t parent_id;
  std::string name;
  bool deleted;
};

// One folder being walked: its clusters, known before the walk, and the next entry.
struct Frame {
  int32_t id = 0;
  bool deleted = false;
  std::vector<uint32_t> clusters;
  // Clusters the folder's entry or chain names; those after them are the guess of may_extend.
  std::size_t named_clusters = 0;
  uint64_t next = 0;  // entry index
  bool finished = false;
  // A live folder may have been cut back when its last entries were deleted: the cluster
  // after its last one, when free, may still hold those entries (up to the end marker).
  bool may_extend = false;
  bool contiguous = false;
};

int64_t clamp_size(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

class ExfatScan {
 public:
  ExfatScan(Session& s, const ExfatLayout& layout, TBuffer& entry_reader, TBuffer& fat_reader, TBuffer& bitmap_reader)
      : s_(s), drive_(s.results.drive()), layout_(layout), entry_reader_(entry_reader), fat_reader_(fat_reader),
        bitmap_reader_(bitmap_reader), files_label_(s.ui(9)),
        cluster_bytes_(layout.cluster_bytes()), max_dir_clusters_(std::max<uint64_t>(1, kMaxDirectoryBytes / cluster_bytes_)) {
    used_bytes_ = drive_.total_bytes - drive_.free_bytes;
    if (s.deep_scan) {
      // Marks for the clusters the source holds, not for what a damaged boot sector claims.
      const uint64_t heap = layout_.boot().heap_position();
      const uint64_t size = entry_reader_.volume_bytes();
      const uint64_t held = size > heap ? (size - heap) / cluster_bytes_ : 0;
      deep_end_ = std::min<uint64_t>(layout_.boot().cluster_count, held) + kFirstDataCluster;
      folder_clusters_.assign(static_cast<std::size_t>(deep_end_), false);
    }
  }

  int64_t unread_directory_bytes() const { return unread_directory_bytes_; }

  // Rates the listed files: placed among the free clusters with the others of their date,
  // and lowered where a more recently written deleted file holds their clusters.
  void rate_against_newer_files() {
    rate_exfat_files(layout_, fat_reader_, bitmap_reader_, rated_);
    for (std::size_t k = 0; k < rated_.size(); ++k) s_.results.found[rated_index_[k]].quality = rated_[k].quality;
  }

  void run() {
    const std::string root_name = std::string(1, upper_letter(drive_.letter)) + ":";
    const uint32_t root = layout_.boot().root_cluster;
    walk(root, layout_.chain(fat_reader_, root, max_dir_clusters_), root_name, false, kRootParentId);
    if (deep_end_ > 0 && !s_.feedback.StopRequested) deep_pass();
  }

 private:
  // Clusters of a folder named by an entry set: consecutive with NoFatChain, else its FAT
  // chain; a deleted folder's as recovery would take them, from a first cluster that is
  // still free (a reused one holds something else now).
  std::vector<uint32_t> folder_clusters(const FileSet& set, bool deleted) {
    std::vector<uint32_t> out;
    const uint32_t first = set.first_cluster;
    if (!layout_.is_data_cluster(first)) return out;
    const uint64_t count = std::min(max_dir_clusters_, std::max<uint64_t>(1, set.data_length / cluster_bytes_ +
                                                                                  (set.data_length % cluster_bytes_ != 0)));
    if (deleted) {
      if (layout_.in_use(bitmap_reader_, first)) return out;
      ClusterWalk walk(layout_, fat_reader_, bitmap_reader_, first, set.no_fat_chain());
      for (uint64_t i = 0; i < count; ++i) {
        const uint32_t c = walk.next();
        if (c == 0) break;
        out.push_back(c);
      }
      return out;
    }
    if (set.no_fat_chain()) {
      for (uint64_t i = 0; i < count && layout_.is_data_cluster(uint64_t{first} + i); ++i)
        out.push_back(static_cast<uint32_t>(first + i));
      return out;
    }
    return layout_.chain(fat_reader_, first, count);
  }

  int32_t register_folder(uint32_t first_cluster, const std::string& name, bool deleted, int32_t parent_id) {
    const int32_t id = kRootId + static_cast<int32_t>(walked_folders_.size());
    walked_folders_.push_back({id, first_cluster, parent_id, cut_utf8(name, kNameLimit), deleted});
    walked_clusters_.insert(first_cluster);
    return id;
  }

  // Enters a folder; it is walked from the main loop before the rest of the folder that
  // named it (depth first, with an explicit stack so that deep or crafted trees cannot
  // exhaust the call stack). A folder whose first cluster was walked already is skipped,
  // so cross-linked and looping trees end.
  void walk(uint32_t first, std::vector<uint32_t> clusters, const std::string& name, bool deleted, int32_t parent_id,
            bool contiguous = false) {
    if (clusters.empty() || walked_clusters_.count(first) != 0) return;
    Frame f;
    f.id = register_folder(first, name, deleted, parent_id);
    f.deleted = deleted;
    f.may_extend = !deleted;
    f.contiguous = contiguous;
    f.clusters = std::move(clusters);
    f.named_clusters = f.clusters.size();
    for (const uint32_t c : f.clusters) mark_folder_cluster(c);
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

  int64_t entry_position(const Frame& f, uint64_t index) const {
    const uint64_t byte = index * kEntryBytes;
    return layout_.cluster_position(f.clusters[byte / cluster_bytes_]) + static_cast<int64_t>(byte % cluster_bytes_);
  }
  uint64_t entry_count(const Frame& f) const { return f.clusters.size() * (cluster_bytes_ / kEntryBytes); }

  // True when cluster c lies in the heap the boot sector claims but past the source's end
  // (an image cut short): it cannot be read here.
  bool beyond_source(uint32_t c) const {
    const uint64_t end = static_cast<uint64_t>(layout_.cluster_position(c)) + cluster_bytes_;
    return end > entry_reader_.volume_bytes();
  }

  // Entry `index` cannot be read: the rest of its `unit` (a 512-byte sector, or the whole
  // cluster when it lies past the source's end) is counted as unread and the walk goes on
  // after it. Entries never straddle a sector.
  void skip_unreadable(Frame& f, uint64_t index, uint64_t unit) {
    const uint64_t byte = index * kEntryBytes % cluster_bytes_;
    const uint64_t rest = unit - byte % unit;
    unread_directory_bytes_ += static_cast<int64_t>(rest);
    f.next = index + rest / kEntryBytes;
  }

  // Makes entry `index` part of the folder when the folder can grow into a free cluster
  // after its last one: the next by number in a folder without a FAT chain, and also in one
  // with a chain, whose end the driver marks when it cuts the folder back.
  void extend_to(Frame& f, uint64_t index) {
    while (f.may_extend && index >= entry_count(f)) {
      const uint64_t next = uint64_t{f.clusters.back()} + 1;
      if (f.clusters.size() >= max_dir_clusters_ || !layout_.is_data_cluster(next) ||
          layout_.in_use(bitmap_reader_, next) ||
          std::find(f.clusters.begin(), f.clusters.end(), static_cast<uint32_t>(next)) != f.clusters.end()) {
        f.may_extend = false;
        break;
      }
      f.clusters.push_back(static_cast<uint32_t>(next));
      mark_folder_cluster(next);
    }
  }

  // The deep scan keeps a mark for every cluster a walk has taken as a folder's.
  void mark_folder_cluster(uint64_t c) {
    if (c < folder_clusters_.size()) folder_clusters_[static_cast<std::size_t>(c)] = true;
  }
  bool is_folder_cluster(uint64_t c) const {
    return c < folder_clusters_.size() && folder_clusters_[static_cast<std::size_t>(c)];
  }

  // What a free cluster's content says of it: a cluster of folder entries holds, from its
  // start, entry sets whose checksums hold, and only entry types a folder has, up to its end
  // or an end marker. The first cluster of each folder a set there names is noted.
  bool looks_like_folder_cluster(ByteView bytes, std::vector<uint32_t>& named_folders) const {
    const std::size_t slots = bytes.size() / kEntryBytes;
    int sets = 0;
    for (std::size_t i = 0; i < slots;) {
      const uint8_t t = bytes.u8(i * kEntryBytes);
      if (t == type::kEndOfDirectory) break;
      const uint8_t plain = t & ~type::kInUse;
      if (plain == (type::kFile & ~type::kInUse)) {
        // A set cut by the cluster's end continues in the next cluster.
        const std::size_t n = std::size_t{1} + bytes.u8(i * kEntryBytes + 1);
        if (n < 3 || n > static_cast<std::size_t>(kMaxSetEntries)) return false;
        if (i + n > slots) break;
        const auto set = decode_file_set(bytes.sub(i * kEntryBytes, n * kEntryBytes));
        if (!set || !set->checksum_ok || set->name_length == 0) return false;
        ++sets;
        if (set->is_directory() && layout_.is_data_cluster(set->first_cluster)) named_folders.push_back(set->first_cluster);
        i += static_cast<std::size_t>(std::max(1, set->entries));
        continue;
      }
      // Secondary entries (stream, name, vendor) and the root's bitmap, up-case and label.
      const bool known = (plain & type::kSecondaryBit) != 0 || t == type::kBitmap || t == type::kUpcase ||
                         plain == (type::kVolumeLabel & ~type::kInUse) || (plain & 0x60) == 0x20;
      if (!known) return false;
      ++i;
    }
    return sets > 0;
  }

  // The deep pass: every free cluster no walk took as a folder's is read once, in large
  // sequential pieces. Those that hold entry sets by their content are folders whose own
  // entry is gone (or parts of them the driver cut off), walked as deleted under
  // "$Lost folder N", unless a set in another of them names them: then they are walked, by
  // their name, inside that folder.
  void deep_pass() {
    const uint64_t first = kFirstDataCluster;
    const uint64_t end = deep_end_;
    if (end <= first) return;
    OpenResult opened = s_.sources.open(drive_.letter, false);
    if (!opened.source) return;
    VolumeSource& source = *opened.source;
    std::vector<uint32_t> found;               // free clusters holding entry sets
    std::unordered_set<uint32_t> named;        // first clusters named by sets in them
    std::vector<uint32_t> named_here;
    std::vector<uint8_t> buffer;
    const uint64_t per_read = std::max<uint64_t>(1, kDeepReadBytes / cluster_bytes_);
    for (uint64_t c = first; c < end;) {
      s_.feedback.pump_messages();
      if (s_.feedback.StopRequested) return;
      // The next stretch of clusters with a candidate at each end.
      while (c < end && (is_folder_cluster(c) || layout_.in_use(bitmap_reader_, c))) ++c;
      if (c >= end) break;
      const uint64_t stop = std::min(end, c + per_read);
      uint64_t last = c;
      for (uint64_t k = c + 1; k < stop; ++k)
        if (!is_folder_cluster(k) && !layout_.in_use(bitmap_reader_, k)) last = k;
      buffer.resize(static_cast<std::size_t>((last - c + 1) * cluster_bytes_));
      const int64_t got = source.read_at(buffer.data(), buffer.size(), static_cast<uint64_t>(layout_.cluster_position(c)));
      const uint64_t readable = got > 0 ? static_cast<uint64_t>(got) / cluster_bytes_ : 0;
      for (uint64_t k = c; k <= last && k - c < readable; ++k) {
        if (is_folder_cluster(k) || layout_.in_use(bitmap_reader_, k)) continue;
        const ByteView bytes(buffer.data() + (k - c) * cluster_bytes_, static_cast<std::size_t>(cluster_bytes_));
        const uint8_t t = bytes.u8(0);
        // A quick look at the first entry rules out most file data.
        if (t != (type::kFile & ~type::kInUse) && t != type::kFile && (t & type::kSecondaryBit) == 0) continue;
        named_here.clear();
        if (!looks_like_folder_cluster(bytes, named_here)) continue;
        found.push_back(static_cast<uint32_t>(k));
        named.insert(named_here.begin(), named_here.end());
      }
      set_deep_progress(last - first + 1, end - first);
      c = last + 1;
    }
    // A folder grows cluster by cluster as files are added, between their data, and the
    // driver clears its chain when it deletes it: the found clusters, in order, are taken as
    // one folder (sets that cross from one to the next read whole), and a cluster a set names
    // starts another.
    std::vector<std::vector<uint32_t>> folders;
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (folders.empty() || named.count(found[i]) || folders.back().size() >= max_dir_clusters_)
        folders.emplace_back();
      folders.back().push_back(found[i]);
    }
    // Folders no set names first: walking them walks the folders their sets name, by name.
    for (const int pass : {0, 1}) {
      for (std::vector<uint32_t>& f : folders) {
        if (s_.feedback.StopRequested) return;
        const uint32_t head = f.front();
        if ((pass == 0) == (named.count(head) != 0) || walked_clusters_.count(head) || is_folder_cluster(head)) continue;
        walk(head, f, lost_folder_name(head), true, kRootId, true);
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
    // Room for a whole set after this entry, where the folder can grow.
    extend_to(f, f.next + kMaxSetEntries - 1);
    const uint64_t total = entry_count(f);
    if (f.next >= total) {
      f.finished = true;
      return;
    }
    const uint64_t index = f.next;
    uint8_t* e = set_bytes_;
    const bool named = index * kEntryBytes / cluster_bytes_ < f.named_clusters;
    if (beyond_source(f.clusters[index * kEntryBytes / cluster_bytes_])) {
      if (named) skip_unreadable(f, index, cluster_bytes_);
      else f.finished = true;
      return;
    }
    if (entry_reader_.read(kEntryBytes, e, entry_position(f, index)) != kEntryBytes) {
      // A cluster the folder owns costs only the sector that cannot be read; past its named
      // clusters the folder was only guessed to go on, and ends here.
      if (named) skip_unreadable(f, index, 512);
      else f.finished = true;
      return;
    }
    if (e[0] == type::kEndOfDirectory) {
      f.finished = true;
      return;
    }
    if ((e[0] & ~type::kInUse) != (type::kFile & ~type::kInUse)) {
      ++f.next;  // bitmap, up-case, label, stray secondaries and anything unknown
      return;
    }
    // The set's entries: as many as the File entry names, where the folder has them.
    const uint64_t want = std::min<uint64_t>({uint64_t{1} + std::min<uint8_t>(e[1], kMaxSetEntries - 1), total - index});
    uint64_t got = 1;
    while (got < want && entry_reader_.read(kEntryBytes, e + got * kEntryBytes, entry_position(f, index + got)) == kEntryBytes)
      ++got;
    const auto set = decode_file_set(ByteView(e, static_cast<std::size_t>(got * kEntryBytes)));
    if (!set) {
      ++f.next;
      return;
    }
    // A set whose checksum fails is still listed (its Stream and Name entries were read), but
    // only those entries are stepped over: the rest may be another set's now.
    const int step = set->checksum_ok ? set->entries : std::min(set->entries, 2 + (set->name_length + 14) / 15);
    f.next += static_cast<uint64_t>(step);
    const uint64_t place = index * kEntryBytes;
    const int64_t place_cluster = f.clusters[place / cluster_bytes_];
    const int64_t place_offset = static_cast<int64_t>(place % cluster_bytes_);
    handle_set(level, *set, place_cluster, place_offset);
    // handle_set may have grown the stack: reach the frame again by its level.
    if (s_.feedback.StopRequested) stack_[level].finished = true;
  }

  void handle_set(std::size_t level, const FileSet& set, int64_t place_cluster, int64_t place_offset) {
    const int32_t dir_id = stack_[level].id;
    const bool dir_deleted = stack_[level].deleted;
    std::string name = set_name_text(set);
    if (!fat::valid_entry_name(name)) return;
    if (set.is_directory()) {
      const bool deleted = set.deleted || dir_deleted;
      walk(set.first_cluster, folder_clusters(set, deleted), name, deleted, dir_id, set.no_fat_chain());
      return;
    }
    if (!set.deleted && !dir_deleted) {
      ++files_seen_;
      const int64_t size = clamp_size(set.data_length);
      bytes_seen_ = bytes_seen_ > INT64_MAX - size ? INT64_MAX : bytes_seen_ + size;
      update_progress();
      return;
    }
    add_found_file(dir_id, set, name, place_cluster, place_offset);
  }

  void update_progress() {
    if (files_seen_ % 100 != 0 || bytes_seen_ <= 0) return;
    int64_t position = 0;
    if (used_bytes_ > 0) {
      position = bytes_seen_ > INT64_MAX / 100 ? 100 : 100 * bytes_seen_ / used_bytes_;
      if (position > 100) position = 100;
    }
    if (deep_end_ > 0) position /= 2;  // the deep pass fills the second half
    if (position == last_progress_) return;
    last_progress_ = position;
    s_.feedback.set_progress_position(position);
  }

  void add_found_file(int32_t dir_id, const FileSet& set, const std::string& name, int64_t place_cluster,
                      int64_t place_offset) {
    // An empty file has no cluster (its first cluster is 0): it comes back whole. The others
    // are rated once the whole volume is walked.
    ExfatRated rated;
    const int8_t quality = set.data_length == 0 ? int8_t{100} : int8_t{0};
    const std::string path = folder_path(dir_id);
    const uint32_t record_no = static_cast<uint32_t>(s_.results.found.found_count());
    FoundFileRecord& r = s_.results.add_found();
    r.record_no = record_no;
    r.start_cluster = set.first_cluster;
    r.size = clamp_size(set.data_length);
    r.quality = quality;
    r.created = exfat_date_time(set.create_stamp, set.create_10ms, set.create_utc);
    r.modified = exfat_date_time(set.modify_stamp, set.modify_10ms, set.modify_utc);
    r.set_name(name);
    r.set_path(path);
    r.folder_id = static_cast<uint32_t>(dir_id);
    r.ticked = false;
    r.entry_cluster = place_cluster;
    r.entry_offset = static_cast<int32_t>(place_offset);
    rated.quality = quality;
    rated.size = set.data_length;
    rated.when = std::max(r.created, r.modified);
    rated.first = set.first_cluster;
    rated.no_fat_chain = set.no_fat_chain();
    rated.order = record_no;
    rated_index_.push_back(static_cast<std::size_t>(s_.results.found.found_count() - 1));
    rated_.push_back(std::move(rated));
    s_.feedback.set_file_counter(files_label_ + std::to_string(s_.results.found.found_count()));
  }

  // "C:\DOCS\OLD\" for a file two folders below the root; a path too long for the record
  // keeps its innermost folders and marks the cut. Adds a FolderRecord for each folder on the
  // path that has none yet. Kept for the next file of the same folder.
  const std::string& folder_path(int32_t id) {
    const std::size_t slot = static_cast<std::size_t>(id - kRootId);
    if (path_cache_.size() <= slot) path_cache_.resize(walked_folders_.size());
    if (!path_cache_[slot].empty()) return path_cache_[slot];
    std::vector<std::string_view> names;
    int32_t cur = id;
    // A parent always stands before its child in walked_folders, so the chain cannot loop;
    // the bound guards it all the same.
    for (std::size_t round = 0; round < walked_folders_.size() && cur != kRootId; ++round) {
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

  std::deque<ExfatRated> rated_;  // a deque: one per listed file, never moved as it grows
  std::vector<std::size_t> rated_index_;  // the table position of each of rated_
  Session& s_;
  DriveInfo& drive_;
  const ExfatLayout& layout_;
  TBuffer& entry_reader_;
  TBuffer& fat_reader_;
  TBuffer& bitmap_reader_;
  const std::string files_label_;
  const uint64_t cluster_bytes_;
  const uint64_t max_dir_clusters_;
  std::vector<WalkedFolder> walked_folders_;
  std::unordered_set<uint32_t> walked_clusters_;
  std::vector<Frame> stack_;
  std::vector<std::string> path_cache_;
  uint8_t set_bytes_[kMaxSetEntries * kEntryBytes] = {};
  int64_t files_seen_ = 0;
  int64_t bytes_seen_ = 0;
  int64_t used_bytes_ = 0;
  int64_t last_progress_ = -1;
  int64_t unread_directory_bytes_ = 0;
  // Deep scan: a mark for each cluster a walk took as a folder's, up to deep_end_ (0: no
  // deep scan).
  std::vector<bool> folder_clusters_;
  uint64_t deep_end_ = 0;
};

}  // namespace

bool scan_exfat_volume(Session& s) {
  DriveInfo& drive = s.results.drive();
  Feedback& fb = s.feedback;
  TBuffer boot_reader(s.sources, fb, drive.letter, 8);
  if (boot_reader.error != 0) return false;
  std::string why;
  const auto layout = ExfatLayout::load(boot_reader, &why);
  if (!layout) {
    fb.out_text("exFAT volume not usable: " + why, kKindError, false);
    return false;
  }
  // The FAT and bitmap windows need be no larger than those structures.
  const auto window = [&](uint32_t limit, uint64_t span) { return static_cast<uint32_t>(std::min<uint64_t>(limit, span)); };
  TBuffer entry_reader(s.sources, fb, drive.letter, scan_window_sectors(fb, layout->cluster_bytes()));
  TBuffer fat_reader(s.sources, fb, drive.letter, window(fb.buffer_sectors, layout->fat_span_sectors()));
  TBuffer bitmap_reader(s.sources, fb, drive.letter, window(fb.aux_buffer_sectors, layout->bitmap_span_sectors()));
  if (entry_reader.error != 0 || fat_reader.error != 0 || bitmap_reader.error != 0) return false;
  drive.unread.clear();
  const uint64_t claimed_bytes = layout->boot().volume_sectors << layout->boot().sector_shift;
  if (claimed_bytes > entry_reader.volume_bytes()) {
    fb.out_text("exFAT boot sector: the volume claims " + std::to_string(layout->boot().volume_sectors) +
                    " sectors, its source holds " +
                    std::to_string(entry_reader.volume_bytes() >> layout->boot().sector_shift) +
                    "; what lies beyond the source's end cannot be read",
                kKindPlain, false);
  }
  fb.set_progress_max(100);
  fb.set_progress_position(0);
  ExfatScan scan(s, *layout, entry_reader, fat_reader, bitmap_reader);
  scan.run();
  scan.rate_against_newer_files();
  fb.set_progress_position(100);
  // A failed table or bitmap read ends the chain it was on or lowers the rating of the file
  // it was for; an unreadable folder sector costs the entries it holds. The walk goes on.
  std::string unread;
  if (scan.unread_directory_bytes() > 0)
    unread = std::to_string(scan.unread_directory_bytes()) + " bytes of folders";
  if (fat_reader.failed_reads() > 0)
    unread += (unread.empty() ? "" : " and ") + std::to_string(fat_reader.failed_reads()) + " reads of the allocation table";
  if (bitmap_reader.failed_reads() > 0)
    unread +=
        (unread.empty() ? "" : " and ") + std::to_string(bitmap_reader.failed_reads()) + " reads of the allocation bitmap";
  if (!unread.empty()) drive.unread = unread + " could not be read";
  return true;
}

}  // namespace norvex
