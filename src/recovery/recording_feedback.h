// Feedback sinks that need no window: one that records everything (tests, fuzzers) and one
// that writes to the console (the CLI).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/feedback.h"

namespace norvex {

class RecordingFeedback : public Feedback {
 public:
  struct Line {
    std::string text;
    int kind;
    bool shown;
  };
  std::vector<Line> lines;
  std::vector<std::string> boxes;  // error_box texts and shown out_text texts
  std::vector<int64_t> progress_positions;
  int64_t progress_max = 0;
  std::string file_counter;
  int64_t pumps = 0;
  bool keep_progress = false;  // record every position (off by default: scans set many)
  // When > 0, StopRequested is set on the pump with this number (1-based).
  int64_t stop_after_pumps = 0;
  // Called on every pump, for tests that need to act mid-operation.
  std::function<void(RecordingFeedback&)> on_pump;

  void out_text(std::string_view text, int kind, bool show) override;
  void error_box(std::string_view text) override;
  void pump_messages() override;
  void set_progress_max(int64_t max) override { progress_max = max; }
  void set_progress_position(int64_t position) override;
  void set_file_counter(std::string_view text) override { file_counter = std::string(text); }

  // True when some log line contains `part`.
  bool logged(std::string_view part) const;
  std::string log() const;
};

}  // namespace norvex
