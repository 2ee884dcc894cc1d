// The desktop window driven through its real widgets on the demo disk: scanning, the list,
// the trees, sorting, the filter, ticks and totals, undelete and Stop.
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidgetItemIterator>
#include <QScrollBar>
#include <QToolBox>
#include <QTreeWidget>
#include <algorithm>
#include <fstream>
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

// Drives the main window through its widgets on a demo disk image and checks the list, trees, log
// and restored files against the core's own results. The image is unpacked once per suite and
// shared, while the tests open their own windows on it. Most tests start from scanned(), whose
// press returns when the scan is over, so what follows sees the finished state. To act in the
// middle of a scan or an undelete, a test registers a predicate with when() before the press; it
// is asked again until it returns true.
class WindowTest : public ::testing::Test {
 protected:
  // Runs once per suite, not per test. WindowUndeleteTest inherits it and is a suite of its own,
  // so the image is unpacked again for that suite into the same two static members.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    image_ = unpack_fixture("demo/demo-disk.img.gz", *dir_);
  }
  // Setting the pointer back to null leaves nothing dangling between two suites that share it.
  // image_ keeps its old path until the next set-up assigns a new one, so it is of use only while
  // a suite runs.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // What the core finds on both partitions, without any window.
  static int32_t core_count() {
    // Goes the same way as the window, from volume table to drives to scan, but without widgets,
    // which makes the count an independent yardstick. Nothing is cached: each call scans the image
    // afresh, so a test should ask for it once and keep the number.
    VolumeTable table{engine_registry()};
    table.build({image_.string()}, false);
    ScanResults results;
    get_drives(table, results);
    // The drives have to be selected before run_scan, so that the count covers both partitions, as
    // the windows with both drives ticked do.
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
    // Held by pointer so that the window can be handed to the test. This gives two levels of
    // access: w-> reaches the WindowOn helper (press, log, boxes), (*w)-> reaches the main window
    // behind it, and **w is that window as a reference.
    auto w = std::make_unique<WindowOn>(image_);
    w->tick_all_drives();
    w->press("StartAdvToolButton");
    return w;
  }

  // The records in the order the list shows them now. The vector is a snapshot of that order, so
  // it has to be fetched again after a sort, a filter or a change of folder. The pointers lead to
  // the model's own records, so a tick made later is seen through them.
  static std::vector<const FoundFileRecord*> rows(gui::MainWindow& w) {
    std::vector<const FoundFileRecord*> out;
    for (int r = 0; r < w.file_model()->rows(); ++r) out.push_back(w.file_model()->record(r));
    return out;
  }

  // Searches below the top level too, since drives and folders hang under a root item. The caption
  // must match whole; with several equal captions the first match is returned, and with none a
  // null pointer, which the callers assert on before use.
  static QTreeWidgetItem* find_node(QTreeWidget* tree, const QString& caption) {
    const auto found = tree->findItems(caption, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
  }

  // A raw pointer because the folder has to live from SetUpTestSuite to TearDownTestSuite, which
  // own it between them; tests only read the image inside it.
  static TempDir* dir_;
  static fs::path image_;
};

// Static data members that are not inline need one definition outside the class. The pointer
// starts as null and is filled by the suite's set-up, not during program start.
TempDir* WindowTest::dir_ = nullptr;
fs::path WindowTest::image_;

TEST_F(WindowTest, ScanListsWhatTheCoreFindsAndUnlocksTheWindow) {
  WindowOn w(image_);
  // Both partitions of the image named at start come ticked; the drive tree's click unticks
  // and ticks again.
  QTreeWidget* drives = widget<QTreeWidget>(w.window.get(), "DriveHTMLTreeview");
  // The single top item is the parent row and its children are the drives, in the same order as
  // results().drives. That is why child(1) and drives[1] are compared below.
  ASSERT_EQ(drives->topLevelItem(0)->childCount(), 2);
  EXPECT_EQ(drives->topLevelItem(0)->child(0)->checkState(0), Qt::Checked);
  EXPECT_EQ(drives->topLevelItem(0)->child(1)->checkState(0), Qt::Checked);
  // Unchecked comes first and Checked last, so the loop ends with both partitions ticked again.
  // The scan below depends on this, as its result is compared with a count over both.
  for (Qt::CheckState state : {Qt::Unchecked, Qt::Checked}) {
    // The click lands in the middle of the row, not on the check box, so this also shows that the
    // whole row toggles the tick.
    QTest::mouseClick(drives->viewport(), Qt::LeftButton, {},
                      drives->visualItemRect(drives->topLevelItem(0)->child(1)).center());
    EXPECT_EQ(drives->topLevelItem(0)->child(1)->checkState(0), state);
    EXPECT_EQ(w->results().drives[1].selected, state == Qt::Checked);
  }
  EXPECT_FALSE(w->findChild<QToolButton*>("UndeleteAdvToolButton")->isEnabled());
  EXPECT_EQ(w->nav_bar()->count(), 1);  // Folders and Types appear once files are found

  w.press("StartAdvToolButton");
  // Counted by a separate scan of the same image, so the window is not measured against its own
  // numbers. The check above zero keeps two empty results from passing as equal.
  const int32_t expected = core_count();
  ASSERT_GT(expected, 0);
  EXPECT_EQ(w->file_model()->rows(), expected);
  EXPECT_EQ(w->list_view()->model()->rowCount(), expected);
  EXPECT_EQ(widget<QLabel>(w.window.get(), "FilesPanel")->text().toStdString(), "Files: " + std::to_string(expected));
  EXPECT_EQ(w->nav_bar()->count(), 3);
  EXPECT_TRUE(w->findChild<QToolButton*>("UndeleteAdvToolButton")->isEnabled());
  EXPECT_TRUE(w->findChild<QComboBox*>("SortByALComboBox")->isEnabled());
  // The caption and the disabled Stop button show that the window has left its scanning state, and
  // not just that the files have arrived.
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
  // Ticks row 1 straight through the model, without a mouse event. The loop below reads rows 0 to
  // 2, so the check state role is compared for both a ticked and an unticked row.
  model->click(1, gui::FileListModel::kName, false);  // one ticked row among unticked ones
  const int roles[] = {Qt::DisplayRole,    Qt::CheckStateRole, Qt::TextAlignmentRole, Qt::AccessibleTextRole,
                       Qt::DecorationRole, Qt::FontRole,       Qt::ForegroundRole,    Qt::BackgroundRole};
  for (int row = 0; row < std::min(model->rows(), 3); ++row) {
    for (int column = 0; column < gui::FileListModel::kColumnCount; ++column) {
      const QModelIndex cell = model->index(row, column);
      // Each element carries a role and an empty value. multiData fills the values in place, so
      // one call answers for the eight roles together.
      std::vector<QModelRoleData> asked;
      for (int role : roles) asked.emplace_back(role);
      // Read afresh for each cell, because the comparison through data() below may move the
      // counter as well. The check on the counter has to stay before those calls.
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
  // The extra one is for a row cut by the edge. With sections of 24 pixels and a viewport of 120,
  // five rows fit exactly, but a view scrolled by half a row touches six: 120 / 24 + 1 = 6.
  const int on_screen = view->viewport()->height() / view->verticalHeader()->defaultSectionSize() + 1;
  // Were the whole list on screen, the bound below would hold even for a view that asks for every
  // row, and the test would prove nothing.
  ASSERT_GT(model->rows(), on_screen);
  for (int at : {0, view->verticalScrollBar()->maximum()}) {
    view->verticalScrollBar()->setValue(at);
    QApplication::processEvents();
    // Reset only after the events of the scroll have been handled, so that their painting is not
    // counted. repaint() paints at once, before it returns, which leaves exactly one paint between
    // the reset and the checks.
    model->data_calls = 0;
    model->text_calls = 0;
    view->viewport()->repaint();
    // Makes sure that the paint reached the model at all; otherwise zero calls would satisfy the
    // upper bound.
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
  // Looks at the direct children of the drive only, so that a folder of the same name deeper down
  // or on the other drive is not taken by mistake.
  for (int i = 0; i < drive_c->childCount(); ++i) {
    if (drive_c->child(i)->text(0) == "Documents") documents = drive_c->child(i);
  }
  ASSERT_TRUE(documents);
  struct Case {
    QTreeWidgetItem* node;
    std::string path;  // every listed file was directly in this folder
    std::size_t count;
  };
  // The path is the full folder with its closing backslash, as the records store it. The counts
  // are for files directly in the folder, so they hold only while the subfolder box is off, which
  // the click below sees to.
  const std::vector<Case> cases = {
      {documents, "C:\\Documents\\", 4},
      {drive_c, "C:\\", 4},
  };
  // Without "Include subfolders" a folder shows only the files that were directly in it.
  QTest::mouseClick(widget<QCheckBox>(w->window.get(), "IncludeSubfoldersCheckBox"), Qt::LeftButton);
  for (const Case& c : cases) {
    folders->setCurrentItem(c.node);
    const auto listed = rows(**w);
    EXPECT_EQ(listed.size(), c.count) << c.path;
    for (const FoundFileRecord* r : listed) EXPECT_EQ(r->path, c.path) << r->name;
  }
  // The item above the drives stands for no single folder, so choosing it brings back the whole
  // list even with the subfolder box off.
  folders->setCurrentItem(folders->topLevelItem(0));
  EXPECT_EQ((*w)->file_model()->rows(), all);

  QTreeWidget* types = (*w)->types_tree();
  QTreeWidgetItem* text = nullptr;
  // The captions end in a count, such as "Text Documents (7)", so the node is found by its
  // beginning. The count is then checked against the rows that are really listed.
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
  for (int row : {0, 3, 5, 8}) w->click_box(row);
  // Ticks are identified by path and name, because row numbers change with each sort. The size of
  // four asserted below also shows that the four ticked files have distinct keys, so the set loses
  // none.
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
    // The box goes first and the header second, and this order matters: the header click then
    // meets a list already sorted by the same key and reverses it.
    for (bool by_header : {false, true}) {
      if (by_header && key == kSortNone) continue;  // "None" has no column
      if (by_header) {
        // The sort keys follow the order of the columns but start with "None", so key 1 belongs to
        // column 0, key 2 to column 1, and so on.
        const int column = key - 1;
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
        EXPECT_EQ(box->currentIndex(), key);
      } else {
        box->setCurrentIndex(key);
        // Changing the index from code does not emit activated, which Qt keeps for a choice made
        // by the user. The signal is sent by hand so that the sort really runs.
        emit box->activated(key);
      }
      EXPECT_EQ(ticked(), before) << key;
      EXPECT_EQ((*w)->file_model()->ticked_total(), total);
      // The header click comes right after the box sorted by the same key: it turns the
      // order round.
      const auto listed = rows(**w);
      for (std::size_t i = 1; i < listed.size(); ++i) {
        // After a header click the pair is swapped, so the same comparisons test the reversed
        // order. If sizes stand as 10, 20, 30, then at i = 1 a is 20 and b is 10, and a.size >=
        // b.size holds.
        const FoundFileRecord& a = by_header ? *listed[i] : *listed[i - 1];
        const FoundFileRecord& b = by_header ? *listed[i - 1] : *listed[i];
        // This fixes the natural direction of the keys: name and path ascending, while status,
        // size and dates put the highest first. Equal neighbours pass, as ties have no promised
        // order here.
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
  // Blocks until the dialog closes, so the timer has to be queued beforehand. Its lambda runs in
  // the dialog's own event loop, and its click on Set is what lets this call return.
  w->press("FilterAdvToolButton");
  EXPECT_EQ(state->text(), "Filter ON");
  const auto listed = rows(**w);
  ASSERT_EQ(listed.size(), 4u);  // the two quarterly reports on each partition
  for (const FoundFileRecord* r : listed) {
    EXPECT_TRUE(QString::fromStdString(r->name).contains("report", Qt::CaseInsensitive)) << r->name;
  }

  // The second round changes two boxes and then cancels. The list must stay at the four reports,
  // which shows that the filter in force is separate from what the dialog's controls display.
  QTimer::singleShot(0, dialog, [dialog] {
    widget<QCheckBox>(dialog, "NameHTMLCheckBox")->setChecked(false);
    widget<QCheckBox>(dialog, "OverwrittenHTMLCheckBox")->setChecked(true);
    QTest::mouseClick(widget<QPushButton>(dialog, "CancelAdvToolButton"), Qt::LeftButton);
  });
  w->press("FilterAdvToolButton");
  EXPECT_EQ(state->text(), "Filter ON");
  EXPECT_EQ((*w)->file_model()->rows(), 4);
  // The dialog kept what was changed before Cancel; the name field stays open to typing, and
  // typing in it turns the name test on.
  EXPECT_FALSE(widget<QCheckBox>(dialog, "NameHTMLCheckBox")->isChecked());
  EXPECT_TRUE(widget<QLineEdit>(dialog, "NameAdvEdit")->isEnabled());
  QTest::keyClicks(widget<QLineEdit>(dialog, "NameAdvEdit"), "x");
  EXPECT_TRUE(widget<QCheckBox>(dialog, "NameHTMLCheckBox")->isChecked());
  // Undoes the tick that typing has just set. The field still holds text, but without its box it
  // does not count, so the last round can end with no test switched on.
  widget<QCheckBox>(dialog, "NameHTMLCheckBox")->setChecked(false);

  QTimer::singleShot(0, dialog, [dialog] {
    // This box was left ticked by the cancelled round. Unless it is cleared too, Set would apply
    // that test and the state would not go back to "Filter OFF".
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
    // Looks at the first ten rows only, so the list must have at least ten. The expected vectors
    // below read as row numbers 0 to 9.
    for (int r = 0; r < 10; ++r) out.push_back(model->record(r)->ticked ? 1 : 0);
    return out;
  };

  // Clicking a row's name selects it and ticks nothing: browsing builds no selection.
  for (int row : {2, 5, 7}) {
    w->click_cell(row, gui::FileListModel::kName);
    EXPECT_EQ((*w)->list_view()->selected_row(), row);
  }
  EXPECT_EQ(ticks(), (std::vector<int>(10, 0)));
  EXPECT_TRUE(total->isHidden());

  w->click_box(2);
  // A Shift click extends from the last clicked box, row 2, to row 6 and gives the rows between
  // the state of the clicked one. This also makes row 6 the anchor for the next Shift click.
  w->click_box(6, true);
  EXPECT_EQ(ticks(), (std::vector<int>{0, 0, 1, 1, 1, 1, 1, 0, 0, 0}));
  int64_t sum = 0;
  for (int r = 2; r <= 6; ++r) sum += size_of(r);
  EXPECT_EQ(model->ticked_total(), sum);
  EXPECT_FALSE(total->isHidden());
  EXPECT_EQ(total->text().toStdString(), "Total file size:  <b>" + size_text(sum) + "</b>");

  // From the clicked row to the anchor: row 4 flips and rows 5, 6 follow it.
  w->click_box(4, true);
  EXPECT_EQ(ticks(), (std::vector<int>{0, 0, 1, 1, 0, 0, 0, 0, 0, 0}));
  // Of the rows 2 to 6, the second Shift click cleared 4, 5 and 6, so the total must have gone
  // down by those three sizes and not just have stopped growing.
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
  // Called twice on purpose: rows that are already ticked must not be added to the running total a
  // second time.
  model->select_all();
  model->select_all();
  int64_t everything = 0;
  for (int r = 0; r < model->rows(); ++r) everything += size_of(r);
  EXPECT_EQ(model->ticked_total(), everything);
}

struct UndeleteCase {
  bool keep_folders;
};

// Adds the parameter to the shared fixture, so scanned() and the demo image are available to both
// variants.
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
  // Both partitions are restored by one run into one destination, so the files of both are looked
  // for under the same folder.
  for (int partition : {1, 2}) {
    for (const DemoFile& f : demo_files(partition)) {
      // relative_path() drops the leading root. Joining an absolute path with / would replace the
      // left side: "/tmp/out" / "/Documents" is "/Documents", while "/tmp/out" / "Documents" stays
      // below the destination.
      const fs::path p = GetParam().keep_folders ? out.path() / fs::path(f.folder).relative_path() / f.listed_name
                                                 : out.path() / f.listed_name;
      ASSERT_TRUE(fs::is_regular_file(p)) << p;
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(p)), f.size) << p;
      // A file that is not intact on the disk can still be restored at its full length, but its
      // bytes cannot be expected to match, so only its size is checked.
      if (f.intact) {
        EXPECT_EQ(sha256_hex(p), f.sha256) << p;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(KeepFolders, WindowUndeleteTest, ::testing::Values(UndeleteCase{true}, UndeleteCase{false}),
                         [](const auto& info) { return info.param.keep_folders ? "WithFolders" : "Flat"; });

TEST_F(WindowTest, ATypedDestinationIsWhereTheFilesGoAndAMissingOneIsMadeAfterAsking) {
  auto w = scanned();
  TempDir out;
  // Two missing levels, so that making the folder has to create its parent as well.
  const fs::path typed = out.path() / "typed" / "photos";
  QLineEdit* field = widget<QLineEdit>(w->window.get(), "SaveAdvDirectoryEdit");
  EXPECT_FALSE(field->isReadOnly());
  EXPECT_EQ(field->accessibleName(), "Undelete selected file(s) to:");
  std::vector<QString> changes;
  QObject::connect((*w)->destination(), &gui::DestinationPanel::folderChanged,
                   [&](const QString& f) { changes.push_back(f); });
  field->setFocus();
  // Selects the old text so that the typed path replaces it instead of being added to it.
  field->selectAll();
  QTest::keyClicks(field, QString::fromStdString(typed.string()));
  QTest::keyClick(field, Qt::Key_Return);
  // The signal may come more than once while the path is typed, so only the last value is compared
  // with the whole path.
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().toStdString(), typed.string());
  (*w)->file_model()->select_all();

  // Answering No makes nothing and restores nothing.
  std::vector<QString> questions;
  (*w)->confirm = [&](const QString& q) {
    questions.push_back(q);
    return false;
  };
  w->press("UndeleteAdvToolButton");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_NE(questions[0].indexOf("The destination folder does not exist. Create it?"), -1);
  EXPECT_NE(questions[0].indexOf(QString::fromStdString(typed.string())), -1);
  // Checks the upper of the two missing levels: after No, not even the parent may have been left
  // behind.
  EXPECT_FALSE(fs::exists(typed.parent_path()));
  EXPECT_GT((*w)->file_model()->ticked_total(), 0);

  // Yes makes the folder and the files land in it.
  (*w)->confirm = [](const QString&) { return true; };
  w->press("UndeleteAdvToolButton");
  ASSERT_TRUE(fs::is_directory(typed));
  EXPECT_FALSE(fs::is_empty(typed));
  EXPECT_EQ((*w)->file_model()->ticked_total(), 0);

  // A path that names a file, or a relative one, is refused with a box and nothing written.
  const fs::path file = out.path() / "a-file";
  { std::ofstream(file) << "x"; }
  for (const std::string& bad : {file.string(), std::string("relative/folder")}) {
    w->boxes.clear();
    (*w)->file_model()->select_all();
    field->setText(QString::fromStdString(bad));
    w->press("UndeleteAdvToolButton");
    ASSERT_EQ(w->boxes.size(), 1u) << bad;
    EXPECT_NE(w->boxes[0].find("the destination folder cannot be used: "), std::string::npos) << w->boxes[0];
    // The successful run above has already logged a start, so the search begins at the last " End
    // undelete". A start found after that point would mean that the refused run had begun.
    EXPECT_EQ(w->log().find(" Start undelete", w->log().rfind(" End undelete")), std::string::npos);
  }
  // Still one byte long: the file named as destination was neither replaced nor written to.
  EXPECT_EQ(fs::file_size(file), 1u);
}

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
  // Slows the message pump by 2 ms, so that the scan of a small image lasts long enough for the
  // predicate to catch it halfway.
  w->feedback().pump_delay = std::chrono::microseconds(2000);
  // Stop once a few files are in, from inside the scan's message pump.
  // The list shows files while the scan still runs.
  int rows_while_scanning = 0;
  int bar_at_stop = -1;
  QProgressBar* bar = widget<QProgressBar>(w.window.get(), "ProgressPanel");
  when(w.window.get(), [&] {
    // Waits for the list as well as for the core's count, since rows may reach the list later than
    // files are found. Returning false means being asked again.
    if (w->results().found.found_count() < 3 || w->file_model()->rows() == 0) return false;
    rows_while_scanning = w->file_model()->rows();
    QTest::mouseClick(widget<QToolButton>(w.window.get(), "StopButton"), Qt::LeftButton);
    // Read right after the click, still inside the scan, to be compared with the bar once the scan
    // has ended.
    bar_at_stop = bar->value();
    return true;
  });
  w.press("StartAdvToolButton");
  EXPECT_GT(rows_while_scanning, 0);
  // The bar stays where the work stopped.
  EXPECT_EQ(bar->value(), bar_at_stop);
  EXPECT_LT(bar->value(), bar->maximum());
  const int32_t found = w->results().found.found_count();
  EXPECT_GE(found, 3);
  // Fewer files than a full scan finds proves that Stop cut the work short and did not merely
  // arrive after the end.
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
    // The first success line in the log shows that at least one file is complete, which the count
    // of restored files below relies on.
    if (w->log().find(" Undeleted successfully: ") == std::string::npos) return false;
    // The undelete button reads "Stop Undelete" while the run goes on.
    auto* button = widget<QToolButton>(w->window.get(), "UndeleteAdvToolButton");
    EXPECT_EQ(button->text(), "Stop Undelete");
    // The bar tells the bytes restored of the bytes to restore.
    const QString format = widget<QProgressBar>(w->window.get(), "ProgressPanel")->format();
    EXPECT_NE(format.indexOf(QString::fromStdString(size_text((*w)->feedback().undelete_total)).trimmed()), -1)
        << format.toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
    return true;
  });
  w->press("UndeleteAdvToolButton");
  const std::string log = w->log();
  EXPECT_NE(log.find(" Undelete process interrupted"), std::string::npos) << log;
  int restored = 0;
  // Adds one for each regular file directly in the destination; subfolders are not entered.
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
  // The running total must agree with a sum over the rows still ticked, so files restored before
  // the stop have been taken off it.
  EXPECT_EQ((*w)->file_model()->ticked_total(), ticked_bytes);
  // What was restored is whole; the file the stop cut short says so in the log.
  for (const DemoFile& f : demo_files(1)) {
    const fs::path p = out.path() / f.listed_name;
    // The file that was being written when the stop came may be incomplete. The log names it by
    // its full path, and it is left out of the comparison; files not reached do not exist and are
    // passed over below.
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
    // Only asks for the close. The scan is still on the call stack here, so the window has to
    // remember the request and carry it out when the scan has unwound.
    w->close();
    // Still open: the scan has to end first.
    EXPECT_TRUE(w->isVisible());
    return true;
  });
  w.press("StartAdvToolButton");
  // By the time the press returns both have happened in order: the scan was interrupted, then the
  // window closed without a second request.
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
  // The two partitions of the demo disk hold c and d, so the next drive gets e.
  EXPECT_EQ(w->results().drives[2].letter, 'e');
  EXPECT_EQ(w->results().drives[2].fs_name, "FAT");
  QTreeWidget* drives = widget<QTreeWidget>(w.window.get(), "DriveHTMLTreeview");
  EXPECT_EQ(drives->topLevelItem(0)->childCount(), 3);

  // The opened image is ticked; the drives ticked before keep their ticks.
  EXPECT_TRUE(w->results().drives[0].selected);
  EXPECT_TRUE(w->results().drives[1].selected);
  EXPECT_TRUE(w->results().drives[2].selected);

  // A source that cannot be read gives no drive, and the window carries on.
  w->open_image("/nonexistent/disk.img");
  EXPECT_EQ(w->results().drives.size(), 3u);
  EXPECT_NE(w.log().find("disk.img"), std::string::npos) << w.log();
}

TEST_F(WindowTest, DriveRowsSayWhatTheyAreAndKeepTheirLettersAndTicks) {
  WindowOn w(image_);
  QTreeWidget* tree = widget<QTreeWidget>(w.window.get(), "DriveHTMLTreeview");
  auto row = [&](int i) { return tree->topLevelItem(0)->child(i); };
  auto ticks = [&] {
    std::vector<int> out;
    for (const DriveInfo& d : w->results().drives) out.push_back(d.selected ? 1 : 0);
    return out;
  };
  // The image named at start has every partition ticked.
  ASSERT_EQ(w->results().drives.size(), 2u);
  EXPECT_EQ(ticks(), (std::vector<int>{1, 1}));
  for (int i : {0, 1}) {
    const DriveInfo& d = w->results().drives[static_cast<std::size_t>(i)];
    const QString caption = row(i)->text(0);
    EXPECT_TRUE(caption.startsWith(QString(QChar(d.letter).toUpper()) + ":\\ ")) << caption.toStdString();
    EXPECT_NE(caption.indexOf(QString::fromStdString(d.fs_name)), -1) << caption.toStdString();
    EXPECT_NE(caption.indexOf(QString::fromStdString(size_text(d.total_bytes)).trimmed()), -1) << caption.toStdString();
    // No double space, so neither padding around the size nor a part without text leaves a gap in
    // the caption.
    EXPECT_EQ(caption.indexOf("  "), -1) << caption.toStdString();
    const QString description = row(i)->data(0, Qt::AccessibleDescriptionRole).toString();
    // Partitions are counted from one in the description, while the rows count from zero.
    EXPECT_NE(description.indexOf("Source: " + QString::fromStdString(image_.string()) + ", partition " +
                                  QString::number(i + 1)),
              -1)
        << description.toStdString();
    EXPECT_EQ(row(i)->toolTip(0), description);
    EXPECT_EQ(row(i)->data(0, Qt::AccessibleTextRole).toString(), caption);
  }

  // Unticking D survives "Refresh List"; letters stay.
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(row(1)).center());
  EXPECT_EQ(ticks(), (std::vector<int>{1, 0}));
  QTest::mouseClick(widget<QToolButton>(w.window.get(), "RefreshAdvRepeatButton"), Qt::LeftButton);
  EXPECT_EQ(ticks(), (std::vector<int>{1, 0}));
  EXPECT_EQ(row(1)->checkState(0), Qt::Unchecked);

  // A volume no engine knows: greyed, with the reason, not ticked; the next image after it
  // gets the next letter and its tick.
  TempDir other;
  const fs::path blank = other.path() / "blank.img";
  { std::ofstream create(blank); }
  // 4 << 20 is 4194304 bytes, or 4 MiB. Growing an empty file fills it with zeros, so there is no
  // file system on it to recognise.
  fs::resize_file(blank, 4 << 20);
  w->open_image(QString::fromStdString(blank.string()));
  ASSERT_EQ(w->results().drives.size(), 3u);
  EXPECT_EQ(w->results().drives[2].letter, 'e');
  // The new drive arrives unticked, and D stays unticked as well: opening an image must not set
  // back what the user chose before.
  EXPECT_EQ(ticks(), (std::vector<int>{1, 0, 0}));
  EXPECT_NE(row(2)->text(0).indexOf("no supported file system"), -1) << row(2)->text(0).toStdString();
  EXPECT_NE(row(2)->foreground(0).color(), row(0)->foreground(0).color());
  const fs::path fat = unpack_fixture("fat12.img.gz", other);
  w->open_image(QString::fromStdString(fat.string()));
  ASSERT_EQ(w->results().drives.size(), 4u);
  // The unknown volume keeps the letter e, so this one is f even though e cannot be scanned.
  EXPECT_EQ(w->results().drives[3].letter, 'f');
  EXPECT_EQ(ticks(), (std::vector<int>{1, 0, 0, 1}));
  // The log says nothing per refresh about the drives.
  const std::string before = w.log();
  QTest::mouseClick(widget<QToolButton>(w.window.get(), "RefreshAdvRepeatButton"), Qt::LeftButton);
  EXPECT_EQ(w.log(), before);
  EXPECT_EQ(ticks(), (std::vector<int>{1, 0, 0, 1}));
}

// exFAT and NTFS keep their labels outside the boot sector; the rows show them all the same,
// between the letter and the file system, and name the image in their description.
TEST_F(WindowTest, DriveRowsShowExfatAndNtfsLabels) {
  WindowOn w(image_);
  TempDir other;
  struct Case {
    const char* fixture;
    const char* label;  // as the fixture's builder gave it
    const char* fs;
  };
  for (const Case& c : {Case{"exfat-small.img.gz", "SMALL", "exFAT"}, Case{"ntfs-basic.img.gz", "basic", "NTFS"}}) {
    SCOPED_TRACE(c.fixture);
    const fs::path img = unpack_fixture(c.fixture, other);
    w->open_image(QString::fromStdString(img.string()));
    QTreeWidget* tree = widget<QTreeWidget>(w.window.get(), "DriveHTMLTreeview");
    // An opened image is added at the end, so its row is the last child. The assertion below shows
    // that tree and drive list have the same length, which makes drives.back() the record of that
    // row.
    const int last = tree->topLevelItem(0)->childCount() - 1;
    ASSERT_EQ(last + 1, static_cast<int>(w->results().drives.size()));
    QTreeWidgetItem* row = tree->topLevelItem(0)->child(last);
    const DriveInfo& d = w->results().drives.back();
    const QString caption = row->text(0);
    EXPECT_TRUE(caption.startsWith(QString(QChar(d.letter).toUpper()) + ":\\ " + c.label + " (" + c.fs + ", "))
        << caption.toStdString();
    EXPECT_EQ(row->data(0, Qt::AccessibleTextRole).toString(), caption);
    const QString description = row->data(0, Qt::AccessibleDescriptionRole).toString();
    EXPECT_NE(description.indexOf("Source: " + QString::fromStdString(img.string())), -1) << description.toStdString();
  }
}

TEST_F(WindowTest, HeaderClicksTurnTheOrderRoundAndShowIt) {
  auto w = scanned();
  QHeaderView* header = (*w)->list_view()->horizontalHeader();
  auto* box = widget<QComboBox>(w->window.get(), "SortByALComboBox");
  auto click = [&](int column) {
    // Aims at the middle of the header section, away from its edges, where a press would take hold
    // of the column border and resize it.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2));
  };
  auto sizes = [&] {
    std::vector<int64_t> out;
    for (const FoundFileRecord* r : rows(**w)) out.push_back(r->size);
    return out;
  };
  click(gui::FileListModel::kSize);
  EXPECT_TRUE(std::ranges::is_sorted(sizes(), std::greater<>()));
  EXPECT_TRUE(header->isSortIndicatorShown());
  EXPECT_EQ(header->sortIndicatorSection(), gui::FileListModel::kSize);
  EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
  EXPECT_EQ(box->currentIndex(), kSortSize);
  click(gui::FileListModel::kSize);
  EXPECT_TRUE(std::ranges::is_sorted(sizes()));
  EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
  EXPECT_EQ(box->currentIndex(), kSortSize);
  // If the sizes were all equal, the list would count as sorted in both directions and the two
  // checks above would show nothing.
  EXPECT_NE(sizes().front(), sizes().back());

  click(gui::FileListModel::kName);
  // Compares neighbours with the same function the sort keys use for text, and lets equal names
  // pass in either direction.
  auto names_in_order = [&](bool ascending) {
    const auto r = rows(**w);
    for (std::size_t i = 1; i < r.size(); ++i) {
      const int c = compare_sort_text(r[i - 1]->name, r[i]->name);
      if (ascending ? c > 0 : c < 0) return false;
    }
    return true;
  };
  EXPECT_TRUE(names_in_order(true));
  EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
  EXPECT_EQ(header->sortIndicatorSection(), gui::FileListModel::kName);
  click(gui::FileListModel::kName);
  EXPECT_TRUE(names_in_order(false));
  EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
  // The box sorts by its key in the key's own direction.
  box->setCurrentIndex(kSortSize);
  // The last order was by name, descending. Choosing size in the box starts with the largest first
  // again, whatever direction the header was last turned to.
  emit box->activated(kSortSize);
  EXPECT_TRUE(std::ranges::is_sorted(sizes(), std::greater<>()));
  EXPECT_EQ(header->sortIndicatorSection(), gui::FileListModel::kSize);
  EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
}

TEST_F(WindowTest, AFolderShowsItsSubfoldersFilesUnlessTheBoxIsOff) {
  auto w = scanned();
  (*w)->nav_bar()->setCurrentIndex(1);
  QTreeWidget* tree = widget<QTreeWidget>(w->window.get(), "FolderHTMLTreeView");
  auto* box = widget<QCheckBox>(w->window.get(), "IncludeSubfoldersCheckBox");
  EXPECT_TRUE(box->isChecked());
  EXPECT_EQ(box->accessibleName(), "Include subfolders");
  QTreeWidgetItem* drive = find_node(tree, "C:\\");
  ASSERT_NE(drive, nullptr);
  // Taken before a folder is chosen, so it holds the whole list and can serve as the expected side
  // for the narrowed ones.
  const std::vector<const FoundFileRecord*> all = rows(**w);
  auto on_c = [&](bool root_only) {
    // A multiset, because two deleted files may have had the same path and name; a plain set would
    // hide a missing or doubled row.
    std::multiset<std::string> out;
    for (const FoundFileRecord* r : all) {
      if (r->drive_letter == 'c' && (!root_only || r->folder_id == kRootFolderId)) out.insert(r->path + r->name);
    }
    return out;
  };
  auto listed = [&] {
    std::multiset<std::string> out;
    for (const FoundFileRecord* r : rows(**w)) out.insert(r->path + r->name);
    return out;
  };
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(drive).center());
  EXPECT_EQ(listed(), on_c(false));
  // Makes sure that drive C has files below its root, otherwise the two settings of the box could
  // not be told apart.
  EXPECT_GT(on_c(false).size(), on_c(true).size());
  QTest::mouseClick(box, Qt::LeftButton);
  EXPECT_FALSE(box->isChecked());
  EXPECT_EQ(listed(), on_c(true));

  // A folder with a subfolder: its own files, then with the box on those below it too.
  QTreeWidgetItem* parent = nullptr;
  // The walk starts at the drive itself, which is excluded, and goes down in tree order to the
  // first folder that has a child.
  for (QTreeWidgetItemIterator it(drive); *it && !parent; ++it) {
    if ((*it)->childCount() > 0 && *it != drive) parent = *it;
  }
  ASSERT_NE(parent, nullptr) << "the demo disk has nested folders";
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(parent).center());
  // The box is still off from the click above, so these are the folder's own files. The next click
  // turns it on again, and the count must grow.
  const std::size_t own = listed().size();
  QTest::mouseClick(box, Qt::LeftButton);
  const std::size_t with_below = listed().size();
  EXPECT_GT(with_below, own);
  for (const FoundFileRecord* r : rows(**w)) EXPECT_EQ(r->drive_letter, 'c');
}

TEST_F(WindowTest, TheLogFollowsItsLastLineUnlessScrolledUp) {
  WindowOn w(image_);
  QScrollBar* bar = w->preview_panel()->log()->verticalScrollBar();
  // Enough lines to overflow the log panel; without a scroll range, top and bottom would be the
  // same position.
  for (int i = 0; i < 200; ++i) w->feedback().out_text("line " + std::to_string(i), 4, false);
  QApplication::processEvents();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  // Stands for a user who reads further up. The next line of output must leave the view there, and
  // following resumes only once the bar is back at its end.
  bar->setValue(0);
  w->feedback().out_text("one more", 4, false);
  EXPECT_EQ(bar->value(), 0);
  bar->setValue(bar->maximum());
  w->feedback().out_text("and another", 4, false);
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(WindowTest, OpenSaysSoWhenTheDesktopCannotOpenTheFolder) {
  WindowOn w(image_);
  std::vector<QUrl> asked;
  // Replaces the call to the desktop, so no file manager opens during the test. Returning false
  // plays a desktop that cannot open the folder.
  w->desktop_open = [&](const QUrl& url) {
    asked.push_back(url);
    return false;
  };
  TempDir out;
  w->destination()->set_folder(QString::fromStdString(out.path().string()));
  // The signal is sent directly, as a click on the link inside the label would send it.
  emit widget<QLabel>(w.window.get(), "OpenLabel")->linkActivated("open");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].toLocalFile().toStdString(), out.path().string());
  ASSERT_EQ(w.boxes.size(), 1u);
  EXPECT_EQ(w.boxes[0], " Could not open: " + out.path().string());
  // When the desktop opens it, nothing is said.
  w->desktop_open = [](const QUrl&) { return true; };
  emit widget<QLabel>(w.window.get(), "OpenLabel")->linkActivated("open");
  // The count is still the one from the failed attempt, so the successful one added no box.
  EXPECT_EQ(w.boxes.size(), 1u);
}

TEST_F(WindowTest, RightToLeftCellsKeepNamesPathsSizesAndDatesReadable) {
  auto w = scanned();
  QAbstractItemModel* model = (*w)->list_view()->model();
  const FoundFileRecord* r = (*w)->file_model()->record(0);
  ASSERT_NE(r, nullptr);
  auto cell = [&](int column, int role = Qt::DisplayRole) { return model->index(0, column).data(role).toString(); };
  const QString size = QString::fromStdString(size_text(r->size));
  const QString name = QString::fromStdString(r->name);
  const QString path = QString::fromStdString(r->path);
  EXPECT_EQ(cell(gui::FileListModel::kSize), size);
  // Changed on the whole application while the model stays the same, so the cells must look at the
  // direction each time they are asked.
  QApplication::setLayoutDirection(Qt::RightToLeft);
  // U+2066 opens a left-to-right isolate and U+2069 closes it, which keeps number and unit in
  // order. Names and paths use U+2068 instead, which takes the direction from the first strong
  // character, so an Arabic or Hebrew name still reads correctly.
  EXPECT_EQ(cell(gui::FileListModel::kSize), QChar(0x2066) + size + QChar(0x2069));
  EXPECT_EQ(cell(gui::FileListModel::kName), QChar(0x2068) + name + QChar(0x2069));
  EXPECT_EQ(cell(gui::FileListModel::kPath), QChar(0x2068) + path + QChar(0x2069));
  EXPECT_TRUE(cell(gui::FileListModel::kModified).startsWith(QChar(0x2066)));
  // What a screen reader is given stays the plain text.
  EXPECT_EQ(cell(gui::FileListModel::kName, Qt::AccessibleTextRole), name);
  // The direction belongs to the application, not to this window, so it is set back for the tests
  // that run afterwards.
  QApplication::setLayoutDirection(Qt::LeftToRight);
  EXPECT_EQ(cell(gui::FileListModel::kName), name);
}

}  // namespace
}  // namespace norvex::test
