/*
 * Draws the drive list as a two-level tree and turns clicks, Space and menu commands into changes
 * of each drive's selected flag. draw_drives keeps a pointer to the caller's vector and makes one
 * node per entry in the same order, so a node's index under the root is also its index in the
 * vector. Commands write the flag first and then call show_tick to copy it to the node. The vector
 * must outlive the panel's use of it, and after entries are added, removed or moved draw_drives
 * has to run again. No signal tells others about a tick.
 */
#include "drive_panel.h"

#include <QAction>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "icons.h"
#include "recovery/size_text.h"

namespace norvex::gui {

namespace {

QString u8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The tree reports Space on a drive as a click on it, as the mouse does.
class DriveTree : public QTreeWidget {
 public:
  using QTreeWidget::QTreeWidget;
  // A plain callback instead of a signal: the class has no Q_OBJECT macro and so cannot declare
  // signals of its own.
  std::function<void(QTreeWidgetItem*)> on_space;

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    // Space ends here and does not reach the base class, whose own handling could act on the item
    // as well. The current item may be null; on_click accepts that.
    if (e->key() == Qt::Key_Space && on_space) {
      on_space(currentItem());
      return;
    }
    QTreeWidget::keyPressEvent(e);
  }
};

}  // namespace

DrivePanel::DrivePanel(const UiText& ui, QWidget* parent) : QWidget(parent), ui_(ui) {
  setObjectName("AdvNavBarPanelDrives");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);

  auto* head = new QHBoxLayout;
  section_ = new QLabel(this);
  section_->setObjectName("FastSearchSection");
  section_->setTextFormat(Qt::RichText);
  refresh_ = new QToolButton(this);
  refresh_->setObjectName("RefreshAdvRepeatButton");
  refresh_->setIcon(icon(Glyph::Refresh));
  refresh_->setAutoRaise(true);
  head->addWidget(section_, 1);
  head->addWidget(refresh_);
  layout->addLayout(head);

  auto* tree = new DriveTree(this);
  // Space and the mouse share on_click, so both follow the same rule about the root.
  tree->on_space = [this](QTreeWidgetItem* item) { on_click(item); };
  tree_ = tree;
  tree_->setObjectName("DriveHTMLTreeview");
  tree_->setHeaderHidden(true);
  tree_->setFrameShape(QFrame::NoFrame);
  tree_->setRootIsDecorated(true);
  tree_->setContextMenuPolicy(Qt::CustomContextMenu);
  layout->addWidget(tree_, 1);

  menu_ = new QMenu(this);
  menu_->setObjectName("DrivesAdvPopupMenu");
  select_all_ = menu_->addAction(QString());
  select_all_->setObjectName("MenuItem3");
  unselect_all_ = menu_->addAction(QString());
  unselect_all_->setObjectName("MenuItem4");
  reverse_ = menu_->addAction(QString());
  reverse_->setObjectName("MenuItem5");
  menu_->addSeparator();
  open_image_ = menu_->addAction(icon(Glyph::OpenImage), QString());
  open_image_->setObjectName("OpenImageMenuItem");
  admin_separator_ = menu_->addSeparator();
  // Hidden here together with its command below; whoever shows the one has to show the other, or a
  // lone separator appears or is missing.
  admin_separator_->setVisible(false);
  read_first_sector_ = menu_->addAction(QString("Read 1st Sector"));
  read_first_sector_->setObjectName("ReadFirstSectorMenuItem");
  read_first_sector_->setVisible(false);

  connect(tree_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) { on_click(item); });
  connect(tree_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { menu_->popup(tree_->viewport()->mapToGlobal(p)); });
  connect(refresh_, &QToolButton::clicked, this, &DrivePanel::refreshRequested);
  connect(select_all_, &QAction::triggered, this, &DrivePanel::select_all);
  connect(unselect_all_, &QAction::triggered, this, &DrivePanel::unselect_all);
  connect(reverse_, &QAction::triggered, this, &DrivePanel::reverse_selection);
  connect(open_image_, &QAction::triggered, this, &DrivePanel::openImageRequested);
  apply_texts();
}

// Also run by the constructor, before there are drives or a root: the count is then 0 and the root
// caption is left out. draw_drives calls it at its end so that the number in brackets follows the
// new list.
void DrivePanel::apply_texts() {
  const int count = drives_ ? static_cast<int>(drives_->size()) : 0;
  section_->setText("<b>" + u8(ui_(4)).toHtmlEscaped() + " (" + QString::number(count) + ")</b>");
  refresh_->setToolTip(u8(ui_(11)));
  refresh_->setAccessibleName(u8(ui_(11)));
  tree_->setAccessibleName(u8(ui_(1)));
  select_all_->setText(u8(ui_(78)));
  unselect_all_->setText(u8(ui_(79)));
  reverse_->setText(u8(ui_(80)));
  open_image_->setText(QString::fromStdString(ui_(203)));
  if (QTreeWidgetItem* root = tree_->topLevelItem(0)) root->setText(0, u8(ui_(10)));
}

QString DrivePanel::drive_caption(const DriveInfo& d, const QString& label) {
  const QChar letter = QChar(d.letter).toUpper();
  QString caption = QString(letter) + ":\\";
  if (!label.isEmpty()) caption += " " + label;
  const QString size = u8(size_text(d.total_bytes)).trimmed();
  caption += " (" + (d.fs_name.empty() ? size : u8(d.fs_name) + ", " + size) + ")";
  // Letter, label, file system and size read left to right in a right-to-left interface.
  if (QGuiApplication::layoutDirection() == Qt::RightToLeft) caption = QChar(0x2066) + caption + QChar(0x2069);
  return caption;
}

// Throws away the old nodes, so item pointers taken earlier are invalid afterwards. An empty
// `describe` is allowed and gives drives without label, details or reason.
void DrivePanel::draw_drives(std::vector<DriveInfo>& drives, const std::function<DriveFacts(const DriveInfo&)>& describe) {
  drives_ = &drives;
  tree_->clear();
  auto* root = new QTreeWidgetItem(tree_);
  root->setText(0, u8(ui_(10)));
  root->setIcon(0, icon(Glyph::Computer));
  // Taken from the palette's disabled text, so that it suits light and dark themes alike.
  const QColor grey = palette().color(QPalette::Disabled, QPalette::Text);
  for (const DriveInfo& d : drives) {
    auto* node = new QTreeWidgetItem(root);
    // The tree's click handler toggles the tick; the view must not toggle it a second time.
    node->setFlags(node->flags() & ~Qt::ItemIsUserCheckable);
    const DriveFacts facts = describe ? describe(d) : DriveFacts{};
    QString caption = drive_caption(d, facts.label);
    if (!facts.unusable.isEmpty()) {
      caption += " \u2014 " + facts.unusable;
      node->setForeground(0, grey);
    }
    node->setText(0, caption);
    node->setIcon(0, icon(Glyph::Drive));
    // Details, the reason and the backup note each take their own line; the line break is added
    // only when something stands before it, so the tip never opens with a blank line.
    QString tip = facts.details;
    if (!facts.unusable.isEmpty()) tip += (tip.isEmpty() ? "" : "\n") + facts.unusable;
    if (!d.boot_backup.empty()) {
      caption += " [" + u8(ui_(181)) + "]";
      // The caption was set once already; it has grown since and must be set again, or the tree
      // would lack the note that the accessible text below carries.
      node->setText(0, caption);
      tip += (tip.isEmpty() ? "" : "\n") + u8(d.boot_backup);
    }
    node->setToolTip(0, tip);
    node->setData(0, Qt::AccessibleTextRole, caption);
    node->setData(0, Qt::AccessibleDescriptionRole, tip);
  }
  // Ticks are drawn after all nodes are attached, because show_tick finds a node by its index
  // under the root. Setting the check state is also what makes the view draw a box.
  for (int i = 0; i < static_cast<int>(drives.size()); ++i) show_tick(i);
  tree_->expandAll();
  apply_texts();
}

// Copies one flag from the list to its node. An index outside the tree is ignored; the list itself
// is not measured here, so callers pass an index that is valid for it.
void DrivePanel::show_tick(int index) {
  QTreeWidgetItem* root = tree_->topLevelItem(0);
  if (!root || !drives_ || index < 0 || index >= root->childCount()) return;
  root->child(index)->setCheckState(0, (*drives_)[static_cast<std::size_t>(index)].selected ? Qt::Checked : Qt::Unchecked);
}

// The root has no parent, so a click on it changes no drive.
void DrivePanel::on_click(QTreeWidgetItem* item) {
  if (!item || !item->parent()) return;  // nothing, or the root
  toggle_drive(item->parent()->indexOfChild(item));
}

// The bounds are checked against the list before the flag is touched, so an index of -1 or one
// past the end does nothing.
void DrivePanel::toggle_drive(int index) {
  if (!drives_ || index < 0 || index >= static_cast<int>(drives_->size())) return;
  DriveInfo& d = (*drives_)[static_cast<std::size_t>(index)];
  d.selected = !d.selected;
  show_tick(index);
}

void DrivePanel::select_all() {
  if (!drives_) return;
  for (std::size_t i = 0; i < drives_->size(); ++i) {
    (*drives_)[i].selected = true;
    show_tick(static_cast<int>(i));
  }
}

void DrivePanel::unselect_all() {
  if (!drives_) return;
  for (std::size_t i = 0; i < drives_->size(); ++i) {
    (*drives_)[i].selected = false;
    show_tick(static_cast<int>(i));
  }
}

// Works drive by drive: ticks on, off, on become off, on, off, and a second call restores them.
void DrivePanel::reverse_selection() {
  if (!drives_) return;
  for (std::size_t i = 0; i < drives_->size(); ++i) {
    (*drives_)[i].selected = !(*drives_)[i].selected;
    show_tick(static_cast<int>(i));
  }
}

}  // namespace norvex::gui
