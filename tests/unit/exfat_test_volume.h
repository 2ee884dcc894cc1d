// An exFAT fixture image unpacked into a temporary folder and set up as drive c, with the
// session the engine operations take. Shared by the exFAT engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "exfat/exfat.h"
#include "i18n/ui_text.h"
#include "recovery/recording_feedback.h"
#include "base/session.h"
#include "support/test_support.h"

namespace norvex::test {

class ExfatTestVolume {
 public:
  explicit ExfatTestVolume(const std::string& fixture, char letter = 'c') {
    image = unpack_fixture(fixture, dir);
    sources.add(letter, image.string());
    DriveInfo d;
    d.letter = letter;
    if (const auto stats = read_exfat_volume_stats(sources, feedback, letter)) {
      d.fs_name = kExfatName;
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
    return scan_exfat_volume(session);
  }

  const FoundFileRecord* find(const std::string& name) const {
    for (const FoundFileRecord& r : results.found.entries())
      if (r.name == name) return &r;
    return nullptr;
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
