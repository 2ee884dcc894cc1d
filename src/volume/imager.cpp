/*
 * Copies a readable source into an image while recording the state of each byte range in a block
 * map that outlives the run. A run starts in open_image_target, which reads back or creates the
 * map and opens the image, and both go to make_image. That function reads through read_upto,
 * writes through write_all and marks the outcome with RescueMap::set, so the map decides what the
 * next pass or run reads. Saving syncs the image before replacing the map file. FailingSource
 * simulates bad ranges, so the same path can be run without a failing disk.
 */
#include "volume/imager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace norvex {

namespace {

// The gate for the cast to RescueState in parse: these are exactly the enum's five values, so a
// parsed block cannot hold any other.
bool valid_state(char c) { return c == '?' || c == '*' || c == '/' || c == '-' || c == '+'; }

// Base 0 lets strtoll take the 0x form that text() writes as well as plain decimal; a leading zero
// means octal, so "010" gives 8. Trailing characters, overflow and negative values are refused,
// and out is then left unchanged.
bool parse_number(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0' || v < 0) return false;
  out = v;
  return true;
}

// Writes all n bytes at pos; false with errno on failure.
bool write_all(int fd, const uint8_t* p, std::size_t n, int64_t pos) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t put = ::pwrite(fd, p + done, n - done, pos + static_cast<int64_t>(done));
    // A signal before any byte was written is no failure; the same piece is tried again.
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write of nothing sets no errno, so one is supplied for the caller's message; looping on
      // instead might never end.
      if (put == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// Reads up to n bytes at pos; returns how many came before the first error or the end.
std::size_t read_upto(VolumeSource& source, uint8_t* p, std::size_t n, int64_t pos) {
  // An error and the end of the source look the same to the caller, which treats whatever is
  // missing as failed. A short read is not an error: the loop asks again from where it stopped.
  std::size_t done = 0;
  while (done < n) {
    const int64_t got = source.read_at(p + done, n - done, static_cast<uint64_t>(pos) + done);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// The temporary file sits beside the map, so the rename stays within one directory and swaps the
// map in a single step. Syncing first keeps a crash from leaving the new name on incomplete
// contents.
bool save_text(const std::string& path, const std::string& text, std::string& why) {
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    why = "cannot write the map " + temp + ": " + std::strerror(errno);
    return false;
  }
  const bool written = write_all(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0);
  // Keeps the errno of a failed write, which close could overwrite before the message is built.
  const int saved = errno;
  const bool synced = written && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || !synced || ::rename(temp.c_str(), path.c_str()) != 0) {
    why = "cannot write the map " + path + ": " + std::strerror(written ? errno : saved);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

// A size of 0 gives a map with no blocks; set then returns before it searches them.
RescueMap::RescueMap(int64_t size) : size_(size) {
  if (size > 0) blocks_.push_back({0, size, RescueState::kNonTried});
}

std::optional<RescueMap> RescueMap::parse(const std::string& text, int64_t size, std::string& why) {
  // Built with size 0 so that no initial non-tried block is there; the real size is set next and
  // the blocks come from the text alone.
  RescueMap map(0);
  map.size_ = size;
  std::istringstream in(text);
  std::string line;
  bool have_status = false;
  int64_t next = 0;
  int number = 0;
  while (std::getline(in, line)) {
    // Comments and blank lines are counted too, so the number in an error matches the line in the
    // file.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream fields(line);
    std::string a, b, c;
    fields >> a >> b >> c;
    const auto bad = [&](const std::string& what) {
      why = "line " + std::to_string(number) + ": " + what;
      return std::nullopt;
    };
    // The first line that is neither blank nor a comment is the status line; those after it are
    // blocks. The pass number is optional, and the default stays when it is absent.
    if (!have_status) {
      int64_t pos = 0;
      if (!parse_number(a, pos) || b.size() != 1) return bad("not a mapfile status line");
      map.current_pos = pos;
      map.current_status = b[0];
      if (!c.empty()) map.current_pass = std::atoi(c.c_str());
      have_status = true;
      continue;
    }
    int64_t pos = 0, len = 0;
    if (!parse_number(a, pos) || !parse_number(b, len) || c.size() != 1 || !valid_state(c[0]) || len <= 0)
      return bad("not a mapfile block line");
    // Since next starts at 0 and moves to each block's end, this one comparison enforces that the
    // first block begins at 0, that the order ascends, and that there are neither gaps nor
    // overlaps.
    if (pos != next) return bad("blocks overlap or leave a gap");
    if (pos + len > size) return bad("the map covers more than the source's " + std::to_string(size) + " bytes");
    map.blocks_.push_back({pos, len, static_cast<RescueState>(c[0])});
    next = pos + len;
  }
  if (!have_status) {
    why = "no status line";
    return std::nullopt;
  }
  // With size 200 and a map ending at 100, [100, 200) is added as non-tried. If the last block
  // read was non-tried too, the merge below makes them one.
  if (next < size) map.blocks_.push_back({next, size - next, RescueState::kNonTried});
  // Neighbours in one state are one block.
  std::vector<Block> merged;
  for (const Block& b : map.blocks_) {
    if (!merged.empty() && merged.back().state == b.state) merged.back().size += b.size;
    else merged.push_back(b);
  }
  map.blocks_ = std::move(merged);
  return map;
}

std::string RescueMap::text(const std::string& command_line, bool finished) const {
  std::string out = "# Mapfile. Created by norvex-cli\n# Command line: " + command_line + "\n";
  char line[96];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(line, sizeof line, "# Current time: %Y-%m-%d %H:%M:%S\n", &tm);
  out += line;
  if (finished) out += "# Finished\n";
  out += "# current_pos  current_status  current_pass\n";
  // The 08 is a minimum width: larger positions simply take more digits, and the line buffer has
  // room for all 16.
  std::snprintf(line, sizeof line, "0x%08" PRIX64 "     %c               %d\n", static_cast<uint64_t>(current_pos),
                current_status, current_pass);
  out += line;
  out += "#      pos        size  status\n";
  for (const Block& b : blocks_) {
    std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", static_cast<uint64_t>(b.pos),
                  static_cast<uint64_t>(b.size), static_cast<char>(b.state));
    out += line;
  }
  return out;
}

// Replaces the touched blocks by up to three: what is left before the range, the range itself, and
// what is left after it. On a single '?' block [0, 100), set(20, 30, '+') gives '?' [0, 20), '+'
// [20, 50) and '?' [50, 100). The blocks still cover 0 to size without gaps afterwards.
void RescueMap::set(int64_t pos, int64_t size, RescueState state) {
  pos = std::max<int64_t>(0, pos);
  const int64_t end = std::min(size_, pos + size);
  // Empty ranges and ranges starting past the end stop here. Beyond this point pos lies inside
  // some block, which is what makes the step back from upper_bound valid.
  if (end <= pos) return;
  // The blocks that [pos, end) touches: from the one holding pos to the one holding end - 1.
  auto first = std::upper_bound(blocks_.begin(), blocks_.end(), pos, [](int64_t p, const Block& b) { return p < b.pos; });
  --first;
  auto last = std::upper_bound(first, blocks_.end(), end - 1, [](int64_t p, const Block& b) { return p < b.pos; });
  std::vector<Block> middle;
  if (first->pos < pos) middle.push_back({first->pos, pos - first->pos, first->state});
  middle.push_back({pos, end - pos, state});
  const Block& tail = *(last - 1);
  if (tail.pos + tail.size > end) middle.push_back({end, tail.pos + tail.size - end, tail.state});
  // Kept as an index because the erase and insert below invalidate the iterators; tail refers into
  // blocks_ as well and must not be used after them.
  const std::size_t at = static_cast<std::size_t>(first - blocks_.begin());
  blocks_.erase(first, last);
  blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(at), middle.begin(), middle.end());
  // Merge around the new blocks.
  std::size_t lo = at > 0 ? at - 1 : 0;
  // The window holds the new blocks and one old neighbour on each side. No other pair can have
  // become equal, as the rest of the map was already merged.
  std::size_t hi = std::min(blocks_.size(), at + middle.size() + 1);
  for (std::size_t i = lo; i + 1 < hi;) {
    // After a merge i stays put, so the grown block is compared with its next neighbour as well.
    if (blocks_[i].state == blocks_[i + 1].state) {
      blocks_[i].size += blocks_[i + 1].size;
      blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      --hi;
    } else {
      ++i;
    }
  }
}

int64_t RescueMap::bytes_in(RescueState state) const {
  int64_t n = 0;
  for (const Block& b : blocks_) {
    if (b.state == state) n += b.size;
  }
  return n;
}

// Returns copies, which lets make_image walk the list while copy() splits and merges the map's own
// blocks.
std::vector<RescueMap::Block> RescueMap::blocks_in(RescueState state) const {
  std::vector<Block> out;
  for (const Block& b : blocks_) {
    if (b.state == state) out.push_back(b);
  }
  return out;
}

// The lambdas share result, map and the counters by reference. When copy or report returns false,
// result.error is already set, and the passes leave through finish, which saves the map and fills
// in the totals.
ImageResult make_image(VolumeSource& source, int image_fd, RescueMap& map, const std::string& map_path,
                       const std::string& command_line, const ImageOptions& options,
                       const std::function<void(const ImageProgress&)>& progress, const std::atomic<bool>& stop) {
  using Clock = std::chrono::steady_clock;
  ImageResult result;
  const int64_t size = map.size();
  const std::size_t sector = std::max<std::size_t>(1, options.sector);
  // Rounded down to whole sectors but never below one: with 512-byte sectors, a block of 1000
  // becomes 512 and one of 300 also becomes 512.
  const std::size_t block = std::max(sector, options.block / sector * sector);
  std::vector<uint8_t> buffer(block);
  const Clock::time_point start = Clock::now();
  Clock::time_point last_report = start;
  Clock::time_point last_save = start;
  int64_t read_this_run = 0;

  // The image is synced before the map is written. In the other order, a power cut could leave a
  // map that calls sectors finished though the image never received them, and a resumed run would
  // skip them.
  auto save = [&](bool finished) {
    std::string why;
    // EINVAL means the target does not support syncing, as with some special files, and is not a
    // write failure.
    if (::fdatasync(image_fd) != 0 && errno != EINVAL) {
      result.error = std::string("cannot write the image: ") + std::strerror(errno);
      return false;
    }
    if (!save_text(map_path, map.text(command_line, finished), why)) {
      result.error = why;
      return false;
    }
    return true;
  };
  auto report = [&](bool force) {
    const Clock::time_point now = Clock::now();
    // Called after every read, so the throttle also limits the scans of the whole map below. The
    // periodic save sits behind it and runs only on unforced calls.
    if (!force && now - last_report < std::chrono::milliseconds(250)) return true;
    last_report = now;
    ImageProgress p;
    p.size = size;
    p.copied = map.bytes_in(RescueState::kFinished);
    // Includes areas not yet read again sector by sector, so this figure can fall as later passes
    // recover data.
    p.unreadable = map.bytes_in(RescueState::kBadSector) + map.bytes_in(RescueState::kNonTrimmed) +
                   map.bytes_in(RescueState::kNonScraped);
    const double secs = std::chrono::duration<double>(now - start).count();
    p.rate = secs > 0 ? static_cast<double>(read_this_run) / secs : 0;
    // Known bad sectors are left out, so the estimate does not cover the retries. At 30 MB/s with
    // 600 MB left it gives 20 seconds.
    const int64_t left = map.bytes_in(RescueState::kNonTried) + map.bytes_in(RescueState::kNonTrimmed) +
                         map.bytes_in(RescueState::kNonScraped);
    p.seconds_left = p.rate > 0 ? static_cast<double>(left) / p.rate : -1;
    if (progress) progress(p);
    if (!force && now - last_save > std::chrono::seconds(5)) {
      last_save = now;
      return save(false);
    }
    return true;
  };
  // One read of [pos, pos+n): what came is written and finished; the rest takes `failed`.
  // False when the image cannot be written.
  auto copy = [&](int64_t pos, std::size_t n, RescueState failed) {
    map.current_pos = pos;
    // Counts the bytes asked for, not those delivered, so failed reads also feed the rate.
    read_this_run += static_cast<int64_t>(n);
    const std::size_t got = read_upto(source, buffer.data(), n, pos);
    // Only whole sectors count as read: a sector cut by the error is read again later.
    const std::size_t good = got == n ? n : got / sector * sector;
    if (good > 0) {
      // The write comes before the map update, so a range is never marked finished when its write
      // failed.
      if (!write_all(image_fd, buffer.data(), good, pos)) {
        result.error = std::string("cannot write the image: ") + std::strerror(errno);
        return false;
      }
      map.set(pos, static_cast<int64_t>(good), RescueState::kFinished);
    }
    if (good < n) map.set(pos + static_cast<int64_t>(good), static_cast<int64_t>(n - good), failed);
    return true;
  };
  auto finish = [&](bool completed) {
    result.ok = completed && result.error.empty();
    result.stopped = stop.load();
    result.copied = map.bytes_in(RescueState::kFinished);
    // Whatever is neither finished nor non-tried, so failed areas that a stopped run did not get
    // back to are counted too.
    result.unreadable = size - result.copied - map.bytes_in(RescueState::kNonTried);
    result.bytes_read_this_run = read_this_run;
    if (!result.error.empty()) {
      std::string ignored;
      // Saves the map as far as possible; a second failure is dropped so that the first error
      // remains the one reported.
      save_text(map_path, map.text(command_line, false), ignored);
    } else if (!save(completed && map.bytes_in(RescueState::kNonTried) == 0)) {
      result.ok = false;
    }
    report(true);
    return result;
  };

  // Taken before any reading, because the sector pass below marks its own failures as bad. Listing
  // them afterwards would read those again at once, outside the retry limit.
  const std::vector<RescueMap::Block> bad_before = map.blocks_in(RescueState::kBadSector);
  // Forward in large blocks; a block that fails is left for the sector passes.
  map.current_status = '?';
  map.current_pass = 1;
  for (const RescueMap::Block& b : map.blocks_in(RescueState::kNonTried)) {
    for (int64_t pos = b.pos; pos < b.pos + b.size;) {
      if (stop.load()) return finish(false);
      // Blocks stay aligned to the block size, so a resumed run reads as the first one did.
      const int64_t aligned_end = (pos / static_cast<int64_t>(block) + 1) * static_cast<int64_t>(block);
      const std::size_t n = static_cast<std::size_t>(std::min(b.pos + b.size, aligned_end) - pos);
      if (!copy(pos, n, RescueState::kNonTrimmed)) return finish(false);
      pos += static_cast<int64_t>(n);
      if (!report(false)) return finish(false);
    }
  }
  // Back over the failed areas a sector at a time, the bad sectors an earlier run left
  // included: each is tried once more here.
  map.current_status = '/';
  // Each list is taken when its turn comes. Sectors that fail here become bad, so a completed loop
  // leaves nothing non-trimmed or non-scraped for the retries to miss.
  for (RescueState s : {RescueState::kNonTrimmed, RescueState::kNonScraped, RescueState::kBadSector}) {
    const std::vector<RescueMap::Block> blocks =
        s == RescueState::kBadSector ? bad_before : map.blocks_in(s);
    for (const RescueMap::Block& b : blocks) {
      for (int64_t pos = b.pos; pos < b.pos + b.size;) {
        if (stop.load()) return finish(false);
        const std::size_t n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(sector), b.pos + b.size - pos));
        if (!copy(pos, n, RescueState::kBadSector)) return finish(false);
        pos += static_cast<int64_t>(n);
        if (!report(false)) return finish(false);
      }
    }
  }
  // Bad sectors are tried a bounded number of times more.
  map.current_status = '-';
  for (int pass = 0; pass < options.retries; ++pass) {
    map.current_pass = pass + 1;
    // Listed anew for each pass, so recovered sectors drop out. With 2 retries, a sector that
    // keeps failing is read once in the pass above and twice here.
    const std::vector<RescueMap::Block> bad = map.blocks_in(RescueState::kBadSector);
    if (bad.empty()) break;
    for (const RescueMap::Block& b : bad) {
      for (int64_t pos = b.pos; pos < b.pos + b.size;) {
        if (stop.load()) return finish(false);
        const std::size_t n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(sector), b.pos + b.size - pos));
        if (!copy(pos, n, RescueState::kBadSector)) return finish(false);
        pos += static_cast<int64_t>(n);
        if (!report(false)) return finish(false);
      }
    }
  }
  map.current_status = '+';
  map.current_pos = 0;
  return finish(true);
}

ImageTarget open_image_target(const std::string& image_path, const std::string& map_path, int64_t size) {
  ImageTarget t;
  t.map = RescueMap(size);
  if (::access(map_path.c_str(), F_OK) == 0) {
    // A map that exists but cannot be read or parsed ends the call before the image is opened, so
    // the image is neither created nor emptied.
    std::ifstream in(map_path, std::ios::binary);
    if (!in) {
      t.error = "cannot read the map " + map_path + ": " + std::strerror(errno);
      return t;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string why;
    std::optional<RescueMap> parsed = RescueMap::parse(text.str(), size, why);
    if (!parsed) {
      t.error = "the map " + map_path + " cannot be used: " + why + " (nothing was written)";
      return t;
    }
    t.map = std::move(*parsed);
    t.resumed = true;
    // Checked before the open, whose O_CREAT would make a new empty image. The finished areas
    // would then read as zeros and never be copied again.
    if (t.map.bytes_in(RescueState::kFinished) > 0 && ::access(image_path.c_str(), F_OK) != 0) {
      t.error = "the map " + map_path + " records copied data, but the image " + image_path +
                " is missing: give the image it belongs to, or remove the map to start again";
      return t;
    }
  }
  const int fd = ::open(image_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (t.resumed ? 0 : O_TRUNC), 0644);
  if (fd < 0) {
    t.error = "cannot write the image " + image_path + ": " + std::strerror(errno);
    return t;
  }
  struct stat st {};
  // Only a regular file shorter than the source is extended; a longer one is not cut, and a device
  // is left as it is.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < size && ::ftruncate(fd, size) != 0) {
    t.error = "cannot write the image " + image_path + ": " + std::strerror(errno);
    ::close(fd);
    return t;
  }
  // Set last, so that every error return above leaves fd at -1. From here on the caller holds the
  // open descriptor.
  t.fd = fd;
  return t;
}

// Each call is logged in full before the outcome is known. A caller that asks again for the rest
// after a short read therefore has those bytes counted twice.
int64_t FailingSource::read_at(void* dest, std::size_t n, uint64_t offset) {
  asked_ += n;
  reads_.emplace_back(offset, n);
  // Bytes before the first bad one are delivered, as a disk delivers the sectors before an
  // error; a read that starts on a bad byte fails.
  uint64_t good = n;
  for (const Range& r : bad_) {
    if (r.pos + r.size <= offset || r.pos >= offset + n) continue;
    // Takes the nearest bad byte, whatever the order of the ranges. For a read of 4096 at offset 0
    // with a bad range at 1000, 1000 bytes are delivered; a read starting inside the range gets 0
    // and fails.
    good = std::min<uint64_t>(good, r.pos > offset ? r.pos - offset : 0);
  }
  if (good == 0) {
    errno = EIO;
    return -1;
  }
  return inner_.read_at(dest, static_cast<std::size_t>(good), offset);
}

}  // namespace norvex
