// What an engine operation works with: the application's scan results, the feedback sink,
// the UI texts and the sources behind the drive letters.
#pragma once

#include "base/feedback.h"
#include "base/scan_results.h"
#include "i18n/ui_text.h"

namespace norvex {

// Implemented by the volume layer (volume/source.h), which sits above this one.
class SourceProvider;

struct Session {
  ScanResults& results;
  Feedback& feedback;
  const UiText& ui;
  SourceProvider& sources;
  // Deep scan (FAT): after the folder walk, also look through the free clusters for folders
  // and directory clusters the walk could not reach. Off: the walk alone.
  bool deep_scan = false;
};

}  // namespace norvex
