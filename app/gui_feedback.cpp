#include "gui_feedback.h"

#include <QScrollBar>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollBar>
#include <algorithm>
#include <limits>
#include <thread>

#include "recovery/size_text.h"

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

QString isolate_path(const QString& line) {
  // The path, file or folder a message ends with ("/media/card.img", "C:\\Photos\\x.jpg")
  // reads left to right inside a right-to-left line.
  static const QRegularExpression start(QStringLiteral("(?:^|\\s)([A-Za-z]:\\\\|/)"));
  const QRegularExpressionMatch m = start.match(line);
  if (!m.hasMatch()) return line;
  const qsizetype at = m.capturedStart(1);
  return line.left(at) + QChar(0x2066) + line.mid(at) + QChar(0x2069);  // LRI .. PDI
}

void GuiFeedback::out_text(std::string_view text, int kind, bool show) {
  QString line = qtext(text);
  if (QGuiApplication::layoutDirection() == Qt::RightToLeft) line = isolate_path(line);
  // The box comes first and the line appears once it is closed.
  if (show) box(line, kind);
  if (!log_) return;
  // The log follows its last line unless the user has scrolled up to read something.
  QScrollBar* bar = log_->verticalScrollBar();
  const bool following = bar->value() >= bar->maximum() - 1;
  log_->appendPlainText(line);
  if (following) bar->setValue(bar->maximum());
}

void GuiFeedback::error_box(std::string_view text) { box(qtext(text), kKindError); }

void GuiFeedback::pump_messages() {
  if (pump_delay.count() > 0) std::this_thread::sleep_for(pump_delay);
  if (since_pump_.isValid() && since_pump_.elapsed() < kPumpIntervalMs) return;
  flush();
  QCoreApplication::processEvents();
  since_pump_.start();
  if (running_ && on_batch && (!batch_shown_ || since_batch_.elapsed() >= kBatchIntervalMs)) {
    since_batch_.start();
    if (on_batch()) batch_shown_ = true;
  }
}

void GuiFeedback::begin_operation(bool bytes) {
  bytes_ = bytes;
  stage_ = false;
  stage_total = 0;
  stage_done = 0;
  running_ = true;
  stopped_ = false;
  since_start_.start();
  since_batch_.start();
  batch_shown_ = false;
  if (progress_) {
    progress_->setValue(0);
    progress_->setFormat("%p%");
  }
}

void GuiFeedback::begin_stage() {
  stage_ = true;
  since_start_.start();
  if (progress_) progress_->setValue(0);
  show_estimate();
}

void GuiFeedback::end_operation() {
  running_ = false;
  stopped_ = false;
  if (progress_) progress_->setFormat("%p%");
}

void GuiFeedback::show_estimate() {
  if (!progress_ || !running_) return;
  QString text = "%p%";
  if (bytes_ && undelete_total > 0) {
    text += "  " + qtext(size_text(undelete_done)).trimmed() + " / " + qtext(size_text(undelete_total)).trimmed();
  } else if (stage_ && stage_total > 0) {
    text += "  " + qtext(size_text(std::min(stage_done, stage_total))).trimmed() + " / " +
            qtext(size_text(stage_total)).trimmed();
  }
  const int64_t elapsed = since_start_.elapsed();
  const int value = progress_->value() - progress_->minimum();
  const int range = progress_->maximum() - progress_->minimum();
  // An estimate once the run has gone on a little and moved the bar.
  if (elapsed >= 2000 && value > 0 && range > value) {
    const int64_t left = static_cast<int64_t>(static_cast<double>(elapsed) * (range - value) / value / 1000.0 + 0.5);
    const QString clock = left >= 3600 ? QString("%1:%2:%3").arg(left / 3600).arg(left / 60 % 60, 2, 10, QChar('0')).arg(left % 60, 2, 10, QChar('0'))
                                       : QString("%1:%2").arg(left / 60).arg(left % 60, 2, 10, QChar('0'));
    text += "  " + (time_left_caption ? time_left_caption() : QString()) + clock;
  }
  progress_->setFormat(text);
}

void GuiFeedback::set_progress_max(int64_t max) {
  if (progress_) progress_->setMaximum(std::max(1, clamp_int(max)));
}

void GuiFeedback::set_progress_position(int64_t position) {
  if (!progress_) return;
  // After Stop the engines wind down and may report their end; the bar keeps the place the
  // work had reached when it was stopped.
  if (StopRequested && running_) stopped_ = true;
  if (stopped_) return;
  progress_->setValue(std::min(progress_->maximum(), clamp_int(position)));
  show_estimate();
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
