#include "result_list_view.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QResizeEvent>
#include <algorithm>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionViewItem>

namespace norvex::gui {

namespace {
QString u8(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

ResultListView::ResultListView(FileListModel* model, const UiText& ui, QWidget* parent)
    : QTableView(parent), model_(model), ui_(ui) {
  setObjectName("AdvListView");
  setModel(model);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setShowGrid(true);
  setWordWrap(false);
  setSortingEnabled(false);
  // Hundreds of thousands of rows: fixed row heights and no row header keep the view's cost
  // to the rows on screen.
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  horizontalHeader()->setSectionsClickable(true);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setStretchLastSection(false);
  const int widths[] = {135, 165, 70, 50, 100, 100, 28};
  for (int c = 0; c < FileListModel::kColumnCount; ++c) setColumnWidth(c, widths[c]);
  // A little more room than the original pixel widths for today's fonts.
  setColumnWidth(FileListModel::kName, 220);
  setColumnWidth(FileListModel::kPath, 200);
  setColumnWidth(FileListModel::kStatus, 80);
  setColumnWidth(FileListModel::kSize, 70);
  setColumnWidth(FileListModel::kCreated, 115);
  setColumnWidth(FileListModel::kModified, 115);

  menu_ = new QMenu(this);
  menu_->setObjectName("AdvPopupMenu");
  undelete_ = menu_->addAction(QString());
  undelete_->setObjectName("UndeleteSelected1");
  undelete_->setEnabled(false);
  menu_->addSeparator();
  wipe_ = menu_->addAction(QString());
  wipe_->setObjectName("WipeSelected1");
  wipe_->setVisible(false);
  wipe_separator_ = menu_->addSeparator();
  wipe_separator_->setVisible(false);
  select_all_ = menu_->addAction(QString());
  select_all_->setObjectName("SelectAll1");
  unselect_all_ = menu_->addAction(QString());
  unselect_all_->setObjectName("UnselectAll1");
  reverse_ = menu_->addAction(QString());
  reverse_->setObjectName("ReverseSelection1");
  read_mft_separator_ = menu_->addSeparator();
  read_mft_separator_->setVisible(false);
  read_mft_ = menu_->addAction(QStringLiteral("Read selected MFT"));
  read_mft_->setObjectName("ReadSelectedMFT1");
  read_mft_->setVisible(false);

  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { menu_->popup(viewport()->mapToGlobal(p)); });
  connect(select_all_, &QAction::triggered, model_, &FileListModel::select_all);
  connect(unselect_all_, &QAction::triggered, model_, &FileListModel::unselect_all);
  connect(reverse_, &QAction::triggered, model_, &FileListModel::reverse_selection);
  apply_texts();
}

void ResultListView::apply_texts() {
  setAccessibleName(u8(ui_(20)));
  undelete_->setText(u8(ui_(36)));
  wipe_->setText(u8(ui_(37)));
  select_all_->setText(u8(ui_(83)));
  unselect_all_->setText(u8(ui_(84)));
  reverse_->setText(u8(ui_(85)));
  model_->headerDataChanged(Qt::Horizontal, 0, FileListModel::kColumnCount - 1);
}

void ResultListView::resizeEvent(QResizeEvent* e) {
  QTableView::resizeEvent(e);
  // Filename and Path share the width the other columns leave, so a wide window shows long
  // names and paths whole and a narrow one keeps every column on screen.
  int others = 0;
  for (int c = FileListModel::kStatus; c < FileListModel::kColumnCount; ++c) others += columnWidth(c);
  const int room = viewport()->width() - others;
  if (room < 2 * 90) return;
  const int name = std::max(90, room * 45 / 100);
  setColumnWidth(FileListModel::kName, name);
  setColumnWidth(FileListModel::kPath, std::max(90, room - name));
}

int ResultListView::selected_row() const {
  const QModelIndex current = currentIndex();
  if (!current.isValid() || !selectionModel() || !selectionModel()->isRowSelected(current.row(), {})) return -1;
  return current.row();
}

void ResultListView::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    const QModelIndex at = indexAt(e->position().toPoint());
    if (at.isValid()) {
      // Only the check box ticks; a click anywhere else selects the row (and previews it).
      // The Shift state at the moment of the click decides.
      const bool on_box = on_check_box(at, e->position().toPoint());
      model_->click(at.row(), on_box ? FileListModel::kName : -1, (e->modifiers() & Qt::ShiftModifier) != 0);
      // The view's own Shift handling would extend the selection; the click selects one row.
      QMouseEvent plain(e->type(), e->position(), e->globalPosition(), e->button(), e->buttons(),
                        e->modifiers() & ~Qt::ShiftModifier);
      QTableView::mousePressEvent(&plain);
      return;
    }
  }
  QTableView::mousePressEvent(e);
}

QRect ResultListView::check_box_rect(const QModelIndex& index) const {
  if (!index.isValid() || index.column() != FileListModel::kName) return {};
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  option.rect = visualRect(index);
  option.features |= QStyleOptionViewItem::HasCheckIndicator;
  option.checkState = Qt::Unchecked;
  const QRect box = style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, this);
  // A little slack around the box, as a thumb is wider than the box.
  return box.adjusted(-3, -3, 3, 3) & option.rect;
}

bool ResultListView::on_check_box(const QModelIndex& index, const QPoint& at) const {
  return check_box_rect(index).contains(at);
}

void ResultListView::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Space && e->modifiers() == Qt::NoModifier) {
    const int row = currentIndex().isValid() ? currentIndex().row() : -1;
    if (row >= 0) model_->toggle(row);
    return;
  }
  QTableView::keyPressEvent(e);
}

void ResultListView::focusOutEvent(QFocusEvent* e) {
  QTableView::focusOutEvent(e);
  // A pop-up menu of the list takes the focus only for a moment.
  if (e->reason() == Qt::PopupFocusReason) return;
  emit focusLeft(QApplication::focusWidget());
}

}  // namespace norvex::gui
