#include "recovery/content_check.h"

#include <algorithm>
#include <cctype>
#include <cmath>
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

void check_found_content(Session& outer, std::size_t first) {
  auto& found = outer.results.found;
  std::unordered_map<std::string, const carve::FileType*> types;
  std::string key;
  // The files to check, with their types: only a rating that vouches for the content is worth
  // the read.
  std::vector<std::pair<std::size_t, const carve::FileType*>> checks;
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
    if (known->second != nullptr && known->second->starts != nullptr) checks.emplace_back(i, known->second);
  }
  // In the order the files lie on the drive where the record tells it (their first cluster),
  // else in the scan's: the reads then go forward over the disk rather than back and forth.
  std::stable_sort(checks.begin(), checks.end(), [&](const auto& a, const auto& b) {
    const FoundFileRecord& x = found[a.first];
    const FoundFileRecord& y = found[b.first];
    if (x.drive_index != y.drive_index) return x.drive_index < y.drive_index;
    return x.start_cluster < y.start_cluster;
  });
  // Where every file's record tells its first cluster (FAT, exFAT), the checks read the files
  // in the order they lie, and the drive is read in windows: one read serves the files of a
  // stretch of the disk. Elsewhere (NTFS keeps no first cluster in the record) each file is
  // read by itself. The backup boot sectors stay as the drives decided them.
  std::set<char> in_order;
  std::set<char> unordered;
  for (const auto& check : checks)
    (found[check.first].start_cluster != 0 ? in_order : unordered).insert(found[check.first].drive_letter);
  for (const char letter : unordered) in_order.erase(letter);
  WindowedSourceProvider windowed(outer.sources, kCheckWindowBytes, in_order);
  for (const std::set<char>* letters : {&in_order, &unordered})
    for (const char letter : *letters) windowed.set_boot_backup(letter, outer.sources.boot_backup_of(letter));
  Session s{outer.results, outer.feedback, outer.ui, windowed};
  s.deep_scan = outer.deep_scan;
  s.carve = outer.carve;
  RunCache cache;
  s.run = &cache;
  std::size_t done = 0;
  for (const auto& [i, t] : checks) {
    FoundFileRecord& r = found[i];
    if ((done++ & 63) == 0) {
      s.feedback.pump_messages();
      if (s.feedback.StopRequested) break;
    }
    const bool walk = t->walk != nullptr && r.size <= kWalkBytes;
    // The start first: most files that fail fail there, and a file that passes is read whole
    // for its walk only then.
    const std::size_t head_bytes = std::min<std::size_t>(carve::kHeadBytes, static_cast<std::size_t>(r.size));
    FileStart start = read_file_start(s, r, head_bytes);
    if (!start.readable) continue;
    const ByteView head(start.bytes.data(), std::min(start.bytes.size(), carve::kHeadBytes));
    if (!t->starts(head)) {
      r.quality = 0;  // not the start of what the name says: someone else's bytes
      continue;
    }
    if (!walk) continue;
    if (static_cast<std::size_t>(r.size) > head_bytes) start = read_file_start(s, r, static_cast<std::size_t>(r.size));
    if (!start.readable || start.bytes.size() < static_cast<std::size_t>(r.size)) continue;
    const std::vector<uint8_t>& bytes = start.bytes;
    const carve::ReadAt read = [&bytes](uint64_t offset, std::span<uint8_t> out) -> std::size_t {
      if (offset >= bytes.size()) return 0;
      const std::size_t n = std::min<std::size_t>(out.size(), bytes.size() - static_cast<std::size_t>(offset));
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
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
