/*
 * Keeps what an operation reports in plain members for later inspection. The pump call can also
 * steer the operation, through the stop flag or the hook.
 */
#include "recovery/recording_feedback.h"

namespace norvex {

void RecordingFeedback::out_text(std::string_view text, int kind, bool show) {
  if (show) boxes.emplace_back(text);
  lines.push_back({std::string(text), kind, show});
}

void RecordingFeedback::error_box(std::string_view text) { boxes.emplace_back(text); }

void RecordingFeedback::pump_messages() {
  ++pumps;
  // The count has already gone up, so a setting of 3 sets the flag on the third pump, before the
  // hook runs.
  if (stop_after_pumps > 0 && pumps >= stop_after_pumps) StopRequested = true;
  if (on_pump) on_pump(*this);
}

void RecordingFeedback::set_progress_position(int64_t position) {
  if (keep_progress) progress_positions.push_back(position);
  else if (progress_positions.empty()) progress_positions.push_back(position);
  else progress_positions.back() = position;
}

bool RecordingFeedback::logged(std::string_view part) const {
  for (const Line& l : lines)
    if (l.text.find(part) != std::string::npos) return true;
  return false;
}

std::string RecordingFeedback::log() const {
  std::string all;
  for (const Line& l : lines) all += l.text + "\n";
  return all;
}

}  // namespace norvex
