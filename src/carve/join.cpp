#include "carve/join.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "carve/jpeg_check.h"

namespace norvex::carve {

namespace {

enum class Family { None, Jpeg, Png, Zip, Iso };

Family family_of(const FileType& type) {
  static const FileType* const jpeg = type_for_extension("jpg");
  static const FileType* const png = type_for_extension("png");
  static const FileType* const zip = type_for_extension("zip");
  static const FileType* const mp4 = type_for_extension("mp4");
  if (type.walk == nullptr) return Family::None;
  if (type.walk == jpeg->walk) return Family::Jpeg;
  if (type.walk == png->walk) return Family::Png;
  if (type.walk == zip->walk) return Family::Zip;
  if (type.walk == mp4->walk) return Family::Iso;
  return Family::None;
}

uint64_t round_down(uint64_t v, uint64_t step) { return v - v % step; }
uint64_t round_up(uint64_t v, uint64_t step) { return v % step == 0 ? v : v + (step - v % step); }

// True when the bytes could be the middle of a JPEG's compressed data: every 0xFF is stuffed
// (0xFF00), a restart marker or fill, up to an end-of-image marker.
bool entropy_like(ByteView v) {
  const uint8_t* p = v.data();
  const uint8_t* const end = p + v.size();
  while (p < end) {
    const auto* ff = static_cast<const uint8_t*>(std::memchr(p, 0xFF, static_cast<std::size_t>(end - p)));
    if (ff == nullptr || ff + 1 >= end) return true;
    const uint8_t next = ff[1];
    if (next == 0xD9) return true;
    if (next != 0x00 && next != 0xFF && (next < 0xD0 || next > 0xD7)) return false;
    p = ff + 2;
  }
  return true;
}

// True when the first bytes are all one value (zeros, erased flash): no file's data.
bool uniform(ByteView v) {
  const std::size_t n = std::min<std::size_t>(v.size(), 512);
  for (std::size_t i = 1; i < n; ++i)
    if (v.u8(i) != v.u8(0)) return false;
  return true;
}

bool zip_header(ByteView v) {
  return v.size() >= 4 && v.u8(0) == 'P' && v.u8(1) == 'K' &&
         ((v.u8(2) == 3 && v.u8(3) == 4) || (v.u8(2) == 1 && v.u8(3) == 2));
}

class Joiner {
 public:
  Joiner(const ReadAt& source, uint64_t source_bytes, uint64_t offset, const FileType& type, const JoinLimits& limits)
      : source_(source), bytes_(source_bytes), offset_(offset), type_(type), family_(family_of(type)), limits_(limits),
        step_(limits.step) {}

  std::optional<Joined> run(uint64_t good) {
    if (family_ == Family::None || step_ == 0 || offset_ >= bytes_) return std::nullopt;
    for (const uint64_t split : splits(good)) {
      if (tries_ >= limits_.max_tries) break;
      if (auto j = continue_after(split)) return j;
    }
    return std::nullopt;
  }

 private:
  std::size_t read(uint64_t at, std::vector<uint8_t>& buf, std::size_t n) {
    buf.resize(n);
    if (at >= bytes_) return 0;
    n = static_cast<std::size_t>(std::min<uint64_t>(n, bytes_ - at));
    return std::min(n, source_(at, std::span<uint8_t>(buf.data(), n)));
  }

  // Where the first piece may end, from the file's start: the cluster boundaries near the
  // break where another file's header starts, in order, then (JPEG, whose walk breaks in the
  // first cluster of other bytes inside its compressed data) the boundaries just before the
  // break. A ZIP or PNG breaks
  // at the start of the entry or chunk whose check fails: its first piece ends after that.
  // ISO media breaks where its media data box ends, after the other bytes.
  std::vector<uint64_t> splits(uint64_t good) {
    std::vector<uint64_t> out;
    const uint64_t room = round_down(bytes_ - offset_, step_);
    uint64_t lo = 0, hi = 0;
    switch (family_) {
      case Family::Jpeg:
        // In its compressed data a JPEG breaks in the first cluster of other bytes; in its
        // header, up to one segment (at most 64 KiB) after them.
        lo = good - std::min<uint64_t>(good, 2 * step_ + 0x10000);
        hi = good + step_;
        break;
      case Family::Png:
      case Family::Zip:
        lo = good;
        hi = good + limits_.look_ahead;
        break;
      default:
        lo = good - std::min(good, limits_.look_back);
        hi = good;
        break;
    }
    lo = std::max<uint64_t>(step_, round_up(lo, step_));
    hi = std::min(hi, room);
    constexpr std::size_t kChunk = 1 << 20;
    constexpr std::size_t kHeaders = 2;
    for (uint64_t at = lo; at <= hi && out.size() < kHeaders;) {
      // Boundaries in [at, at + span), each with the bytes its start test looks at.
      const uint64_t span = std::min<uint64_t>(kChunk, hi - at + 1);
      const std::size_t want = static_cast<std::size_t>(span + kHeadBytes);
      const std::size_t got = read(offset_ + at, buf_, want);
      if (got == 0) break;
      uint64_t k = 0;
      for (; k < span && k < got && out.size() < kHeaders; k += step_) {
        const ByteView head(buf_.data() + k, static_cast<std::size_t>(std::min<uint64_t>(kHeadBytes, got - k)));
        if (type_for_head(head) != nullptr) out.push_back(at + k);
      }
      at += k;
      if (got < want && at < hi) break;
    }
    if (family_ == Family::Jpeg) {
      const uint64_t k = round_down(good, step_);
      for (uint64_t split : {k, k - std::min(k, uint64_t{step_}), k - std::min(k, 2 * uint64_t{step_})}) {
        if (split >= step_ && split <= room && std::find(out.begin(), out.end(), split) == out.end()) out.push_back(split);
      }
    }
    return out;
  }

  // The second piece for a first piece of `split` bytes: after each whole file that follows
  // it (the files the first piece was written around), then cluster by cluster.
  std::optional<Joined> continue_after(uint64_t split) {
    const uint64_t gap_start = offset_ + split;
    const uint64_t gap_end = std::min(bytes_, gap_start + limits_.max_gap);
    uint64_t at = gap_start;
    for (unsigned n = 0; n < limits_.max_chain && at < gap_end; ++n) {
      const std::size_t got = read(at, head_, kHeadBytes);
      const FileType* t = type_for_head(ByteView(head_.data(), got));
      if (t == nullptr || t->walk == nullptr) break;
      const uint64_t start = at;
      const ReadAt in = [this, start](uint64_t o, std::span<uint8_t> out) -> std::size_t {
        if (o >= bytes_ - start) return 0;
        return source_(start + o, out);
      };
      const WalkResult w = t->walk(in, std::min(limits_.max_file, bytes_ - start), limits_.max_reads);
      if (w.outcome != WalkResult::Outcome::Whole || w.end == 0) break;
      at = offset_ + round_up(start + w.end - offset_, step_);
      if (at >= bytes_) return std::nullopt;
      if (auto j = try_join(split, at)) return j;
      if (tries_ >= limits_.max_tries) return std::nullopt;
    }
    // Clusters one by one after the files in the gap.
    const uint64_t from = at == gap_start ? at + step_ : at;
    const uint64_t to = std::min(gap_end, from + limits_.scan_gap);
    constexpr std::size_t kChunk = 1 << 20;
    for (uint64_t c = from; c < to && tries_ < limits_.max_tries;) {
      const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kChunk, to - c) + kHeadBytes);
      const std::size_t got = read(c, buf_, want);
      if (got == 0) break;
      uint64_t k = 0;
      for (; k < got && c + k < to && tries_ < limits_.max_tries; k += step_) {
        const ByteView head(buf_.data() + k, static_cast<std::size_t>(std::min<uint64_t>(kHeadBytes, got - k)));
        if (!plausible(head)) continue;
        if (auto j = try_join(split, c + k)) return j;
      }
      c += k;
      if (got < want) break;
    }
    return std::nullopt;
  }

  // Whether the cluster starting with `head` may carry the file on.
  bool plausible(ByteView head) const {
    if (head.size() < 16 || uniform(head)) return false;
    if (family_ == Family::Zip && zip_header(head)) return true;
    if (type_for_head(head) != nullptr) return false;
    if (family_ == Family::Jpeg) return entropy_like(head.sub(0, std::min<std::size_t>(head.size(), step_)));
    return true;
  }

  std::optional<Joined> try_join(uint64_t split, uint64_t resume) {
    ++tries_;
    const ReadAt joined = piece_reader(source_, Pieces{offset_, split, resume});
    const uint64_t limit = std::min(limits_.max_file, split + (bytes_ - resume));
    const WalkResult w = type_.walk(joined, limit, limits_.max_reads);
    if (w.outcome != WalkResult::Outcome::Whole || w.end <= split) return std::nullopt;
    switch (family_) {
      case Family::Jpeg:
        if (check_jpeg_decodes(joined, w.end) != JpegDecode::Clean) return std::nullopt;
        break;
      case Family::Iso:
        if (!iso_chunks_in_media(joined, w.end, limits_.max_reads)) return std::nullopt;
        break;
      default:
        break;
    }
    return Joined{split, resume, w.end};
  }

  const ReadAt& source_;
  uint64_t bytes_;
  uint64_t offset_;
  const FileType& type_;
  Family family_;
  JoinLimits limits_;
  uint64_t step_;
  unsigned tries_ = 0;
  std::vector<uint8_t> buf_, head_;
};

}  // namespace

ReadAt piece_reader(ReadAt source, Pieces p) {
  return [source = std::move(source), p](uint64_t at, std::span<uint8_t> out) -> std::size_t {
    if (p.split == 0) return source(p.offset + at, out);
    std::size_t done = 0;
    if (at < p.split) {
      const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(out.size(), p.split - at));
      const std::size_t got = source(p.offset + at, out.first(n));
      if (got < n) return got;
      done = n;
      at += n;
    }
    if (done < out.size()) done += source(p.resume + (at - p.split), out.subspan(done));
    return done;
  };
}

bool joinable(const FileType& type) { return family_of(type) != Family::None; }

std::optional<Joined> find_join(const ReadAt& source, uint64_t source_bytes, uint64_t offset, const FileType& type,
                                uint64_t good, const JoinLimits& limits) {
  return Joiner(source, source_bytes, offset, type, limits).run(good);
}

}  // namespace norvex::carve
