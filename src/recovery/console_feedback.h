// The console's Feedback: log lines and message boxes as text streams, Ctrl+C as the Stop
// button. For the command-line front end.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "base/feedback.h"

namespace norvex {

class ConsoleFeedback : public Feedback {
 public:
  struct Options {
    std::FILE* log = stdout;      // out_text lines
    std::FILE* boxes = stderr;    // what a window would show in a message box
    std::FILE* progress = nullptr;  // percentage and file counter; drawn only on a terminal
    bool catch_sigint = true;     // Ctrl+C, SIGTERM and SIGHUP request a stop instead of ending the process
  };

  ConsoleFeedback();
  explicit ConsoleFeedback(Options options);
  ~ConsoleFeedback() override;
  ConsoleFeedback(const ConsoleFeedback&) = delete;
  ConsoleFeedback& operator=(const ConsoleFeedback&) = delete;

  void out_text(std::string_view text, int kind, bool show) override;
  void error_box(std::string_view text) override;
  // Turns a Ctrl+C that arrived since the last call into StopRequested. One load when none did.
  void pump_messages() override;
  void set_progress_max(int64_t max) override;
  void set_progress_position(int64_t position) override;
  void set_file_counter(std::string_view text) override;

  // True once Ctrl+C was pressed while this sink was installed.
  bool interrupted() const;

 private:
  void draw_progress(bool force);
  void clear_progress();

  Options options_;
  bool handler_installed_ = false;
  bool interrupted_ = false;
  bool progress_on_terminal_ = false;
  bool progress_drawn_ = false;
  int64_t progress_max_ = 0;
  int64_t progress_position_ = 0;
  int last_percent_ = -1;
  std::string counter_;
  std::chrono::steady_clock::time_point last_draw_{};
  struct SavedHandler;
  std::unique_ptr<SavedHandler> saved_;
};

// Text for a terminal: control characters (C0, DEL and C1) become '?', so that names read
// from a disk cannot move the cursor, retitle the window or hide other lines.
std::string console_safe(std::string_view text);
// True when console_safe would change the text (it holds a C0 or C1 control character).
bool needs_console_safe(std::string_view text);

}  // namespace norvex
