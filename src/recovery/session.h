// What an engine operation works with: the application's scan results, the feedback sink,
// the UI texts and the sources behind the drive letters.
#pragma once

#include "i18n/ui_text.h"
#include "recovery/feedback.h"
#include "recovery/scan_results.h"
#include "volume/source.h"

namespace norvex {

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
