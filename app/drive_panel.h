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

class DrivePanel : public QWidget {
  Q_OBJECT
 public:
  DrivePanel(const UiText& ui, QWidget* parent = nullptr);

  // Rebuilds the tree from the drive list: the root, then one node per drive in list order.
  // `describe` gives a drive's source for its tooltip.
  void draw_drives(std::vector<DriveInfo>& drives, const std::function<QString(const DriveInfo&)>& describe = {});
  // Re-sets captions after a language change.
  void apply_texts();

  QTreeWidget* tree() const { return tree_; }
  QMenu* menu() const { return menu_; }
  QToolButton* refresh_button() const { return refresh_; }
  // The administrator's "Read 1st Sector" entry and its separator; hidden by default.
  QAction* read_first_sector_action() const { return read_first_sector_; }
  QAction* admin_separator() const { return admin_separator_; }

  // A drive node's caption: "C:\" and the size text, " (74.53 GB)" or " (512.00 MB)".
  static QString drive_caption(const DriveInfo& d);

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
