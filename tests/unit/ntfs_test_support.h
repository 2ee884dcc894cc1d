// Helpers shared by the NTFS engine tests: the fixture contents (mirroring
// tests/fixtures/builders/ntfs_content.py), a session over an unpacked image, and access to
// the scan's findings by name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "i18n/ui_text.h"
#include "ntfs/ntfs.h"
#include "recovery/recording_feedback.h"
#include "base/scan_results.h"
#include "base/session.h"
#include "support/test_support.h"
#include "volume/source.h"

namespace norvex::test {

// Bytes of a linear congruential generator: content that does not compress.
inline std::vector<uint8_t> noise(uint32_t seed, std::size_t size) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>((x >> 16) & 0xFF);
  }
  return out;
}

// Numbered text lines: content that compresses well.
inline std::vector<uint8_t> text(int seed, std::size_t size) {
  std::vector<uint8_t> out;
  for (int line = 0; out.size() < size; ++line) {
    char buf[96];
    const int n = std::snprintf(buf, sizeof buf, "%d:%06d the quick brown fox jumps over the lazy dog\n", seed, line);
    out.insert(out.end(), buf, buf + n);
  }
  out.resize(size);
  return out;
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// "key value" lines of a fixture's .facts file.
inline std::map<std::string, uint64_t> read_facts(const std::string& name) {
  std::map<std::string, uint64_t> facts;
  std::ifstream in(fixture_path(name));
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) facts[key] = value;
  return facts;
}

// One NTFS image unpacked into a temporary folder and served as drive c, with the scan
// results, feedback and texts an engine operation needs.
struct NtfsImage {
  explicit NtfsImage(const std::string& fixture) : image(unpack_fixture(fixture, dir)) {
    sources.add('c', image.string());
    DriveInfo d;
    d.letter = 'c';
    d.fs_name = "NTFS";
    d.engine = &ntfs_engine();
    results.drives.push_back(d);
    results.current_drive = 0;
  }
  Session session() { return Session{results, feedback, ui, sources}; }
  std::vector<uint8_t> bytes() const { return read_file(image); }
  // The found file with this name, or nullptr.
  const FoundFileRecord* found(const std::string& name) const {
    for (const auto& r : results.found.entries())
      if (r.name == name) return &r;
    return nullptr;
  }

  TempDir dir;
  std::filesystem::path image;
  PathSourceProvider sources;
  ScanResults results;
  RecordingFeedback feedback;
  UiText ui;
};

}  // namespace norvex::test
