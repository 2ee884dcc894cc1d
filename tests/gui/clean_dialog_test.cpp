// The Clean Disk dialog through its real widgets: the drive choice, the lines for a missing
// drive or action, and a stop that skips the actions not yet begun.
#ifdef NORVEX_HAVE_CLEAN_DIALOG
#include <sys/mount.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QToolButton>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "clean/clean_disk.h"
#include "clean_dialog.h"
#include "gui_test_support.h"
#include "window_extras.h"

namespace norvex::test {
namespace {

namespace fs = std::filesystem;

// Gives each test its own image, window and dialog. Members are destroyed in reverse order, so the
// window goes before the folders that hold its image and settings.
class CleanDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config_.isValid());
    // Set before the window is made: a new path does not reach QSettings objects that already
    // exist, and the test must stay out of the user's own settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config_.path());
    image_ = unpack_fixture("demo/demo-disk.img.gz", dir_);
    w_ = std::make_unique<WindowOn>(image_);
    extras_ = new gui::WindowExtras(**w_);
    dialog_ = extras_->clean_dialog();
    // Opened without a modal loop, so that the test can drive it.
    dialog_->show();
  }

  std::string log() const { return widget<QPlainTextEdit>(dialog_, "AdvMemo")->toPlainText().toStdString(); }
  QCheckBox* box(const char* name) const { return widget<QCheckBox>(dialog_, name); }
  // setCurrentIndex alone does not emit activated, which Qt keeps for a choice by the user, so the
  // signal is sent by hand.
  void choose(int index) {
    auto* drives = widget<QComboBox>(dialog_, "CleanDriveALComboBox");
    drives->setCurrentIndex(index);
    emit drives->activated(index);
  }
  void start() { QTest::mouseClick(widget<QToolButton>(dialog_, "CleanAdvToolButton"), Qt::LeftButton); }

  QTemporaryDir config_;
  TempDir dir_;
  fs::path image_;
  std::unique_ptr<WindowOn> w_;
  gui::WindowExtras* extras_ = nullptr;
  CleanDialog* dialog_ = nullptr;
};

TEST_F(CleanDialogTest, OpensEmptyAndTheDriveChoiceRulesDirectoryEntries) {
  auto* drives = widget<QComboBox>(dialog_, "CleanDriveALComboBox");
  ASSERT_EQ(drives->count(), 3);  // "[Select drive]", the FAT32 and the NTFS partition
  EXPECT_EQ(drives->itemText(0), "[Select drive]");
  EXPECT_EQ(drives->itemText(1), "C:\\  FAT32");
  EXPECT_EQ(drives->itemText(2), "D:\\  NTFS");
  EXPECT_EQ(drives->currentIndex(), 0);
  EXPECT_EQ(log().rfind(" Clean Disk module was loaded at ", 0), 0u) << log();

  // Ticked while no drive is chosen, so that choosing FAT32 has to clear the box as well as
  // disable it. NTFS enables it again but does not bring the tick back.
  box("DirectoryEntriesHTMLCheckBox")->setChecked(true);
  choose(1);
  EXPECT_FALSE(box("DirectoryEntriesHTMLCheckBox")->isEnabled());
  EXPECT_FALSE(box("DirectoryEntriesHTMLCheckBox")->isChecked());
  choose(2);
  EXPECT_TRUE(box("DirectoryEntriesHTMLCheckBox")->isEnabled());
  EXPECT_FALSE(box("DirectoryEntriesHTMLCheckBox")->isChecked());

  // Reopening: a new log and no ticks.
  box("ClusterTipsHTMLCheckBox")->setChecked(true);
  dialog_->hide();
  dialog_->show();
  EXPECT_FALSE(box("ClusterTipsHTMLCheckBox")->isChecked());
  const std::string reopened = log();
  // toPlainText puts a newline between lines and none after the last, so zero newlines mean that
  // the log holds one line at most.
  EXPECT_EQ(std::count(reopened.begin(), reopened.end(), '\n'), 0) << reopened;
}

TEST_F(CleanDialogTest, NoDriveOrNoActionIsOneLineAndNothingElse) {
  bool asked = false;
  dialog_->confirm = [&](const QString&) { asked = true; return true; };
  box("ClusterTipsHTMLCheckBox")->setChecked(true);
  start();
  EXPECT_NE(log().find("\n No drive to clean"), std::string::npos) << log();
  choose(2);
  box("ClusterTipsHTMLCheckBox")->setChecked(false);
  start();
  EXPECT_NE(log().find("\n No action selected"), std::string::npos) << log();
  // Both checks come before the question, so the user is not asked to confirm a clean that cannot
  // run.
  EXPECT_FALSE(asked);
  EXPECT_EQ(widget<QToolButton>(dialog_, "CleanAdvToolButton")->text(), "Start Clean");
}

TEST_F(CleanDialogTest, TheQuestionNamesTheDriveAndNoMeansNothingHappens) {
  QString question;
  dialog_->confirm = [&](const QString& q) { question = q; return false; };
  choose(2);
  box("FreeSpaceHTMLCheckBox")->setChecked(true);
  start();
  EXPECT_TRUE(question.startsWith("D:\\ (NTFS)")) << question.toStdString();
  EXPECT_TRUE(question.contains("Free disk space")) << question.toStdString();
  EXPECT_EQ(log().find("Erase"), std::string::npos) << log();
}

// A small tmpfs stands for a mounted drive, so that nothing outside it can be filled.
class MountedTmpfs {
 public:
  // A failed mount, usual without administrator rights, is kept as text so that the test can skip
  // itself. The size limit bounds what a free space run can write.
  explicit MountedTmpfs(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    if (::mount("norvex-test", at_.c_str(), "tmpfs", 0, "size=32m") != 0) error_ = std::strerror(errno);
  }
  // Unmounts only what was mounted. MNT_DETACH takes the volume out of the tree even while a file
  // on it is still open.
  ~MountedTmpfs() {
    if (error_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }

 private:
  fs::path at_;
  std::string error_;
};

TEST_F(CleanDialogTest, StopDuringAnActionSkipsTheRest) {
  const fs::path root = dir_ / "mounted";
  MountedTmpfs tmpfs(root);
  if (!tmpfs.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.error();
  // Many small files give the cluster tips action enough work to be stopped in the middle. Each
  // holds 1 byte and leaves a tip of 4095 in a 4096-byte cluster.
  for (int i = 0; i < 4000; ++i) std::ofstream(root / ("f" + std::to_string(i))) << "x";
  // Letter and file system name stay those of the chosen partition, while the mount point leads
  // the actions to the tmpfs instead of the image.
  dialog_->lookup_drive = [&](const DriveInfo& d) {
    CleanDrive c;
    c.letter = d.letter;
    c.fs_name = d.fs_name;
    c.cluster_size = 4096;
    c.total_bytes = 32 << 20;
    c.free_bytes = 16 << 20;
    MountedVolume m;
    m.mount_point = root.string();
    m.fs_type = "tmpfs";
    // The work folder is checked to lie on the mounted volume's device.
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0) {
      m.has_dev = true;
      m.dev = static_cast<uint64_t>(st.st_dev);
    }
    c.mount = m;
    return c;
  };
  dialog_->confirm = [](const QString&) { return true; };
  choose(1);
  box("ClusterTipsHTMLCheckBox")->setChecked(true);
  box("FreeSpaceHTMLCheckBox")->setChecked(true);
  bool stop_seen_enabled = false;
  // Set up before start(), which returns when the run is over; the timer fires from the events
  // handled meanwhile. False means look again, and true after the click ends the polling, so Stop
  // is pressed once.
  when(dialog_, [&] {
    if (log().find(" Erase cluster tips ...") == std::string::npos) return false;
    auto* stop = widget<QToolButton>(dialog_, "StopButton");
    stop_seen_enabled = stop->isEnabled();
    QTest::mouseClick(stop, Qt::LeftButton);
    return true;
  });
  start();
  const std::string text = log();
  const std::size_t tips = text.find(" Erase cluster tips ...");
  ASSERT_NE(tips, std::string::npos) << text;
  EXPECT_NE(text.find(" Process interrupted", tips), std::string::npos) << text;
  EXPECT_EQ(text.find(" Erase free space ..."), std::string::npos) << text;
  EXPECT_TRUE(stop_seen_enabled);
  EXPECT_FALSE(widget<QToolButton>(dialog_, "StopButton")->isEnabled());
  EXPECT_EQ(widget<QToolButton>(dialog_, "CleanAdvToolButton")->text(), "Start Clean");
  EXPECT_TRUE(widget<QComboBox>(dialog_, "CleanDriveALComboBox")->isEnabled());
  // A request left set would still be there at the next start, so the run has to clear it before
  // it ends.
  EXPECT_FALSE(dialog_->feedback().StopRequested);
}

}  // namespace
}  // namespace norvex::test
#endif  // NORVEX_HAVE_CLEAN_DIALOG
