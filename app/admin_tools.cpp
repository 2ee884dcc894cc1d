// The administrator commands of the main window: the two raw dumps and the wipe of the
// ticked files' entries.
#include <fcntl.h>
#include <unistd.h>

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QToolButton>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "main_window.h"
#include "recovery/dispatch.h"
#include "recovery/table_view.h"
#include "recovery/workflows.h"
#include "trees.h"
#include "window_extras.h"

namespace norvex::gui {
namespace {

QString u8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QString drive_root(char letter) {
  return QString(QChar::fromLatin1(static_cast<char>(std::toupper(static_cast<unsigned char>(letter))))) +
         QStringLiteral(":\\");
}

}  // namespace

// Asks for a file name and writes the bytes to it, replacing any file of that name. False
// when the file cannot be written (after the error box): the command ends there.
bool WindowExtras::save_bytes(const uint8_t* bytes, std::size_t size) {
  const QString name = choose_save_file();
  if (name.isEmpty()) return true;  // cancelled: nothing saved for this one
  QFile file(name);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(reinterpret_cast<const char*>(bytes), static_cast<qint64>(size)) != static_cast<qint64>(size) ||
      !file.flush()) {
    window_.feedback().error_box(("Cannot write " + name + ": " + file.errorString()).toStdString());
    return false;
  }
  return true;
}

void WindowExtras::read_mft_clicked() {
  ScanResults& results = window_.results();
  for (const FoundFileRecord& r : results.found.entries()) {
    if (!r.ticked) continue;
    std::array<uint8_t, 1024> record{};  // zeros when the record cannot be read
    read_mft_record(window_.session(), r, record);
    if (!save_bytes(record.data(), record.size())) return;
  }
}

void WindowExtras::read_first_sector_clicked() {
  ScanResults& results = window_.results();
  for (const DriveInfo& d : results.drives) {
    if (!d.selected) continue;
    std::array<uint8_t, 512> sector{};
    read_first_sector(window_.session(), d.letter, sector);
    if (!save_bytes(sector.data(), sector.size())) return;
  }
}

// The question names every drive the wipe writes to and what it destroys there.
QString WindowExtras::wipe_question(int files) const {
  const ScanResults& results = window_.results();
  std::map<char, int> per_drive;
  for (const FoundFileRecord& r : results.found.entries()) {
    if (r.ticked) ++per_drive[r.drive_letter];
  }
  QStringList lines;
  for (const auto& [letter, count] : per_drive) {
    const DriveInfo* drive = nullptr;
    for (const DriveInfo& d : results.drives) {
      if (d.letter == letter) drive = &d;
    }
    const VolumeEntry* entry = window_.volumes().find(letter);
    const QString fs = drive ? u8(drive->fs_name) : QString();
    const QString what = fs == "NTFS" ? QStringLiteral("the MFT records of %1 deleted file(s) are overwritten with zeros")
                                      : QStringLiteral("the directory entries of %1 deleted file(s) are overwritten");
    lines << QStringLiteral("%1 %2 (%3): %4")
                 .arg(drive_root(letter), fs, entry ? QString::fromStdString(entry->source) : QString(),
                      what.arg(count));
  }
  return u8(window_.ui()(57)) + QStringLiteral("\n\n") + lines.join('\n') +
         QStringLiteral("\n\n%1 file(s) can then no longer be found or restored. Their data is not touched.")
             .arg(files);
}

// Every source the wipe writes to must open for writing; `why` names the first that does not.
bool WindowExtras::check_writable(QString& why) const {
  const ScanResults& results = window_.results();
  std::set<char> letters;
  for (const FoundFileRecord& r : results.found.entries()) {
    if (r.ticked) letters.insert(r.drive_letter);
  }
  for (char letter : letters) {
    const VolumeEntry* entry = window_.volumes().find(letter);
    if (!entry) {
      why = QStringLiteral("Drive %1 is no longer in the drive list.").arg(drive_root(letter));
      return false;
    }
    const int fd = ::open(entry->source.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      why = QStringLiteral("Drive %1 (%2) cannot be opened for writing: %3. Nothing was wiped.")
                .arg(drive_root(letter), QString::fromStdString(entry->source), QString::fromLocal8Bit(std::strerror(errno)));
      return false;
    }
    ::close(fd);
  }
  return true;
}

void WindowExtras::lock_for_wipe(bool wiping) {
  wiping_ = wiping;
  auto* wipe = window_.findChild<QToolButton*>("WipeAdvToolButton");
  auto* undelete = window_.findChild<QToolButton*>("UndeleteAdvToolButton");
  if (wiping) undelete_enabled_before_wipe_ = undelete->isEnabled();
  window_.language_column()->setEnabled(!wiping);
  window_.drive_panel()->setEnabled(!wiping);
  window_.list_view()->setEnabled(!wiping);
  window_.findChild<QToolButton*>("StopButton")->setEnabled(wiping);
  window_.findChild<QToolButton*>("StartAdvToolButton")->setEnabled(!wiping);
  undelete->setEnabled(wiping ? false : undelete_enabled_before_wipe_);
  window_.findChild<QToolButton*>("CleanAdvToolButton")->setEnabled(!wiping);
  if (auto* open_image = window_.findChild<QToolButton*>("OpenImageToolButton")) open_image->setEnabled(!wiping);
  window_.findChild<QComboBox*>("SortByALComboBox")->setEnabled(!wiping);
  window_.destination()->set_folder_enabled(!wiping);
  const QString caption = u8(window_.ui()(wiping ? 17 : 16));
  wipe->setText(caption);
  wipe->setAccessibleName(caption);
  window_.list_view()->wipe_action()->setText(u8(window_.ui()(wiping ? 82 : 37)));
}

void WindowExtras::wipe_clicked() {
  Feedback& fb = window_.feedback();
  if (wiping_) {
    if (window_.confirm(u8(window_.ui()(57)))) fb.StopRequested = true;
    return;
  }
  int ticked = 0;
  for (const FoundFileRecord& r : window_.results().found.entries()) ticked += r.ticked ? 1 : 0;
  if (ticked > 0) {
    if (!window_.confirm(wipe_question(ticked))) return;
    QString why;
    if (!check_writable(why)) {
      log(" " + why.toStdString(), kKindError, true);
      return;
    }
  }
  lock_for_wipe(true);
  run_wipe(window_.session(), window_.list());
  // The emptied records leave the list, the Types tree and the file counter.
  window_.file_model()->show_visible();
  // Wiped files are gone: the total of the ticked files counts only what is left.
  window_.file_model()->recount_total();
  if (window_.results().found.found_count() > 0) draw_types(window_.types_tree(), window_.list().catalogue, window_.ui());
  if (auto* counter = window_.findChild<QLabel*>("FilesPanel")) {
    counter->setText(u8(window_.ui()(9)) + QString::number(files_found(window_.results())));
  }
  lock_for_wipe(false);
}

}  // namespace norvex::gui
