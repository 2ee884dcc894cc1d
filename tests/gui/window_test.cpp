// The desktop window driven through its real widgets on the demo disk: scanning, the list,
// the trees, sorting, the filter, ticks and totals, undelete and Stop.
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QToolBox>
#include <QTreeWidget>
#include <algorithm>
#include <map>
#include <set>

#include "gui_test_support.h"
#include "recovery/recording_feedback.h"
#include "recovery/size_text.h"
#include "recovery/table_view.h"
#include "recovery/engines.h"
#include "volume/volume_table.h"

namespace norvex::test {
namespace {

namespace fs = std::filesystem;

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    image_ = unpack_fixture("demo/demo-disk.img.gz", *dir_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // What the core finds on both partitions, without any window.
  static int32_t core_count() {
    VolumeTable table{engine_registry()};
    table.build({image_.string()}, false);
    ScanResults results;
    get_drives(table, results);
    for (DriveInfo& d : results.drives) d.selected = true;
    RecordingFeedback fb;
    UiText ui;
    Session s{results, fb, ui, table};
    ListState list;
    run_scan(s, list);
    return results.found.found_count();
  }

  // A window with both partitions scanned.
  std::unique_ptr<WindowOn> scanned() {
    auto w = std::make_unique<WindowOn>(image_);
    w->tick_all_drives();
    w->press("StartAdvToolButton");
    return w;
  }

  static std::vector<const FoundFileRecord*> rows(gui::MainWindow& w) {
    std::vector<const FoundFileRecord*> out;
    for (int r = 0; r < w.file_model()->rows(); ++r) out.push_back(w.file_model()->record(r));
    return out;
  }

  static QTreeWidgetItem* find_node(QTreeWidget* tree, const QString& caption) {
    const auto found = tree->findItems(caption, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
  }

  static TempDir* dir_;
  static fs::path image_;
};

TempDir* WindowTest::dir_ = nullptr;
fs::path WindowTest::image_;

TEST_F(WindowTest, ScanListsWhatTheCoreFindsAndUnlocksTheWindow) {
  WindowOn w(image_);
  // Drive c comes ticked; the drive tree's click ticks d as well.
  QTreeWidget* drives = widget<QTreeWidget>(w.window.get(), "DriveHTMLTreeview");
  ASSERT_EQ(drives->topLevelItem(0)->childCount(), 2);
  EXPECT_EQ(drives->topLevelItem(0)->child(0)->checkState(0), Qt::Checked);
  EXPECT_EQ(drives->topLevelItem(0)->child(1)->checkState(0), Qt::Unchecked);
  QTest::mouseClick(drives->viewport(), Qt::LeftButton, {}, drives->visualItemRect(drives->topLevelItem(0)->child(1)).center());
  EXPECT_EQ(drives->topLevelItem(0)->child(1)->checkState(0), Qt::Checked);
  EXPECT_TRUE(w->results().drives[1].selected);
  EXPECT_FALSE(w->findChild<QToolButton*>("UndeleteAdvToolButton")->isEnabled());
  EXPECT_EQ(w->nav_bar()->count(), 1);  // Folders and Types appear once files are found

  w.press("StartAdvToolButton");
  const int32_t expected = core_count();
  ASSERT_GT(expected, 0);
  EXPECT_EQ(w->file_model()->rows(), expected);
  EXPECT_EQ(w->list_view()->model()->rowCount(), expected);
  EXPECT_EQ(widget<QLabel>(w.window.get(), "FilesPanel")->text().toStdString(), "Files: " + std::to_string(expected));
  EXPECT_EQ(w->nav_bar()->count(), 3);
  EXPECT_TRUE(w->findChild<QToolButton*>("UndeleteAdvToolButton")->isEnabled());
  EXPECT_TRUE(w->findChild<QComboBox*>("SortByALComboBox")->isEnabled());
  EXPECT_EQ(w->findChild<QToolButton*>("StartAdvToolButton")->text(), "Start Scan");
  EXPECT_FALSE(w->findChild<QToolButton*>("StopButton")->isEnabled());
  const std::string log = w.log();
  EXPECT_NE(log.find(" Scan C:\\ ..."), std::string::npos) << log;
  EXPECT_NE(log.find(" End scan D:\\"), std::string::npos) << log;
  EXPECT_NE(log.find(" Files with potentially recoverable content: " + std::to_string(expected)), std::string::npos);

  // The rows are the records, formatted on demand.
  const QModelIndex first = w->list_view()->model()->index(0, gui::FileListModel::kName);
  EXPECT_EQ(first.data().toString().toStdString(), w->file_model()->record(0)->name);
  EXPECT_FALSE(w->list_view()->accessibleName().isEmpty());
  for (const char* name : {"StartAdvToolButton", "UndeleteAdvToolButton", "FilterAdvToolButton", "StopButton"}) {
    EXPECT_FALSE(widget<QWidget>(w.window.get(), name)->accessibleName().isEmpty()) << name;
  }
}

// The list is owner-data: a cell's roles come from its record in one model call, and painting
// the list asks for the cells on screen only, whatever the list's length.
TEST_F(WindowTest, PaintingAsksOnlyForTheCellsOnScreenOneCallEach) {
  auto w = scanned();
  gui::FileListModel* model = (*w)->file_model();
  gui::ResultListView* view = (*w)->list_view();
  model->click(1, gui::FileListModel::kName, false);  // one ticked row among unticked ones
  const int roles[] = {Qt::DisplayRole,    Qt::CheckStateRole, Qt::TextAlignmentRole, Qt::AccessibleTextRole,
                       Qt::DecorationRole, Qt::FontRole,       Qt::ForegroundRole,    Qt::BackgroundRole};
  for (int row = 0; row < std::min(model->rows(), 3); ++row) {
    for (int column = 0; column < gui::FileListModel::kColumnCount; ++column) {
      const QModelIndex cell = model->index(row, column);
      std::vector<QModelRoleData> asked;
      for (int role : roles) asked.emplace_back(role);
      const uint64_t calls = model->data_calls;
      model->multiData(cell, asked);
      EXPECT_EQ(model->data_calls, calls + 1);
      for (const QModelRoleData& d : asked) {
        EXPECT_EQ(d.data(), model->data(cell, d.role())) << row << " " << column << " role " << d.role();
      }
    }
  }

  // A list taller than the view, painted at its top and at its end.
  view->setFixedHeight(6 * view->verticalHeader()->defaultSectionSize());
  QApplication::processEvents();
  const int on_screen = view->viewport()->height() / view->verticalHeader()->defaultSectionSize() + 1;
  ASSERT_GT(model->rows(), on_screen);
  for (int at : {0, view->verticalScrollBar()->maximum()}) {
    view->verticalScrollBar()->setValue(at);
    QApplication::processEvents();
    model->data_calls = 0;
    model->text_calls = 0;
    view->viewport()->repaint();
    EXPECT_GT(model->text_calls, 0u);
    EXPECT_LE(model->data_calls, static_cast<uint64_t>(on_screen * gui::FileListModel::kColumnCount)) << at;
  }
}

TEST_F(WindowTest, FoldersAndTypesTreesNarrowTheList) {
  auto w = scanned();
  const int all = (*w)->file_model()->rows();
  QTreeWidget* folders = (*w)->folder_tree();
  QTreeWidgetItem* drive_c = find_node(folders, "C:\\");
  ASSERT_TRUE(drive_c);
  QTreeWidgetItem* documents = nullptr;
  for (int i = 0; i < drive_c->childCount(); ++i) {
    if (drive_c->child(i)->text(0) == "Documents") documents = drive_c->child(i);
  }
  ASSERT_TRUE(documents);
  struct Case {
    QTreeWidgetItem* node;
    std::string path;  // every listed file was directly in this folder
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {documents, "C:\\Documents\\", 4},
      {drive_c, "C:\\", 4},
  };
  for (const Case& c : cases) {
    folders->setCurrentItem(c.node);
    const auto listed = rows(**w);
    EXPECT_EQ(listed.size(), c.count) << c.path;
    for (const FoundFileRecord* r : listed) EXPECT_EQ(r->path, c.path) << r->name;
  }
  folders->setCurrentItem(folders->topLevelItem(0));
  EXPECT_EQ((*w)->file_model()->rows(), all);

  QTreeWidget* types = (*w)->types_tree();
  QTreeWidgetItem* text = nullptr;
  for (int i = 0; i < types->topLevelItem(0)->childCount(); ++i) {
    if (types->topLevelItem(0)->child(i)->text(0).startsWith("Text Documents (")) text = types->topLevelItem(0)->child(i);
  }
  ASSERT_TRUE(text);
  types->setCurrentItem(text);
  const auto listed = rows(**w);
  EXPECT_EQ(text->text(0).toStdString(), "Text Documents (" + std::to_string(listed.size()) + ")");
  ASSERT_FALSE(listed.empty());
  for (const FoundFileRecord* r : listed) {
    EXPECT_TRUE(QString::fromStdString(r->name).endsWith(".txt", Qt::CaseInsensitive)) << r->name;
  }
  // Switching to another panel of the navigation bar shows every file again.
  (*w)->nav_bar()->setCurrentIndex(1);
  EXPECT_EQ((*w)->file_model()->rows(), all);
}

TEST_F(WindowTest, SortingByEveryKeyKeepsTicksAndOrdersTheRows) {
  auto w = scanned();
  for (int row : {0, 3, 5, 8}) w->click_cell(row, gui::FileListModel::kName);
  auto ticked = [&] {
    std::set<std::pair<std::string, std::string>> out;
    for (const FoundFileRecord* r : rows(**w)) {
      if (r->ticked) out.emplace(r->path, r->name);
    }
    return out;
  };
  const auto before = ticked();
  ASSERT_EQ(before.size(), 4u);
  const int64_t total = (*w)->file_model()->ticked_total();
  QComboBox* box = widget<QComboBox>(w->window.get(), "SortByALComboBox");
  QHeaderView* header = (*w)->list_view()->horizontalHeader();
  for (int key = 0; key < kSortKeyCount; ++key) {
    for (bool by_header : {false, true}) {
      if (by_header && key == kSortNone) continue;  // "None" has no column
      if (by_header) {
        const int column = key - 1;
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
        EXPECT_EQ(box->currentIndex(), key);
      } else {
        box->setCurrentIndex(key);
        emit box->activated(key);
      }
      EXPECT_EQ(ticked(), before) << key;
      EXPECT_EQ((*w)->file_model()->ticked_total(), total);
      const auto listed = rows(**w);
      for (std::size_t i = 1; i < listed.size(); ++i) {
        const FoundFileRecord& a = *listed[i - 1];
        const FoundFileRecord& b = *listed[i];
        switch (key) {
          case kSortFilename: EXPECT_LE(compare_sort_text(a.name, b.name), 0); break;
          case kSortPath: EXPECT_LE(compare_sort_text(a.path, b.path), 0); break;
          case kSortStatus: EXPECT_GE(a.quality, b.quality); break;
          case kSortSize: EXPECT_GE(a.size, b.size); break;
          case kSortCreated: EXPECT_GE(a.created, b.created); break;
          case kSortModified: EXPECT_GE(a.modified, b.modified); break;
          default: break;
        }
      }
    }
  }
}

TEST_F(WindowTest, FilterSetNarrowsTheListAndCancelChangesNothing) {
  auto w = scanned();
  const int all = (*w)->file_model()->rows();
  QLabel* state = widget<QLabel>(w->window.get(), "FilterPanel");
  EXPECT_EQ(state->text(), "Filter OFF");
  gui::FilterDialog* dialog = (*w)->filter_dialog();
  // The dialog is modal: it is filled in from the event loop while it runs.
  QTimer::singleShot(0, dialog, [dialog] {
    widget<QCheckBox>(dialog, "NameHTMLCheckBox")->setChecked(true);
    QTest::keyClicks(widget<QLineEdit>(dialog, "NameAdvEdit"), "report");
    QTest::mouseClick(widget<QPushButton>(dialog, "SetAdvToolButton"), Qt::LeftButton);
  });
  w->press("FilterAdvToolButton");
  EXPECT_EQ(state->text(), "Filter ON");
  const auto listed = rows(**w);
  ASSERT_EQ(listed.size(), 4u);  // the two quarterly reports on each partition
  for (const FoundFileRecord* r : listed) {
    EXPECT_TRUE(QString::fromStdString(r->name).contains("report", Qt::CaseInsensitive)) << r->name;
  }

  QTimer::singleShot(0, dialog, [dialog] {
    widget<QCheckBox>(dialog, "NameHTMLCheckBox")->setChecked(false);
    widget<QCheckBox>(dialog, "OverwrittenHTMLCheckBox")->setChecked(true);
    QTest::mouseClick(widget<QPushButton>(dialog, "CancelAdvToolButton"), Qt::LeftButton);
  });
  w->press("FilterAdvToolButton");
  EXPECT_EQ(state->text(), "Filter ON");
  EXPECT_EQ((*w)->file_model()->rows(), 4);
  // The dialog kept what was changed before Cancel; unticking the name test disabled its field.
  EXPECT_FALSE(widget<QCheckBox>(dialog, "NameHTMLCheckBox")->isChecked());
  EXPECT_FALSE(widget<QLineEdit>(dialog, "NameAdvEdit")->isEnabled());

  QTimer::singleShot(0, dialog, [dialog] {
    widget<QCheckBox>(dialog, "OverwrittenHTMLCheckBox")->setChecked(false);
    QTest::mouseClick(widget<QPushButton>(dialog, "SetAdvToolButton"), Qt::LeftButton);
  });
  w->press("FilterAdvToolButton");
  EXPECT_EQ(state->text(), "Filter OFF");
  EXPECT_EQ((*w)->file_model()->rows(), all);
}

TEST_F(WindowTest, TicksShiftRangesAndTheTotalFollowTheClicks) {
  auto w = scanned();
  gui::FileListModel* model = (*w)->file_model();
  QLabel* total = widget<QLabel>(w->window.get(), "TotalFilesizeHTMLStaticText");
  EXPECT_TRUE(total->isHidden());
  auto size_of = [&](int row) { return model->record(row)->size; };
  auto ticks = [&] {
    std::vector<int> out;
    for (int r = 0; r < 10; ++r) out.push_back(model->record(r)->ticked ? 1 : 0);
    return out;
  };

  w->click_cell(2, gui::FileListModel::kName);
  w->click_cell(6, gui::FileListModel::kName, true);
  EXPECT_EQ(ticks(), (std::vector<int>{0, 0, 1, 1, 1, 1, 1, 0, 0, 0}));
  int64_t sum = 0;
  for (int r = 2; r <= 6; ++r) sum += size_of(r);
  EXPECT_EQ(model->ticked_total(), sum);
  EXPECT_FALSE(total->isHidden());
  EXPECT_EQ(total->text().toStdString(), "Total file size:  <b>" + size_text(sum) + "</b>");

  // From the clicked row to the anchor: row 4 flips and rows 5, 6 follow it.
  w->click_cell(4, gui::FileListModel::kName, true);
  EXPECT_EQ(ticks(), (std::vector<int>{0, 0, 1, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(model->ticked_total(), size_of(2) + size_of(3));

  // A click outside the name column ticks nothing.
  w->click_cell(8, gui::FileListModel::kPath);
  EXPECT_EQ(ticks(), (std::vector<int>{0, 0, 1, 1, 0, 0, 0, 0, 0, 0}));
  // Space ticks the selected row.
  QTest::keyClick((*w)->list_view(), Qt::Key_Space);
  EXPECT_EQ(model->record(8)->ticked, true);

  model->unselect_all();
  EXPECT_EQ(model->ticked_total(), 0);
  EXPECT_TRUE(total->isHidden());
  model->select_all();
  model->select_all();
  int64_t everything = 0;
  for (int r = 0; r < model->rows(); ++r) everything += size_of(r);
  EXPECT_EQ(model->ticked_total(), everything);
}

struct UndeleteCase {
  bool keep_folders;
};

class WindowUndeleteTest : public WindowTest, public ::testing::WithParamInterface<UndeleteCase> {};

TEST_P(WindowUndeleteTest, RestoresTheTickedFilesByteExact) {
  auto w = scanned();
  TempDir out;
  (*w)->destination()->set_folder(QString::fromStdString(out.path().string()));
  widget<QCheckBox>(w->window.get(), "KeepFolderHTMLCheckBox")->setChecked(GetParam().keep_folders);
  (*w)->file_model()->select_all();
  w->press("UndeleteAdvToolButton");

  const std::string log = w->log();
  EXPECT_NE(log.find(" Start undelete"), std::string::npos);
  EXPECT_NE(log.find(" End undelete"), std::string::npos) << log;
  EXPECT_EQ((*w)->file_model()->ticked_total(), 0);
  EXPECT_TRUE(widget<QLabel>(w->window.get(), "TotalFilesizeHTMLStaticText")->isHidden());
  for (const FoundFileRecord* r : rows(**w)) EXPECT_FALSE(r->ticked);
  for (int partition : {1, 2}) {
    for (const DemoFile& f : demo_files(partition)) {
      const fs::path p = GetParam().keep_folders ? out.path() / fs::path(f.folder).relative_path() / f.listed_name
                                                 : out.path() / f.listed_name;
      ASSERT_TRUE(fs::is_regular_file(p)) << p;
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(p)), f.size) << p;
      if (f.intact) {
        EXPECT_EQ(sha256_hex(p), f.sha256) << p;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(KeepFolders, WindowUndeleteTest, ::testing::Values(UndeleteCase{true}, UndeleteCase{false}),
                         [](const auto& info) { return info.param.keep_folders ? "WithFolders" : "Flat"; });

TEST_F(WindowTest, UndeleteWithNothingTickedSaysSoInABox) {
  auto w = scanned();
  TempDir out;
  (*w)->destination()->set_folder(QString::fromStdString(out.path().string()));
  w->press("UndeleteAdvToolButton");
  ASSERT_EQ(w->boxes.size(), 1u);
  EXPECT_EQ(w->boxes[0], " No files to undelete");
  EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(WindowTest, StopDuringAScanKeepsWhatWasFound) {
  WindowOn w(image_);
  w.tick_all_drives();
  w->feedback().pump_delay = std::chrono::microseconds(2000);
  // Stop once a few files are in, from inside the scan's message pump.
  when(w.window.get(), [&] {
    if (w->results().found.found_count() < 3) return false;
    QTest::mouseClick(widget<QToolButton>(w.window.get(), "StopButton"), Qt::LeftButton);
    return true;
  });
  w.press("StartAdvToolButton");
  const int32_t found = w->results().found.found_count();
  EXPECT_GE(found, 3);
  EXPECT_LT(found, core_count());
  EXPECT_EQ(w->file_model()->rows(), found);
  const std::string log = w.log();
  EXPECT_NE(log.find(" Process interrupted"), std::string::npos) << log;
  EXPECT_EQ(log.find(" Scan D:\\"), std::string::npos) << "the drive after the stop is skipped";
  EXPECT_NE(log.find(" Files with potentially recoverable content: " + std::to_string(found)), std::string::npos);
  EXPECT_TRUE(widget<QToolButton>(w.window.get(), "StartAdvToolButton")->isEnabled());
}

TEST_F(WindowTest, StopDuringAnUndeleteKeepsTheRestoredFilesAndTheRestTicked) {
  auto w = scanned();
  TempDir out;
  (*w)->destination()->set_folder(QString::fromStdString(out.path().string()));
  (*w)->file_model()->select_all();
  (*w)->feedback().pump_delay = std::chrono::microseconds(500);
  when(w->window.get(), [&] {
    if (w->log().find(" Undeleted successfully: ") == std::string::npos) return false;
    // The undelete button reads "Stop Undelete" while the run goes on.
    auto* button = widget<QToolButton>(w->window.get(), "UndeleteAdvToolButton");
    EXPECT_EQ(button->text(), "Stop Undelete");
    QTest::mouseClick(button, Qt::LeftButton);
    return true;
  });
  w->press("UndeleteAdvToolButton");
  const std::string log = w->log();
  EXPECT_NE(log.find(" Undelete process interrupted"), std::string::npos) << log;
  int restored = 0;
  for (const auto& e : fs::directory_iterator(out.path())) restored += e.is_regular_file();
  int still_ticked = 0;
  int64_t ticked_bytes = 0;
  for (const FoundFileRecord* r : rows(**w)) {
    if (!r->ticked) continue;
    ++still_ticked;
    ticked_bytes += r->size;
  }
  EXPECT_GE(restored, 1);
  EXPECT_GT(still_ticked, 0);
  EXPECT_EQ((*w)->file_model()->ticked_total(), ticked_bytes);
  // What was restored is whole; the file the stop cut short says so in the log.
  for (const DemoFile& f : demo_files(1)) {
    const fs::path p = out.path() / f.listed_name;
    if (log.find(" Process interrupted: " + p.string()) != std::string::npos) continue;
    if (fs::exists(p) && f.intact) {
      EXPECT_EQ(sha256_hex(p), f.sha256) << p;
    }
  }
}

TEST_F(WindowTest, ClosingDuringAScanStopsItFirst) {
  WindowOn w(image_);
  w.tick_all_drives();
  w->feedback().pump_delay = std::chrono::microseconds(2000);
  when(w.window.get(), [&] {
    if (w->results().found.found_count() < 1) return false;
    w->close();
    // Still open: the scan has to end first.
    EXPECT_TRUE(w->isVisible());
    return true;
  });
  w.press("StartAdvToolButton");
  EXPECT_FALSE(w->isVisible());
  EXPECT_NE(w.log().find(" Process interrupted"), std::string::npos);
  EXPECT_EQ(w->running(), gui::MainWindow::Operation::None);
}

TEST_F(WindowTest, OpenDiskImageAddsItsDrivesAfterTheOthers) {
  WindowOn w(image_);
  TempDir other;
  const fs::path fat = unpack_fixture("fat12.img.gz", other);
  w->open_image(QString::fromStdString(fat.string()));
  ASSERT_EQ(w->results().drives.size(), 3u);
  EXPECT_EQ(w->results().drives[2].letter, 'e');
  EXPECT_EQ(w->results().drives[2].fs_name, "FAT");
  QTreeWidget* drives = widget<QTreeWidget>(w.window.get(), "DriveHTMLTreeview");
  EXPECT_EQ(drives->topLevelItem(0)->childCount(), 3);

  // A source that cannot be read gives no drive, and the window carries on.
  w->open_image("/nonexistent/disk.img");
  EXPECT_EQ(w->results().drives.size(), 3u);
  EXPECT_NE(w.log().find("disk.img"), std::string::npos) << w.log();
}

}  // namespace
}  // namespace norvex::test
