#include "recovery/content_check.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "carve/file_types.h"
#include "recovery/file_start.h"
#include "volume/windowed_source.h"

namespace norvex {

namespace {

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// Files whose whole content is read for the walk of their structure: larger ones get the
// start test only, so that a scan of many large files costs one small read each.
constexpr int64_t kWalkBytes = 64 * 1024;
constexpr unsigned kWalkReads = 64;
// The window the drives are read in for the checks.
constexpr uint64_t kCheckWindowBytes = uint64_t{1} << 20;

}  // namespace

std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot + 1);
}

bool starts_like_extension(std::string_view name, ByteView head, std::string* type) {
  const std::string_view ext = extension_of(name);
  if (ext.empty()) return true;
  const carve::FileType* t = carve::type_for_extension(ext);
  if (t == nullptr || t->starts == nullptr) return true;
  if (type != nullptr) *type = std::string(t->name);
  return t->starts(head);
}

std::string restore_damage(Session& s, const FoundFileRecord& r, ByteView head) {
  const int q = r.quality;
  // Compressed data is checked unit by unit as it is restored; every other code and every
  // rating below "Good" says the content is not known to be the file's.
  if (q != kQualityCompressed && q < kIntactQuality) {
    const int message = quality_message(q);
    return message >= 0 ? trimmed(s.ui(message)) : std::string("rated ") + std::to_string(q);
  }
  std::string type;
  if (r.size > 0 && !starts_like_extension(r.name, head, &type)) return "does not start like " + type;
  return {};
}

namespace {

// A file to check: its table position, its type, and the bytes the check needs.
struct Check {
  std::size_t index = 0;
  const carve::FileType* type = nullptr;
  std::size_t bytes = 0;  // its start
  bool walk = false;      // the whole file is read for a walk of its structure
  uint64_t at = 0;        // where those bytes lie as stored on the drive; 0: ask the engine
  std::size_t stretch = 0;
};

// Bytes of a drive read in one go for the plain checks of files that lie close together.
struct Stretch {
  char letter = 0;
  uint64_t from = 0;
  uint64_t to = 0;
};
// Files closer than the gap share a stretch, up to the stretch's limit: what is read between
// them costs less than a read of its own would.
constexpr uint64_t kStretchGap = 16 * 1024;
constexpr uint64_t kStretchBytes = uint64_t{1} << 20;
// Stretches announced to the drive ahead of their reads, so that a cold disk reads them in
// the background, many at a time, while the files before them are checked: up to this many,
// and this many bytes. Stretches that touch are announced as one range (announcing the gaps
// between others made a cold disk slower).
constexpr std::size_t kStretchesAhead = 1024;
constexpr uint64_t kAheadBytes = uint64_t{32} << 20;
constexpr uint64_t kHintGap = 0;

}  // namespace

void check_found_content(Session& outer, std::size_t first) {
  auto& found = outer.results.found;
  const auto& drives = outer.results.drives;
  std::unordered_map<std::string, const carve::FileType*> types;
  std::string key;
  // The files to check, with their types: only a rating that vouches for the content is worth
  // the read.
  std::vector<Check> checks;
  for (std::size_t i = first; i < static_cast<std::size_t>(found.found_count()); ++i) {
    const FoundFileRecord& r = found[i];
    if (r.quality < kIntactQuality || r.size <= 0) continue;
    const std::string_view ext = extension_of(r.name);
    if (ext.empty()) continue;
    // Most files of a volume share a few extensions: each is looked up in the catalogue once.
    key.assign(ext);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto known = types.find(key);
    if (known == types.end()) known = types.emplace(key, carve::type_for_extension(ext)).first;
    const carve::FileType* t = known->second;
    if (t == nullptr || t->starts == nullptr) continue;
    Check c;
    c.index = i;
    c.type = t;
    c.walk = t->walk != nullptr && r.size <= kWalkBytes;
    c.bytes = static_cast<std::size_t>(std::min<int64_t>(r.size, carve::kHeadBytes));
    // A start that lies as stored is read straight from the drive: the engine would give the
    // same bytes after reading the file's record again.
    if (r.first_lcn != 0 && r.drive_index >= 0 && static_cast<std::size_t>(r.drive_index) < drives.size()) {
      const uint64_t cluster = static_cast<uint64_t>(std::max(drives[static_cast<std::size_t>(r.drive_index)].cluster_size, 0));
      if (cluster != 0 && r.first_lcn <= UINT64_MAX / cluster / 2 && uint64_t{r.plain_clusters} * cluster >= (c.walk ? static_cast<uint64_t>(r.size) : c.bytes))
        c.at = r.first_lcn * cluster;
    }
    checks.push_back(c);
  }
  // In the order the files lie on the drive where the record tells it (their first cluster),
  // else in the scan's: the reads then go forward over the disk rather than back and forth.
  const auto first_cluster = [](const FoundFileRecord& r) -> uint64_t {
    return r.start_cluster != 0 ? r.start_cluster : r.first_lcn;
  };
  std::stable_sort(checks.begin(), checks.end(), [&](const Check& a, const Check& b) {
    const FoundFileRecord& x = found[a.index];
    const FoundFileRecord& y = found[b.index];
    if (x.drive_index != y.drive_index) return x.drive_index < y.drive_index;
    return first_cluster(x) < first_cluster(y);
  });
  // The plain starts, in stretches read from the drive's own source.
  std::vector<Stretch> stretches;
  std::unordered_map<char, std::unique_ptr<VolumeSource>> plain_sources;
  for (Check& c : checks) {
    if (c.at == 0) continue;
    const char letter = found[c.index].drive_letter;
    auto source = plain_sources.find(letter);
    if (source == plain_sources.end())
      source = plain_sources.emplace(letter, std::move(outer.sources.open(letter, false).source)).first;
    if (!source->second) {
      c.at = 0;
      continue;
    }
    const uint64_t end = c.at + c.bytes;
    Stretch* last = stretches.empty() ? nullptr : &stretches.back();
    if (last != nullptr && last->letter == letter && c.at >= last->from && c.at <= last->to + kStretchGap &&
        std::max(last->to, end) - last->from <= kStretchBytes) {
      last->to = std::max(last->to, end);
    } else {
      stretches.push_back({letter, c.at, end});
    }
    c.stretch = stretches.size() - 1;
  }
  // Where every file's record tells its first cluster (FAT, exFAT), the engine's reads for the
  // checks go in the order the files lie, and the drive is read in windows: one read serves
  // the files of a stretch of the disk. Elsewhere each file is read by itself. The backup
  // boot sectors stay as the drives decided them.
  std::set<char> in_order;
  std::set<char> unordered;
  for (const Check& c : checks) {
    if (c.at != 0) continue;
    (found[c.index].start_cluster != 0 ? in_order : unordered).insert(found[c.index].drive_letter);
  }
  for (const char letter : unordered) in_order.erase(letter);
  WindowedSourceProvider windowed(outer.sources, kCheckWindowBytes, in_order);
  for (const std::set<char>* letters : {&in_order, &unordered})
    for (const char letter : *letters) windowed.set_boot_backup(letter, outer.sources.boot_backup_of(letter));
  Session s{outer.results, outer.feedback, outer.ui, windowed};
  s.deep_scan = outer.deep_scan;
  s.carve = outer.carve;
  RunCache cache;
  s.run = &cache;

  std::unique_ptr<uint8_t[]> stretch_bytes(new uint8_t[kStretchBytes]);
  std::size_t loaded = SIZE_MAX;  // the stretch stretch_bytes holds
  uint64_t loaded_size = 0;       // how much of it could be read
  std::size_t announced = 0;      // stretches before this one were announced
  // While every stretch is already in memory, nothing is announced: a hint costs a system
  // call of its own. The first that is not starts the announcements ahead.
  bool cold = false;
  const auto load = [&](std::size_t n) {
    const Stretch& st = stretches[n];
    VolumeSource& source = *plain_sources[st.letter];
    const std::size_t length = static_cast<std::size_t>(st.to - st.from);
    loaded = n;
    if (!cold) {
      const int64_t held = source.read_if_held(stretch_bytes.get(), length, st.from);
      if (held >= 0) {
        loaded_size = static_cast<uint64_t>(held);
        return;
      }
      cold = true;
    }
    announced = std::max(announced, n + 1);
    if (announced <= n + kStretchesAhead / 2) {
      const std::size_t until = std::min(stretches.size(), n + 1 + kStretchesAhead);
      uint64_t budget = kAheadBytes;
      while (announced < until && budget >= kStretchBytes) {
        const Stretch& from = stretches[announced];
        uint64_t to = from.to;
        for (++announced; announced < until; ++announced) {
          const Stretch& next = stretches[announced];
          if (next.letter != from.letter || next.from < to || next.from > to + kHintGap ||
              next.to - from.from > kStretchBytes)
            break;
          to = next.to;
        }
        plain_sources[from.letter]->will_need(from.from, to - from.from);
        budget -= to - from.from;
      }
    }
    const int64_t got = source.read_at(stretch_bytes.get(), length, st.from);
    loaded_size = got > 0 ? static_cast<uint64_t>(got) : 0;
  };

  std::size_t done = 0;
  FileStart start;
  std::vector<uint8_t> whole;
  for (const Check& c : checks) {
    FoundFileRecord& r = found[c.index];
    const carve::FileType* t = c.type;
    if ((done++ & 63) == 0) {
      s.feedback.pump_messages();
      if (s.feedback.StopRequested) break;
    }
    ByteView bytes;
    const std::size_t head_bytes = std::min<std::size_t>(carve::kHeadBytes, static_cast<std::size_t>(r.size));
    bool plain = c.at != 0;
    if (plain) {
      if (loaded != c.stretch) load(c.stretch);
      const uint64_t from = c.at - stretches[c.stretch].from;
      // A stretch that did not read whole leaves its files to the engine, which reads what it can.
      plain = from + c.bytes <= loaded_size;
      if (plain) bytes = ByteView(stretch_bytes.get() + from, c.bytes);
    }
    if (!plain) {
      // The start first: most files that fail fail there, and a file that passes is read
      // whole for its walk only then.
      start = read_file_start(s, r, head_bytes);
      if (!start.readable) continue;
      bytes = ByteView(start.bytes.data(), start.bytes.size());
    }
    const ByteView head(bytes.data(), std::min(bytes.size(), carve::kHeadBytes));
    if (!t->starts(head)) {
      r.quality = 0;  // not the start of what the name says: someone else's bytes
      continue;
    }
    if (!c.walk) continue;
    if (plain && static_cast<std::size_t>(r.size) > head_bytes) {
      whole.resize(static_cast<std::size_t>(r.size));
      plain = plain_sources[r.drive_letter]->read_at(whole.data(), whole.size(), c.at) == r.size;
      if (plain) bytes = ByteView(whole.data(), whole.size());
    }
    if (!plain) {
      if (static_cast<std::size_t>(r.size) > head_bytes) start = read_file_start(s, r, static_cast<std::size_t>(r.size));
      if (!start.readable || start.bytes.size() < static_cast<std::size_t>(r.size)) continue;
      bytes = ByteView(start.bytes.data(), start.bytes.size());
    }
    if (bytes.size() < static_cast<std::size_t>(r.size)) continue;
    const carve::ReadAt read = [bytes](uint64_t offset, std::span<uint8_t> out) -> std::size_t {
      if (offset >= bytes.size()) return 0;
      const std::size_t n = std::min<std::size_t>(out.size(), bytes.size() - static_cast<std::size_t>(offset));
      std::copy_n(bytes.data() + offset, n, out.begin());
      return n;
    };
    const carve::WalkResult w = t->walk(read, static_cast<uint64_t>(r.size), kWalkReads);
    // A break after a stretch the walk found whole is where other bytes begin: no better than
    // "Middle", and no better than the share before it. A structure not recognised from its
    // start at all (good 0) says nothing about the clusters: the start test has spoken.
    if (w.outcome != carve::WalkResult::Outcome::Broken || w.good == 0) continue;
    const double share = std::max(1.0, std::nearbyint(100.0 * static_cast<double>(std::min<uint64_t>(w.good, r.size)) /
                                                      static_cast<double>(r.size)));
    r.quality = static_cast<int8_t>(std::min<double>({static_cast<double>(r.quality), share, kIntactQuality - 1.0}));
  }
}

}  // namespace norvex
