// The window's Feedback: log lines go to the log memo, message boxes are modal boxes over the
// window, the progress panel and the file counter are status bar panels. The engines call
// pump_messages once per unit of work; it lets Qt handle pending events (repaint, a Stop
// click) at most every 20 ms, so a call per MFT record costs one clock read. The bar shows the
// place the work has reached (after Stop: where it stopped), the bytes of an undelete and an
// estimate of the time left.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <chrono>
#include <functional>
#include <string>

#include "base/feedback.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QWidget;

namespace norvex::gui {

// In a right-to-left interface: the line with the path it ends with isolated left to right.
QString isolate_path(const QString& line);

class GuiFeedback : public Feedback {
 public:
  void out_text(std::string_view text, int kind, bool show) override;
  void error_box(std::string_view text) override;
  void pump_messages() override;
  void set_progress_max(int64_t max) override;
  void set_progress_position(int64_t position) override;
  void set_file_counter(std::string_view text) override;
  // The bar shows the stage's bytes done of its total; the time left is measured from here.
  void begin_stage() override;

  // The controls the sink writes to; any may be null.
  void bind(QWidget* box_parent, QPlainTextEdit* log, QProgressBar* progress, QLabel* counter);
  // Shows what was held back for the next pump (the file counter) at once.
  void flush();
  // A long operation starts: the bar starts at 0 and the time left is measured from now. With
  // `bytes` set, the bar also shows the undelete byte counters.
  void begin_operation(bool bytes);
  // The operation has ended: the bar keeps the place where the work stopped, without the
  // estimate.
  void end_operation();
  // Texts the bar shows beside the percentage ("Time left: "); set by the window.
  std::function<QString()> time_left_caption;
  // Called from the pump while an operation runs, so the window can show what the run has
  // found so far: at every pump until it first returns true (the first files show at once),
  // then at most every few hundred milliseconds.
  std::function<bool()> on_batch;
  static constexpr int kBatchIntervalMs = 300;

  // Shows a message box (kind as out_text's). The window's default is a modal box; tests
  // replace it to record the box instead of waiting for a click.
  std::function<void(const QString& text, int kind)> show_box;

  // Test aid: every unit of work takes at least this long, so a test can stop a run of a
  // small volume while it is going on.
  std::chrono::microseconds pump_delay{0};
  static constexpr int kPumpIntervalMs = 20;

 private:
  void box(const QString& text, int kind);

  QWidget* box_parent_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* counter_ = nullptr;
  std::string counter_text_;
  bool counter_dirty_ = false;
  QElapsedTimer since_pump_;
  QElapsedTimer since_start_;
  QElapsedTimer since_batch_;
  bool bytes_ = false;
  bool stage_ = false;
  bool running_ = false;
  bool stopped_ = false;  // Stop was pressed: the bar stays where the work was
  bool batch_shown_ = false;
  void show_estimate();
};

}  // namespace norvex::gui
