/*
 * Adds saving to the window: a drive copied to an image, the result list, and a report of the last
 * undelete. Each action checks the chosen path, then starts a dialog with its own worker thread;
 * the worker posts progress and its end to the window's thread, where the dialog joins it and
 * calls back ReportActions. dialog_ and saving_ mark a copy or save under way and disable the
 * actions meanwhile. Restore outcomes gather in restored_ through the window's callbacks. The
 * window's menu, label and Start button must exist beforehand, as the constructor looks them up
 * once by name.
 */
#include "report_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <atomic>
#include <climits>
#include <filesystem>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "drive_panel.h"
#include "main_window.h"
#include "output.h"
#include "recovery/size_text.h"
#include "recovery/workflows.h"
#include "report_files.h"
#include "same_device.h"

namespace norvex::gui {
namespace {

namespace fs = std::filesystem;

QString u8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A menu entry's caption without its ellipsis, for a dialog's title.
QString title_of(const std::string& caption) {
  QString t = u8(caption);
  if (t.endsWith(QChar(0x2026))) t.chop(1);
  return t.trimmed();
}

// Rounds to the nearest second: 3661.4 gives 01:01:01. A negative or non-finite estimate has no
// time to show and gives dashes.
QString clock_text(double seconds) {
  if (seconds < 0 || !std::isfinite(seconds)) return QStringLiteral("--:--:--");
  const auto s = static_cast<long long>(seconds + 0.5);
  return QString::asprintf("%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
}

// Compares device and inode, so two paths to one file match even through a symbolic link. False
// when either path cannot be examined, as with an image that does not exist yet.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

enum class ListFormat { kCsv, kJson, kDfxml };

const QString kCsvFilter = QStringLiteral("CSV (*.csv)");
const QString kJsonFilter = QStringLiteral("JSON (*.json)");
const QString kDfxmlFilter = QStringLiteral("DFXML (*.xml *.dfxml)");

// The format a chosen file is written in: the name's own ending first, then the filter chosen.
ListFormat format_of(const QString& path, const QString& filter) {
  // Lower-cased, so LIST.JSON counts as JSON whichever filter was chosen.
  const QString suffix = QFileInfo(path).suffix().toLower();
  if (suffix == "csv") return ListFormat::kCsv;
  if (suffix == "json") return ListFormat::kJson;
  if (suffix == "xml" || suffix == "dfxml") return ListFormat::kDfxml;
  if (filter == kJsonFilter) return ListFormat::kJson;
  if (filter == kDfxmlFilter) return ListFormat::kDfxml;
  // A name such as "list" or "list.txt" ends here when neither the JSON nor the DFXML filter was
  // chosen.
  return ListFormat::kCsv;
}

}  // namespace

// A dialog whose work runs on a thread of its own: closing it while the work runs asks the
// work to stop, and the dialog goes when the work has ended.
class WorkerDialog : public QDialog {
 public:
  using QDialog::QDialog;

  // A thread stays joinable after its function has returned, so this remains true until the
  // dialog's ended has joined it. A close in that gap is still held back by reject.
  bool running() const { return worker_.joinable(); }

  // Escape and the window's close button arrive here too. While the work runs the dialog stays
  // open, and ended later closes it with accept, which is not held back.
  void reject() override {
    if (running()) {
      stop_ = true;
      return;
    }
    QDialog::reject();
  }

 protected:
  // Stops the work and waits for it; true when it was still running. Each dialog calls it
  // first in its destructor, while the members the work uses are still there.
  bool stop_and_join() {
    stop_ = true;
    if (!worker_.joinable()) return false;
    worker_.join();
    return true;
  }

  std::atomic<bool> stop_{false};
  std::thread worker_;
};

// The copy of a drive into an image file: the figures as they come, Stop, on a worker thread.
// Closing the dialog while it runs stops the copy; what was copied and the map are kept.
class ImageDialog : public WorkerDialog {
 public:
  // Takes over the source and the target's open descriptor; the descriptor is closed in ended, or
  // in the destructor if the dialog goes first.
  ImageDialog(ReportActions& owner, std::unique_ptr<VolumeSource> source, ImageTarget target, QString image_path,
              std::string map_path, ImageOptions options)
      : WorkerDialog(&owner.window_),
        owner_(owner),
        source_(std::move(source)),
        target_(std::move(target)),
        image_path_(std::move(image_path)),
        map_path_(std::move(map_path)),
        options_(options) {
    const UiText& ui = owner.window_.ui();
    setObjectName("SaveImageDialog");
    setWindowTitle(title_of(ui(220)));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    auto* where = new QLabel(image_path_, this);
    where->setObjectName("ImagePathLabel");
    layout->addWidget(where);
    bar_ = new QProgressBar(this);
    bar_->setObjectName("ImageProgressBar");
    // Counts in thousandths, since byte totals of large drives do not fit the bar's int range.
    bar_->setRange(0, 1000);
    bar_->setAccessibleName(title_of(ui(220)));
    layout->addWidget(bar_);
    auto label = [&](const char* name) {
      auto* l = new QLabel(this);
      l->setObjectName(name);
      layout->addWidget(l);
      return l;
    };
    copied_ = label("ImageCopiedLabel");
    unreadable_ = label("ImageUnreadableLabel");
    rate_ = label("ImageRateLabel");
    left_ = label("ImageTimeLeftLabel");
    stop_button_ = new QPushButton(u8(ui(227)), this);
    stop_button_->setObjectName("ImageStopButton");
    stop_button_->setAccessibleName(u8(ui(227)));
    layout->addWidget(stop_button_, 0, Qt::AlignRight);
    connect(stop_button_, &QPushButton::clicked, this, [this] { stop_ = true; });
    // Shows the figures before the worker starts. Bytes the map already lists as finished count as
    // copied, so a continued copy does not begin at zero.
    ImageProgress first;
    first.size = static_cast<int64_t>(source_->size());
    first.copied = target_.map.bytes_in(RescueState::kFinished);
    show_progress(first);
  }

  ~ImageDialog() override {
    // The worker writes through the descriptor and reads the source, so it has to end before
    // either goes.
    stop_and_join();
    if (target_.fd >= 0) ::close(target_.fd);
  }

  void start() {
    const std::string command = "norvex: Save disk image " + image_path_.toStdString();
    worker_ = std::thread([this, command] {
      // Called on the worker thread. Widgets belong to the window's thread, so the figures are
      // copied into a queued call; a call still queued when the dialog is destroyed is dropped.
      auto progress = [this](const ImageProgress& p) {
        QMetaObject::invokeMethod(this, [this, p] { show_progress(p); }, Qt::QueuedConnection);
      };
      const ImageResult r = make_image(*source_, target_.fd, target_.map, map_path_, command, options_, progress, stop_);
      // Posted after the last progress call, and queued calls to one object run in order, so the
      // final figures are shown before ended closes the dialog.
      QMetaObject::invokeMethod(this, [this, r] { ended(r); }, Qt::QueuedConnection);
    });
  }

 private:
  void show_progress(const ImageProgress& p) {
    const UiText& ui = owner_.window_.ui();
    // Unreadable bytes count as dealt with, so the bar can reach its end on a damaged drive: 900
    // copied and 100 unreadable of 1000 give 1000. A size of zero leaves it at 0 and avoids
    // dividing by it.
    bar_->setValue(p.size > 0 ? static_cast<int>(1000.0 * static_cast<double>(p.copied + p.unreadable) /
                                                  static_cast<double>(p.size))
                              : 0);
    copied_->setText(u8(ui(224) + size_text(p.copied) + " / " + size_text(p.size)));
    unreadable_->setText(u8(ui(225) + size_text(p.unreadable)));
    rate_->setText(u8(ui(226) + size_text(static_cast<int64_t>(p.rate))) + "/s");
    left_->setText(u8(ui(201)) + clock_text(p.seconds_left));
  }

  void ended(const ImageResult& r) {
    // Returns almost at once, since posting this call was the worker's last act. It must come
    // before the dialog is deleted: destroying a joinable thread ends the program.
    worker_.join();
    std::string why = r.error;
    // Some write errors are reported only at close, so its result counts as well; an error from
    // the copy itself takes precedence.
    if (::close(target_.fd) != 0 && why.empty()) why = std::string("cannot write the image: ") + std::strerror(errno);
    // Keeps the destructor from closing the same number again, which might by then belong to
    // another file.
    target_.fd = -1;
    ImageResult result = r;
    result.error = why;
    accept();
    owner_.image_ended(image_path_, result);
  }

  ReportActions& owner_;
  std::unique_ptr<VolumeSource> source_;
  ImageTarget target_;
  QString image_path_;
  std::string map_path_;
  ImageOptions options_;
  QProgressBar* bar_ = nullptr;
  QLabel* copied_ = nullptr;
  QLabel* unreadable_ = nullptr;
  QLabel* rate_ = nullptr;
  QLabel* left_ = nullptr;
  QPushButton* stop_button_ = nullptr;
};

// A list or report written on a worker thread into a work file beside the chosen one, which
// takes the chosen name only once the writing has ended well: Stop or a failure leaves the
// chosen file as it was. DFXML reads the volumes to work out byte runs; the dialog shows the
// files done and Stop, and, being modal, keeps the list as it is meanwhile.
class SaveDialog : public WorkerDialog {
 public:
  using Progress = std::function<bool(std::size_t done, std::size_t total)>;
  // Writes the document into `out` through the session given; false when stopped.
  using Writer = std::function<bool(std::ostream& out, Session& session, const Progress& progress)>;

  SaveDialog(ReportActions& owner, const QString& title, std::string path, Writer writer)
      : WorkerDialog(&owner.window_), owner_(owner), path_(std::move(path)), writer_(std::move(writer)) {
    const UiText& ui = owner.window_.ui();
    setObjectName("SaveListDialog");
    setWindowTitle(title);
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    auto* where = new QLabel(u8(path_), this);
    where->setObjectName("SaveListPathLabel");
    layout->addWidget(where);
    bar_ = new QProgressBar(this);
    bar_->setObjectName("SaveListProgressBar");
    bar_->setRange(0, 0);  // until the first file is done
    bar_->setAccessibleName(title);
    layout->addWidget(bar_);
    stop_button_ = new QPushButton(u8(ui(227)), this);
    stop_button_->setObjectName("SaveListStopButton");
    stop_button_->setAccessibleName(u8(ui(227)));
    layout->addWidget(stop_button_, 0, Qt::AlignRight);
    connect(stop_button_, &QPushButton::clicked, this, [this] { stop_ = true; });
  }

  ~SaveDialog() override {
    if (stop_and_join()) {
      // Gone before the writing ended (the window closed): the work file goes too.
      std::error_code ec;
      fs::remove(work_, ec);
    }
  }

  // False (said in the log) when the work file cannot be made.
  bool start() {
    const fs::path target(path_);
    // The work file is a hidden neighbour of the target, for example /home/u/.list.csv.XXXXXX for
    // /home/u/list.csv. Being in the same folder lets the final rename replace the target in one
    // step without copying.
    std::string work = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    // Replaces the X's in place, so work holds the real name afterwards.
    const int fd = ::mkstemp(work.data());
    if (fd < 0) return false;
    // The finished file gets the modes a new file of this user gets, not mkstemp's 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    work_ = work;
    // Paired with the resume in ended; a failed start returns before this and leaves the loader
    // running.
    owner_.window_.thumbnail_view()->loader()->pause();  // the volumes are read here alone
    worker_ = std::thread([this] {
      const bool whole = write();
      QMetaObject::invokeMethod(this, [this, whole] { ended(whole); }, Qt::QueuedConnection);
    });
    return true;
  }

 private:
  // The engines' lines while they read, kept for the log.
  class Lines : public Feedback {
   public:
    void out_text(std::string_view text, int, bool) override {
      // Keeps the first 20 lines, so a badly damaged volume cannot flood the log. The worker fills
      // the vector and ended reads it only after the join, so it needs no lock.
      if (lines.size() < 20) lines.emplace_back(text);
    }
    void error_box(std::string_view text) override { out_text(text, kKindError, false); }
    std::vector<std::string> lines;
  };

  bool write() {
    std::ofstream out(work_, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    MainWindow& w = owner_.window_;
    // A session over the window's results, texts and volumes but with its own feedback, so
    // messages raised on this thread are collected instead of reaching the window's feedback.
    Session session{w.results(), lines_, w.ui(), w.volumes()};
    const Progress progress = [this](std::size_t done, std::size_t total) {
      if (owner_.save_delay.count() > 0) std::this_thread::sleep_for(owner_.save_delay);
      QMetaObject::invokeMethod(
          this,
          [this, done, total] {
            // The bar takes ints, so larger counts are capped. Setting the range on each call also
            // ends the busy display of the constructor.
            bar_->setRange(0, static_cast<int>(std::min<std::size_t>(total, INT_MAX)));
            bar_->setValue(static_cast<int>(std::min<std::size_t>(done, INT_MAX)));
          },
          Qt::QueuedConnection);
      // False asks the writer to give up; this is how Stop reaches a long DFXML run.
      return !stop_;
    };
    // The CSV and JSON writers are not given the progress callback and report success even after
    // Stop, so the flag is checked once more here.
    const bool finished = writer_(out, session, progress) && !stop_;
    // Closing flushes the last buffer; a full disk may show only now, so the stream is tested
    // after it.
    out.close();
    return finished && static_cast<bool>(out);
  }

  void ended(bool whole) {
    // Must precede the reads of lines_ and the rename: from here on no other thread uses the
    // dialog's members.
    worker_.join();
    owner_.window_.thumbnail_view()->loader()->resume();
    for (const std::string& line : lines_.lines) owner_.log(line, kKindPlain, false);
    const UiText& ui = owner_.window_.ui();
    std::error_code ec;
    // Stop may be pressed after the writing ended but before this queued call ran; it still leaves
    // the chosen file untouched.
    if (whole && stop_) whole = false;
    if (whole) {
      // Replaces an existing file of that name. On failure the work file is removed below and the
      // save is logged as failed.
      fs::rename(work_, path_, ec);
      if (ec) whole = false;
    }
    if (!whole) fs::remove(work_, ec);
    const bool stopped = stop_;
    accept();
    if (whole) {
      owner_.log(ui(232) + path_, kKindPlain, false);
    } else if (stopped) {
      owner_.log(ui(209) + path_, kKindInformation, false);
    } else {
      owner_.log(ui(233) + path_, kKindError, true);
    }
    owner_.save_ended();
  }

  ReportActions& owner_;
  std::string path_;
  std::string work_;
  Writer writer_;
  Lines lines_;
  QProgressBar* bar_ = nullptr;
  QPushButton* stop_button_ = nullptr;
};

// Builds the actions without captions or states; the apply_texts call at the end fills in both,
// and later calls refresh them.
ReportActions::ReportActions(MainWindow& window) : QObject(&window), window_(window) {
  // The filter passed in through chosen is preselected, and the user's choice comes back the same
  // way. A cancelled dialog gives an empty path.
  choose_file = [this](const QString& title, const QString& filters, QString* chosen) {
    return QFileDialog::getSaveFileName(&window_, title, QDir::homePath(), filters, chosen);
  };

  // The drive pop-up menu: after "Open disk image…"; it copies the drive under the pointer.
  DrivePanel* drives = window_.drive_panel();
  drive_action_ = new QAction(drives->menu());
  drive_action_->setObjectName("SaveImageMenuItem");
  QAction* before = drives->admin_separator();
  drives->menu()->insertAction(before, drive_action_);
  connect(drives->tree(), &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
    // Drives are the children of the tree's top-level items. A right click on a top-level item or
    // on empty space gives -1, which makes save_image choose the drive itself.
    QTreeWidgetItem* item = window_.drive_panel()->tree()->itemAt(p);
    menu_drive_ = item && item->parent() ? item->parent()->indexOfChild(item) : -1;
  });
  connect(drive_action_, &QAction::triggered, this, [this] {
    const int index = menu_drive_;
    // Used up by one trigger, so a later one cannot act on the drive of an earlier right click.
    menu_drive_ = -1;
    save_image(index);
  });

  // The ☰ menu, when the window has one.
  if (auto* menu = window_.findChild<QMenu*>("MainMenu")) {
    main_action_ = menu->addAction(QString());
    main_action_->setObjectName("SaveImageAction");
    connect(main_action_, &QAction::triggered, this, [this] { save_image(-1); });
    connect(menu, &QMenu::aboutToShow, this, &ReportActions::apply_texts);
  }

  // The Files header's menu: a button beside "Files", also opened by a right click on it.
  files_menu_ = new QMenu(&window_);
  files_menu_->setObjectName("FilesHeaderMenu");
  list_action_ = files_menu_->addAction(QString());
  list_action_->setObjectName("SaveListAction");
  visible_action_ = files_menu_->addAction(QString());
  visible_action_->setObjectName("SaveVisibleRowsAction");
  files_menu_->addSeparator();
  report_action_ = files_menu_->addAction(QString());
  report_action_->setObjectName("SaveReportAction");
  connect(list_action_, &QAction::triggered, this, [this] { save_list(false); });
  connect(visible_action_, &QAction::triggered, this, [this] { save_list(true); });
  connect(report_action_, &QAction::triggered, this, &ReportActions::save_report);
  connect(files_menu_, &QMenu::aboutToShow, this, &ReportActions::apply_texts);
  // Without the label there is no button and files_button_ stays null, which apply_texts allows
  // for.
  if (auto* files = window_.findChild<QLabel*>("HTMLabelFiles")) {
    files_button_ = new QToolButton(files->parentWidget());
    files_button_->setObjectName("FilesMenuToolButton");
    files_button_->setText(QStringLiteral("\u22EE"));
    files_button_->setAutoRaise(true);
    files_button_->setPopupMode(QToolButton::InstantPopup);
    files_button_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
    files_button_->setMenu(files_menu_);
    files->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(files, &QWidget::customContextMenuRequested, this,
            [this, files](const QPoint& p) { files_menu_->popup(files->mapToGlobal(p)); });
    // Beside the caption, in the header's row.
    if (QLayout* column = files->parentWidget()->layout()) {
      for (int i = 0; i < column->count(); ++i) {
        // An item holding a widget has no layout, and the cast of null gives null, so only nested
        // rows are searched. With the label at index 0 the button goes in at 1.
        auto* row = qobject_cast<QBoxLayout*>(column->itemAt(i)->layout());
        if (row && row->indexOf(files) >= 0) {
          row->insertWidget(row->indexOf(files) + 1, files_button_);
          break;
        }
      }
    }
  }

  // After an undelete: "Save report…" in the status bar.
  report_button_ = new QToolButton(window_.statusBar());
  report_button_->setObjectName("SaveReportToolButton");
  report_button_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  report_button_->hide();
  window_.statusBar()->addPermanentWidget(report_button_);
  connect(report_button_, &QToolButton::clicked, this, &ReportActions::save_report);

  // Every restore of the window hashes what it writes; the outcomes make the report.
  window_.restore_options.hash = true;
  window_.on_restored = [this](const FoundFileRecord& r, const RestoredFile& x) {
    // The old report is dropped at the first outcome of the next undelete, not at its start, so a
    // run that delivers no outcome leaves the previous report available.
    if (undelete_ended_) restored_.clear();  // a new undelete: a new report
    undelete_ended_ = false;
    // The key is the record's position in the found table, worked out from its address: r must
    // refer to the table's own element, never to a copy. A file restored again in the same run
    // replaces its earlier outcome.
    restored_[static_cast<int32_t>(&r - window_.results().found.entries().data())] = x;
  };
  window_.after_undelete = [this] {
    undelete_ended_ = true;
    apply_texts();
  };
  // A new scan makes a new table: the report of the old one goes.
  if (auto* start = window_.findChild<QToolButton*>("StartAdvToolButton")) {
    connect(start, &QToolButton::clicked, this, [this] {
      // A press while an operation is running leaves the collected report alone.
      if (window_.running() != MainWindow::Operation::None) return;
      restored_.clear();
      apply_texts();
    });
  }
  apply_texts();
}

ReportActions::~ReportActions() = default;

// Null when no copy is under way. Turning the pointer into a QDialog needs the full ImageDialog
// class, which is defined above.
QDialog* ReportActions::image_dialog() const { return dialog_; }

void ReportActions::apply_texts() {
  const UiText& ui = window_.ui();
  // Everything is disabled together during an operation, a copy or a save. Code that changes
  // dialog_ or saving_ therefore calls this afterwards.
  const bool idle = window_.running() == MainWindow::Operation::None && !dialog_ && !saving_;
  const bool listed = window_.results().found.found_count() > 0;
  for (QAction* a : {drive_action_, main_action_}) {
    if (!a) continue;
    a->setText(u8(ui(220)));
    a->setEnabled(idle);
  }
  list_action_->setText(u8(ui(221)));
  list_action_->setEnabled(idle && listed);
  visible_action_->setText(u8(ui(222)));
  visible_action_->setEnabled(idle && window_.file_model()->rows() > 0);
  report_action_->setText(u8(ui(223)));
  report_action_->setEnabled(idle && has_report());
  if (files_button_) {
    files_button_->setToolTip(u8(ui(221)));
    files_button_->setAccessibleName(u8(ui(221)));
  }
  report_button_->setText(u8(ui(223)));
  report_button_->setAccessibleName(u8(ui(223)));
  // Unlike the menu entries, which stay visible but disabled, the status bar button disappears
  // when there is no report.
  report_button_->setVisible(has_report());
  report_button_->setEnabled(idle);
}

void ReportActions::log(const std::string& text, int kind, bool box) {
  window_.feedback().out_text(text, kind, box);
  window_.feedback().flush();
}

// The highlighted drive wins; otherwise the first ticked one is taken, and -1 means there is
// neither. An index from the tree is used directly in the drives vector, so both must keep the
// same order.
int ReportActions::chosen_drive() const {
  const std::vector<DriveInfo>& drives = window_.results().drives;
  if (QTreeWidgetItem* item = window_.drive_panel()->tree()->currentItem(); item && item->parent()) {
    const int index = item->parent()->indexOfChild(item);
    if (index >= 0 && index < static_cast<int>(drives.size())) return index;
  }
  for (std::size_t i = 0; i < drives.size(); ++i) {
    if (drives[i].selected) return static_cast<int>(i);
  }
  return -1;
}

bool ReportActions::refused_target(const QString& path) {
  // Writing onto a volume being recovered overwrites what is being recovered.
  std::vector<char> letters;
  // Every listed drive counts, ticked or not, since any of them may hold files still to be
  // recovered.
  for (const DriveInfo& d : window_.results().drives) letters.push_back(d.letter);
  const std::string folder = QFileInfo(path).absolutePath().toStdString();
  // The check is made on the folder: for /mnt/d/list.csv it asks about /mnt/d. An empty answer
  // means there is no objection.
  if (destination_refusal(window_.session(), folder, letters).empty()) return false;
  log(window_.ui()(235) + path.toStdString(), kKindError, true);
  return true;
}

// Takes a position in the drive list, or -1 to let chosen_drive pick. Every early return leaves
// dialog_ null, so the action can be tried again.
void ReportActions::save_image(int index) {
  if (window_.running() != MainWindow::Operation::None || dialog_) return;
  const UiText& ui = window_.ui();
  if (index < 0) index = chosen_drive();
  const std::vector<DriveInfo>& drives = window_.results().drives;
  // Catches both the case where no drive is highlighted or ticked and a menu index that the
  // current list no longer has.
  if (index < 0 || index >= static_cast<int>(drives.size())) {
    log(ui(234), kKindInformation, true);
    return;
  }
  const char letter = drives[static_cast<std::size_t>(index)].letter;
  const VolumeEntry* entry = window_.volumes().find(letter);
  if (!entry) {
    log(ui(234), kKindInformation, true);
    return;
  }
  QString chosen_filter;
  const QString path = choose_file(title_of(ui(220)), QStringLiteral("Disk images (*.img *.dd *.raw);;All files (*)"),
                                   &chosen_filter);
  if (path.isEmpty()) return;
  const QString image = QFileInfo(path).absoluteFilePath();
  const std::string image_path = image.toStdString();
  // The map's name is the whole image name plus .map: disk.img gets disk.img.map.
  const std::string map_path = image_path + ".map";
  // The image and its map must not land on what is being copied: not the source file itself,
  // not the volume, not another part of the same disk.
  const std::string folder = QFileInfo(image).absolutePath().toStdString();
  // The first two tests catch an existing file that is the source itself; the folder tests also
  // cover names that do not exist yet.
  if (same_file(image_path, entry->source) || same_file(map_path, entry->source) ||
      !destination_refusal(window_.session(), folder, {letter}).empty() ||
      cli::find_device_clash(folder, {entry->source})) {
    log(ui(231) + image_path, kKindError, true);
    return;
  }
  OpenResult opened = window_.volumes().open(letter, false);
  if (!opened.source) {
    log(ui(230) + image_path + " (" + entry->source + ": " + std::strerror(opened.error_code) + ")", kKindError, true);
    return;
  }
  std::unique_ptr<VolumeSource> source = std::move(opened.source);
  // When set, this hook may put another source around the real one. It must return a source, as
  // its size is read on the next line.
  if (wrap_image_source) source = wrap_image_source(std::move(source));
  // Comes after the checks and after the drive was opened, so a refused path or an unreadable
  // drive never gets as far as opening the target.
  ImageTarget target = open_image_target(image_path, map_path, static_cast<int64_t>(source->size()));
  if (target.fd < 0) {
    log(ui(230) + image_path + " (" + target.error + ")", kKindError, true);
    return;
  }
  dialog_ = new ImageDialog(*this, std::move(source), std::move(target), image, map_path, image_options);
  apply_texts();
  // open returns at once instead of waiting for the dialog. The end of the copy arrives through
  // the event loop, so dialog_ is set before ended can run.
  dialog_->open();
  dialog_->start();
}

void ReportActions::image_ended(const QString& image_path, const ImageResult& result) {
  ImageDialog* done = dialog_;
  // Cleared before the image is opened and the actions are refreshed, so both find the copy
  // finished.
  dialog_ = nullptr;
  // This runs inside the dialog's own ended, so it can be deleted only once control is back in the
  // event loop.
  done->deleteLater();
  const UiText& ui = window_.ui();
  const std::string path = image_path.toStdString();
  // The error is tested first because ended may have added one from closing the file to a copy
  // that otherwise went well.
  if (!result.error.empty()) {
    log(ui(230) + path + " (" + result.error + ")", kKindError, true);
  } else if (result.stopped || !result.ok) {
    log(ui(229) + path, kKindInformation, false);
  } else {
    std::string line = ui(228) + path;
    // With unreadable parts the copy still counts as finished, but the line names the map file and
    // is logged as an error.
    if (result.unreadable > 0) line += ", " + ui(225) + size_text(result.unreadable) + " (" + path + ".map)";
    log(line, result.unreadable > 0 ? kKindError : kKindPlain, false);
    // The new image in the drive list, ticked, ready to scan.
    window_.open_image(image_path);
  }
  apply_texts();
}

// Collects positions in the found table instead of records. Visible rows keep the order and
// filtering of the list, while the full list follows the table.
void ReportActions::save_list(bool visible_only) {
  if (window_.running() != MainWindow::Operation::None || saving_) return;
  const UiText& ui = window_.ui();
  ScanResults& results = window_.results();
  const FoundFileRecord* first = results.found.entries().data();
  std::vector<int32_t> rows;
  if (visible_only) {
    FileListModel* model = window_.file_model();
    for (int row = 0; row < model->rows(); ++row) {
      if (const FoundFileRecord* r = model->record(row)) rows.push_back(static_cast<int32_t>(r - first));
    }
  } else {
    for (int32_t p = 0; p < results.found.found_count(); ++p) {
      // Entries without a name are left out: for "a", "" and "b" the rows are 0 and 2.
      if (!results.found[static_cast<std::size_t>(p)].name.empty()) rows.push_back(p);
    }
  }
  QString filter = kCsvFilter;
  const QString title = title_of(ui(visible_only ? 222 : 221));
  const QString path = choose_file(title, kCsvFilter + ";;" + kJsonFilter + ";;" + kDfxmlFilter, &filter);
  if (path.isEmpty() || refused_target(path)) return;
  const ListFormat format = format_of(path, filter);
  const std::string command = QCoreApplication::arguments().join(' ').toStdString();
  // Runs on the worker after save_list has returned, so rows, format and command are captured by
  // value. The window's catalogue, volumes and scanned drives are read in place, which relies on
  // the modal dialog keeping them unchanged.
  save_in_background(title, path, [this, format, rows, command](std::ostream& out, Session& s, const SaveDialog::Progress& p) {
    switch (format) {
      case ListFormat::kCsv: cli::write_csv_report(out, s.results, s.ui, rows, nullptr); return true;
      case ListFormat::kJson: {
        const TypeCatalogue& catalogue = window_.list().catalogue;
        cli::write_scan_json(
            out, s.results, rows, window_.scanned_drives(),
            [this](char l) { return cli::report_source_name(window_.volumes(), l); },
            [&catalogue](uint16_t id) {
              for (const auto& t : catalogue.types())
                if (t.type_id == id) return std::string(t.type_name);
              // A type the catalogue does not know gets an empty name.
              return std::string();
            });
        out << "\n";
        return true;
      }
      case ListFormat::kDfxml:
        return cli::write_dfxml_report(out, s, window_.volumes(), rows, nullptr, {"norvex", NORVEX_VERSION, command}, p);
    }
    return false;
  });
}

void ReportActions::save_in_background(const QString& title, const QString& path, SaveWriter writer) {
  if (saving_) return;
  auto* dialog = new SaveDialog(*this, title, QFileInfo(path).absoluteFilePath().toStdString(), std::move(writer));
  if (!dialog->start()) {
    // Nothing was shown and no thread was started, so the dialog can be deleted directly; saving_
    // is still null.
    delete dialog;
    log(window_.ui()(233) + path.toStdString(), kKindError, true);
    return;
  }
  // A short save may already be finished, but its ended call waits in this thread's event queue,
  // so save_ended cannot clear saving_ before it is set here.
  saving_ = dialog;
  apply_texts();
  dialog->open();
}

void ReportActions::save_ended() {
  QDialog* done = saving_;
  saving_ = nullptr;
  // Deferred because the caller is a method of the dialog being deleted.
  if (done) done->deleteLater();
  apply_texts();
}

// Writes only the files the last undelete reported on, each with its outcome. The rows come from
// the keys of restored_, so they index the same found table as in save_list.
void ReportActions::save_report() {
  if (window_.running() != MainWindow::Operation::None || restored_.empty() || saving_) return;
  const UiText& ui = window_.ui();
  QString filter = kDfxmlFilter;
  const QString path = choose_file(title_of(ui(223)), kDfxmlFilter + ";;" + kCsvFilter, &filter);
  if (path.isEmpty() || refused_target(path)) return;
  std::vector<int32_t> rows;
  for (const auto& [position, outcome] : restored_) rows.push_back(position);
  const bool csv = format_of(path, filter) == ListFormat::kCsv;
  const std::string command = QCoreApplication::arguments().join(' ').toStdString();
  // The outcomes are copied: an undelete cannot start while the dialog is open, but the copy
  // keeps the worker's reads away from the window's table all the same.
  save_in_background(title_of(ui(223)), path,
                     [this, csv, rows, command, restored = restored_](std::ostream& out, Session& s,
                                                                      const SaveDialog::Progress& p) {
                       if (csv) {
                         cli::write_csv_report(out, s.results, s.ui, rows, &restored);
                         return true;
                       }
                       return cli::write_dfxml_report(out, s, window_.volumes(), rows, &restored,
                                                      {"norvex", NORVEX_VERSION, command}, p);
                     });
}

}  // namespace norvex::gui
