// What the window saves for technicians and examiners: a disk image of a drive ("Save disk
// image…" in the drive pop-up menu and the ☰ menu), the result list as CSV, JSON or DFXML (the
// Files header's menu) and, after an undelete, the report of the restored files with their
// hashes. The writers are the command line's own. Works on the window through its public parts.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <vector>

#include "base/restore_output.h"
#include "base/session.h"
#include "volume/imager.h"
#include "volume/source.h"

class QAction;
class QDialog;
class QMenu;
class QToolButton;

namespace norvex::gui {

class MainWindow;
class ImageDialog;
class SaveDialog;

class ReportActions : public QObject {
  Q_OBJECT

 public:
  explicit ReportActions(MainWindow& window);
  ~ReportActions() override;

  // The save dialog: a title and name filters in, the chosen file and filter out (empty:
  // cancelled). Replaceable for tests.
  std::function<QString(const QString& title, const QString& filters, QString* chosen_filter)> choose_file;
  // How a disk image is read: the block sizes and retries; and, for tests, a wrapper around the
  // drive's source (a slow or failing one).
  ImageOptions image_options;
  // Test aid: each file of a list or report being saved takes at least this long.
  std::chrono::microseconds save_delay{0};
  std::function<std::unique_ptr<VolumeSource>(std::unique_ptr<VolumeSource>)> wrap_image_source;

  // "Save disk image…" for drive `index` of the list (-1: the drive the tree points at, else
  // the ticked one).
  void save_image(int index = -1);
  // "Save list…": every listed file, or only the rows shown now.
  void save_list(bool visible_only);
  // "Save report…": the files of the last undelete with what became of them.
  void save_report();

  bool has_report() const { return !restored_.empty(); }
  // The running image copy's dialog, or null.
  QDialog* image_dialog() const;
  // The dialog of a list or report being written, or null.
  QDialog* save_dialog() const { return saving_; }

  QAction* drive_menu_action() const { return drive_action_; }
  QAction* main_menu_action() const { return main_action_; }
  QToolButton* files_menu_button() const { return files_button_; }
  QMenu* files_menu() const { return files_menu_; }
  QAction* save_list_action() const { return list_action_; }
  QAction* save_visible_action() const { return visible_action_; }
  QAction* save_report_action() const { return report_action_; }
  QToolButton* save_report_button() const { return report_button_; }

  // Captions from the current language.
  void apply_texts();

 private:
  friend class ImageDialog;
  friend class SaveDialog;
  using SaveWriter = std::function<bool(std::ostream&, Session&, const std::function<bool(std::size_t, std::size_t)>&)>;
  // Writes a list or report through a SaveDialog; the file is `path` once it is whole.
  void save_in_background(const QString& title, const QString& path, SaveWriter writer);
  void save_ended();
  int chosen_drive() const;
  void image_ended(const QString& image_path, const ImageResult& result);
  // Refuses a file to be written on a volume being read (said in the log and a box).
  bool refused_target(const QString& path);
  void log(const std::string& text, int kind, bool box);

  MainWindow& window_;
  std::map<int32_t, RestoredFile> restored_;  // by table position
  bool undelete_ended_ = true;
  int menu_drive_ = -1;  // the drive under the pointer when the drive pop-up menu opened
  ImageDialog* dialog_ = nullptr;
  QDialog* saving_ = nullptr;
  QAction* drive_action_ = nullptr;
  QAction* main_action_ = nullptr;
  QToolButton* files_button_ = nullptr;
  QMenu* files_menu_ = nullptr;
  QAction* list_action_ = nullptr;
  QAction* visible_action_ = nullptr;
  QAction* report_action_ = nullptr;
  QToolButton* report_button_ = nullptr;
};

}  // namespace norvex::gui
