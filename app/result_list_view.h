// The result list (a report view over FileListModel): a click on a row's check box ticks, with
// Shift a range, and a click elsewhere only selects (and previews); Space ticks the selected
// row; the pop-up menu ticks all, none or the reverse and starts an undelete. Rows are
// formatted on demand by the model.
#pragma once

#include <QTableView>

#include "file_list_model.h"

class QAction;
class QMenu;

namespace norvex::gui {

class ResultListView : public QTableView {
  Q_OBJECT
 public:
  ResultListView(FileListModel* model, const UiText& ui, QWidget* parent = nullptr);

  void apply_texts();
  QMenu* menu() const { return menu_; }
  QAction* undelete_action() const { return undelete_; }
  // Administrator entries, hidden by default: "Wipe Selected" with its separator, and
  // "Read selected MFT" with its separator.
  QAction* wipe_action() const { return wipe_; }
  QAction* wipe_separator() const { return wipe_separator_; }
  QAction* read_mft_action() const { return read_mft_; }
  QAction* read_mft_separator() const { return read_mft_separator_; }
  // The current row, or -1.
  int selected_row() const;
  // Where a row's check box is drawn (in the name column), in viewport coordinates.
  QRect check_box_rect(const QModelIndex& index) const;

 signals:
  // The list lost the keyboard focus to `to` (may be null).
  void focusLeft(QWidget* to);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  bool on_check_box(const QModelIndex& index, const QPoint& at) const;

  FileListModel* model_;
  const UiText& ui_;
  QMenu* menu_ = nullptr;
  QAction* undelete_ = nullptr;
  QAction* wipe_separator_ = nullptr;
  QAction* wipe_ = nullptr;
  QAction* select_all_ = nullptr;
  QAction* unselect_all_ = nullptr;
  QAction* reverse_ = nullptr;
  QAction* read_mft_separator_ = nullptr;
  QAction* read_mft_ = nullptr;
};

}  // namespace norvex::gui
