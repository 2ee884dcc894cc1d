// The CLI's feedback: log lines and message-box texts go to standard error, progress (the
// percentage and the "Files: " counter) is drawn on standard error only when it is a terminal,
// and Ctrl+C asks the running operation to stop as the window's Stop button does.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "recovery/feedback.h"

namespace norvex::cli {

class ConsoleSink : public Feedback {
 public:
  ConsoleSink();
  ~ConsoleSink() override;

  // Installs the SIGINT handler: the first Ctrl+C asks for a stop, a second one ends the
  // program at once.
  static void install_interrupt_handler();
  // True once Ctrl+C was pressed in this run.
  static bool interrupted();

  void out_text(std::string_view text, int kind, bool show) override;
  void error_box(std::string_view text) override;
  void pump_messages() override;
  void set_progress_max(int64_t max) override;
  void set_progress_position(int64_t position) override;
  void set_file_counter(std::string_view text) override;

  // Ends the progress line so that later output starts on a fresh line.
  void finish_progress();

  // Test aid: each pump waits this long, so that a test can interrupt a run of a small volume.
  std::chrono::milliseconds pump_delay{0};

 private:
  void draw_progress(bool force);
  void clear_progress();

  bool tty_ = false;
  bool drawn_ = false;
  int64_t max_ = 100;
  int64_t position_ = 0;
  std::string counter_;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace norvex::cli
