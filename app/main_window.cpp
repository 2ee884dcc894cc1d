#include "main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QToolBox>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "icons.h"
#include "recovery/size_text.h"
#include "recovery/table_view.h"

#ifndef NORVEX_VERSION
#define NORVEX_VERSION "0.0.0"
#endif

// The window's pictures live in a static library: its resources are registered by hand.
static void load_icon_resources() { Q_INIT_RESOURCE(icons); }

namespace norvex::gui {

namespace {

QString u8(const std::string& s) { return QString::fromStdString(s); }

QToolButton* top_button(QWidget* parent, const char* name, Glyph glyph) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setIcon(icon(glyph));
  b->setIconSize(QSize(22, 22));
  b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  b->setAutoRaise(true);
  return b;
}

QTreeWidget* file_tree(QWidget* parent, const char* name) {
  auto* t = new QTreeWidget(parent);
  t->setObjectName(name);
  t->setHeaderHidden(true);
  t->setFrameShape(QFrame::NoFrame);
  t->setSortingEnabled(false);
  return t;
}

QWidget* tree_page(QWidget* parent, const char* name, QTreeWidget* tree) {
  auto* page = new QWidget(parent);
  page->setObjectName(name);
  auto* l = new QVBoxLayout(page);
  l->setContentsMargins(0, 0, 0, 0);
  tree->setParent(page);
  l->addWidget(tree);
  return page;
}

}  // namespace

MainWindow::MainWindow(WindowOptions options, QWidget* parent) : QMainWindow(parent), options_(std::move(options)) {
  load_icon_resources();
  setObjectName("T_mainForm");
  setWindowTitle("Norvex");
  feedback_.buffer_sectors = 10240;
  feedback_.aux_buffer_sectors = 10240;
  build_layout();
  connect_handlers();
  feedback_.bind(this, preview_->log(), progress_, counter_panel_);
  feedback_.time_left_caption = [this] { return u8(ui_(201)); };
  read_preview = [this](const FoundFileRecord& r) { return read_preview_bytes(session_, r); };
  desktop_open = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  destination_->open_url = [this](const QUrl& url) { open_url(url); };
  confirm = [this](const QString& question) {
    return QMessageBox::question(this, windowTitle(), question, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
  };
  show_file_tabs(false);
  volumes_.set_device_service(std::make_shared<WaitingDeviceService>(
      options_.device_service ? options_.device_service : system_device_service(),
      [this](const std::function<bool()>& answered) { return wait_for_device(answered); },
      // After a Stop the operation's remaining reads ask the user nothing more.
      [this] { return running_ == Operation::None || !feedback_.StopRequested; }));
  draw_drives();
  preview_->log()->clear();
  apply_texts();
  setMinimumSize(640, 480);
  resize(1100, 700);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

MainWindow::~MainWindow() {
  // QWidget's destructor deletes the children after this class is gone; the focus change that
  // causes must not reach a slot of this class.
  if (list_view_) list_view_->disconnect(this);
  // No read of the volumes may run once the session is gone.
  if (thumb_loader_) thumb_loader_->pause();
}

void MainWindow::build_layout() {
  auto* central = new QWidget(this);
  auto* outer = new QVBoxLayout(central);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // Top bar.
  top_ = new QWidget(central);
  top_->setObjectName("PanelTop");
  // Two rows: the buttons, and below them the scan options when they do not fit beside
  // "Start Scan" (fit_top_bar decides).
  auto* top_rows = new QVBoxLayout(top_);
  top_rows->setContentsMargins(6, 4, 6, 4);
  top_rows->setSpacing(2);
  top_layout_ = new QHBoxLayout;
  top_layout_->setContentsMargins(0, 0, 0, 0);
  options_row_ = new QHBoxLayout;
  options_row_->setContentsMargins(0, 0, 0, 0);
  top_rows->addLayout(top_layout_);
  top_rows->addLayout(options_row_);
  // Buttons shown or relabelled later (the settings, the administrator mode) fit the bar too.
  top_->installEventFilter(this);
  start_ = top_button(top_, "StartAdvToolButton", Glyph::Scan);
  scan_options_box_ = new QWidget(top_);
  scan_options_box_->setObjectName("ScanOptionsPanel");
  scan_options_ = new QBoxLayout(QBoxLayout::TopToBottom, scan_options_box_);
  scan_options_->setContentsMargins(0, 0, 0, 0);
  scan_options_->setSpacing(0);
  deep_ = new QCheckBox(scan_options_box_);
  deep_->setObjectName("DeepScanCheckBox");
  scan_options_->addWidget(deep_);
  carve_ = new QCheckBox(scan_options_box_);
  carve_->setObjectName("SearchContentsCheckBox");
  scan_options_->addWidget(carve_);
  undelete_ = top_button(top_, "UndeleteAdvToolButton", Glyph::Undelete);
  undelete_->setEnabled(false);
  filter_ = top_button(top_, "FilterAdvToolButton", Glyph::Filter);
  open_image_ = top_button(top_, "OpenImageToolButton", Glyph::OpenImage);
  // Built by the settings and Clean Disk parts of the window; hidden until they are wired.
  update_ = top_button(top_, "UpdateAdvToolButton", Glyph::Refresh);
  help_ = top_button(top_, "HelpAdvToolButton", Glyph::Document);
  clean_ = top_button(top_, "CleanAdvToolButton", Glyph::Drive);
  wipe_ = top_button(top_, "WipeAdvToolButton", Glyph::Stop);
  for (QWidget* w : {static_cast<QWidget*>(update_), static_cast<QWidget*>(help_), static_cast<QWidget*>(clean_),
                     static_cast<QWidget*>(wipe_)}) {
    w->hide();
  }
  software_ = new QLabel(top_);
  software_->setObjectName("SoftwareHTMLabel");
  software_->setTextFormat(Qt::RichText);
  software_->hide();
  top_layout_->addWidget(start_);
  top_layout_->addWidget(scan_options_box_);
  top_layout_->addWidget(undelete_);
  top_layout_->addWidget(filter_);
  top_layout_->addWidget(open_image_);
  top_layout_->addWidget(update_);
  top_layout_->addWidget(help_);
  top_layout_->addWidget(clean_);
  top_layout_->addWidget(wipe_);
  top_layout_->addStretch(1);
  top_layout_->addWidget(software_);
  outer->addWidget(top_);

  auto* split = split_ = new QSplitter(Qt::Horizontal, central);
  split->setObjectName("MainSplitter");
  split->setChildrenCollapsible(false);

  // Left: the navigation bar with Drives, Folders and Types.
  auto* left = new QWidget(split);
  left->setObjectName("PanelLeft");
  auto* ll = new QVBoxLayout(left);
  ll->setContentsMargins(0, 0, 0, 0);
  nav_ = new QToolBox(left);
  nav_->setObjectName("AdvNavBarLeft");
  drive_panel_ = new DrivePanel(ui_, nav_);
  folder_tree_ = file_tree(nav_, "FolderHTMLTreeView");
  types_tree_ = file_tree(nav_, "TypesTreeView");
  folders_page_ = tree_page(nav_, "AdvNavBarPanelFilesTree", folder_tree_);
  subfolders_ = new QCheckBox(folders_page_);
  subfolders_->setObjectName("IncludeSubfoldersCheckBox");
  subfolders_->setChecked(true);
  // Its own width only: a click beside its caption in a wide panel is no click on it.
  static_cast<QBoxLayout*>(folders_page_->layout())->insertWidget(0, subfolders_, 0, Qt::AlignLeft);
  types_page_ = tree_page(nav_, "AdvNavBarPanelFilesExt", types_tree_);
  nav_->addItem(drive_panel_, icon(Glyph::Drive), QString());
  nav_->addItem(folders_page_, icon(Glyph::Folder), QString());
  nav_->addItem(types_page_, icon(Glyph::File), QString());
  ll->addWidget(nav_);
  left->setMinimumWidth(170);

  // The column of language buttons; filled and shown by the language switch.
  lang_column_ = new QWidget(split);
  lang_column_->setObjectName("PanelCenterLang");
  lang_column_->setFixedWidth(35);
  lang_column_->hide();

  // Right: header, list, destination, status/preview.
  auto* right = new QWidget(split);
  right->setObjectName("PanelRight");
  auto* rl = new QVBoxLayout(right);
  rl->setContentsMargins(0, 0, 0, 0);
  rl->setSpacing(2);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(6, 2, 6, 2);
  files_label_ = new QLabel(right);
  files_label_->setObjectName("HTMLabelFiles");
  files_label_->setTextFormat(Qt::RichText);
  sort_label_ = new QLabel(right);
  sort_label_->setObjectName("SortByHTMLabel");
  sort_label_->setTextFormat(Qt::RichText);
  sort_box_ = new QComboBox(right);
  sort_box_->setObjectName("SortByALComboBox");
  QFont bold = sort_box_->font();
  bold.setBold(true);
  sort_box_->setFont(bold);
  for (int i = 0; i < kSortKeyCount; ++i) sort_box_->addItem(QString());
  // As wide as its longest item in every language: a narrow window shortens the list's
  // header elsewhere, never the box to a letter.
  sort_box_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  sort_box_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  sort_box_->setEnabled(false);
  sort_label_->setBuddy(sort_box_);
  thumbs_button_ = new QToolButton(right);
  thumbs_button_->setObjectName("ThumbnailsToolButton");
  thumbs_button_->setCheckable(true);
  thumbs_button_->setIcon(icon(Glyph::File));
  thumbs_button_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  thumbs_button_->setAutoRaise(true);
  header->addWidget(files_label_);
  header->addWidget(thumbs_button_);
  header->addStretch(1);
  header->addWidget(sort_label_);
  header->addWidget(sort_box_);
  rl->addLayout(header);

  auto* vsplit = new QSplitter(Qt::Vertical, right);
  vsplit->setChildrenCollapsible(false);
  auto* upper = new QWidget(vsplit);
  auto* ul = new QVBoxLayout(upper);
  ul->setContentsMargins(0, 0, 0, 0);
  ul->setSpacing(2);
  model_ = new FileListModel(results_, ui_, this);
  list_view_ = new ResultListView(model_, ui_, upper);
  destination_ = new DestinationPanel(ui_, upper);
  // The photo browser reads through the preview's reader, one picture at a time beside the
  // window's own reads (io_mutex), and rests whenever the list is locked.
  thumb_loader_ = new ThumbnailLoader([this](const FoundFileRecord& r) { return read_preview(r); }, this);
  thumbs_ = new ThumbnailView(model_, thumb_loader_, upper);
  thumbs_->hide();
  list_view_->installEventFilter(this);
  ul->addWidget(list_view_, 1);
  ul->addWidget(thumbs_, 1);
  ul->addWidget(destination_);
  preview_ = new PreviewPanel(ui_, vsplit);
  vsplit->addWidget(upper);
  vsplit->addWidget(preview_);
  vsplit->setStretchFactor(0, 3);
  vsplit->setStretchFactor(1, 1);
  vsplit->setSizes({420, 170});
  rl->addWidget(vsplit, 1);

  split->addWidget(left);
  split->addWidget(lang_column_);
  split->addWidget(right);
  split->setStretchFactor(0, 0);
  split->setStretchFactor(2, 1);
  split->setSizes({250, 35, 850});
  outer->addWidget(split, 1);
  setCentralWidget(central);

  // Status bar: version, filter, file counter, progress (all spare width), Stop, a blank.
  QStatusBar* bar = statusBar();
  bar->setObjectName("MainStatusBar");
  bar->setSizeGripEnabled(true);
  version_panel_ = new QLabel(bar);
  version_panel_->setObjectName("VersionPanel");
  version_panel_->setMinimumWidth(100);
  filter_panel_ = new QLabel(bar);
  filter_panel_->setObjectName("FilterPanel");
  filter_panel_->setMinimumWidth(100);
  counter_panel_ = new QLabel(bar);
  counter_panel_->setObjectName("FilesPanel");
  counter_panel_->setMinimumWidth(95);
  progress_ = new QProgressBar(bar);
  progress_->setObjectName("ProgressPanel");
  progress_->setRange(0, 100);
  progress_->setValue(0);
  progress_->setAlignment(Qt::AlignCenter);
  progress_->setFormat("%p%");
  stop_ = new QToolButton(bar);
  stop_->setObjectName("StopButton");
  stop_->setIcon(icon(Glyph::Stop));
  stop_->setAutoRaise(true);
  stop_->setEnabled(false);
  auto* blank = new QLabel(bar);
  blank->setFixedWidth(30);
  bar->addWidget(version_panel_);
  bar->addWidget(filter_panel_);
  bar->addWidget(counter_panel_);
  bar->addWidget(progress_, 1);
  bar->addWidget(stop_);
  bar->addWidget(blank);

  filter_dialog_ = new FilterDialog(ui_, this);
}

void MainWindow::connect_handlers() {
  connect(start_, &QToolButton::clicked, this, &MainWindow::start_scan_clicked);
  connect(undelete_, &QToolButton::clicked, this, &MainWindow::undelete_clicked);
  connect(list_view_->undelete_action(), &QAction::triggered, this, &MainWindow::undelete_clicked);
  connect(stop_, &QToolButton::clicked, this, &MainWindow::stop_clicked);
  connect(filter_, &QToolButton::clicked, filter_dialog_, &QDialog::exec);
  connect(filter_dialog_, &FilterDialog::filterSet, this, &MainWindow::set_filter);
  connect(open_image_, &QToolButton::clicked, this, [this] { open_image({}); });
  connect(drive_panel_, &DrivePanel::openImageRequested, this, [this] { open_image({}); });
  connect(drive_panel_, &DrivePanel::refreshRequested, this, &MainWindow::refresh_list);
  connect(sort_box_, &QComboBox::activated, this, &MainWindow::sort_by_box);
  connect(list_view_->horizontalHeader(), &QHeaderView::sectionClicked, this, &MainWindow::column_clicked);
  connect(model_, &FileListModel::totalChanged, destination_, [this](qint64 t) { destination_->show_total(t); });
  connect(list_view_->selectionModel(), &QItemSelectionModel::currentRowChanged, this, &MainWindow::on_row_selected);
  connect(model_, &QAbstractItemModel::modelReset, this, [this] {
    // A new list (scan, sort, view) has no selection: its selection model was reset too.
    connect(list_view_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &MainWindow::on_row_selected, Qt::UniqueConnection);
  });
  connect(list_view_, &ResultListView::focusLeft, this, &MainWindow::on_list_left);
  connect(thumbs_button_, &QToolButton::toggled, this, [this](bool shown) {
    // The same files, as a grid of pictures or as the list; the current file stays current.
    const int row = shown ? list_view_->selected_row() : thumbs_->source_row(thumbs_->currentIndex());
    list_view_->setVisible(!shown);
    thumbs_->setVisible(shown);
    if (row < 0) return;
    if (shown) {
      thumbs_->setCurrentIndex(thumbs_->index_of_row(row));
    } else {
      list_view_->selectRow(row);
    }
  });
  connect(thumbs_, &ThumbnailView::rowSelected, this, [this](int row) {
    if (running_ != Operation::None || row < 0) return;
    if (const FoundFileRecord* r = model_->record(row)) preview_->show_preview(read_locked(*r));
  });
  thumbs_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(thumbs_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { list_view_->menu()->popup(thumbs_->viewport()->mapToGlobal(at)); });
  connect(preview_->strip(), &StatusStrip::previewPressed, this, &MainWindow::preview_pressed);

  auto folder_changed = [this](QTreeWidgetItem* node) {
    if (node && running_ == Operation::None) show_view(folder_choice(node));
  };
  connect(folder_tree_, &QTreeWidget::currentItemChanged, this, [folder_changed](QTreeWidgetItem* n) { folder_changed(n); });
  connect(folder_tree_, &QTreeWidget::itemClicked, this, [folder_changed](QTreeWidgetItem* n) { folder_changed(n); });
  auto type_changed = [this](QTreeWidgetItem* node) {
    if (running_ == Operation::None) show_view(type_choice(node));
  };
  connect(types_tree_, &QTreeWidget::currentItemChanged, this, [type_changed](QTreeWidgetItem* n) { type_changed(n); });
  connect(types_tree_, &QTreeWidget::itemClicked, this, [type_changed](QTreeWidgetItem* n) { type_changed(n); });
  connect(subfolders_, &QCheckBox::toggled, this, [this] {
    // The folder shown now, with or without its subfolders.
    if (running_ != Operation::None || results_.found.found_count() == 0 || list_.view.view_folder == 0) return;
    show_view(ViewChoice{list_.view.view_folder, list_.view.view_letter, 0});
  });
  connect(nav_, &QToolBox::currentChanged, this, [this] {
    // Any panel becoming the active one shows every file again.
    if (switching_tabs_ || running_ != Operation::None || results_.found.found_count() == 0) return;
    show_view(ViewChoice{0, kAnyLetter, 0});
    if (QTreeWidgetItem* root = folder_tree_->topLevelItem(0)) {
      QSignalBlocker quiet(folder_tree_);
      folder_tree_->setCurrentItem(root);
    }
  });
}

void MainWindow::apply_texts() {
  auto caption = [](QToolButton* b, const QString& text) {
    b->setText(text);
    b->setAccessibleName(text);
    b->setToolTip(text);
  };
  caption(start_, u8(ui_(running_ == Operation::Scan ? 13 : 12)));
  caption(undelete_, u8(ui_(running_ == Operation::Undelete ? 15 : 14)));
  caption(filter_, u8(ui_(18)));
  caption(open_image_, u8(ui_(203)));
  subfolders_->setText(u8(ui_(192)));
  subfolders_->setAccessibleName(subfolders_->text());
  deep_->setText(u8(ui_(120)));
  deep_->setAccessibleName(deep_->text());
  deep_->setToolTip(u8(ui_(204)));
  deep_->setAccessibleDescription(deep_->toolTip());
  carve_->setText(u8(ui_(160)));
  carve_->setAccessibleName(carve_->text());
  carve_->setToolTip(u8(ui_(161)));
  carve_->setAccessibleDescription(carve_->toolTip());
  caption(update_, u8(ui_(19)));
  caption(help_, u8(ui_(88)));
  caption(clean_, u8(ui_(113)));
  caption(wipe_, u8(ui_(16)));
  stop_->setToolTip(u8(ui_(33)));
  stop_->setAccessibleName(u8(ui_(33)));
  progress_->setToolTip("Progress bar");
  progress_->setAccessibleName("Progress bar");
  nav_->setItemText(nav_->indexOf(drive_panel_), u8(ui_(1)));
  if (nav_->indexOf(folders_page_) >= 0) nav_->setItemText(nav_->indexOf(folders_page_), u8(ui_(3)));
  if (nav_->indexOf(types_page_) >= 0) nav_->setItemText(nav_->indexOf(types_page_), u8(ui_(2)));
  folder_tree_->setAccessibleName(u8(ui_(3)));
  types_tree_->setAccessibleName(u8(ui_(2)));
  files_label_->setText("<b>" + u8(ui_(20)).toHtmlEscaped() + "</b>");
  thumbs_button_->setText(u8(ui_(205)));
  thumbs_button_->setAccessibleName(thumbs_button_->text());
  thumbs_button_->setToolTip(u8(ui_(206)));
  thumbs_button_->setAccessibleDescription(thumbs_button_->toolTip());
  thumbs_->setAccessibleName(thumbs_button_->text());
  sort_label_->setText("<b>" + u8(ui_(25)).toHtmlEscaped() + "</b>");
  sort_box_->setAccessibleName(u8(ui_(25)));
  for (int i = 0; i < kSortKeyCount; ++i) sort_box_->setItemText(i, u8(ui_(26 + i)));
  version_panel_->setText(u8(ui_(6)) + NORVEX_VERSION);
  show_filter_state();
  if (counter_panel_->text().isEmpty()) counter_panel_->setText(u8(ui_(9)) + "0");
  drive_panel_->apply_texts();
  list_view_->apply_texts();
  destination_->apply_texts();
  preview_->apply_texts();
  filter_dialog_->apply_texts();
  fit_top_bar();
}

QString MainWindow::source_of(const DriveInfo& d) const {
  const VolumeEntry* e = volumes_.find(d.letter);
  return e ? QString::fromStdString(e->source) : QString();
}

void MainWindow::draw_drives(const std::string& opened) {
  // Ticks follow the volumes, not the positions: a drive still there keeps its tick.
  std::set<std::pair<std::string, uint64_t>> ticked;
  for (const DriveInfo& d : results_.drives) {
    if (!d.selected) continue;
    if (const VolumeEntry* e = volumes_.find(d.letter)) ticked.insert({e->source, e->offset});
  }
  const bool first = !drives_drawn_;
  drives_drawn_ = true;
  volumes_.build(options_.sources, options_.include_system);
  get_drives(volumes_, results_);
  // Why a source gave no drive; a drive that cannot be read says so on its row. Each once.
  for (const std::string& note : volumes_.notes()) {
    if (std::find(logged_notes_.begin(), logged_notes_.end(), note) != logged_notes_.end()) continue;
    logged_notes_.push_back(note);
    const bool on_a_row = std::any_of(results_.drives.begin(), results_.drives.end(), [&](const DriveInfo& d) {
      const VolumeEntry* e = volumes_.find(d.letter);
      return e && e->open_error != 0 && note.rfind(e->source + ": ", 0) == 0;
    });
    if (!on_a_row) feedback_.out_text(note, kKindError, false);
  }
  const bool named = !options_.sources.empty();
  for (DriveInfo& d : results_.drives) {
    const VolumeEntry* e = volumes_.find(d.letter);
    if (!e) continue;
    const bool was_ticked = ticked.count({e->source, e->offset}) > 0;
    if (first) {
      // The images named at start are what the user came for: every partition of them. With
      // none named, drive C as always.
      d.selected = named ? std::find(options_.sources.begin(), options_.sources.end(), e->source) !=
                               options_.sources.end()
                         : d.letter == 'c';
    } else {
      d.selected = was_ticked || (!opened.empty() && e->source == opened);
    }
    if (!drive_facts(d).unusable.isEmpty()) d.selected = false;
  }
  drive_panel_->draw_drives(results_.drives, [this](const DriveInfo& d) { return drive_facts(d); });
  fit_left_panel();  // a drive added with a longer caption
}

DriveFacts MainWindow::drive_facts(const DriveInfo& d) const {
  DriveFacts facts;
  const VolumeEntry* e = volumes_.find(d.letter);
  if (!e) return facts;
  facts.label = QString::fromStdString(e->label);
  QStringList lines;
  QString source = u8(ui_(196)) + QString::fromStdString(e->source);
  if (e->partition > 0) source += ", " + u8(ui_(197)) + QString::number(e->partition);
  lines << source;
  if (!e->mount_point.empty()) lines << u8(ui_(198)) + QString::fromStdString(e->mount_point);
  if (!d.fs_name.empty()) lines << u8(ui_(199)) + u8(size_text(d.total_bytes)).trimmed();
  if (e->partition > 0 && e->length > 0 && static_cast<int64_t>(e->length) != d.total_bytes) {
    lines << u8(ui_(200)) + u8(size_text(static_cast<int64_t>(std::min<uint64_t>(e->length, INT64_MAX)))).trimmed();
  }
  facts.details = lines.join('\n');
  if (e->open_error == EACCES || e->open_error == EPERM) {
    if (!e->service_opens) facts.unusable = u8(ui_(193));
  } else if (e->open_error != 0) {
    facts.unusable = u8(ui_(194)) + ": " + QString::fromLocal8Bit(std::strerror(e->open_error));
  } else if (!e->engine) {
    facts.unusable = u8(ui_(195));
  }
  return facts;
}

void MainWindow::refresh_list() { refresh_drives({}); }

void MainWindow::refresh_drives(const std::string& opened) {
  if (running_ != Operation::None) return;
  // The results name their drives by position in the drive list; when a position now names
  // another volume, the results could be restored from the wrong disk and are dropped.
  std::vector<VolumeEntry> before;
  for (std::size_t i = 0; i < results_.drives.size(); ++i) {
    const VolumeEntry* e = volumes_.find(results_.drives[i].letter);
    before.push_back(e ? *e : VolumeEntry{});
  }
  thumb_loader_->pause();  // the volumes are built anew
  draw_drives(opened);
  thumb_loader_->resume();
  bool same = true;
  for (std::size_t i = 0; i < scanned_drives_.size(); ++i) {
    if (!scanned_drives_[i]) continue;
    const VolumeEntry* now = i < results_.drives.size() ? volumes_.find(results_.drives[i].letter) : nullptr;
    const VolumeEntry& was = before.size() > i ? before[i] : VolumeEntry{};
    if (!now || now->letter != was.letter || now->source != was.source || now->offset != was.offset ||
        now->length != was.length) {
      same = false;
    }
  }
  if (!same) {
    results_.clear_for_scan();
    scanned_drives_.clear();
    model_->clear_rows();
    model_->reset_ticks();
    reset_folder_tree(folder_tree_, ui_);
    show_file_tabs(false);
    undelete_->setEnabled(false);
    list_view_->undelete_action()->setEnabled(false);
    sort_box_->setEnabled(false);
    show_file_counter();
  }
}

void MainWindow::open_image(const QString& path) {
  if (running_ != Operation::None) return;
  QString chosen = path;
  if (chosen.isEmpty()) {
    chosen = QFileDialog::getOpenFileName(this, u8(ui_(203)).remove(QChar(0x2026)), QDir::homePath(),
                                          QStringLiteral("Disk images (*.img *.dd *.raw *.bin *.iso *.001);;All files (*)"));
  }
  if (chosen.isEmpty()) return;
  const std::string source = chosen.toStdString();
  if (std::find(options_.sources.begin(), options_.sources.end(), source) == options_.sources.end()) {
    options_.sources.push_back(source);
  }
  refresh_drives(source);
}

void MainWindow::show_file_tabs(bool shown) {
  switching_tabs_ = true;
  const bool present = nav_->indexOf(folders_page_) >= 0;
  if (shown && !present) {
    nav_->addItem(folders_page_, icon(Glyph::Folder), u8(ui_(3)));
    nav_->addItem(types_page_, icon(Glyph::File), u8(ui_(2)));
  } else if (!shown && present) {
    nav_->removeItem(nav_->indexOf(types_page_));
    nav_->removeItem(nav_->indexOf(folders_page_));
    folders_page_->hide();
    types_page_->hide();
  }
  switching_tabs_ = false;
}

void MainWindow::show_file_counter() { counter_panel_->setText(u8(ui_(9)) + QString::number(files_found(results_))); }

void MainWindow::show_filter_state() { filter_panel_->setText(u8(ui_(filter_active(list_.filter) ? 7 : 8))); }

void MainWindow::rebuild_list() {
  model_->show_visible();
  list_view_->scrollToTop();
  show_file_counter();
}

void MainWindow::show_view(const ViewChoice& choice) {
  set_folder_filter(results_, list_.filter, list_.view, choice.folder, choice.letter, choice.type,
                    choice.folder != 0 && subfolders_->isChecked());
  rebuild_list();
}

void MainWindow::set_filter(const TCustomFilter& filter) {
  list_.filter = filter;
  show_filter_state();
  // A scan rebuilds the list when it ends, with the filter it then finds.
  if (running_ == Operation::Scan) return;
  refresh_visible(results_, list_.filter, list_.view);
  rebuild_list();
}

void MainWindow::sort_by_box(int key) {
  if (model_->rows() == 0 || running_ != Operation::None) return;
  sort_by(key, false);
}

void MainWindow::column_clicked(int column) {
  if (model_->rows() == 0 || running_ != Operation::None) return;
  const int key = column + 1;
  // A second click on the same header turns the order round.
  const bool reversed = key == sort_key_ && key < kSortKeyCount ? !sort_reversed_ : false;
  sort_by(key, reversed);
}

void MainWindow::sort_by(int key, bool reversed) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  sort_table(results_.found, key);  // the untitled column's key sorts nothing
  const bool sorts = key > kSortNone && key < kSortKeyCount;
  if (sorts && reversed) std::reverse(results_.found.entries().begin(), results_.found.entries().end());
  sort_key_ = sorts ? key : -1;
  sort_reversed_ = sorts && reversed;
  {
    QSignalBlocker quiet(sort_box_);
    sort_box_->setCurrentIndex(key < kSortKeyCount ? key : -1);
  }
  show_sort_indicator();
  refresh_visible(results_, list_.filter, list_.view);
  rebuild_list();
  QApplication::restoreOverrideCursor();
}

void MainWindow::show_sort_indicator() {
  QHeaderView* header = list_view_->horizontalHeader();
  if (sort_key_ <= kSortNone) {
    header->setSortIndicatorShown(false);
    return;
  }
  // Names and paths run A to Z, the other keys start with the best, largest or newest.
  const bool text_key = sort_key_ == kSortFilename || sort_key_ == kSortPath;
  const bool ascending = text_key != sort_reversed_;
  header->setSortIndicatorShown(true);
  header->setSortIndicator(sort_key_ - 1, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void MainWindow::stop_clicked() { feedback_.StopRequested = true; }

// ---- Scan ----

void MainWindow::disable_all() {
  running_ = Operation::Scan;
  lang_column_->setEnabled(false);
  drive_panel_->setEnabled(false);
  list_view_->setEnabled(false);
  preview_->show_status();
  preview_->strip()->setEnabled(false);
  show_file_tabs(false);
  feedback_.StopRequested = false;
  progress_->setValue(0);
  counter_panel_->setText(u8(ui_(9)) + "0");
  model_->clear_rows();
  // The files found so far show up while the scan runs, a batch at a time.
  feedback_.on_batch = [this] {
    if (running_ == Operation::Scan) model_->show_found_so_far();
    return model_->rows() > 0;
  };
  feedback_.begin_operation(false);
  stop_->setEnabled(true);
  deep_->setEnabled(false);
  carve_->setEnabled(false);
  undelete_->setEnabled(false);
  clean_->setEnabled(false);
  open_image_->setEnabled(false);
  list_view_->undelete_action()->setEnabled(false);
  list_view_->wipe_action()->setEnabled(false);
  sort_box_->setEnabled(false);
  destination_->set_folder_enabled(false);
  reset_folder_tree(folder_tree_, ui_);
  apply_texts();
}

void MainWindow::enable_all(const ScanRun& run) {
  running_ = Operation::None;
  feedback_.end_operation();
  feedback_.on_batch = nullptr;
  lang_column_->setEnabled(true);
  stop_->setEnabled(false);
  list_view_->setEnabled(true);
  preview_->strip()->setEnabled(true);
  model_->show_visible();
  list_view_->scrollToTop();
  feedback_.flush();
  show_file_counter();
  drive_panel_->setEnabled(true);
  deep_->setEnabled(true);
  carve_->setEnabled(true);
  clean_->setEnabled(true);
  open_image_->setEnabled(true);
  const bool found = results_.found.found_count() > 0;
  if (found) {
    undelete_->setEnabled(true);
    list_view_->undelete_action()->setEnabled(true);
    list_view_->wipe_action()->setEnabled(true);
    sort_box_->setEnabled(true);
    show_file_tabs(true);
  }
  destination_->set_folder_enabled(true);
  sort_box_->setCurrentIndex(kSortNone);
  sort_key_ = -1;
  sort_reversed_ = false;
  show_sort_indicator();
  (void)run;
  apply_texts();
}

void MainWindow::start_scan_clicked() {
  if (running_ == Operation::Scan) {
    feedback_.StopRequested = true;  // the button reads "Stop Scan"
    return;
  }
  if (running_ != Operation::None) return;
  session_.deep_scan = deep_->isChecked();
  session_.carve = carve_->isChecked();
  disable_all();
  model_->reset_ticks();
  const ScanRun run = run_scan(session_, list_);
  scanned_drives_ = run.drive_scanned;
  // Every drive the scan tried gets its node, a failed one stays empty.
  for (std::size_t i = 0; i < results_.drives.size(); ++i) {
    const bool failed = std::find(run.failed_drives.begin(), run.failed_drives.end(), static_cast<int32_t>(i)) !=
                        run.failed_drives.end();
    if (!run.drive_scanned[i] && !failed) continue;
    QTreeWidgetItem* node = add_drive_node(folder_tree_, results_.drives[i]);
    if (run.drive_scanned[i]) add_folder_nodes(node, results_.drives[i]);
  }
  enable_all(run);
  if (run.scanned) {
    if (results_.found.found_count() > 0) draw_types(types_tree_, list_.catalogue, ui_);
    finish_folder_tree(folder_tree_);
  }
  finish_operation();
}

// ---- Undelete ----

void MainWindow::disable_all_u() {
  running_ = Operation::Undelete;
  lang_column_->setEnabled(false);
  drive_panel_->setEnabled(false);
  list_view_->setEnabled(false);
  feedback_.StopRequested = false;
  progress_->setValue(0);
  feedback_.begin_operation(true);
  stop_->setEnabled(true);
  start_->setEnabled(false);
  deep_->setEnabled(false);
  carve_->setEnabled(false);
  clean_->setEnabled(false);
  open_image_->setEnabled(false);
  sort_box_->setEnabled(false);
  destination_->set_folder_enabled(false);
  apply_texts();
}

void MainWindow::enable_all_u() {
  running_ = Operation::None;
  feedback_.end_operation();
  lang_column_->setEnabled(true);
  stop_->setEnabled(false);
  list_view_->setEnabled(true);
  drive_panel_->setEnabled(true);
  sort_box_->setEnabled(true);
  start_->setEnabled(true);
  deep_->setEnabled(true);
  carve_->setEnabled(true);
  clean_->setEnabled(true);
  open_image_->setEnabled(true);
  destination_->set_folder_enabled(true);
  apply_texts();
}

void MainWindow::undelete_clicked() {
  if (running_ == Operation::Undelete) {
    feedback_.StopRequested = true;  // the button reads "Stop Undelete"
    return;
  }
  if (running_ != Operation::None) return;
  const QString folder = QDir::cleanPath(destination_->folder().trimmed());
  if (folder.isEmpty() || QDir::isRelativePath(folder)) {
    feedback_.out_text(ui_(72) + ui_(191) + folder.toStdString(), kKindError, true);
    return;
  }
  // Never into the volume being read, not even the folder itself: refused before it is made.
  const std::string refusal = destination_refusal(session_, folder.toStdString(), ticked_drive_letters(session_));
  if (!refusal.empty()) {
    feedback_.out_text(refusal, kKindError, true);
    return;
  }
  // A missing destination is made after a question; a folder that cannot be made is reported
  // once rather than as an error per file.
  const QFileInfo target(folder);
  if (target.exists() && !target.isDir()) {
    feedback_.out_text(ui_(72) + ui_(191) + folder.toStdString(), kKindError, true);
    return;
  }
  if (!target.exists()) {
    if (!confirm(u8(ui_(190)) + "\n" + folder)) return;
    if (!QDir().mkpath(folder)) {
      feedback_.out_text(ui_(72) + ui_(191) + folder.toStdString(), kKindError, true);
      return;
    }
  }
  if (folder != destination_->folder()) destination_->set_folder(folder);
  disable_all_u();
  run_undelete(
      session_, folder.toStdString(), [this] { return destination_->keep_folders(); },
      [this](const FoundFileRecord& r) { model_->untick_processed(r); }, restore_options, on_restored);
  feedback_.flush();
  destination_->show_total(model_->ticked_total());
  model_->refresh_rows();
  enable_all_u();
  if (after_undelete) after_undelete();
  finish_operation();
}

// ---- Preview ----

void MainWindow::on_row_selected(const QModelIndex& current) {
  if (running_ != Operation::None || !current.isValid()) return;
  const int row = current.row();
  if (const FoundFileRecord* r = model_->record(row)) preview_->show_preview(read_locked(*r));
}

void MainWindow::on_list_left(QWidget* to) {
  // Moving into the preview itself (to scroll a text or a dump) keeps it; anywhere else the
  // log comes back and the list has no selection.
  if (to && preview_->isAncestorOf(to)) return;
  if (running_ != Operation::None) return;
  preview_->show_status();
  preview_->clear_message();
  list_view_->clearSelection();
  list_view_->setCurrentIndex({});
}

void MainWindow::preview_pressed() {
  const int row = list_view_->selected_row();
  if (row < 0) {
    feedback_.out_text(ui_(56), kKindInformation, true);
    return;
  }
  if (const FoundFileRecord* r = model_->record(row)) preview_->show_preview(read_locked(*r));
}

bool MainWindow::wait_for_device(const std::function<bool()>& answered) {
  if (answered()) return true;
  if (QThread::currentThread() != thread()) {
    // A reader of its own (the thumbnails) waits on its own thread; the window goes on.
    while (!answered()) QThread::msleep(10);
    return true;
  }
  // Scans, restores and wipes have locked the window already and show Stop; anything else
  // (the drive list, a preview, an image copy) locks it for as long as the question is open.
  const bool lock = running_ == Operation::None;
  if (lock) {
    running_ = Operation::Other;
    feedback_.StopRequested = false;
    centralWidget()->setEnabled(false);
    stop_->setEnabled(true);
  }
  bool got = false;
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(10);
  connect(&poll, &QTimer::timeout, &loop, [&] {
    if (answered()) {
      got = true;
      loop.quit();
    } else if (feedback_.StopRequested) {
      loop.quit();
    }
  });
  poll.start();
  loop.exec();
  if (lock) {
    running_ = Operation::None;
    centralWidget()->setEnabled(true);
    stop_->setEnabled(false);
    feedback_.StopRequested = false;
    // A close asked for meanwhile: once the caller has finished with the window.
    if (close_pending_) QTimer::singleShot(0, this, &QWidget::close);
  }
  return got;
}

PreviewBytes MainWindow::read_locked(const FoundFileRecord& r) {
  std::lock_guard io(thumb_loader_->io_mutex());
  return read_preview(r);
}

void MainWindow::open_url(const QUrl& url) {
  if (desktop_open && desktop_open(url)) return;
  const QString where = url.isLocalFile() ? url.toLocalFile() : url.toString();
  feedback_.out_text(ui_(202) + where.toStdString(), kKindError, true);
}

// ---- Closing ----

void MainWindow::finish_operation() {
  // A close asked for during the operation: the operation has ended, the window may go.
  if (close_pending_) close();
}

void MainWindow::resizeEvent(QResizeEvent* e) {
  QMainWindow::resizeEvent(e);
  fit_top_bar();
}

void MainWindow::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  // Once the splitter has its width: the drive panel as wide as its captions need.
  if (!left_fitted_) QTimer::singleShot(0, this, &MainWindow::fit_left_panel);
}

void MainWindow::fit_left_panel() {
  QTreeWidget* tree = drive_panel_->tree();
  if (!isVisible() || !tree->topLevelItem(0) || split_->width() <= 0) return;
  left_fitted_ = true;
  // The widest drive caption whole (its indentation, icon and check box included), beside
  // the tree's frame and a vertical scroll bar; at most 45% of the window, so that
  // the list keeps the most room. The panel only ever widens here: the user's choice stays.
  const int needed = static_cast<QAbstractItemView*>(tree)->sizeHintForColumn(0) + 2 * tree->frameWidth() +
                     tree->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 4;
  QList<int> sizes = split_->sizes();
  if (sizes.size() < 3 || sizes[0] >= needed) return;
  const int wanted = std::min(needed, split_->width() * 9 / 20);
  if (wanted <= sizes[0]) return;
  sizes[2] -= wanted - sizes[0];
  sizes[0] = wanted;
  split_->setSizes(sizes);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == top_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize)) fit_top_bar();
  if (watched == list_view_ && event->type() == QEvent::EnabledChange) {
    // Whatever locks the list (a scan, an undelete, a wipe) stops the thumbnails' reads first.
    const bool enabled = list_view_->isEnabled();
    if (!enabled) thumb_loader_->pause();
    thumbs_->setEnabled(enabled);
    if (enabled) thumb_loader_->resume();
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::fit_top_bar() {
  // The top bar never cuts a caption. In order, as long as the buttons do not fit in one row:
  // the scan options leave their place beside "Start Scan" for a row of their own; the rarer
  // buttons show their pictures only (their captions stay as tooltips and accessible names)
  // and the donation link goes. Start Scan and Start Undelete always keep their captions.
  if (!top_) return;
  const QMargins margins = top_->layout()->contentsMargins();
  const int room = top_->width() - margins.left() - margins.right();
  const int spacing = std::max(0, top_layout_->spacing());
  const QList<QToolButton*> rare = {open_image_, update_, help_, clean_, wipe_, filter_};
  // Widths are measured, not tried out on the bar: a change of style there would ask for
  // another layout pass, and with it another fit.
  if (!probe_) probe_ = std::make_unique<QToolButton>();
  auto width_of = [&](QWidget* w, bool narrow) {
    if (w == software_) return narrow || software_->text().isEmpty() ? -1 : software_->sizeHint().width();
    if (w->isHidden()) return -1;
    auto* b = qobject_cast<QToolButton*>(w);
    if (b && rare.contains(b)) {
      probe_->setFont(b->font());
      probe_->setIcon(b->icon());
      probe_->setIconSize(b->iconSize());
      probe_->setText(b->text());
      probe_->setAutoRaise(b->autoRaise());
      probe_->setToolButtonStyle(narrow ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
      return probe_->sizeHint().width();
    }
    return std::min(w->sizeHint().width(), w->maximumWidth());
  };
  auto buttons_width = [&](bool narrow) {
    int sum = 0;
    int shown = 0;
    for (int i = 0; i < top_layout_->count(); ++i) {
      QWidget* w = top_layout_->itemAt(i)->widget();
      if (!w || w == scan_options_box_) continue;
      const int width = width_of(w, narrow);
      if (width < 0) continue;
      sum += width;
      ++shown;
    }
    return sum + spacing * std::max(0, shown - 1);
  };
  const int stacked = std::max(deep_->sizeHint().width(), carve_->sizeHint().width()) + spacing;
  bool narrow = false;
  bool inline_options = buttons_width(false) + stacked <= room;
  if (!inline_options && buttons_width(false) > room) {
    narrow = true;
    inline_options = buttons_width(true) + stacked <= room;
  }
  for (QToolButton* b : rare) b->setToolButtonStyle(narrow ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
  // The donation link shows once it has its text, and only while there is room for it.
  if (software_) software_->setVisible(!narrow && !software_->text().isEmpty());
  const bool is_inline = top_layout_->indexOf(scan_options_box_) >= 0;
  if (inline_options && !is_inline) {
    options_row_->removeWidget(scan_options_box_);
    top_layout_->insertWidget(top_layout_->indexOf(start_) + 1, scan_options_box_);
    scan_options_->setDirection(QBoxLayout::TopToBottom);
  } else if (!inline_options && is_inline) {
    top_layout_->removeWidget(scan_options_box_);
    options_row_->addWidget(scan_options_box_);
    options_row_->addStretch(1);
    scan_options_->setDirection(QBoxLayout::LeftToRight);
  }
  if (!inline_options) {
    // Only the box itself moves between the rows; any stretch left behind goes.
    while (options_row_->count() > 2) delete options_row_->takeAt(options_row_->count() - 1);
  } else {
    while (options_row_->count() > 0) delete options_row_->takeAt(0);
  }
  if (scan_options_->spacing() != (inline_options ? 0 : 12)) scan_options_->setSpacing(inline_options ? 0 : 12);
}

void MainWindow::closeEvent(QCloseEvent* e) {
  if (running_ != Operation::None) {
    close_pending_ = true;
    feedback_.StopRequested = true;
    e->ignore();
    return;
  }
  filter_dialog_->hide();
  e->accept();
}

}  // namespace norvex::gui
