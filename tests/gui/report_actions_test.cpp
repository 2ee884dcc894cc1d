// The window's saved files: "Save disk image…" from the drive pop-up menu and the ☰ menu (the
// copy, its map, Stop and the resumed run, refusals), "Save list…" in the Files header's menu as
// CSV, JSON and DFXML, and "Save report…" after an undelete with the hashes of the files written.
#include <gtest/gtest.h>

#include <QAction>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "gui_test_support.h"
#include "report_actions.h"
#include "support/test_support.h"
#include "window_extras.h"

namespace norvex::test {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as written, so the newline counts taken from the result are exact. A
// file that cannot be opened gives an empty string.
std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Hashes the bytes on disk independently of the program's own figures. The hex digits come out in
// lower case, and a file that cannot be opened gives an empty string.
std::string hash_hex(const fs::path& p, QCryptographicHash::Algorithm a) {
  QFile f(QString::fromStdString(p.string()));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QCryptographicHash::hash(f.readAll(), a).toHex().toStdString();
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". The strings counted in these tests cannot overlap themselves.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A source that reads slowly and counts what it is asked for.
class SlowSource : public VolumeSource {
 public:
  // The counter is held by reference, so it must outlive the source. It is atomic because a test
  // polls it while the copy is still reading.
  SlowSource(std::unique_ptr<VolumeSource> inner, std::chrono::milliseconds delay, std::atomic<uint64_t>& asked)
      : inner_(std::move(inner)), delay_(delay), asked_(asked) {}
  uint64_t size() const override { return inner_->size(); }
  int64_t read_at(void* dest, std::size_t n, uint64_t offset) override {
    // Counted before the read, so the total is bytes requested, whatever the inner source then
    // returns. A read still waiting in the delay is already included.
    asked_ += n;
    std::this_thread::sleep_for(delay_);
    return inner_->read_at(dest, n, offset);
  }
  int64_t write_at(const void*, std::size_t, uint64_t) override { return -1; }

 private:
  std::unique_ptr<VolumeSource> inner_;
  std::chrono::milliseconds delay_;
  std::atomic<uint64_t>& asked_;
};

// The order is open(), then scan() where a file list is needed, then next_file_ and next_filter_,
// then trigger(), then the matching wait. The helpers return void because the ASSERT macros
// require it; a failed ASSERT leaves only the helper, not the test that called it.
class WindowReports : public ::testing::Test {
 protected:
  void open(const char* fixture) {
    image_ = unpack_fixture(fixture, tmp_);
    w_ = std::make_unique<WindowOn>(image_);
    // The first star reaches the WindowOn held by the pointer, the second the main window inside
    // it.
    new gui::WindowExtras(**w_);
    actions_ = new gui::ReportActions(**w_);
    // Stands in for the file dialog. The members are read when the window asks for a name, not
    // when this is set, so one open() serves several saves with different targets. The filter is
    // handed back only if the caller passed somewhere to put it.
    actions_->choose_file = [this](const QString&, const QString& filters, QString* chosen) {
      filters_seen_ = filters;
      if (chosen) *chosen = next_filter_;
      return QString::fromStdString(next_file_.string());
    };
  }
  void scan() {
    w_->tick_all_drives();
    w_->press("StartAdvToolButton");
    ASSERT_GT((*w_)->file_model()->rows(), 0) << w_->log();
  }
  // Triggers an entry of a menu found by object name, as a click on it does.
  void trigger(const char* menu_name, const char* action_name) {
    auto* menu = (*w_)->findChild<QMenu*>(menu_name);
    ASSERT_TRUE(menu) << menu_name;
    // The menu is not really opened, so its signal is sent by hand. Whatever is connected to it
    // runs before the entry is looked up and its enabled state checked.
    emit menu->aboutToShow();
    QAction* action = menu->findChild<QAction*>(action_name);
    if (!action) {
      // findChild sees only objects owned by the menu. An action can be listed in a menu while
      // belonging to another object, so the listed actions are searched as well.
      for (QAction* a : menu->actions())
        if (a->objectName() == action_name) action = a;
    }
    ASSERT_TRUE(action) << action_name;
    ASSERT_TRUE(action->isEnabled()) << action_name;
    EXPECT_FALSE(action->text().isEmpty());
    action->trigger();
  }
  // A list or report is written on a worker thread; the dialog goes when it is done.
  void wait_for_save() {
    // Waiting this way keeps the event loop turning, which lets results from the worker arrive. A
    // save that has already ended passes at once; one still open after 60 seconds fails.
    ASSERT_TRUE(QTest::qWaitFor([this] { return actions_->save_dialog() == nullptr; }, 60000));
    // Handles events still queued when the dialog went, before the test reads the log or the file.
    QCoreApplication::processEvents();
  }
  void wait_for_image() {
    ASSERT_TRUE(QTest::qWaitFor([this] { return actions_->image_dialog() == nullptr; }, 60000));
    QCoreApplication::processEvents();
  }

  // Members are destroyed in reverse order, so the window goes before the temporary directory its
  // image was unpacked into.
  TempDir tmp_;
  fs::path image_;
  std::unique_ptr<WindowOn> w_;
  // Not owned here: set by open() and null until then.
  gui::ReportActions* actions_ = nullptr;
  fs::path next_file_;
  QString next_filter_;
  QString filters_seen_;
};

TEST_F(WindowReports, DriveMenuImageIsTheVolumeByteForByteWithAFinishedMapAndIsAddedTicked) {
  open("ntfs-basic.img.gz");
  QTreeWidget* tree = (*w_)->drive_panel()->tree();
  // The row is made current and then every tick is removed, so the menu entry has only the row
  // pointed at to tell it which drive to copy.
  tree->setCurrentItem(tree->topLevelItem(0)->child(0));
  (*w_)->drive_panel()->unselect_all();
  next_file_ = tmp_.path() / "copy.img";
  trigger("DrivesAdvPopupMenu", "SaveImageMenuItem");
  // The dialog is still there when trigger() returns, so the copy goes on after the menu action
  // and has to be waited for.
  ASSERT_TRUE(actions_->image_dialog());
  auto* stop = actions_->image_dialog()->findChild<QPushButton*>("ImageStopButton");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->accessibleName().toStdString(), "Stop");
  wait_for_image();
  EXPECT_TRUE(w_->boxes.empty()) << w_->log();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole images.
  EXPECT_TRUE(read_file(next_file_) == read_file(image_));
  std::string why;
  const auto map = RescueMap::parse(text_of(tmp_.path() / "copy.img.map"), static_cast<int64_t>(fs::file_size(image_)), why);
  ASSERT_TRUE(map) << why;
  // Finished bytes equal to the full size leave no room for a range in any other state.
  EXPECT_EQ(map->bytes_in(RescueState::kFinished), static_cast<int64_t>(fs::file_size(image_)));
  EXPECT_NE(w_->log().find(" Disk image saved: " + next_file_.string()), std::string::npos) << w_->log();
  const auto& drives = (*w_)->results().drives;
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_FALSE(drives[0].selected);
  EXPECT_TRUE(drives[1].selected) << "the new image is ticked";
  // The drive list gives only a letter; the volume table turns it into the path that was opened,
  // which must be the copy and not the original.
  EXPECT_EQ((*w_)->volumes().find(drives[1].letter)->source, next_file_.string());
}

TEST_F(WindowReports, StopKeepsTheCopyAndMapAndTheMenuRunResumesReadingOnlyWhatIsMissing) {
  open("ntfs-basic.img.gz");
  const auto size = static_cast<uint64_t>(fs::file_size(image_));
  std::atomic<uint64_t> asked{0};
  // 64 << 10 is 65536 bytes. Small blocks together with the 20 ms delay per read leave time to
  // press Stop before the copy is complete.
  actions_->image_options.block = 64 << 10;
  actions_->wrap_image_source = [&](std::unique_ptr<VolumeSource> s) -> std::unique_ptr<VolumeSource> {
    return std::make_unique<SlowSource>(std::move(s), std::chrono::milliseconds(20), asked);
  };
  next_file_ = tmp_.path() / "stopped.img";
  (*w_)->drive_panel()->select_all();
  trigger("MainMenu", "SaveImageAction");
  ASSERT_TRUE(actions_->image_dialog());
  auto* copied = actions_->image_dialog()->findChild<QLabel*>("ImageCopiedLabel");
  ASSERT_TRUE(copied);
  // Waits until 4 * 65536 = 262144 bytes have been requested. Requests are counted before they are
  // served, so the last one may still be under way when Stop is pressed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return asked.load() >= 4 * (64u << 10); }, 20000));
  QTest::mouseClick(actions_->image_dialog()->findChild<QPushButton*>("ImageStopButton"), Qt::LeftButton);
  wait_for_image();
  EXPECT_NE(w_->log().find(" Disk image stopped"), std::string::npos) << w_->log();
  EXPECT_EQ((*w_)->results().drives.size(), 1u) << "a stopped copy is not added";
  std::string why;
  const auto map = RescueMap::parse(text_of(tmp_.path() / "stopped.img.map"), static_cast<int64_t>(size), why);
  ASSERT_TRUE(map) << why;
  // The count must lie strictly between nothing and everything. Otherwise the second run would
  // have nothing to resume from, or nothing left to read.
  const int64_t first = map->bytes_in(RescueState::kFinished);
  EXPECT_GT(first, 0);
  EXPECT_LT(first, static_cast<int64_t>(size));
  // What the map calls finished is the source's bytes.
  const auto source = read_file(image_);
  const auto part = read_file(next_file_);
  // Only finished ranges are compared; the test makes no demand on the rest of a stopped copy.
  for (const auto& b : map->blocks_in(RescueState::kFinished)) {
    EXPECT_TRUE(std::equal(source.begin() + b.pos, source.begin() + b.pos + b.size, part.begin() + b.pos));
  }

  // Again into the same file: only the missing bytes are read.
  asked = 0;
  // The delay is dropped, but the reads are still counted. The counter was set back to zero first,
  // so it holds the second run alone.
  actions_->wrap_image_source = [&](std::unique_ptr<VolumeSource> s) -> std::unique_ptr<VolumeSource> {
    return std::make_unique<SlowSource>(std::move(s), std::chrono::milliseconds(0), asked);
  };
  trigger("MainMenu", "SaveImageAction");
  wait_for_image();
  // An exact match, not a limit: with 262144 of 1048576 bytes finished, the second run must
  // request 786432. Rereading a finished block would give more, skipping a missing one less.
  EXPECT_EQ(asked.load(), size - static_cast<uint64_t>(first));
  EXPECT_TRUE(read_file(next_file_) == source);
  EXPECT_EQ((*w_)->results().drives.size(), 2u);
}

TEST_F(WindowReports, ImageOntoTheSourceOrWithoutADriveIsRefusedAndNothingIsWritten) {
  open("ntfs-basic.img.gz");
  const auto before = read_file(image_);
  // No drive pointed at or ticked.
  (*w_)->drive_panel()->unselect_all();
  next_file_ = tmp_.path() / "never.img";
  trigger("MainMenu", "SaveImageAction");
  ASSERT_EQ(w_->boxes.size(), 1u);
  EXPECT_EQ(w_->boxes[0], " Choose a drive in the drive list first");
  // The source image itself as the target.
  (*w_)->drive_panel()->select_all();
  // The boxes pile up over the test, so this second refusal is looked for at index 1.
  next_file_ = image_;
  trigger("MainMenu", "SaveImageAction");
  ASSERT_EQ(w_->boxes.size(), 2u);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the message
  // may go on after it.
  EXPECT_EQ(w_->boxes[1].rfind(" Refused, the image would be written on the disk being copied", 0), 0u) << w_->boxes[1];
  EXPECT_EQ(actions_->image_dialog(), nullptr);
  EXPECT_FALSE(fs::exists(tmp_.path() / "never.img"));
  // The map is named after the target with ".map" added, so a refused run must not leave one
  // beside the source either.
  EXPECT_FALSE(fs::exists(image_.string() + ".map"));
  EXPECT_TRUE(read_file(image_) == before);
}

TEST_F(WindowReports, SaveListWritesEveryOrTheVisibleRowsAsCsvJsonAndDfxml) {
  open("ntfs-basic.img.gz");
  auto* button = widget<QToolButton>(w_->window.get(), "FilesMenuToolButton");
  ASSERT_TRUE(button);
  EXPECT_EQ(button->accessibleName().toStdString(), "Save list…");
  scan();
  gui::FileListModel* model = (*w_)->file_model();
  // Records without a name are left out of the expected count: ten records, two of them nameless,
  // should give eight entries in each format.
  int all = 0;
  for (const FoundFileRecord& r : (*w_)->results().found.entries()) all += r.name.empty() ? 0 : 1;

  struct Case {
    const char* file;
    const char* filter;
  };
  // The last case has no extension, so there the format can come only from the chosen filter.
  for (const Case& c : {Case{"list.csv", "CSV (*.csv)"}, Case{"list.json", "JSON (*.json)"},
                        Case{"list.xml", "DFXML (*.xml *.dfxml)"}, Case{"list-as-json", "JSON (*.json)"}}) {
    SCOPED_TRACE(c.file);
    next_file_ = tmp_.path() / c.file;
    next_filter_ = c.filter;
    trigger("FilesHeaderMenu", "SaveListAction");
    wait_for_save();
    EXPECT_NE(filters_seen_.indexOf(c.filter), -1);
    const std::string text = text_of(next_file_);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(w_->log().find(" Saved: " + next_file_.string()), std::string::npos);
    if (next_filter_.startsWith("CSV")) {
      // One line for each file and one for the header: eight files make nine line ends. A line
      // break inside a field would upset the count.
      EXPECT_EQ(count_of(text, "\n"), static_cast<std::size_t>(all) + 1) << text;
    } else if (next_filter_.startsWith("JSON")) {
      QJsonParseError error{};
      const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
      ASSERT_EQ(error.error, QJsonParseError::NoError) << text;
      EXPECT_EQ(doc.object()["files"].toArray().size(), all) << text.substr(0, 400);
    } else {
      EXPECT_EQ(count_of(text, "<fileobject>"), static_cast<std::size_t>(all));
      EXPECT_NE(text.find("<byte_run"), std::string::npos);
    }
  }

  // Visible rows: the list narrowed to one type.
  const int visible_before = model->rows();
  QTreeWidget* types = (*w_)->types_tree();
  QTreeWidgetItem* narrow = nullptr;
  // Setting the current item is not a click, so the click signal is sent by hand. The loop ends at
  // the first type that leaves some rows but fewer than before, and that type stays applied for
  // the save below.
  for (QTreeWidgetItemIterator it(types); *it && !narrow; ++it) {
    (*w_)->types_tree()->setCurrentItem(*it);
    emit types->itemClicked(*it, 0);
    if (model->rows() > 0 && model->rows() < visible_before) narrow = *it;
  }
  ASSERT_TRUE(narrow) << "a type narrows the list";
  next_file_ = tmp_.path() / "visible.csv";
  next_filter_ = "CSV (*.csv)";
  trigger("FilesHeaderMenu", "SaveVisibleRowsAction");
  wait_for_save();
  const std::string text = text_of(next_file_);
  EXPECT_EQ(count_of(text, "\n"), static_cast<std::size_t>(model->rows()) + 1);
  for (int row = 0; row < model->rows(); ++row) {
    EXPECT_NE(text.find(model->record(row)->name), std::string::npos) << model->record(row)->name;
  }
}

// DFXML reads the volume for every file's byte runs: that runs beside the window, with the
// files done shown and Stop, the window's controls locked; Stop leaves the chosen file as it
// was and no work file behind.
TEST_F(WindowReports, SavingTheListRunsBesideTheWindowAndStopLeavesNoHalfFile) {
  open("ntfs-basic.img.gz");
  scan();
  next_file_ = tmp_.path() / "list.xml";
  next_filter_ = "DFXML (*.xml *.dfxml)";
  { std::ofstream(next_file_) << "kept as it was"; }
  // Lists work files by prefix: they lie in the same directory as the target and are named with a
  // dot, the target's name, another dot and something more.
  auto leftovers = [this] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.path().filename().string().rfind(".list.xml.", 0) == 0) names.push_back(e.path().filename().string());
    return names;
  };

  // Slows the save so that it is still running during the checks that follow and when Stop is
  // pressed.
  actions_->save_delay = std::chrono::milliseconds(40);
  trigger("FilesHeaderMenu", "SaveListAction");
  QDialog* dialog = actions_->save_dialog();
  ASSERT_NE(dialog, nullptr);
  auto* bar = widget<QProgressBar>(dialog, "SaveListProgressBar");
  ASSERT_NE(bar, nullptr);
  // The files done arrive while the window's own event loop runs.
  ASSERT_TRUE(QTest::qWaitFor([bar] { return bar->value() >= 1; }, 20000));
  EXPECT_GT(bar->maximum(), 1);
  EXPECT_TRUE(dialog->isModal());
  // Sent by hand so that the menu brings its entries up to date before the state is read.
  emit actions_->files_menu()->aboutToShow();
  EXPECT_FALSE(actions_->save_list_action()->isEnabled()) << "one save at a time";
  EXPECT_EQ(leftovers().size(), 1u) << "written under a work name";
  QTest::mouseClick(widget<QPushButton>(dialog, "SaveListStopButton"), Qt::LeftButton);
  wait_for_save();
  EXPECT_EQ(text_of(next_file_), "kept as it was");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_NE(w_->log().find(" Stopped, nothing was saved: " + next_file_.string()), std::string::npos) << w_->log();
  // Must be checked before the second save, which writes this very line to the same log.
  EXPECT_EQ(w_->log().find(" Saved: " + next_file_.string()), std::string::npos);

  // Without Stop the whole document takes the chosen name.
  actions_->save_delay = {};
  trigger("FilesHeaderMenu", "SaveListAction");
  wait_for_save();
  const std::string text = text_of(next_file_);
  // The closing tag comes last in the document, so finding it shows that the end was written too.
  EXPECT_NE(text.find("</dfxml>"), std::string::npos);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_NE(w_->log().find(" Saved: " + next_file_.string()), std::string::npos);
}

TEST_F(WindowReports, AfterAnUndeleteSaveReportHasTheHashesOfTheFilesWritten) {
  open("ntfs-basic.img.gz");
  EXPECT_FALSE(widget<QToolButton>(w_->window.get(), "SaveReportToolButton")->isVisible());
  scan();
  gui::FileListModel* model = (*w_)->file_model();
  model->select_all();
  const fs::path out = tmp_.path() / "restored";
  fs::create_directories(out);
  (*w_)->destination()->set_folder(QString::fromStdString(out.string()));
  w_->press("UndeleteAdvToolButton");
  // Checked without waiting, so the undelete must be over when press() returns.
  ASSERT_TRUE(actions_->has_report()) << w_->log();
  auto* button = widget<QToolButton>(w_->window.get(), "SaveReportToolButton");
  ASSERT_TRUE(button->isVisible());
  EXPECT_EQ(button->accessibleName().toStdString(), "Save report…");

  next_file_ = tmp_.path() / "report.xml";
  next_filter_ = "DFXML (*.xml *.dfxml)";
  // The report is saved once from the button and once from the menu, which covers both ways in as
  // well as two formats.
  QTest::mouseClick(button, Qt::LeftButton);
  wait_for_save();
  const std::string xml = text_of(next_file_);
  next_file_ = tmp_.path() / "report.csv";
  next_filter_ = "CSV (*.csv)";
  trigger("FilesHeaderMenu", "SaveReportAction");
  wait_for_save();
  const std::string csv = text_of(next_file_);

  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string md5 = hash_hex(e.path(), QCryptographicHash::Md5);
    const std::string sha = hash_hex(e.path(), QCryptographicHash::Sha256);
    // The digest is matched with its tag and type, so an MD5 value listed under another type would
    // not pass.
    EXPECT_NE(xml.find("<hashdigest type='md5'>" + md5 + "</hashdigest>"), std::string::npos) << e.path();
    EXPECT_NE(xml.find("<hashdigest type='sha256'>" + sha + "</hashdigest>"), std::string::npos) << e.path();
    EXPECT_NE(csv.find(sha), std::string::npos) << e.path();
  }
  // With no files written the loop above would check nothing and still pass.
  ASSERT_GT(files, 0u);
  // Together with the loop this works in both directions: each written file has its hashes in the
  // report, and the report has no entries beyond the files on disk.
  EXPECT_EQ(count_of(xml, "<fileobject>"), files);

  // A new scan drops the old report.
  w_->press("StartAdvToolButton");
  EXPECT_FALSE(actions_->has_report());
  EXPECT_FALSE(button->isVisible());
}

}  // namespace
}  // namespace norvex::test
