// The scan of one NTFS volume for deleted files: every record whose MFT bitmap bit is clear,
// that still carries "FILE" and is neither in use nor a folder, is listed with its name,
// folder path, size, dates and a rating of how much of its data the volume bitmap still
// shows as free.
#include <algorithm>
#include <bit>
#include <cctype>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/cluster_claims.h"
#include "ntfs/deep_scan.h"
#include "ntfs/layout.h"
#include "ntfs/mft.h"
#include "ntfs/names.h"
#include "ntfs/ntfs.h"
#include "ntfs/streams.h"

namespace norvex {

namespace L = ntfs_layout;

namespace {

// The file counter and progress move only at record numbers that are multiples of this.
constexpr uint32_t kCounterStep = 100;

// x / total × 100 to the nearest integer, halves to the even neighbour, in exact arithmetic.
int percent_half_even(uint64_t x, uint64_t total) {
  const unsigned __int128 scaled = static_cast<unsigned __int128>(x) * 100;
  uint64_t q = static_cast<uint64_t>(scaled / total);
  const unsigned __int128 twice_rest = (scaled % total) * 2;
  if (twice_rest > total || (twice_rest == total && (q & 1))) ++q;
  return static_cast<int>(q);
}

class NtfsScan {
 public:
  NtfsScan(Session& s, NtfsVolume& vol) : s_(s), fb_(s.feedback), vol_(vol) {
    // The window holds whole clusters of $Bitmap, so that each load starts on a cluster, and
    // no more than the whole bitmap of a small volume.
    const int64_t cs = vol.cluster_size();
    const int64_t bitmap_bytes = (vol.cluster_count() + 7) / 8;
    const int64_t want = std::min(int64_t{fb_.aux_buffer_sectors} * vol.geometry().bytes_per_sector, bitmap_bytes);
    window_.assign(static_cast<std::size_t>(std::max(cs, (want + cs - 1) / cs * cs)), 0);
  }

  void walk();
  // Lowers the ratings of files whose clusters a more recently changed deleted record's runs
  // hold as well: those clusters hold the newer file's bytes.
  void rate_against_newer();
  int64_t unreadable_records() const { return unreadable_records_; }
  // Stretches of $Bitmap loaded for the ratings that held clusters that could not be read.
  int64_t unreadable_bitmap_loads() const { return unreadable_bitmap_loads_; }

 private:
  void reserve_for_free_records(int64_t count);
  void examine(int64_t n, const NtfsVolume::Record& rec);
  void add_streams(const FoundFileRecord& file, const FileStreams& streams);
  int8_t quality(const NtfsAttribute& data);
  void note_plain_start(FoundFileRecord& f, const NtfsAttribute& data) const;
  int8_t stream_quality(const DataStream& s);
  bool count_run(int64_t lcn, int64_t n, uint64_t& used, uint64_t& free);
  bool load_window(int64_t cluster);
  std::string build_path(int32_t p);
  const std::string& folder_path(int32_t p);

  // A deleted file rated by the bitmap: what it counted, for the check against newer files.
  struct Rated {
    std::size_t index;  // table position
    double when;
    uint64_t used;
    uint64_t free;
    std::vector<ClusterRun> runs;
  };
  std::deque<Rated> rated_;  // a deque: it grows by a record a file without moving the others
  std::vector<ClusterRun> counted_runs_;  // the runs quality() counted last
  VcnMapping first_mapping_;              // where quality() found the attribute's first cluster
  uint64_t counted_used_ = 0;
  uint64_t counted_free_ = 0;

  Session& s_;
  Feedback& fb_;
  NtfsVolume& vol_;
  std::vector<uint8_t> mft_bitmap_;
  NtfsVolume::Record record_;  // the record being examined, its storage reused
  std::vector<uint8_t> window_;
  int64_t window_start_ = 0;
  bool window_loaded_ = false;
  // One flag per $Bitmap cluster of the window: its bytes could not be read, so the clusters
  // it describes cannot be rated.
  std::vector<bool> window_unread_;
  int64_t unreadable_bitmap_loads_ = 0;
  // The path text of each parent folder met so far: most deleted files share their folder
  // with others, and a path, once built, reads the same for every file in it.
  std::unordered_map<int32_t, std::string> paths_;
  int64_t unreadable_records_ = 0;
};

void NtfsScan::walk() {
  const std::optional<NtfsAttribute> bitmap = find_attribute(vol_.mft_view(), L::kBitmap, 0);
  if (!bitmap) {
    fb_.error_box("error in MFT AttributeBitmap");
    return;
  }
  const int64_t count = vol_.record_count();
  // The MFT bitmap never needs more bits than the MFT has records.
  mft_bitmap_ = vol_.read_attribute_data(*bitmap, static_cast<std::size_t>((count + 7) / 8));
  reserve_for_free_records(count);
  fb_.set_progress_max(100);
  fb_.set_progress_position(0);
  for (int64_t n = 0; n < count; ++n) {
    fb_.pump_messages();
    if (fb_.StopRequested) break;
    // A record beyond the bitmap's last bit counts as in use.
    if (static_cast<uint64_t>(n / 8) >= mft_bitmap_.size() || bit_set(mft_bitmap_, static_cast<uint64_t>(n))) continue;
    if (!vol_.read_record_into(n, record_)) {
      // An unreadable record costs only itself; the walk goes on with the next one.
      if (vol_.last_record_unreadable()) ++unreadable_records_;
      continue;
    }
    const uint16_t flags = record_.view().u16(L::kRecFlags);
    if (flags & (L::kRecFlagInUse | L::kRecFlagDirectory)) continue;
    examine(n, record_);
  }
  std::vector<uint8_t>().swap(mft_bitmap_);
  rate_against_newer();
  fb_.set_progress_position(100);
}

void NtfsScan::rate_against_newer() {
  std::vector<double> when(rated_.size());
  for (std::size_t i = 0; i < rated_.size(); ++i) when[i] = rated_[i].when;
  // Only a file whose clusters meet another's can lose any to it or take any from it.
  const std::vector<bool> meets =
      owners_that_meet(rated_.size(), [this](std::size_t i) -> const std::vector<ClusterRun>& { return rated_[i].runs; });
  ClusterClaims newer;
  for (const std::vector<std::size_t>& group : recency_groups(when)) {
    for (const std::size_t i : group) {
      Rated& f = rated_[i];
      if (newer.empty()) break;
      if (!meets[i]) continue;
      // The free clusters of the overlap: those the newer file's bytes now fill.
      uint64_t lost = 0;
      bool unreadable = false;
      for (const ClusterRun& r : f.runs) {
        newer.for_each_claimed(r.first, r.count, static_cast<uint32_t>(i), [&](uint64_t a, uint64_t k) {
          uint64_t u = 0;
          uint64_t fr = 0;
          if (!count_run(static_cast<int64_t>(a), static_cast<int64_t>(k), u, fr)) unreadable = true;
          lost += fr;
        });
      }
      if (lost == 0 || unreadable) continue;
      const uint64_t free = f.free > lost ? f.free - lost : 0;
      s_.results.found[f.index].quality = static_cast<int8_t>(percent_half_even(free, f.used + f.free));
    }
    for (const std::size_t i : group)
      if (meets[i]) newer.add(rated_[i].runs, static_cast<uint32_t>(i));
  }
  std::deque<Rated>().swap(rated_);
}

// Room in the result table for every record the MFT bitmap shows free: an upper bound on the
// files this scan lists, so the table is not copied again and again as it grows. The bound
// is capped, so that a damaged bitmap cannot make it claim a large allocation.
void NtfsScan::reserve_for_free_records(int64_t count) {
  constexpr uint64_t kMaxReserve = uint64_t{1} << 20;
  uint64_t free_records = 0;
  const std::size_t whole_bytes = std::min<std::size_t>(mft_bitmap_.size(), static_cast<std::size_t>(count / 8));
  for (std::size_t i = 0; i < whole_bytes; ++i) free_records += 8 - static_cast<unsigned>(std::popcount(mft_bitmap_[i]));
  FoundFileTable& table = s_.results.found;
  table.reserve(static_cast<std::size_t>(table.found_count()) + std::min(free_records, kMaxReserve));
}

void NtfsScan::examine(int64_t n, const NtfsVolume::Record& rec) {
  const ByteView r = rec.view();
  RecordName nm = best_name(r);
  // Named streams, and data or names moved to extension records through an attribute list.
  const FileStreams streams = collect_streams(vol_, n, r);
  if (name_is_blank(nm.name) && !streams.name.name.empty()) nm = streams.name;
  if (name_is_blank(nm.name) && !streams.streams.empty() && r.u64(32) == 0) {
    // A base record whose names went before it was freed (some drivers remove the last
    // $FILE_NAME before they free the record) still holds its data: listed by number.
    nm.name = "$Record " + std::to_string(n);
    nm.parent = L::kRootRecord;
  }
  if (name_is_blank(nm.name)) return;
  const DataStream* main_stream = streams.find("");

  FoundFileRecord& f = s_.results.add_found();
  f.record_no = static_cast<uint32_t>(n);
  f.set_path(folder_path(static_cast<int32_t>(nm.parent)));
  f.folder_id = nm.parent;
  f.set_name(nm.name);
  f.entry_cluster = rec.entry_cluster;
  f.entry_offset = rec.entry_offset;
  f.ticked = false;

  const std::optional<NtfsAttribute> data = find_attribute(r, L::kData, 0);
  f.size = 0;
  if (main_stream != nullptr && (!data || main_stream->pieces.size() > 1 || main_stream->incomplete)) {
    // Data continued in (or held only by) extension records: rated by all its runs.
    f.quality = stream_quality(*main_stream);
    f.size = main_stream->size();
  } else if (!data) {
    // No data attribute anywhere: there is nothing to rate.
    f.quality = kQualityError;
  } else if (!data->non_resident()) {
    f.quality = 100;
    f.size = data->bytes.u32(L::kAttrValueLength);
  } else {
    f.quality = (data->flags() & L::kAttrFlagEncrypted) ? static_cast<int8_t>(kQualityEncrypted) : quality(*data);
    f.size = data->real_size();
    note_plain_start(f, *data);
    if (f.quality > 0 && !counted_runs_.empty())
      rated_.push_back({static_cast<std::size_t>(s_.results.found.found_count() - 1), 0, counted_used_, counted_free_,
                        std::move(counted_runs_)});
  }

  f.created = 0;
  f.modified = 0;
  if (const auto si = find_attribute(r, L::kStandardInformation, 0)) {
    const ByteView v = si->value();
    f.modified = ntfs_time(v.u64(L::kSiRecordChanged));
    f.created = ntfs_time(v.u64(L::kSiCreated));
  }

  if (!rated_.empty() && rated_.back().index == static_cast<std::size_t>(s_.results.found.found_count() - 1))
    rated_.back().when = std::max(f.created, f.modified);
  if (!streams.reused_records.empty()) {
    fb_.out_text("NTFS: " + f.name + " (record " + std::to_string(n) + "): extension record " +
                     std::to_string(streams.reused_records.front()) +
                     " belongs to another file now; the data it held is lost",
                 kKindPlain, false);
  }
  add_streams(f, streams);

  if (n % kCounterStep == 0) {
    fb_.set_file_counter(s_.ui(9) + std::to_string(s_.results.found.found_count()));
    const uint64_t pos = static_cast<uint64_t>(n) * 100 / static_cast<uint64_t>(std::max<int64_t>(1, vol_.record_count()));
    fb_.set_progress_position(static_cast<int64_t>(std::min<uint64_t>(pos, 100)));
  }
}

// One row per named stream, beside the file's own: "report.doc:summary", rated like a file.
void NtfsScan::add_streams(const FoundFileRecord& file, const FileStreams& streams) {
  const FoundFileRecord base = file;  // the table may move while rows are added
  for (const DataStream& st : streams.streams) {
    if (st.name.empty()) continue;
    FoundFileRecord& f = s_.results.add_found();
    f.record_no = base.record_no;
    f.set_path(base.path);
    f.folder_id = base.folder_id;
    f.set_name(base.name + ":" + st.name);
    f.stream = st.name;
    f.entry_cluster = base.entry_cluster;
    f.entry_offset = base.entry_offset;
    f.ticked = false;
    f.size = st.size();
    f.quality = stream_quality(st);
    f.created = base.created;
    f.modified = base.modified;
  }
}

// A stream's rating: resident data is whole; otherwise the share of free clusters over all
// its pieces' runs, where clusters no taken piece describes (their extension record went to
// another file) count as overwritten.
int8_t NtfsScan::stream_quality(const DataStream& st) {
  if (st.pieces.empty()) return kQualityError;
  if (st.resident()) return 100;
  if (st.flags() & L::kAttrFlagEncrypted) return static_cast<int8_t>(kQualityEncrypted);
  if (st.pieces.size() == 1 && !st.incomplete) return quality(st.pieces.front());
  const std::vector<DataRun> runs = st.runs();
  const int64_t span = st.cluster_span(vol_.cluster_size());
  uint64_t used = 0;
  uint64_t free = 0;
  int64_t v = 0;
  while (v < span) {
    const VcnMapping m = map_vcn(runs, 0, span - 1, v);
    if (!m.found) {
      // Up to the next run the clusters are unknown.
      int64_t next = span;
      for (const DataRun& r : runs)
        if (r.start_vcn > v) next = std::min(next, r.start_vcn);
      used += static_cast<uint64_t>(next - v);
      v = next;
      continue;
    }
    const int64_t n = std::min(span - v, m.left);
    v += n;
    if (m.lcn <= 0) continue;
    if (!count_run(m.lcn, n, used, free)) return 0;
  }
  if (used + free == 0) return 0;
  return static_cast<int8_t>(percent_half_even(free, used + free));
}

// Where the data of an attribute that starts the file lies as stored: its first run, unless
// it is compressed, encrypted or sparse there, or lies outside the volume.
// quality() has just mapped the attribute's first cluster.
void NtfsScan::note_plain_start(FoundFileRecord& f, const NtfsAttribute& data) const {
  if ((data.flags() & (L::kAttrFlagCompressed | L::kAttrFlagEncrypted)) != 0 || data.first_vcn() != 0) return;
  const VcnMapping& m = first_mapping_;
  const int64_t total = vol_.cluster_count();
  if (!m.found || m.lcn <= 0 || m.lcn >= total || m.left <= 0) return;
  f.first_lcn = static_cast<uint64_t>(m.lcn);
  f.plain_clusters = static_cast<uint32_t>(std::min<int64_t>({m.left, total - m.lcn, INT32_MAX}));
}

// The share of the file's clusters that the volume bitmap shows as free.
int8_t NtfsScan::quality(const NtfsAttribute& data) {
  const std::vector<DataRun> runs = decode_runs(data);
  uint64_t used = 0;
  uint64_t free = 0;
  counted_runs_.clear();
  first_mapping_ = {};
  int64_t left = data.last_vcn() + 1;
  int64_t v = 0;
  while (left > 0) {
    const VcnMapping m = map_vcn(runs, data.first_vcn(), data.last_vcn(), v);
    if (!m.found) break;
    if (v == 0) first_mapping_ = m;
    const int64_t n = std::min(left, m.left);
    v += n;
    left -= n;
    if (m.lcn <= 0) continue;  // sparse: nothing stored, nothing to rate
    // Where $Bitmap cannot be read, nothing is known of the clusters: no rating is made up.
    if (!count_run(m.lcn, n, used, free)) return 0;
    if (m.lcn < vol_.cluster_count())
      counted_runs_.push_back({static_cast<uint64_t>(m.lcn),
                               static_cast<uint64_t>(std::min<int64_t>(n, vol_.cluster_count() - m.lcn))});
  }
  counted_used_ = used;
  counted_free_ = free;
  if (used + free == 0) return 0;
  return static_cast<int8_t>(percent_half_even(free, used + free));
}

// Counts the clusters lcn .. lcn+n-1 as used or free. Clusters past the volume's end cannot
// hold the file's data and count as used without being looked at, so that a run of absurd
// length costs nothing. False when $Bitmap cannot be read.
bool NtfsScan::count_run(int64_t lcn, int64_t n, uint64_t& used, uint64_t& free) {
  const int64_t total = vol_.cluster_count();
  if (lcn >= total) {
    used += static_cast<uint64_t>(n);
    return true;
  }
  const int64_t inside_end = n > total - lcn ? total : lcn + n;
  used += static_cast<uint64_t>(n - (inside_end - lcn));
  const int64_t span = static_cast<int64_t>(window_.size()) * 8;
  for (int64_t c = lcn; c < inside_end;) {
    if (!window_loaded_ || c < window_start_ || c >= window_start_ + span) {
      if (!load_window(c)) return false;
    }
    const int64_t stop = std::min(inside_end, window_start_ + span);
    int64_t i = c - window_start_;
    const int64_t last = stop - window_start_;
    if (!window_unread_.empty()) {
      const int64_t cs = vol_.cluster_size();
      for (int64_t k = i / 8 / cs; k <= (last - 1) / 8 / cs; ++k)
        if (window_unread_[static_cast<std::size_t>(k)]) return false;
    }
    uint64_t set = 0;
    // Single bits up to a byte boundary, then whole bytes, then the tail.
    for (; i < last && (i & 7); ++i) set += (window_[i / 8] >> (i & 7)) & 1;
    for (; i + 8 <= last; i += 8) set += static_cast<uint64_t>(std::popcount(window_[i / 8]));
    for (; i < last; ++i) set += (window_[i / 8] >> (i & 7)) & 1;
    used += set;
    free += static_cast<uint64_t>(stop - c) - set;
    c = stop;
  }
  return true;
}

// Loads the stretch of $Bitmap that covers `cluster`. Windows are aligned to their own span.
bool NtfsScan::load_window(int64_t cluster) {
  const int64_t span = static_cast<int64_t>(window_.size()) * 8;
  window_start_ = cluster / span * span;
  window_loaded_ = false;
  window_unread_.clear();
  const std::optional<NtfsVolume::Record> rec = vol_.read_record(L::kBitmapRecord);
  if (!rec) return false;
  const std::optional<NtfsAttribute> data = find_attribute(rec->view(), L::kData, 0);
  if (!data) return false;
  window_loaded_ = true;
  if (data->non_resident()) {
    const int64_t cs = vol_.cluster_size();
    const int64_t clusters = static_cast<int64_t>(window_.size()) / cs;
    const int64_t first = window_start_ / 8 / cs;
    if (!vol_.read_attribute_clusters(*data, clusters, window_.data(), first)) {
      // Find the clusters that failed one by one, so that only the files they describe go
      // unrated; the stretch is loaded once, not again for every file.
      ++unreadable_bitmap_loads_;
      window_unread_.assign(static_cast<std::size_t>(clusters), false);
      for (int64_t k = 0; k < clusters; ++k)
        if (!vol_.read_attribute_clusters(*data, 1, window_.data() + k * cs, first + k))
          window_unread_[static_cast<std::size_t>(k)] = true;
    }
  } else {
    std::fill(window_.begin(), window_.end(), 0);
    const ByteView v = data->value();
    const uint64_t from = static_cast<uint64_t>(window_start_ / 8);
    if (from < v.size()) std::copy_n(v.data() + from, std::min<uint64_t>(v.size() - from, window_.size()), window_.begin());
  }
  return true;
}

const std::string& NtfsScan::folder_path(int32_t p) {
  const auto known = paths_.find(p);
  if (known != paths_.end()) return known->second;
  return paths_.emplace(p, build_path(p)).first->second;
}

// The folder text of a file whose parent record is p: "C:\" and the folder names from the
// root down, each followed by "\"; "Error" when a folder record on the way cannot be read.
std::string NtfsScan::build_path(int32_t p) {
  // Names from the innermost folder out. A parent chain that comes back to a folder already
  // on it (a damaged MFT) ends there, as does one of more folders than any real tree has.
  std::vector<std::string> names;
  std::unordered_set<int32_t> on_path;
  const int64_t count = vol_.record_count();
  bool looped = false;
  if (p > static_cast<int32_t>(L::kRootRecord)) {
    while (p != static_cast<int32_t>(L::kRootRecord) && (p < 0 || p <= count)) {
      if (names.size() >= kFolderLevelBound || !on_path.insert(p).second) {
        looped = true;
        break;
      }
      if (const std::optional<FolderLookup> known = s_.results.find_folder(p)) {
        names.push_back(known->name);
        p = known->parent_id;
        continue;
      }
      const std::optional<NtfsVolume::Record> rec = vol_.read_record(p);
      if (!rec) return "Error";
      const uint16_t flags = rec->view().u16(L::kRecFlags);
      const RecordName nm = best_name(rec->view());
      std::string name;
      int32_t parent = static_cast<int32_t>(L::kRootRecord);
      bool deleted = true;
      if ((flags & L::kRecFlagDirectory) && !nm.name.empty()) {
        name = nm.name;
        parent = static_cast<int32_t>(nm.parent);
        deleted = false;
      } else {
        name = "Deleted " + std::to_string(p);
      }
      if (!(flags & L::kRecFlagInUse)) deleted = true;
      s_.results.add_folder(p, name, parent, deleted);
      names.push_back(std::move(name));
      p = parent;
    }
  }
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(s_.results.drive().letter)));
  return folder_path_text(letter, std::vector<std::string_view>(names.begin(), names.end()), looped);
}

}  // namespace

bool scan_ntfs(Session& s) {
  NtfsVolume::OpenStatus status;
  std::unique_ptr<NtfsVolume> vol = NtfsVolume::open(s.sources, s.feedback, s.results.drive().letter, status);
  if (!vol) return false;
  DriveInfo& drive = s.results.drive();
  drive.unread.clear();
  if (vol->claimed_sectors() > vol->geometry().total_sectors) {
    s.feedback.out_text("NTFS boot sector: the volume claims " + std::to_string(vol->claimed_sectors()) +
                            " sectors, its source holds " + std::to_string(vol->geometry().total_sectors) +
                            "; what lies beyond the source's end cannot be read",
                        kKindPlain, false);
  }
  if (!vol->load_mft()) {
    s.feedback.error_box("Cannot load MFT");
    drive.unread = "the MFT could not be read";
    return true;
  }
  if (vol->claimed_record_count() > vol->record_count()) {
    s.feedback.out_text("NTFS: the MFT claims " + std::to_string(vol->claimed_record_count()) +
                            " records, the volume can hold " + std::to_string(vol->record_count()),
                        kKindPlain, false);
  }
  NtfsScan scan(s, *vol);
  scan.walk();
  if (s.deep_scan && !s.feedback.StopRequested) ntfs_deep_scan(s, *vol);
  std::string unread;
  if (scan.unreadable_records() > 0) {
    unread = std::to_string(scan.unreadable_records()) + " MFT records (" +
             std::to_string(scan.unreadable_records() * vol->record_size()) + " bytes)";
  }
  if (scan.unreadable_bitmap_loads() > 0)
    unread += (unread.empty() ? "" : " and ") + std::to_string(scan.unreadable_bitmap_loads()) +
              " reads of the volume bitmap";
  if (!unread.empty()) drive.unread = unread + " could not be read";
  return true;
}

}  // namespace norvex
