// Recovery of one deleted NTFS file: its record is read again by number and the unnamed
// $DATA attribute's data is copied to the target: resident data at once, non-resident data
// cluster by cluster along the runs, gaps as zeros, compressed units decompressed.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "ntfs/layout.h"
#include "ntfs/lznt1.h"
#include "ntfs/mft.h"
#include "ntfs/ntfs.h"
#include "ntfs/streams.h"

namespace norvex {

namespace L = ntfs_layout;

namespace {

// A long gap is written in pieces of this size, between which the user can stop.
constexpr int64_t kZeroPiece = int64_t{1} << 20;
constexpr int64_t kProgressStep = 500;
// Clusters of a run are read in pieces of up to this size, between which the user can stop.
constexpr int64_t kReadPiece = int64_t{256} << 10;
// The window of a volume kept open for a batch of restores: one compression unit of 4 KiB
// clusters, plus the sector the hit test wants.
constexpr int64_t kBatchWindowSectors = 16 * 8 + 1;

// The target file. Consecutive writes are gathered into one area and reach the file in large
// pieces; data is written where the copy says, so a compressed unit can overwrite the raw
// clusters written before it.
class Target {
 public:
  // The area holds a whole cluster at least, and no more than the file needs up to a limit:
  // zeroing a megabyte for each of thousands of small files would cost more than their data.
  Target(RestoreTarget& file, int64_t cluster_size, int64_t file_size) : file_(file) {
    const int64_t clusters = std::max<int64_t>(1, (std::max<int64_t>(0, file_size) + cluster_size - 1) / cluster_size);
    gather_ = std::max(cluster_size, std::min(kGatherLimit, clusters > kGatherLimit / cluster_size ? kGatherLimit : clusters * cluster_size));
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // Room for n bytes at byte offset pos (n at most the area's size); commit() then says how many of
  // them belong to the file.
  uint8_t* slot(int64_t pos, int64_t n) {
    if (pos != start_ + used_ || used_ + n > gather_) {
      flush();
      start_ = pos;
    }
    // The area is not zeroed: only what commit() accepts of it is ever written.
    if (!area_) area_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<std::size_t>(gather_));
    return area_.get() + used_;
  }
  void commit(int64_t n) { used_ += n; }

  // Writes n bytes at byte offset pos; returns the bytes taken (all unless the file failed).
  int64_t write_at(const uint8_t* data, int64_t n, int64_t pos) {
    int64_t done = 0;
    while (done < n && error() == 0) {
      const int64_t k = std::min(gather_, n - done);
      std::memcpy(slot(pos + done, k), data + done, static_cast<std::size_t>(k));
      commit(k);
      done += k;
    }
    return done;
  }
  int64_t write_zeros(int64_t n, int64_t pos) {
    int64_t done = 0;
    while (done < n && error() == 0) {
      const int64_t k = std::min(gather_, n - done);
      std::memset(slot(pos + done, k), 0, static_cast<std::size_t>(k));
      commit(k);
      done += k;
    }
    return done;
  }
  // Sends what was gathered to the file; a failure stays in the file's write_error().
  void flush() {
    if (used_ > 0) file_.write_at(area_.get(), static_cast<std::size_t>(used_), start_);
    start_ += used_;
    used_ = 0;
  }
  int error() const { return file_.write_error(); }
  // The most bytes one slot can take.
  int64_t capacity() const { return gather_; }

 private:
  static constexpr int64_t kGatherLimit = int64_t{1} << 20;
  RestoreTarget& file_;
  int64_t gather_ = 0;  // writes reach the file in pieces of at most this size
  std::unique_ptr<uint8_t[]> area_;
  int64_t start_ = 0;
  int64_t used_ = 0;
};

// The last (at most 16) raw clusters written, kept so that a compressed unit can be
// decompressed from the bytes that were read rather than from the target, which the cut at
// the file size may have shortened.
class UnitClusters {
 public:
  explicit UnitClusters(int64_t cluster_size)
      : cs_(cluster_size), data_(static_cast<std::size_t>(cluster_size * L::kCompressionUnit)) {}
  void push(const uint8_t* cluster, int64_t written) {
    const int64_t slot = (head_ + count_) % L::kCompressionUnit;
    if (count_ == L::kCompressionUnit) head_ = (head_ + 1) % L::kCompressionUnit;
    else ++count_;
    std::memcpy(data_.data() + slot * cs_, cluster, static_cast<std::size_t>(cs_));
    written_[slot] = written;
  }
  // The last k clusters in file order, and the bytes of the target they filled.
  std::vector<uint8_t> take_last(int64_t k, int64_t& written) {
    k = std::min(k, count_);
    std::vector<uint8_t> out(static_cast<std::size_t>(k * cs_));
    written = 0;
    for (int64_t i = 0; i < k; ++i) {
      const int64_t slot = (head_ + count_ - k + i) % L::kCompressionUnit;
      std::memcpy(out.data() + i * cs_, data_.data() + slot * cs_, static_cast<std::size_t>(cs_));
      written += written_[slot];
    }
    clear();
    return out;
  }
  void clear() { head_ = count_ = 0; }

 private:
  int64_t cs_;
  std::vector<uint8_t> data_;
  int64_t written_[L::kCompressionUnit] = {};
  int64_t head_ = 0;
  int64_t count_ = 0;
};

class Copy {
 public:
  Copy(Session& s, NtfsVolume& vol, const FoundFileRecord& r, Target& t, RestoreTarget& out)
      : fb_(s.feedback), vol_(vol), size_(r.size), t_(t), out_(out) {}

  void non_resident(const NtfsAttribute& a) {
    non_resident(decode_runs(a), a.first_vcn(), a.last_vcn(), a.flags());
  }
  // The same along runs gathered from several pieces of one stream.
  void non_resident(const std::vector<DataRun>& runs, int64_t first_vcn, int64_t last_vcn, uint16_t flags);

 private:
  int64_t room() const { return std::max<int64_t>(0, size_ - written_); }
  int64_t zeros(int64_t n, int64_t pos);
  void account(int64_t accepted, int64_t n) {
    written_ += accepted;
    fb_.undelete_done += n;
  }

  Feedback& fb_;
  NtfsVolume& vol_;
  int64_t size_;
  Target& t_;
  RestoreTarget& out_;
  int64_t written_ = 0;
};

// Writes a gap of n zero bytes in pieces; a long gap lets the user stop between pieces.
int64_t Copy::zeros(int64_t n, int64_t pos) {
  int64_t done = 0;
  while (done < n && t_.error() == 0) {
    if (done > 0) {
      fb_.pump_messages();
      if (fb_.StopRequested) break;
    }
    const int64_t k = std::min(kZeroPiece, n - done);
    done += t_.write_zeros(k, pos + done);
  }
  return done;
}

void Copy::non_resident(const std::vector<DataRun>& runs, int64_t first_vcn, int64_t last_vcn, uint16_t flags) {
  const int64_t cs = vol_.cluster_size();
  // Only a compressed attribute has compression units; in any other file a sparse run of
  // any length is a gap.
  const bool compressed = (flags & L::kAttrFlagCompressed) != 0;
  UnitClusters unit(compressed ? cs : 0);
  int64_t left = last_vcn + 1;
  int64_t v = 0;
  int64_t last_progress = 0;
  while (left > 0 && !fb_.StopRequested && t_.error() == 0) {
    // Once the file is complete (and no compressed unit is open) the rest adds no bytes.
    if (written_ >= size_ && (!compressed || v % L::kCompressionUnit == 0)) break;
    const VcnMapping m = map_vcn(runs, first_vcn, last_vcn, v);
    if (!m.found) {
      // The runs stop short of the attribute's last cluster: the rest of the file is unknown.
      if (written_ < size_) out_.fail("the data runs end at cluster " + std::to_string(v) + " of the file");
      break;
    }
    int64_t n = 0;
    int64_t accepted = 0;
    if (m.lcn != 0) {
      // A run outside the volume cannot hold the file's data.
      if (m.lcn < 0 || m.lcn >= vol_.cluster_count()) {
        out_.fail("cluster " + std::to_string(m.lcn) + " lies outside the volume");
        break;
      }
      // The clusters are read straight into the target's gathering area: as many of the run
      // as the file still needs and the area takes, in one read. A compressed unit's raw
      // clusters are kept one by one for its decompression.
      int64_t k = 1;
      if (!compressed) {
        const int64_t needed = (room() + cs - 1) / cs;
        k = std::max<int64_t>(1, std::min({m.left, needed, std::max<int64_t>(1, kReadPiece / cs), t_.capacity() / cs,
                                           vol_.cluster_count() - m.lcn}));
      }
      uint8_t* to = t_.slot(written_, k * cs);
      if (!vol_.read_clusters_direct(k, to, m.lcn)) {
        // The clusters before the first unreadable one are the file's: they are kept, cluster
        // by cluster, and the restore stops there.
        int64_t good = 0;
        if (!compressed) {
          while (good < k - 1 && vol_.read_clusters_direct(1, to + good * cs, m.lcn + good)) ++good;
          const int64_t kept = std::min(good * cs, room());
          out_.placed(written_, m.lcn * cs, kept);
          t_.commit(kept);
          account(kept, kept);
        }
        out_.fail("cannot read cluster " + std::to_string(m.lcn + good));
        break;
      }
      n = std::min(k * cs, room());
      fb_.pump_messages();
      if (compressed) {
        unit.push(to, n);
        out_.placed_run(ByteRun{written_, n, m.lcn * cs, false, true, 0});
      } else {
        out_.placed(written_, m.lcn * cs, n);
      }
      t_.commit(n);
      accepted = n;
      v += k;
      left -= k;
    } else if (!compressed || m.left % L::kCompressionUnit == 0) {
      n = m.left > room() / cs ? room() : m.left * cs;
      fb_.pump_messages();
      accepted = zeros(n, written_);
      out_.placed_fill(written_, accepted);
      unit.clear();
      v += m.left;
      left -= m.left;
    } else {
      // The sparse tail of a compression unit whose first k clusters were just copied raw:
      // decompress those clusters over the bytes they filled.
      const int64_t k = L::kCompressionUnit - m.left % L::kCompressionUnit;
      int64_t back = 0;
      const std::vector<uint8_t> packed = unit.take_last(k, back);
      written_ -= back;
      fb_.undelete_done -= back;
      // Only the first unit of the output area can receive data; the rest stays zeros.
      std::vector<uint8_t> out(static_cast<std::size_t>(L::kCompressionUnit * cs), 0);
      if (!lznt1_decompress(packed, out).ok) {
        out_.fail("the compressed unit at cluster " + std::to_string(v - k) + " of the file does not decompress",
                  written_);
        break;
      }
      const int64_t area_clusters = m.left / L::kCompressionUnit + 1;
      const int64_t area = area_clusters > room() / (L::kCompressionUnit * cs) ? room()
                                                                                 : area_clusters * L::kCompressionUnit * cs;
      n = std::min(area, room());
      fb_.pump_messages();
      const int64_t head = std::min<int64_t>(n, static_cast<int64_t>(out.size()));
      accepted = t_.write_at(out.data(), head, written_);
      if (accepted == head && n > head) accepted += zeros(n - head, written_ + head);
      v += m.left;
      left -= m.left;
    }
    account(accepted, n);
    if (v - last_progress >= kProgressStep) {
      last_progress = v;
      fb_.set_progress_position(fb_.undelete_percent());
    }
  }
}

const DriveInfo* drive_of(const Session& s, const FoundFileRecord& r) {
  if (r.drive_index < 0 || static_cast<std::size_t>(r.drive_index) >= s.results.drives.size()) return nullptr;
  return &s.results.drives[static_cast<std::size_t>(r.drive_index)];
}

}  // namespace

// The volume a batch of restores keeps open from one file to the next, its MFT loaded.
struct OpenVolume : RunCache::Entry {
  std::unique_ptr<NtfsVolume> vol;
};
// The key of that entry in the run's cache.
constexpr char kRunKey = 0;

void recover_ntfs_to(Session& s, const FoundFileRecord& r, RestoreTarget& out) {
  Feedback& fb = s.feedback;
  const DriveInfo* drive = drive_of(s, r);
  const char letter = drive ? drive->letter : r.drive_letter;
  NtfsVolume* vol = nullptr;
  if (s.run != nullptr) {
    if (auto* kept = dynamic_cast<OpenVolume*>(s.run->find(&kRunKey, letter))) vol = kept->vol.get();
  }
  std::unique_ptr<NtfsVolume> own;
  if (vol == nullptr) {
    // File data is read straight into the output; the window serves records and the raw
    // clusters of compressed units. Alone, it is sized to the file (a full window for each of
    // thousands of small files would read megabytes per file for a few kilobytes of content);
    // kept for a batch, it holds a compression unit of 4 KiB clusters. The hit test wants one
    // sector beyond the bytes asked for.
    const int64_t file_sectors = std::max<int64_t>(0, r.size) / 512 + 2;
    const int64_t wanted = s.run != nullptr ? kBatchWindowSectors : file_sectors;
    const auto window = static_cast<uint32_t>(std::min<int64_t>(wanted, fb.buffer_sectors));
    NtfsVolume::OpenStatus status;
    own = NtfsVolume::open(s.sources, fb, letter, status, window);
    if (!own) {
      out.fail("the volume cannot be read");
      return;
    }
    if (!own->load_mft()) {
      fb.error_box("Cannot load MFT");
      out.fail("Cannot load MFT");
      return;
    }
    vol = own.get();
    if (s.run != nullptr) {
      auto kept = std::make_unique<OpenVolume>();
      kept->vol = std::move(own);
      s.run->put(&kRunKey, letter, std::move(kept));
    }
  }
  const std::optional<NtfsVolume::Record> rec =
      r.outside_mft ? vol->read_record_at(r.entry_cluster, r.entry_offset) : vol->read_record(r.record_no);
  if (!rec) {
    out.fail(r.outside_mft ? "the file record at cluster " + std::to_string(r.entry_cluster) + " no longer reads"
                           : "cannot read MFT record " + std::to_string(r.record_no));
    return;
  }
  // The file's data, or the named stream the row stands for, with the pieces its attribute
  // list keeps in extension records. A record found outside the MFT has only what it holds:
  // the numbers in its list are those of an MFT that is gone.
  FileStreams streams;
  if (r.outside_mft) {
    for (const NtfsAttribute& a : attributes_of_type(rec->view(), L::kData))
      if (attribute_name(a) == r.stream) streams.streams.push_back(DataStream{r.stream, {a}, false});
  } else {
    streams = collect_streams(*vol, r.record_no, rec->view());
  }
  const DataStream* stream = streams.find(r.stream);
  if (stream == nullptr || stream->pieces.empty()) {
    // Even an empty file has one; without it the file's data cannot be found at all.
    out.fail(r.stream.empty() ? "MFT record " + std::to_string(r.record_no) + " has no unnamed data attribute"
                              : "MFT record " + std::to_string(r.record_no) + " has no stream " + r.stream);
    return;
  }
  Target t(out, vol->cluster_size(), r.size);
  if (stream->resident()) {
    const ByteView v = stream->pieces.front().value();
    t.write_at(v.data(), static_cast<int64_t>(v.size()), 0);
    // Resident data lies inside the record, at the record's place on the volume.
    const ByteView whole = rec->view();
    if (out.wants_placement() && v.data() >= whole.data() && v.data() <= whole.data() + whole.size()) {
      const int64_t at = rec->entry_cluster * vol->cluster_size() + rec->entry_offset + (v.data() - whole.data());
      ByteRun run{0, std::min<int64_t>(static_cast<int64_t>(v.size()), r.size), at};
      run.resident = true;
      out.placed_run(run);
    }
  } else if (stream->pieces.size() == 1) {
    Copy copy(s, *vol, r, t, out);
    copy.non_resident(stream->pieces.front());
  } else {
    Copy copy(s, *vol, r, t, out);
    copy.non_resident(stream->runs(), 0, stream->cluster_span(vol->cluster_size()) - 1, stream->flags());
  }
  t.flush();
}

bool recover_ntfs(Session& s, const FoundFileRecord& r, const std::string& target_path, const RestoreOptions& options) {
  const RestoreEnd end =
      restore_at_path(s, target_path, r.size, options, [&](RestoreTarget& out) { recover_ntfs_to(s, r, out); });
  return end != RestoreEnd::kFailed;
}

}  // namespace norvex
