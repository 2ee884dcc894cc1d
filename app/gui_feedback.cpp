#include "gui_feedback.h"

#include <QScrollBar>

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <algorithm>
#include <limits>
#include <thread>

namespace norvex::gui {

namespace {

QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

int clamp_int(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, 0, std::numeric_limits<int>::max()));
}

}  // namespace

void GuiFeedback::bind(QWidget* box_parent, QPlainTextEdit* log, QProgressBar* progress, QLabel* counter) {
  box_parent_ = box_parent;
  log_ = log;
  progress_ = progress;
  counter_ = counter;
}

void GuiFeedback::box(const QString& text, int kind) {
  if (show_box) {
    show_box(text, kind);
    return;
  }
  const QString title = QCoreApplication::applicationName();
  switch (kind) {
    case kKindError:
      QMessageBox::critical(box_parent_, title, text);
      break;
    case kKindInformation:
      QMessageBox::information(box_parent_, title, text);
      break;
    default: {
      QMessageBox plain(QMessageBox::NoIcon, title, text, QMessageBox::Ok, box_parent_);
      plain.exec();
    }
  }
}

void GuiFeedback::out_text(std::string_view text, int kind, bool show) {
  const QString line = qtext(text);
  // The box comes first and the line appears once it is closed.
  if (show) box(line, kind);
  if (log_) {
    log_->appendPlainText(line);
    // The newest line stays in sight, also after the user scrolled up.
    log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
  }
}

void GuiFeedback::error_box(std::string_view text) { box(qtext(text), kKindError); }

void GuiFeedback::pump_messages() {
  if (pump_delay.count() > 0) std::this_thread::sleep_for(pump_delay);
  if (since_pump_.isValid() && since_pump_.elapsed() < kPumpIntervalMs) return;
  flush();
  QCoreApplication::processEvents();
  since_pump_.start();
}

void GuiFeedback::set_progress_max(int64_t max) {
  if (progress_) progress_->setMaximum(std::max(1, clamp_int(max)));
}

void GuiFeedback::set_progress_position(int64_t position) {
  if (progress_) progress_->setValue(std::min(progress_->maximum(), clamp_int(position)));
}

void GuiFeedback::set_file_counter(std::string_view text) {
  // Engines set the counter for every file they find: the label takes the latest text at the
  // next pump rather than laying out each one.
  counter_text_.assign(text);
  counter_dirty_ = true;
}

void GuiFeedback::flush() {
  if (counter_dirty_ && counter_) counter_->setText(qtext(counter_text_));
  counter_dirty_ = false;
}

}  // namespace norvex::gui
