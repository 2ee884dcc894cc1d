// The Clean Disk dialog: one drive, any of three actions, "Start Clean". The actions run through
// the core's clean sequence; the dialog only keeps its own log and progress bar, locks its
// controls while cleaning and turns its start button into the stop button.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

#include "i18n/ui_text.h"
#include "base/feedback.h"
#include "base/scan_results.h"
#include "volume/volume_table.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QToolButton;

namespace norvex {

struct CleanDrive;

class CleanDialog : public QDialog {
  Q_OBJECT

 public:
  CleanDialog(const UiText& ui, const ScanResults& results, const VolumeTable& volumes, QWidget* parent = nullptr);
  ~CleanDialog() override;

  // Title (product name and text 92), the three boxes (93 to 95) and the idle start caption.
  void relabel(const QString& product_name);

  // Asks a yes/no question naming the drive and what it destroys (default No); replaceable
  // for tests.
  std::function<bool(const QString&)> confirm;
  // The drive a choice stands for (the mount is looked up now); replaceable for tests.
  std::function<CleanDrive(const DriveInfo&)> lookup_drive;

  bool cleaning() const { return cleaning_; }
  Feedback& feedback();

  // What the dialog does each time it is shown: empty log with the load line, the drive box
  // refilled with item 0 chosen, all boxes unticked.
  void prepare();

  void start_clicked();
  void stop_clicked();
  void drive_chosen(int index);

 protected:
  void showEvent(QShowEvent* e) override;
  void reject() override;

 private:
  class Sink;
  void lock(bool cleaning);
  QString destroys_text(const CleanDrive& drive) const;

  const UiText& ui_;
  const ScanResults& results_;
  const VolumeTable& volumes_;
  std::unique_ptr<Sink> sink_;
  bool cleaning_ = false;

  QComboBox* drive_box_ = nullptr;
  QCheckBox* directory_entries_ = nullptr;
  QCheckBox* cluster_tips_ = nullptr;
  QCheckBox* free_space_ = nullptr;
  QToolButton* start_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QToolButton* stop_ = nullptr;
};

}  // namespace norvex
