#include "carve/search.h"

#include "base/large_buffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <future>

#include "carve/jpeg_check.h"
#include "carve/join.h"

namespace norvex::carve {

namespace {

constexpr std::size_t kPieceBytes = 4 << 20;  // one sequential read
constexpr uint64_t kProgressBytes = 1 << 20;   // progress reported at least this often
// How far ahead of the search the source is asked to read in the background: the pieces to
// come and the files that start in them, whose walks and checks read on past the piece.
constexpr uint64_t kWillNeedBytes = 32 << 20;

uint64_t round_up(uint64_t v, uint64_t step) { return v % step == 0 ? v : v + (step - v % step); }

// The largest power of two dividing v (v > 0), at most 1 MiB.
uint64_t alignment_of(uint64_t v) {
  uint64_t a = 1;
  while (a < (1u << 20) && v % (a * 2) == 0) a *= 2;
  return a;
}

const FileType* jpeg_type() {
  static const FileType* const jpeg = type_for_extension("jpg");
  return jpeg;
}

// Reads through `read` up to the first sector (512 bytes from the file's start) that holds only
// zeros, and no further. Zeros decode as valid codes under most Huffman tables, so a picture
// whose data runs on into free space would count that space as whole blocks; a sector of
// zeros in the middle of real compressed data does not occur.
ReadAt up_to_zeros(const ReadAt& read) {
  auto zeros_at = std::make_shared<uint64_t>(UINT64_MAX);
  return [read, zeros_at](uint64_t offset, std::span<uint8_t> out) -> std::size_t {
    if (offset >= *zeros_at) return 0;
    const std::size_t got = std::min(read(offset, out), out.size());
    constexpr uint64_t kSector = 512;
    for (uint64_t s = (offset + kSector - 1) / kSector * kSector; s + kSector <= offset + got; s += kSector) {
      const uint8_t* p = out.data() + (s - offset);
      if (p[0] == 0 && std::memcmp(p, p + 1, kSector - 1) == 0) {
        *zeros_at = s;
        return static_cast<std::size_t>(s - offset);
      }
    }
    return got;
  };
}

// The part of a picture's data that decodes whole, as the find's share.
void take_share(Find& f, const JpegWhole& part) {
  if (part.all == 0) return;
  f.meant = part.all;
  f.meant_whole = std::min(part.whole, part.all);
}

}  // namespace

int8_t find_quality(const Find& f) {
  if (f.whole) return 100;
  // Quality of a broken file whose share is not known: the part before the break restores,
  // the rest is lost or belongs to something else.
  constexpr int8_t kUnknownShare = 33;
  constexpr int kMostBroken = 66;  // the top of "Middle"
  if (f.meant == 0) return kUnknownShare;
  // floor(share * 66), exactly: counts of up to 2^64 times 66 need more than 64 bits.
  __extension__ using Wide = unsigned __int128;
  const Wide whole = std::min(f.meant_whole, f.meant);
  const auto q = static_cast<int>(whole * kMostBroken / f.meant);
  return static_cast<int8_t>(std::clamp(q, 1, kMostBroken));
}

ContentSearch::ContentSearch(ReadAt read, uint64_t source_bytes, SearchOptions options,
                             std::function<void(const Find&)> found, std::function<bool(uint64_t)> progress)
    : read_(std::move(read)),
      source_bytes_(source_bytes),
      options_(options),
      found_(std::move(found)),
      progress_(std::move(progress)) {
  if (options_.step == 0 || options_.find_block) options_.step = 512;
}

// True when `pos` lies in the second piece of a file found before; forgets the pieces the
// search has passed.
bool ContentSearch::claimed(uint64_t pos) {
  std::erase_if(claimed_, [pos](const auto& c) { return c.second <= pos; });
  return std::any_of(claimed_.begin(), claimed_.end(), [pos](const auto& c) { return pos >= c.first; });
}

bool ContentSearch::test_at(uint64_t pos, ByteView head) {
  if (!claimed_.empty() && claimed(pos)) return false;
  const FileType* type = type_for_head(head);
  if (type == nullptr || type->walk == nullptr) return false;
  const uint64_t limit = std::min(options_.max_file, source_bytes_ - pos);
  const ReadAt at = reader_at(pos);
  const WalkResult r = type->walk(at, limit, options_.max_reads);
  Find f;
  f.offset = pos;
  f.type = type;
  bool decode = false;
  if (r.outcome == WalkResult::Outcome::Whole && r.end > 0) {
    f.size = r.end;
    f.whole = true;
    // A JPEG whose markers run to its end may still hold another file's bytes in its
    // compressed data: only one that decodes cleanly is whole. The decoding runs beside the
    // search; the find is handed on, in order, when it is done.
    decode = type->walk == jpeg_type()->walk;
  } else if (r.outcome == WalkResult::Outcome::Broken && options_.join && joinable(*type) &&
             join(pos, *type, r.good, f)) {
    // Found whole in two pieces: the search goes on at the end of the first (the files
    // between the pieces are found as usual) and passes over the second.
  } else if (r.outcome == WalkResult::Outcome::Broken && r.good >= 512) {
    // A broken file counts only where whole files of this source start.
    if (options_.find_block && (block_ == 0 || pos % block_ != 0)) return false;
    f.size = r.good;
    f.meant = r.meant;
    f.meant_whole = r.meant_whole;
  } else {
    return false;
  }
  if (options_.find_block && f.whole) {
    const uint64_t a = pos == 0 ? uint64_t{1} << 20 : alignment_of(pos);
    block_ = block_ == 0 ? a : std::min(block_, a);
  }
  close_open(pos);
  Pending p{f, {}};
  p.open = !f.whole;
  if (decode) {
    while (pending_.size() > 0 && decoding_ >= kDecodesAtOnce) hand_on(true);
    ++decoding_;
    p.decode = std::async(std::launch::async, [read = read_, pos, end = r.end, source = source_bytes_] {
      const ReadAt at = [&read, pos, source](uint64_t offset, std::span<uint8_t> out) -> std::size_t {
        if (offset > source - pos) return 0;
        return read(pos + offset, out);
      };
      Decoded d;
      d.result = check_jpeg_decodes(at, end, &d.part);
      return d;
    });
  }
  pending_.push_back(std::move(p));
  hand_on(false);
  // A broken file's bytes are searched too; a whole file's (its first piece's) are not.
  if (f.whole) skip_to_ = std::max(skip_to_, round_up(pos + (f.split != 0 ? f.split : f.size), options_.step));
  return true;
}

// Ends the open broken file, if any: cut at `pos` when that lies inside it.
void ContentSearch::close_open(uint64_t pos) {
  if (pending_.empty() || !pending_.back().open) return;
  Find& f = pending_.back().find;
  if (pos > f.offset && pos - f.offset < f.size) {
    f.size = pos - f.offset;
    pending_.back().cut = true;
  }
  pending_.back().open = false;
}

ReadAt ContentSearch::reader_at(uint64_t pos) const {
  return [this, pos](uint64_t offset, std::span<uint8_t> out) -> std::size_t {
    if (offset > source_bytes_ - pos) return 0;
    return read_(pos + offset, out);
  };
}

// How much of a broken file is whole, of the bytes it restores: a picture's markers say
// nothing of it, its data decoded up to the break does; a file cut where another starts is
// walked again up to the cut.
void ContentSearch::count_whole(Pending& p) {
  Find& f = p.find;
  if (f.whole || f.size == 0) return;
  const ReadAt at = reader_at(f.offset);
  if (f.type->walk == jpeg_type()->walk) {
    JpegWhole part;
    check_jpeg_decodes(up_to_zeros(at), f.size, &part);
    f.meant = 0;
    f.meant_whole = 0;
    take_share(f, part);
  } else if (p.cut) {
    const WalkResult r = f.type->walk(at, f.size, options_.max_reads);
    const bool broken = r.outcome == WalkResult::Outcome::Broken;
    f.meant = broken ? r.meant : 0;
    f.meant_whole = broken ? std::min(r.meant_whole, r.meant) : 0;
  }
}

bool ContentSearch::join(uint64_t pos, const FileType& type, uint64_t good, Find& f) {
  JoinLimits limits;
  // Where the source's block size is being found, pieces start on the boundary the whole
  // files share (at most 4 KiB: a few files may share a coarser one by chance), or any
  // sector before the first; else on the volume's clusters.
  limits.step = !options_.find_block ? options_.step
                : block_ == 0      ? 512
                                   : static_cast<uint32_t>(std::min<uint64_t>(block_, 4096));
  limits.max_file = options_.max_file;
  limits.max_reads = options_.max_reads;
  const std::optional<Joined> j = find_join(read_, source_bytes_, pos, type, good, limits);
  if (!j) return false;
  f.size = j->size;
  f.split = j->split;
  f.resume = j->resume;
  f.whole = true;
  claimed_.emplace_back(j->resume, j->resume + (j->size - j->split));
  return true;
}

// Hands on the finds at the front whose decoding is done; with `wait`, waits for the first.
void ContentSearch::hand_on(bool wait) {
  while (!pending_.empty()) {
    Pending& p = pending_.front();
    if (p.open) return;
    if (p.decode.valid()) {
      if (!wait && p.decode.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
      const Decoded d = p.decode.get();
      if (d.result == JpegDecode::Corrupt) {
        p.find.whole = false;
        take_share(p.find, d.part);
      }
      --decoding_;
      wait = false;
    } else {
      count_whole(p);
    }
    found_(p.find);
    pending_.pop_front();
  }
}

ContentSearch::~ContentSearch() {
  for (Pending& p : pending_)
    if (p.decode.valid()) p.decode.wait();
}

bool ContentSearch::search(uint64_t offset, uint64_t length) {
  if (offset >= source_bytes_) return true;
  length = std::min(length, source_bytes_ - offset);
  const uint64_t step = options_.step;
  const uint64_t end = offset + length;
  uint64_t pos = round_up(offset, step);
  // One piece is read ahead on another thread while the one before is searched, so that the
  // search costs little more than the reading. A piece read for a place the search skips (a
  // file found runs over it) is dropped.
  struct Piece {
    // Huge pages where the kernel allows: a piece is megabytes of fresh memory, and its small
    // pages would each cost a fault when the first read fills it.
    LargeBuffer bytes;
    uint64_t pos = 0;
    uint64_t want = 0;
    std::size_t got = 0;
  };
  auto read_piece = [this](Piece& p, uint64_t at, uint64_t want) {
    p.pos = at;
    p.want = want;
    if (!p.bytes) p.bytes = allocate_large(kPieceBytes + kHeadBytes);
    p.got = read_(at, std::span<uint8_t>(p.bytes.get(), static_cast<std::size_t>(want)));
  };
  auto want_at = [&](uint64_t at) {
    const uint64_t piece = std::min<uint64_t>(kPieceBytes, end - at);
    return std::min<uint64_t>(piece + kHeadBytes, source_bytes_ - at);
  };
  Piece current;
  Piece ahead;
  std::future<void> reading;
  bool have_ahead = false;
  while (pos < end) {
    if (pos < skip_to_) {
      const uint64_t next = std::min(end, skip_to_);
      searched_ += next - pos;
      pos = round_up(next, step);
      continue;
    }
    if (options_.will_need && pos + kWillNeedBytes / 2 > hinted_to_ && end > hinted_to_) {
      const uint64_t from = std::max(pos, hinted_to_);
      // Only the range searched: on a volume, the space between free ranges is not read.
      const uint64_t to = std::min(end, pos + kWillNeedBytes);
      if (to > from) options_.will_need(from, to - from);
      hinted_to_ = std::max(hinted_to_, to);
    }
    // One piece, with the head of its last position read along.
    const uint64_t piece = std::min<uint64_t>(kPieceBytes, end - pos);
    const uint64_t want = want_at(pos);
    if (have_ahead) {
      reading.get();
      have_ahead = false;
      std::swap(current, ahead);
    }
    if (current.pos != pos || current.want != want || !current.bytes) read_piece(current, pos, want);
    const uint64_t next = pos + round_up(piece, step);
    if (next < end) {
      have_ahead = true;
      const uint64_t next_want = want_at(next);
      reading = std::async(std::launch::async, [&ahead, &read_piece, next, next_want] { read_piece(ahead, next, next_want); });
    }
    const std::size_t got = current.got;
    bool stop = false;
    uint64_t searched_here = piece;
    for (uint64_t p = 0; p < piece && p < got; p += step) {
      // Progress (and a chance to stop) every MiB inside the piece as well.
      if (p != 0 && p % kProgressBytes < step && progress_ && !progress_(searched_ + p)) {
        stop = true;
        searched_here = p;
        break;
      }
      const uint64_t at = pos + p;
      if (at < skip_to_) continue;
      const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kHeadBytes, got - p));
      test_at(at, ByteView(current.bytes.get() + p, n));
    }
    searched_ += searched_here;
    pos = next;
    if (!pending_.empty() && pending_.back().open &&
        pending_.back().find.offset + pending_.back().find.size <= pos)
      close_open(pos);
    hand_on(false);
    if (stop || (progress_ && !progress_(searched_))) {
      if (have_ahead) reading.get();
      close_open(UINT64_MAX);
      while (!pending_.empty()) hand_on(true);
      return false;
    }
  }
  if (have_ahead) reading.get();
  close_open(UINT64_MAX);  // a broken file may run on past the range
  while (!pending_.empty()) hand_on(true);
  return true;
}

}  // namespace norvex::carve
