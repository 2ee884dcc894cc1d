// A FAT fixture image unpacked into a temporary folder and set up as drive c, with the
// session the engine operations take. Shared by the FAT engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "fat/fat.h"
#include "i18n/ui_text.h"
#include "recovery/recording_feedback.h"
#include "base/session.h"
#include "support/test_support.h"

namespace norvex::test {

class FatTestVolume {
 public:
  explicit FatTestVolume(const std::string& fixture, char letter = 'c') {
    image = unpack_fixture(fixture, dir);
    sources.add(letter, image.string());
    DriveInfo d;
    d.letter = letter;
    const auto stats = read_fat_volume_stats(sources, feedback, letter);
    if (stats) {
      d.fs_name = stats->fat_bits == 32 ? "FAT32" : "FAT";
      d.cluster_size = static_cast<int32_t>(stats->cluster_size);
      d.total_bytes = static_cast<int64_t>(stats->total_bytes);
      d.free_bytes = static_cast<int64_t>(stats->free_bytes);
    }
    results.drives.push_back(d);
    results.current_drive = 0;
  }

  bool scan() {
    results.clear_for_scan();
    feedback.StopRequested = false;
    return scan_fat_volume(session);
  }

  // The found record with this name, or null.
  const FoundFileRecord* find(const std::string& name) const {
    for (const FoundFileRecord& r : results.found.entries())
      if (r.name == name) return &r;
    return nullptr;
  }
  int count(const std::string& name) const {
    int n = 0;
    for (const FoundFileRecord& r : results.found.entries()) n += r.name == name;
    return n;
  }

  TempDir dir;
  std::filesystem::path image;
  PathSourceProvider sources;
  RecordingFeedback feedback;
  UiText ui;
  ScanResults results;
  Session session{results, feedback, ui, sources};
};

}  // namespace norvex::test

namespace norvex::test {

// The whole image in one read (the shared read_file goes byte by byte through a stream
// iterator, slow for the 40 MiB FAT32 image).
inline std::vector<uint8_t> read_image(const std::filesystem::path& path) {
  std::vector<uint8_t> v(std::filesystem::file_size(path));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  const std::size_t got = f ? std::fread(v.data(), 1, v.size(), f) : 0;
  if (f) std::fclose(f);
  v.resize(got);
  return v;
}

// The content the fixture builder gives a file: byte i is bits 24-31 of
// (i + seed * 1000003) * 2654435761 in 32-bit arithmetic.
inline std::vector<uint8_t> fat_pattern(std::size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>((static_cast<uint32_t>(i + seed * 1000003u) * 2654435761u) >> 24);
  return v;
}

}  // namespace norvex::test
