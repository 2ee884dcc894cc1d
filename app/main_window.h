// The main window: the drives on the left, the result list with its header, destination panel
// and status/preview area on the right, the status bar with the progress panel and Stop. It
// owns the scan results and runs the core's scan and undelete sequences in its click handlers,
// locking and unlocking its controls around them; the engines keep the window alive through
// the feedback sink's message pump.
#pragma once

#include <QMainWindow>
#include <QUrl>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "destination_panel.h"
#include "drive_panel.h"
#include "file_list_model.h"
#include "filter_dialog.h"
#include "gui_feedback.h"
#include "preview_panel.h"
#include "base/session.h"
#include "recovery/workflows.h"
#include "result_list_view.h"
#include "thumbnail_view.h"
#include "trees.h"
#include "recovery/engines.h"
#include "volume/device_service.h"
#include "volume/volume_table.h"

class QCheckBox;
class QComboBox;
class QBoxLayout;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QSplitter;
class QToolBox;
class QToolButton;
class QTreeWidget;

namespace norvex::gui {

struct WindowOptions {
  std::vector<std::string> sources;  // disk images or block devices, first in the drive list
  bool include_system = true;        // then the machine's own block devices
  // Opens what this user has no rights on (null: the system's udisks2). Its answer, which may
  // wait for a password dialog, is awaited without blocking the window.
  std::shared_ptr<DeviceService> device_service;
};

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(WindowOptions options, QWidget* parent = nullptr);
  ~MainWindow() override;

  enum class Operation { None, Scan, Undelete, Other };
  Operation running() const { return running_; }

  // The state the window shows, for the parts of the window built on top of it.
  UiText& ui() { return ui_; }
  ScanResults& results() { return results_; }
  ListState& list() { return list_; }
  GuiFeedback& feedback() { return feedback_; }
  Session& session() { return session_; }
  VolumeTable& volumes() { return volumes_; }

  FileListModel* file_model() const { return model_; }
  ResultListView* list_view() const { return list_view_; }
  // The photo browser and its toggle in the Files header.
  ThumbnailView* thumbnail_view() const { return thumbs_; }
  QToolButton* thumbnails_button() const { return thumbs_button_; }
  DrivePanel* drive_panel() const { return drive_panel_; }
  PreviewPanel* preview_panel() const { return preview_; }
  FilterDialog* filter_dialog() const { return filter_dialog_; }
  DestinationPanel* destination() const { return destination_; }
  QTreeWidget* folder_tree() const { return folder_tree_; }
  QTreeWidget* types_tree() const { return types_tree_; }
  QToolBox* nav_bar() const { return nav_; }
  // The top bar's row of buttons, the empty column for the language buttons, and the place
  // for scan options beside "Start Scan".
  QHBoxLayout* top_bar() const { return top_layout_; }
  QWidget* language_column() const { return lang_column_; }
  QBoxLayout* scan_options() const { return scan_options_; }
  // "Deep scan": the next scan also searches FAT volumes' free space for lost folders.
  QCheckBox* deep_scan_box() const { return deep_; }
  QCheckBox* search_contents_box() const { return carve_; }

  // The handlers of the window's controls.
  void start_scan_clicked();
  void undelete_clicked();
  void stop_clicked();
  void sort_by_box(int key);
  void column_clicked(int column);
  void set_filter(const TCustomFilter& filter);
  void open_image(const QString& path);
  void refresh_list();
  // The list for one folder or type (the trees' handlers).
  void show_view(const ViewChoice& choice);

  // How the preview gets a file's first bytes; replaceable for tests.
  std::function<PreviewBytes(const FoundFileRecord&)> read_preview;
  // Asks a yes/no question (default No); replaceable for tests.
  std::function<bool(const QString&)> confirm;
  // Hands an address to the desktop; false when nothing there could open it. Replaceable for
  // tests.
  std::function<bool(const QUrl&)> desktop_open;
  // Opens an address on the desktop and says so in a box when that fails.
  void open_url(const QUrl& url);

  // What an undelete in the window does besides restoring: the options of each restore (the
  // report actions have it hash what it writes), and who hears what became of each file and
  // when the run ended.
  RestoreOptions restore_options;
  std::function<void(const FoundFileRecord&, const RestoredFile&)> on_restored;
  std::function<void()> after_undelete;
  // Per drive of the list: whether the shown results came from its scan.
  const std::vector<bool>& scanned_drives() const { return scanned_drives_; }

  // Captions, hints and accessible names from the UI texts (after a language change).
  void apply_texts();

 protected:
  void closeEvent(QCloseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build_layout();
  void connect_handlers();
  // Rebuilds the drive list; ticks stay on the volumes still there, and every partition of
  // `opened` (an image just opened) is ticked.
  void draw_drives(const std::string& opened = {});
  void refresh_drives(const std::string& opened);
  DriveFacts drive_facts(const DriveInfo& d) const;
  void disable_all();
  void enable_all(const ScanRun& run);
  void disable_all_u();
  void enable_all_u();
  void show_file_tabs(bool shown);
  void fit_top_bar();
  // Widens the drive panel so that the drive captions show whole, within limits.
  void fit_left_panel();
  void sort_by(int key, bool reversed);
  void show_sort_indicator();
  void rebuild_list();
  void show_file_counter();
  void show_filter_state();
  void on_row_selected(const QModelIndex& current);
  void on_list_left(QWidget* to);
  void preview_pressed();
  void finish_operation();
  QString source_of(const DriveInfo& d) const;
  // read_preview, never at the same time as a thumbnail's read.
  PreviewBytes read_locked(const FoundFileRecord& r);
  // Waits for the device service's answer while the window paints and takes Stop (which
  // gives up: false); locks the window meanwhile when no operation has locked it.
  bool wait_for_device(const std::function<bool()>& answered);

  WindowOptions options_;
  UiText ui_;
  ScanResults results_;
  GuiFeedback feedback_;
  VolumeTable volumes_{engine_registry()};
  ListState list_;
  Session session_{results_, feedback_, ui_, volumes_};
  Operation running_ = Operation::None;
  bool close_pending_ = false;
  bool switching_tabs_ = false;
  std::vector<bool> scanned_drives_;  // drives the shown results came from
  bool drives_drawn_ = false;
  bool left_fitted_ = false;  // the drive panel was fitted to its captions once shown
  int sort_key_ = -1;          // the key of the last sort, -1 after a scan
  bool sort_reversed_ = false;  // the last sort runs against the key's own direction
  std::vector<std::string> logged_notes_;  // said once per run, not at every refresh

  QWidget* top_ = nullptr;
  QSplitter* split_ = nullptr;
  QHBoxLayout* top_layout_ = nullptr;
  QWidget* scan_options_box_ = nullptr;
  QBoxLayout* scan_options_ = nullptr;
  QHBoxLayout* options_row_ = nullptr;
  QToolButton* start_ = nullptr;
  QCheckBox* deep_ = nullptr;
  QCheckBox* carve_ = nullptr;  // "Search file contents"
  QCheckBox* subfolders_ = nullptr;
  QToolButton* undelete_ = nullptr;
  QToolButton* filter_ = nullptr;
  QToolButton* open_image_ = nullptr;
  QToolButton* update_ = nullptr;
  QToolButton* help_ = nullptr;
  QToolButton* clean_ = nullptr;
  QToolButton* wipe_ = nullptr;
  QLabel* software_ = nullptr;
  QToolBox* nav_ = nullptr;
  DrivePanel* drive_panel_ = nullptr;
  QWidget* folders_page_ = nullptr;
  QWidget* types_page_ = nullptr;
  QTreeWidget* folder_tree_ = nullptr;
  QTreeWidget* types_tree_ = nullptr;
  QWidget* lang_column_ = nullptr;
  QLabel* files_label_ = nullptr;
  QLabel* sort_label_ = nullptr;
  QComboBox* sort_box_ = nullptr;
  FileListModel* model_ = nullptr;
  ResultListView* list_view_ = nullptr;
  ThumbnailLoader* thumb_loader_ = nullptr;
  ThumbnailView* thumbs_ = nullptr;
  QToolButton* thumbs_button_ = nullptr;
  DestinationPanel* destination_ = nullptr;
  PreviewPanel* preview_ = nullptr;
  FilterDialog* filter_dialog_ = nullptr;
  QLabel* version_panel_ = nullptr;
  QLabel* filter_panel_ = nullptr;
  QLabel* counter_panel_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QToolButton* stop_ = nullptr;
  std::unique_ptr<QToolButton> probe_;  // measures captions for fit_top_bar, never shown
};

// The first bytes of a found file as its engine recovers them, bounded by the kind of file:
// a whole picture up to a few megabytes, else the start of the file.
PreviewBytes read_preview_bytes(Session& session, const FoundFileRecord& record);

}  // namespace norvex::gui
