/*
 * Lets the user wipe one drive from a modal dialog. start_clicked reads the controls, turns the
 * chosen row into a drive through lookup_drive, asks confirm and then calls run_clean on the GUI
 * thread, between lock(true) and lock(false). The nested Sink carries log text and progress out of
 * that call, and its message pump lets clicks in while the call is still on the stack. Handlers
 * can therefore run in the middle of a clean: cleaning_ tells them so, and they answer by setting
 * StopRequested on the sink. The row order of the drive box is tied to results_.drives, with row 0
 * kept for the prompt.
 */
#include "clean_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QStatusBar>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "clean/clean_disk.h"
#include "log_time.h"

namespace norvex {
namespace {

QString u8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QString drive_item(const DriveInfo& d) {
  const QChar letter = QChar::fromLatin1(static_cast<char>(std::toupper(static_cast<unsigned char>(d.letter))));
  return QString(letter) + QStringLiteral(":\\  ") + u8(d.fs_name);
}

}  // namespace

// The dialog's own log and progress bar; the message pump keeps the dialog answering (the
// stop buttons) while an eraser runs, at most every 20 ms.
class CleanDialog::Sink : public Feedback {
 public:
  // Runs in the dialog's initialiser list, before log_ and progress_ are created, so it must not
  // touch any widget.
  explicit Sink(CleanDialog& dialog) : dialog_(dialog) { timer_.start(); }

  void out_text(std::string_view text, int kind, bool show) override {
    const QString line = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    // The box is modal, so the line reaches the log only after the user has closed it.
    if (show) box(line, kind);
    dialog_.log_->appendPlainText(line);
  }
  void error_box(std::string_view text) override {
    box(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), kKindError);
  }
  void pump_messages() override {
    if (timer_.elapsed() < 20) return;
    // Restarted before the events are handled, so a nested call made from a handler within 20 ms
    // returns at once.
    timer_.restart();
    QApplication::processEvents();
  }
  // Zero or a negative maximum becomes 100, which makes positions count as percent and keeps the
  // division below from dividing by zero.
  void set_progress_max(int64_t max) override { max_ = max > 0 ? max : 100; }
  void set_progress_position(int64_t position) override {
    // Multiplying first keeps the precision of the integer division: position 3 of 8 gives 300 / 8
    // = 37, where dividing first would give 0.
    dialog_.progress_->setValue(static_cast<int>(max_ > 0 ? position * 100 / max_ : 0));
  }

 private:
  void box(const QString& text, int kind) {
    if (kind == kKindError) {
      QMessageBox::critical(&dialog_, dialog_.windowTitle(), text);
    } else {
      QMessageBox::information(&dialog_, dialog_.windowTitle(), text);
    }
  }

  CleanDialog& dialog_;
  QElapsedTimer timer_;
  int64_t max_ = 100;
};

// The texts, scan results and volume table are held by reference and must outlive the dialog. No
// captions are set here; relabel() supplies them.
CleanDialog::CleanDialog(const UiText& ui, const ScanResults& results, const VolumeTable& volumes, QWidget* parent)
    : QDialog(parent), ui_(ui), results_(results), volumes_(volumes), sink_(std::make_unique<Sink>(*this)) {
  setObjectName(QStringLiteral("T_cleanForm"));
  setModal(true);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

  drive_box_ = new QComboBox(this);
  drive_box_->setObjectName(QStringLiteral("CleanDriveALComboBox"));
  drive_box_->setEditable(false);
  directory_entries_ = new QCheckBox(this);
  directory_entries_->setObjectName(QStringLiteral("DirectoryEntriesHTMLCheckBox"));
  cluster_tips_ = new QCheckBox(this);
  cluster_tips_->setObjectName(QStringLiteral("ClusterTipsHTMLCheckBox"));
  free_space_ = new QCheckBox(this);
  free_space_->setObjectName(QStringLiteral("FreeSpaceHTMLCheckBox"));
  start_ = new QToolButton(this);
  start_->setObjectName(QStringLiteral("CleanAdvToolButton"));
  start_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  start_->setIcon(style()->standardIcon(QStyle::SP_DriveHDIcon));
  start_->setIconSize(QSize(32, 32));
  start_->setMinimumWidth(96);
  log_ = new QPlainTextEdit(this);
  log_->setObjectName(QStringLiteral("AdvMemo"));
  log_->setReadOnly(true);
  log_->setAccessibleName(QStringLiteral("Log"));
  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("ProgressPanel"));
  progress_->setRange(0, 100);
  progress_->setToolTip(QStringLiteral("Progress bar"));
  progress_->setAlignment(Qt::AlignCenter);
  stop_ = new QToolButton(this);
  stop_->setObjectName(QStringLiteral("StopButton"));
  stop_->setIcon(style()->standardIcon(QStyle::SP_BrowserStop));
  stop_->setToolTip(QStringLiteral("Stop"));
  stop_->setAccessibleName(QStringLiteral("Stop"));
  stop_->setEnabled(false);

  auto* boxes = new QVBoxLayout;
  boxes->addWidget(drive_box_);
  boxes->addWidget(directory_entries_);
  boxes->addWidget(cluster_tips_);
  boxes->addWidget(free_space_);
  auto* top = new QHBoxLayout;
  top->addLayout(boxes, 1);
  top->addWidget(start_, 0, Qt::AlignTop);
  auto* bar = new QStatusBar(this);
  bar->setObjectName(QStringLiteral("MainStatusBar"));
  bar->setSizeGripEnabled(false);
  bar->addWidget(progress_, 1);
  bar->addPermanentWidget(stop_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(log_, 1);
  layout->addWidget(bar);
  resize(420, 280);

  // Both hooks get a default here because start_clicked calls them without testing them, and
  // calling an empty std::function throws.
  lookup_drive = [this](const DriveInfo& d) { return clean_drive(volumes_, d); };
  confirm = [this](const QString& question) {
    return QMessageBox::question(this, windowTitle(), question, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
  };

  // activated fires only for a choice made by the user, so the setCurrentIndex(0) in prepare()
  // does not run drive_chosen.
  connect(drive_box_, &QComboBox::activated, this, &CleanDialog::drive_chosen);
  connect(start_, &QToolButton::clicked, this, &CleanDialog::start_clicked);
  connect(stop_, &QToolButton::clicked, this, &CleanDialog::stop_clicked);
}

// Defined here because unique_ptr needs the complete Sink type to delete it, and the header only
// declares it.
CleanDialog::~CleanDialog() = default;

Feedback& CleanDialog::feedback() { return *sink_; }

void CleanDialog::relabel(const QString& product_name) {
  setWindowTitle(product_name + u8(ui_(92)));
  directory_entries_->setText(u8(ui_(93)));
  cluster_tips_->setText(u8(ui_(94)));
  free_space_->setText(u8(ui_(95)));
  // While a clean runs the button carries the stop caption set by lock(), which must stay;
  // lock(false) brings the idle text back in the current language.
  if (!cleaning_) start_->setText(u8(ui_(96)));
  start_->setAccessibleName(start_->text());
  // The box is empty until prepare() has run once, so there may be no prompt row to rename yet.
  if (drive_box_->count() > 0) drive_box_->setItemText(0, u8(ui_(98)));
}

void CleanDialog::prepare() {
  log_->clear();
  sink_->out_text(ui_(99) + log_time_text(QDateTime::currentDateTime()).toStdString(), kKindPlain, false);
  drive_box_->clear();
  drive_box_->addItem(u8(ui_(98)));
  // Row i + 1 stands for drives[i]; drive_chosen and start_clicked subtract the 1 again. A changed
  // drive list needs a new prepare() to keep the two in step.
  for (const DriveInfo& d : results_.drives) drive_box_->addItem(drive_item(d));
  drive_box_->setCurrentIndex(0);
  for (QCheckBox* b : {directory_entries_, cluster_tips_, free_space_}) b->setChecked(false);
  progress_->setValue(0);
}

// Each showing places the dialog 400 pixels right of and 120 below the parent's corner and starts
// from fresh controls, so nothing ticked earlier survives to the next opening.
void CleanDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (parentWidget()) move(parentWidget()->geometry().topLeft() + QPoint(400, 120));
  prepare();
}

void CleanDialog::reject() {
  // Closing while an action runs stops it first; the dialog hides once the action has ended.
  if (cleaning_) {
    sink_->StopRequested = true;
    return;
  }
  QDialog::reject();
}

void CleanDialog::drive_chosen(int index) {
  // "[Select drive]" names no drive: the box stays as it was.
  if (index < 1 || static_cast<std::size_t>(index - 1) >= results_.drives.size()) return;
  // An exact, case-sensitive comparison: any other file system name disables the directory entries
  // box.
  const bool ntfs = results_.drives[static_cast<std::size_t>(index - 1)].fs_name == "NTFS";
  directory_entries_->setEnabled(ntfs);
  // A tick made for an earlier NTFS drive must not stay behind on a box the user can no longer
  // change.
  if (!ntfs) directory_entries_->setChecked(false);
}

// Only raises a flag. The button is enabled only during a clean, so the click arrives through the
// sink's message pump with run_clean still active.
void CleanDialog::stop_clicked() { sink_->StopRequested = true; }

QString CleanDialog::destroys_text(const CleanDrive& drive) const {
  QStringList what;
  if (directory_entries_->isChecked()) what << directory_entries_->text();
  if (cluster_tips_->isChecked()) what << cluster_tips_->text();
  if (free_space_->isChecked()) what << free_space_->text();
  const QString where = drive.mount ? QString::fromStdString(drive.mount->mount_point) : QString();
  return QStringLiteral("%1:\\ (%2)%3\n\n%4\n\nEverything deleted on this drive becomes unrecoverable. Go on?")
      .arg(QChar::fromLatin1(static_cast<char>(std::toupper(static_cast<unsigned char>(drive.letter)))))
      .arg(QString::fromStdString(drive.fs_name))
      .arg(where.isEmpty() ? QString() : QStringLiteral(" ") + where)
      .arg(what.join(QStringLiteral(", ")));
}

void CleanDialog::start_clicked() {
  // The same button stops a running clean. Without this test a click let in by the message pump
  // would start a second clean inside the first.
  if (cleaning_) {
    sink_->StopRequested = true;
    return;
  }
  const int index = drive_box_->currentIndex();
  CleanActions actions;
  actions.directory_entries = directory_entries_->isChecked() && directory_entries_->isEnabled();
  actions.cluster_tips = cluster_tips_->isChecked();
  actions.free_space = free_space_->isChecked();
  // Stays empty for the prompt row and for an empty box, whose current index is -1.
  std::optional<CleanDrive> drive;
  if (index >= 1 && static_cast<std::size_t>(index - 1) < results_.drives.size()) {
    drive = lookup_drive(results_.drives[static_cast<std::size_t>(index - 1)]);
  }
  // The confirmation comes only when the clean can start: a drive and an action.
  if (drive && actions.any() && !confirm(destroys_text(*drive))) return;
  PatternBlocks patterns;
  lock(true);
  // Also reached with no drive or no action chosen: run_clean then gets a null pointer or an empty
  // set of actions. The pointer refers to the local optional and is valid only during this call.
  run_clean(*sink_, ui_, patterns, drive ? &*drive : nullptr, actions);
  lock(false);
}

void CleanDialog::lock(bool cleaning) {
  cleaning_ = cleaning;
  drive_box_->setEnabled(!cleaning);
  cluster_tips_->setEnabled(!cleaning);
  free_space_->setEnabled(!cleaning);
  if (cleaning) {
    // Saved before the box is disabled, so that unlocking can restore it; for a drive without NTFS
    // it was disabled already and has to stay so. Two calls of lock(true) in a row would save
    // false, which the cleaning_ test in start_clicked prevents.
    directory_entries_->setProperty("enabled_before", directory_entries_->isEnabled());
    directory_entries_->setEnabled(false);
  } else {
    directory_entries_->setEnabled(directory_entries_->property("enabled_before").toBool());
  }
  stop_->setEnabled(cleaning);
  start_->setText(u8(ui_(cleaning ? 97 : 96)));
  start_->setAccessibleName(start_->text());
  // Cleared after the run so that a stop request does not carry over into the next clean.
  if (!cleaning) sink_->StopRequested = false;
}

}  // namespace norvex
