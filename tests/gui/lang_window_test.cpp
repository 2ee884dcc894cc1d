// The window's languages, settings, start-up, administrator mode, raw dumps and Wipe Selected,
// driven through real widgets on the demo disk.
#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QToolButton>
#include <QWindow>
#include <algorithm>
#include <array>
#include <map>
#include <set>

#ifdef NORVEX_HAVE_CLEAN_DIALOG
#include "clean_dialog.h"
#endif
#include "gui_test_support.h"
#include "language_column.h"
#include "recovery/dispatch.h"
#include "window_extras.h"

namespace norvex::test {
namespace {

namespace fs = std::filesystem;

QString u8(const std::string& s) { return QString::fromStdString(s); }

// SetUp prepares the settings folder and the image but no window, so that a test can store
// settings first and then build a Started, which reads them.
class LangWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config_.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config_.path());
    image_ = unpack_fixture("demo/demo-disk.img.gz", dir_);
  }

  // The temporary QSettings object is destroyed at the end of the statement and writes its change
  // then, so a window made on the next line finds the value.
  static void put(const char* key, const QString& value) {
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "Talmora", "Norvex").setValue(key, value);
  }
  // Gives an invalid QVariant for a key that is not stored; the tests use isValid() to tell
  // "nothing stored" from a stored value.
  static QVariant stored(const char* key) {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, "Talmora", "Norvex").value(key);
  }

  // A window on the demo disk with its extras, started as the program starts it.
  struct Started {
    // The order matters: the window comes first because the extras are built on it, the callbacks
    // are set next, and startup() runs last and uses them. The caller's function runs after the
    // defaults, so it can replace them. The callback for links keeps a pointer to this object,
    // which therefore has to stay where it was built.
    explicit Started(const fs::path& image, std::function<void(gui::WindowExtras&)> before = {})
        : w(image), extras(new gui::WindowExtras(*w)) {
      extras->open_url = [this](const QUrl& url) { opened.push_back(url); };
      // A fixed locale keeps the language of the test machine out of the results.
      extras->desktop_locale = [] { return QLocale(QLocale::English, QLocale::UnitedStates); };
      if (before) before(*extras);
      extras->startup();
    }
    gui::MainWindow& operator*() { return *w; }
    gui::MainWindow* operator->() { return w.window.get(); }
    WindowOn w;
    gui::WindowExtras* extras;  // owned by the window
    std::vector<QUrl> opened;
  };

  QTemporaryDir config_;
  TempDir dir_;
  fs::path image_;
};

// The seven administrator controls, visible or not.
std::vector<bool> admin_controls(gui::MainWindow& w) {
  // Actions and separators answer for themselves, while isVisibleTo asks about the button relative
  // to the window. Tests compare the whole vector with seven equal values, so one control left
  // behind is enough to fail.
  return {w.list_view()->wipe_action()->isVisible(),
          w.list_view()->wipe_separator()->isVisible(),
          w.list_view()->read_mft_separator()->isVisible(),
          w.list_view()->read_mft_action()->isVisible(),
          w.drive_panel()->admin_separator()->isVisible(),
          w.drive_panel()->read_first_sector_action()->isVisible(),
          w.findChild<QToolButton*>("WipeAdvToolButton")->isVisibleTo(&w)};
}

TEST_F(LangWindowTest, EveryLanguageRelabelsTheThreeWindows) {
  Started s(image_);
  gui::MainWindow& w = *s;
#ifdef NORVEX_HAVE_CLEAN_DIALOG
  // Fetched before the first switch, so the loop checks that a dialog already built is relabelled
  // too.
  CleanDialog* clean = s.extras->clean_dialog();
#endif
  for (const LanguageInfo& l : languages()) {
    SCOPED_TRACE(l.button);
    QTest::mouseClick(widget<QToolButton>(&w, l.button), Qt::LeftButton);
    // A separate table set to the same language supplies the expected texts, so the window's own
    // state is not compared with itself.
    UiText ui;
    ui.current_language = l.base;
    EXPECT_EQ(w.ui().current_language, l.base);
    // Main window.
    EXPECT_EQ(w.windowTitle(), QString("Norvex" + u8(ui(5))).replace("  ", " "));
    EXPECT_EQ(widget<QToolButton>(&w, "StartAdvToolButton")->text(), u8(ui(12)));
    EXPECT_EQ(widget<QToolButton>(&w, "HelpAdvToolButton")->text(), u8(ui(88)));
    EXPECT_EQ(widget<QToolButton>(&w, "CleanAdvToolButton")->text(), u8(ui(113)));
    EXPECT_EQ(widget<QLabel>(&w, "VersionPanel")->text(), u8(ui(6)) + s.extras->file_version());
    // The label holds HTML, so the expected text is escaped in the same way before it is looked
    // for.
    EXPECT_TRUE(widget<QLabel>(&w, "HTMLabelLangs")->text().contains(u8(ui(89)).toHtmlEscaped()));
    // Filter dialog.
    QWidget* filter = w.filter_dialog();
    // Joining the name and the table's text can leave two spaces side by side, and the title is
    // expected with one.
    EXPECT_EQ(filter->windowTitle(), QString("Norvex" + u8(ui(62))).replace("  ", " "));
    EXPECT_EQ(widget<QAbstractButton>(filter, "SetAdvToolButton")->text(), u8(ui(86)));
    EXPECT_EQ(widget<QCheckBox>(filter, "OverwrittenHTMLCheckBox")->text(), u8(ui(114)));
#ifdef NORVEX_HAVE_CLEAN_DIALOG
    // Clean Disk dialog.
    EXPECT_EQ(clean->windowTitle(), "Norvex" + u8(ui(92)));
    EXPECT_EQ(widget<QCheckBox>(clean, "DirectoryEntriesHTMLCheckBox")->text(), u8(ui(93)));
    EXPECT_EQ(widget<QToolButton>(clean, "CleanAdvToolButton")->text(), u8(ui(96)));
#endif
    // Every language button keeps its own language's name.
    for (const LanguageInfo& other : languages()) {
      EXPECT_EQ(widget<QToolButton>(&w, other.button)->toolTip(), QString::fromUtf8(other.name)) << other.button;
    }
    const bool rtl = l.base == 5000 || l.base == 53000;
    EXPECT_EQ(w.layoutDirection(), rtl ? Qt::RightToLeft : Qt::LeftToRight);
    // English is stored as the absence of the key: choosing it removes the entry, and any other
    // language writes one.
    EXPECT_EQ(stored("language").isValid(), l.base != kEnglishBase);
  }
  // Spot checks against the tables themselves.
  QTest::mouseClick(widget<QToolButton>(&w, "GermanAdvToolButton"), Qt::LeftButton);
  // In the loop both sides come from the text tables, so a wrong table would agree with itself.
  // These literals do not depend on them.
  EXPECT_EQ(widget<QToolButton>(&w, "StartAdvToolButton")->text(), "Scan starten");
  EXPECT_EQ(w.windowTitle(), "Norvex - Hauptfenster");
  EXPECT_EQ(stored("language").toString(), "30000");
  QTest::mouseClick(widget<QToolButton>(&w, "IsraelAdvToolButton"), Qt::LeftButton);
  EXPECT_EQ(widget<QToolButton>(&w, "HelpAdvToolButton")->text(), "Help");  // Hebrew has no text 88
#ifdef NORVEX_HAVE_CLEAN_DIALOG
  // Another text without a Hebrew entry: it falls back to English while the rest of the window
  // stays Hebrew.
  EXPECT_EQ(widget<QCheckBox>(clean, "ClusterTipsHTMLCheckBox")->text(), "Cluster Tips");
#endif
  EXPECT_EQ(widget<QToolButton>(&w, "StartAdvToolButton")->text(), "התחל סריקה");
  QTest::mouseClick(widget<QToolButton>(&w, "AdvToolButton3"), Qt::LeftButton);  // the Types panel's English
  EXPECT_EQ(w.ui().current_language, kEnglishBase);
  EXPECT_FALSE(stored("language").isValid());
}

TEST_F(LangWindowTest, StartUpRestoresTheStoredSettings) {
  // Stored before the window exists, since startup() reads the settings.
  put("language", "30000");
  put("path", "/srv/rescued");
  put("kfs", "1");
  put("admin_mode", "1");
  Started s(image_);
  gui::MainWindow& w = *s;
  EXPECT_EQ(w.ui().current_language, 30000);
  EXPECT_EQ(w.destination()->folder(), "/srv/rescued");
  EXPECT_TRUE(w.destination()->keep_box()->isChecked());
  EXPECT_TRUE(s.extras->admin_mode());
  EXPECT_EQ(admin_controls(w), std::vector<bool>(7, true));
  UiText german;
  german.current_language = 30000;
  // The administrator suffix, text 61, is added after the double spaces are merged, so its own
  // spaces stay as the table has them.
  EXPECT_EQ(w.windowTitle(), QString("Norvex" + u8(german(5))).replace("  ", " ") + u8(german(61)));
  EXPECT_NE(s.w.log().find(german(42)), std::string::npos);
  // Later shows run nothing again: one start line.
  s.extras->startup();
  const std::string log = s.w.log();
  // Lines are newlines plus one: a log with a single start line has 0 newlines and gives 1, and a
  // second start line would give 2.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n') + 1, 1) << log;
}

TEST_F(LangWindowTest, BadStoredValuesStartWithTheDefaults) {
  // Three kinds of bad value: a language that is no number, and two switches that are neither "0"
  // nor "1". Each has to fall back by itself without stopping the start.
  put("language", "abc");
  put("kfs", "2");
  put("admin_mode", "yes");
  Started s(image_);
  EXPECT_EQ(s->ui().current_language, kEnglishBase);
  EXPECT_FALSE(s->destination()->keep_box()->isChecked());
  EXPECT_FALSE(s.extras->admin_mode());
  EXPECT_EQ(s->windowTitle(), "Norvex - Main");
}

TEST_F(LangWindowTest, FirstStartTakesTheDesktopLanguageAndStoresNothing) {
  // Replaces the US English locale that Started has just set, before startup() asks for it.
  Started s(image_, [](gui::WindowExtras& e) { e.desktop_locale = [] { return QLocale(QLocale::French, QLocale::France); }; });
  EXPECT_EQ(s->ui().current_language, 25000);
  EXPECT_EQ(widget<QToolButton>(&*s, "StartAdvToolButton")->text(), u8(UiText::text(25000, 12)));
  EXPECT_EQ(s->destination()->folder(), Settings::documents_folder());
  // The language taken from the desktop is used but not written down, so a later start would ask
  // the desktop again.
  EXPECT_FALSE(Settings().exists());
  // A choice is stored from then on, and changing the folder or the box is stored too.
  s->destination()->set_folder("/srv/other");
  // The box starts unticked, so one click ticks it and "1" is stored.
  QTest::mouseClick(s->destination()->keep_box(), Qt::LeftButton);
  EXPECT_EQ(stored("path").toString(), "/srv/other");
  EXPECT_EQ(stored("kfs").toString(), "1");
}

TEST_F(LangWindowTest, CtrlAAndTheMenuEntryToggleTheAdministratorControls) {
  Started s(image_);
  gui::MainWindow& w = *s;
  EXPECT_EQ(admin_controls(w), std::vector<bool>(7, false));
  const QString title = w.windowTitle();
  // Keys go to the native window, not to a widget, so they pass through shortcut and focus
  // handling as typed keys do. The handle is null until the window has been created.
  QWindow* handle = w.windowHandle();
  ASSERT_NE(handle, nullptr);

  QTest::keyClick(handle, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(admin_controls(w), std::vector<bool>(7, true));
  EXPECT_EQ(w.windowTitle(), title + " ADMIN MODE");
  EXPECT_EQ(stored("admin_mode").toString(), "1");
  EXPECT_TRUE(s.extras->admin_action()->isChecked());

  // In a text field Ctrl+A selects the field's text and leaves the mode alone.
  QLineEdit* field = w.destination()->folder_edit();
  field->setFocus();
  field->setText("/tmp/restored photos");
  // Clears any selection first, so that the text found selected below can come from Ctrl+A alone.
  field->deselect();
  QTest::keyClick(handle, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(field->selectedText(), "/tmp/restored photos");
  EXPECT_EQ(admin_controls(w), std::vector<bool>(7, true));
  EXPECT_EQ(stored("admin_mode").toString(), "1");
  // Anywhere else it switches, Ctrl+Shift+A as well.
  w.list_view()->setFocus();
  // The focus has left the text field, so the same keys now reach the window's switch. The title
  // must come back exactly, with nothing left of the suffix.
  QTest::keyClick(handle, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(admin_controls(w), std::vector<bool>(7, false));
  EXPECT_EQ(w.windowTitle(), title);
  EXPECT_EQ(stored("admin_mode").toString(), "0");

  s.extras->admin_action()->trigger();  // the menu entry
  EXPECT_EQ(admin_controls(w), std::vector<bool>(7, true));
  EXPECT_EQ(w.windowTitle(), title + " ADMIN MODE");
  s.extras->admin_action()->trigger();
  EXPECT_EQ(admin_controls(w), std::vector<bool>(7, false));
  EXPECT_EQ(w.windowTitle(), title);
  // Run with the mode off, so a handler that reacted to Ctrl with any letter would turn the
  // controls on.
  QTest::keyClick(handle, Qt::Key_B, Qt::ControlModifier);  // other keys do nothing
  EXPECT_EQ(admin_controls(w), std::vector<bool>(7, false));
}

TEST_F(LangWindowTest, LinksOpenTheManualAndTheConfiguredAddresses) {
  Started s(image_);
  s.w.press("UpdateAdvToolButton");
  s.w.press("HelpAdvToolButton");
  // The labels carry short words instead of addresses, and the extras turn them into the
  // configured targets. The signals are raised directly, without looking for the link's place in
  // the label.
  widget<QLabel>(&*s, "SoftwareHTMLabel")->linkActivated("donation");
  widget<QLabel>(&*s, "SiteLabel")->linkActivated("site");
  widget<QLabel>(&*s, "Label3")->linkActivated("mail");
  const Links links = Links::configured();
  // Five actions, five addresses, recorded in the order of the clicks; the indexes below rely on
  // that order.
  ASSERT_EQ(s.opened.size(), 5u);
  EXPECT_EQ(s.opened[0], links.download);
  EXPECT_EQ(s.opened[1], help_target(QCoreApplication::applicationDirPath(), links));
  EXPECT_EQ(s.opened[2], links.donation);
  EXPECT_EQ(s.opened[3], links.site);
  EXPECT_EQ(s.opened[4].toString(), "mailto:" + links.mail);
  EXPECT_EQ(widget<QLabel>(&*s, "SoftwareHTMLabel")->toolTip(), links.donation.toString());
}

TEST_F(LangWindowTest, HelpShowsTheInstalledManualInAWindowOfTheProgram) {
  const QString manual = QString::fromStdString(fixture_path("../../docs/norvex-help.html").string());
  ASSERT_TRUE(QFileInfo(manual).isFile()) << manual.toStdString();
  // The path is captured by value, because the callback is kept and called later, when the Help
  // button is pressed.
  Started s(image_, [&](gui::WindowExtras& e) { e.find_manual = [manual] { return manual; }; });
  s.w.press("HelpAdvToolButton");
  QWidget* window = s.extras->manual_window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  auto* browser = widget<QTextBrowser>(window, "ManualBrowser");
  // The fixture path goes up through "..", so both sides are made canonical before they are
  // compared.
  EXPECT_EQ(QFileInfo(browser->source().toLocalFile()).canonicalFilePath(), QFileInfo(manual).canonicalFilePath());
  EXPECT_FALSE(browser->toPlainText().isEmpty());
  // With a manual found, nothing was handed to the desktop.
  EXPECT_TRUE(s.opened.empty());
  // An address of the web goes to the desktop, not into the manual's window.
  emit browser->anchorClicked(QUrl("https://example.org/page"));
  ASSERT_EQ(s.opened.size(), 1u);
  EXPECT_EQ(s.opened[0], QUrl("https://example.org/page"));
}

TEST_F(LangWindowTest, TheTwoDumpsWriteExactlyOneRecordAndOneSector) {
  Started s(image_);
  gui::MainWindow& w = *s;
  s.w.tick_all_drives();
  s.w.press("StartAdvToolButton");
  // Tick the first NTFS file and the first FAT file.
  std::vector<const FoundFileRecord*> ticked;
  for (FoundFileRecord& r : w.results().found.entries()) {
    // Takes a record only if no ticked one has the same file system name, so the first of each
    // kind is chosen. The pointers stay valid because the list is not scanned again in this test.
    if (std::none_of(ticked.begin(), ticked.end(), [&](auto* t) { return t->fs_name == r.fs_name; })) {
      r.ticked = true;
      ticked.push_back(&r);
    }
  }
  ASSERT_EQ(ticked.size(), 2u);
  int n = 0;
  // The counter names the files and also counts the dialogs: the first call gives dump0, the
  // second dump1, and n ends at 2.
  s.extras->choose_save_file = [&] { return QString::fromStdString((dir_ / ("dump" + std::to_string(n++))).string()); };
  w.list_view()->read_mft_action()->trigger();
  ASSERT_EQ(n, 2);
  // Dumps are written in list order, which is the order of ticked. If ticked[0] is the NTFS file,
  // its record is in dump0 and the FAT one in dump1; otherwise they are swapped.
  const std::vector<uint8_t> ntfs_dump = read_file(dir_ / (ticked[0]->fs_name == "NTFS" ? "dump0" : "dump1"));
  const std::vector<uint8_t> fat_dump = read_file(dir_ / (ticked[0]->fs_name == "NTFS" ? "dump1" : "dump0"));
  ASSERT_EQ(ntfs_dump.size(), 1024u);
  // An NTFS file record begins with these four letters.
  EXPECT_EQ(std::string(ntfs_dump.begin(), ntfs_dump.begin() + 4), "FILE");
  ASSERT_EQ(fat_dump.size(), 1024u);  // no MFT record on FAT: zeros
  EXPECT_TRUE(std::all_of(fat_dump.begin(), fat_dump.end(), [](uint8_t b) { return b == 0; }));

  // Starting again at 0 reuses the names dump0 and dump1, whose first contents are already in
  // memory. The size check below would fail if the 512 bytes were written over the old 1024
  // without shortening the file.
  n = 0;
  w.drive_panel()->read_first_sector_action()->trigger();
  ASSERT_EQ(n, 2);  // both drives are ticked
  const std::vector<uint8_t> image = read_file(image_);
  for (int i = 0; i < 2; ++i) {
    const std::vector<uint8_t> sector = read_file(dir_ / ("dump" + std::to_string(i)));
    ASSERT_EQ(sector.size(), 512u);
    // Dump i belongs to drive i of the list, and the volume table knows where that drive begins in
    // the image. The 512 bytes are compared with the image at that offset.
    const VolumeEntry* e = w.volumes().find(w.results().drives[static_cast<std::size_t>(i)].letter);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(std::equal(sector.begin(), sector.end(), image.begin() + static_cast<std::ptrdiff_t>(e->offset)));
  }
  // A cancelled dialog saves nothing and goes on.
  n = 0;
  // An empty name stands for a cancelled dialog. Reaching 2 shows that cancelling for the first
  // drive did not keep the second from being asked about.
  s.extras->choose_save_file = [&] { ++n; return QString(); };
  w.drive_panel()->read_first_sector_action()->trigger();
  EXPECT_EQ(n, 2);
}

// Wipe Selected on a copy of the demo disk: the wiped files are gone from a new scan, and
// every byte that changed lies in the wiped files' own entries.
TEST_F(LangWindowTest, WipeSelectedRemovesTheFilesAndTouchesNothingElse) {
  // Read before the wipe, as this copy is what the changed bytes are measured against at the end.
  const std::vector<uint8_t> before = read_file(image_);
  Started s(image_);
  gui::MainWindow& w = *s;
  s.w.tick_all_drives();
  s.w.press("StartAdvToolButton");
  const int32_t found = w.results().found.found_count();
  // Two files of each drive, with their MFT records where there are some.
  std::set<std::pair<char, std::string>> wiped;
  std::vector<std::array<uint8_t, 1024>> records;
  std::map<char, int> per_drive;
  for (FoundFileRecord& r : w.results().found.entries()) {
    // A letter not met yet starts at 0 in the map, so the first two files of each drive pass and
    // later ones are skipped. With two drives that makes the four files counted below.
    if (per_drive[r.drive_letter] == 2) continue;
    ++per_drive[r.drive_letter];
    r.ticked = true;
    wiped.insert({r.drive_letter, r.name});
    if (r.fs_name == "NTFS") {
      // The record is saved now because the wipe will change it; its old bytes are needed later to
      // find its place in the image.
      records.emplace_back();
      ASSERT_TRUE(read_mft_record(w.session(), r, records.back()));
    }
  }
  // Files are told apart by letter and name. Two ticked files sharing both would fall together in
  // the set and give fewer than 4.
  ASSERT_EQ(wiped.size(), 4u);
  QString question;
  w.confirm = [&](const QString& q) { question = q; return true; };
  // Turns administrator mode on, which shows the Wipe button that the next line presses.
  QTest::keyClick(w.windowHandle(), Qt::Key_A, Qt::ControlModifier);
  s.w.press("WipeAdvToolButton");
  EXPECT_TRUE(question.contains("C:\\")) << question.toStdString();
  EXPECT_TRUE(question.contains("D:\\")) << question.toStdString();
  EXPECT_TRUE(question.contains(QString::fromStdString(image_.string())));
  EXPECT_EQ(w.results().found.wiped_count, 4);
  // The wiped rows leave the list at once, before any new scan.
  EXPECT_EQ(w.file_model()->rows(), found - 4);
  EXPECT_EQ(widget<QToolButton>(&w, "WipeAdvToolButton")->text(), "Start Wipe");
  EXPECT_NE(s.w.log().find(" End Wipe"), std::string::npos);

  // A new scan no longer finds them.
  s.w.press("StartAdvToolButton");
  EXPECT_EQ(w.results().found.found_count(), found - 4);
  for (const FoundFileRecord& r : w.results().found.entries()) {
    EXPECT_EQ(wiped.count({r.drive_letter, r.name}), 0u) << r.name;
  }

  // The changed bytes: inside the two MFT records on NTFS, and on FAT inside directory
  // entries (32-byte slots) of at most the wiped files' runs of entries.
  const std::vector<uint8_t> after = read_file(image_);
  ASSERT_EQ(after.size(), before.size());
  std::vector<std::pair<std::size_t, std::size_t>> record_ranges;
  for (const auto& rec : records) {
    // Looks for the record's old bytes in the old image, which gives its offset. A match needs the
    // record exactly as it lies on the disk.
    const auto at = std::search(before.begin(), before.end(), rec.begin(), rec.end());
    ASSERT_NE(at, before.end());
    const std::size_t off = static_cast<std::size_t>(at - before.begin());
    record_ranges.push_back({off, off + rec.size()});
  }
  std::set<std::size_t> fat_slots;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    const bool in_record = std::any_of(record_ranges.begin(), record_ranges.end(),
                                       [i](auto r) { return i >= r.first && i < r.second; });
    // Dividing by 32 numbers the slots: bytes 64 to 95 all give slot 2, so a slot with many
    // changed bytes counts once. Partitions and directories start on sector borders, which are
    // multiples of 32, so the numbers match real entries.
    if (!in_record) fat_slots.insert(i / 32);
  }
  EXPECT_LE(fat_slots.size(), 2u * 21u);  // two files, each at most 20 long-name slots and its short entry
  // Each of the two FAT files has at least one entry of its own, so fewer than 2 changed slots
  // would mean that a file was left as it was.
  EXPECT_GE(fat_slots.size(), 2u);
}

TEST_F(LangWindowTest, WipeRefusesASourceThatCannotBeOpenedForWriting) {
  Started s(image_);
  gui::MainWindow& w = *s;
  s.w.tick_all_drives();
  s.w.press("StartAdvToolButton");
  w.results().found[0].ticked = true;
  const std::string name = w.results().found[0].name;
  // The image is replaced by a folder of the same name: it cannot be opened for writing.
  fs::rename(image_, dir_ / "moved.img");
  // Opening a folder for writing fails even for root, whereas taking away the file's write
  // permission would not stop a test run as root.
  fs::create_directory(image_);
  w.confirm = [](const QString&) { return true; };
  s.extras->toggle_admin_mode();
  s.w.press("WipeAdvToolButton");
  ASSERT_EQ(s.w.boxes.size(), 1u);
  EXPECT_NE(s.w.boxes[0].find("cannot be opened for writing"), std::string::npos) << s.w.boxes[0];
  EXPECT_NE(s.w.boxes[0].find("Nothing was wiped"), std::string::npos);
  // A refused wipe leaves the list as it was: no count, the same name, and the tick still set.
  EXPECT_EQ(w.results().found.wiped_count, 0);
  EXPECT_EQ(w.results().found[0].name, name);
  EXPECT_TRUE(w.results().found[0].ticked);
}

TEST_F(LangWindowTest, WipeWithNothingTickedSaysSo) {
  Started s(image_);
  s.extras->toggle_admin_mode();
  bool asked = false;
  // Would say yes, but must not be called: the empty selection is noticed before the question.
  s->confirm = [&](const QString&) { asked = true; return true; };
  s.w.press("WipeAdvToolButton");
  EXPECT_FALSE(asked);
  ASSERT_EQ(s.w.boxes.size(), 1u);
  EXPECT_EQ(s.w.boxes[0], " No files to wipe");
  // The button has to show its starting text again after the early end.
  EXPECT_EQ(widget<QToolButton>(&*s, "WipeAdvToolButton")->text(), "Start Wipe");
}

}  // namespace
}  // namespace norvex::test
