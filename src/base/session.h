// What an engine operation works with: the application's scan results, the feedback sink,
// the UI texts and the sources behind the drive letters.
#pragma once

#include <map>
#include <memory>
#include <utility>

#include "base/feedback.h"
#include "base/scan_results.h"
#include "i18n/ui_text.h"

namespace norvex {

// Implemented by the volume layer (volume/source.h), which sits above this one.
class SourceProvider;

// What one run over many files (a batch of restores) keeps from one file to the next: an
// engine's opened volume, the folder last restored into. The run owns it and drops it when it
// ends, so nothing outlives a run that the volume or the destination could change under;
// without one every file starts afresh.
class RunCache {
 public:
  struct Entry {
    virtual ~Entry() = default;
  };
  // The entry kept under (owner, letter), or null.
  Entry* find(const void* owner, char letter) const {
    const auto it = entries_.find({owner, letter});
    return it == entries_.end() ? nullptr : it->second.get();
  }
  // Keeps `entry` under (owner, letter), replacing what was there.
  Entry& put(const void* owner, char letter, std::unique_ptr<Entry> entry) {
    auto& slot = entries_[{owner, letter}];
    slot = std::move(entry);
    return *slot;
  }

 private:
  std::map<std::pair<const void*, char>, std::unique_ptr<Entry>> entries_;
};

struct Session {
  ScanResults& results;
  Feedback& feedback;
  const UiText& ui;
  SourceProvider& sources;
  // Deep scan: after the walk, also look through the free clusters for folders, directory
  // clusters (FAT, exFAT) and file records (NTFS) the walk could not reach. Off: the walk alone.
  bool deep_scan = false;
  // Search file contents: after the metadata scan, also search the free space not claimed by
  // any listed file for files by their content, and search sources without a recognised file
  // system whole. Off: metadata only.
  bool carve = false;
  // Set while a batch of restores runs (see RunCache); null otherwise.
  RunCache* run = nullptr;
};

}  // namespace norvex
