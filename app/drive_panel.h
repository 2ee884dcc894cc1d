// The Drives panel: the tree of drives with a tick per drive, the "Refresh List" button and the
// pop-up menu that ticks all, none or the reverse and adds a disk image. The ticks live in the
// drive list (DriveInfo::selected) that the scan reads.
#pragma once

#include <QWidget>
#include <functional>
#include <vector>

#include "i18n/ui_text.h"
#include "base/scan_results.h"

class QAction;
class QLabel;
class QMenu;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace norvex::gui {

// What the drive tree says about a drive beside its letter: the label, the source and its
// mount point (for the tooltip and the accessible description), and why it cannot be scanned.
struct DriveFacts {
  QString label;
  QString details;   // source, partition, mount point and sizes, one per line
  QString unusable;  // empty when the drive can be scanned
};

class DrivePanel : public QWidget {
  Q_OBJECT
 public:
  DrivePanel(const UiText& ui, QWidget* parent = nullptr);

  // Rebuilds the tree from the drive list: the root, then one node per drive in list order.
  // `describe` gives a drive's label, source and state.
  void draw_drives(std::vector<DriveInfo>& drives, const std::function<DriveFacts(const DriveInfo&)>& describe = {});
  // Re-sets captions after a language change.
  void apply_texts();

  QTreeWidget* tree() const { return tree_; }
  QMenu* menu() const { return menu_; }
  QToolButton* refresh_button() const { return refresh_; }
  // The administrator's "Read 1st Sector" entry and its separator; hidden by default.
  QAction* read_first_sector_action() const { return read_first_sector_; }
  QAction* admin_separator() const { return admin_separator_; }

  // A drive node's caption: "C:\", the label when there is one, then the file system and the
  // size the file list uses, "C:\ PHOTOS (FAT32, 264.29 Mb)".
  static QString drive_caption(const DriveInfo& d, const QString& label = {});

  // The tick commands of the tree and its menu.
  void toggle_drive(int index);
  void select_all();
  void unselect_all();
  void reverse_selection();

 signals:
  void refreshRequested();
  void openImageRequested();

 private:
  void show_tick(int index);
  void on_click(QTreeWidgetItem* item);

  const UiText& ui_;
  std::vector<DriveInfo>* drives_ = nullptr;
  QLabel* section_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  QToolButton* refresh_ = nullptr;
  QMenu* menu_ = nullptr;
  QAction* select_all_ = nullptr;
  QAction* unselect_all_ = nullptr;
  QAction* reverse_ = nullptr;
  QAction* open_image_ = nullptr;
  QAction* admin_separator_ = nullptr;
  QAction* read_first_sector_ = nullptr;
};

}  // namespace norvex::gui
