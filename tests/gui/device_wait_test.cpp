// A drive this user has no rights on is opened through the device service, whose answer can
// wait minutes for a password dialog. Meanwhile the window goes on: its event loop runs, Stop
// gives up waiting (and the next scan asks again), and an answer lets the work go on. A
// stand-in service holds each request until the test releases it; the test's thread drops
// its right to read other users' files, so that the image cannot be opened directly.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QPlainTextEdit>
#include <condition_variable>
#include <mutex>

#include "gui_test_support.h"

namespace norvex::test {
namespace {

namespace fs = std::filesystem;

// Holds every open request until released; answers with a duplicate of `fd`.
class HeldService : public DeviceService {
 public:
  explicit HeldService(int fd) : fd_(fd) {}
  ~HeldService() override { ::close(fd_); }
  std::optional<std::vector<BlockDevice>> block_devices() override { return std::nullopt; }
  ServiceOpen open_device(const std::string& path, bool write) override {
    std::unique_lock lock(m_);
    const int ticket = ++asked_;
    paths_.push_back(path + (write ? " rw" : " ro"));
    cv_.wait(lock, [&] { return released_ >= ticket; });
    ServiceOpen out;
    out.fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    return out;
  }
  void release() {
    std::lock_guard lock(m_);
    ++released_;
    cv_.notify_all();
  }
  int asked() {
    std::lock_guard lock(m_);
    return asked_;
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(m_);
    return paths_;
  }

 private:
  int fd_;
  std::mutex m_;
  std::condition_variable cv_;
  int asked_ = 0;
  int released_ = 0;
  std::vector<std::string> paths_;
};

// Drops (and at its end gives back) this thread's rights to read and search files whatever
// their modes, as an unprivileged user has none.
class NoFileRights {
 public:
  NoFileRights() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    ok_ = ::syscall(SYS_capget, &header_, saved_) == 0;
    if (!ok_) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~NoFileRights() {
    if (ok_) ::syscall(SYS_capset, &header_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

// The window on an image whose device service holds every request until released.
struct HeldWindow : WindowOn {
  explicit HeldWindow(const fs::path& image) : HeldWindow(image, held_service(image)) {}
  ~HeldWindow() {
    // No request stays held past the test.
    for (int i = 0; i < 8; ++i) service->release();
  }
  void click(const char* name) { QTest::mouseClick(widget<QToolButton>(window.get(), name), Qt::LeftButton); }

  std::shared_ptr<HeldService> service;

 private:
  HeldWindow(const fs::path& image, std::shared_ptr<HeldService> held) : WindowOn(image, held), service(std::move(held)) {}
  static std::shared_ptr<HeldService> held_service(const fs::path& image) {
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return std::make_shared<HeldService>(fd);
  }
};

TEST(DeviceWait, TheWindowGoesOnWhileTheDeviceServiceAsksTheUser) {
  TempDir dir;
  const fs::path image = unpack_fixture("preview.img.gz", dir);
  HeldWindow w(image);
  ASSERT_EQ(w.window->results().drives.size(), 1u);
  ASSERT_EQ(::chmod(image.c_str(), 0), 0);
  NoFileRights no_rights;
  const int direct = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (direct >= 0) ::close(direct);
  if (!no_rights.ok() || direct >= 0) GTEST_SKIP() << "cannot drop the right to read any file";
  auto* stop = widget<QToolButton>(w.window.get(), "StopButton");
  ASSERT_NE(stop, nullptr);

  // Stop while the scan waits for the answer: the scan ends, the window is free again.
  int pumped = 0;
  when(w.window.get(), [&] {
    if (w.service->asked() == 0) return false;
    ++pumped;  // the window's events run while the request is held
    if (pumped < 3) return false;
    EXPECT_TRUE(stop->isEnabled());
    QTest::mouseClick(stop, Qt::LeftButton);
    return true;
  });
  w.click("StartAdvToolButton");
  EXPECT_GE(pumped, 3);
  EXPECT_EQ(w.window->running(), gui::MainWindow::Operation::None);
  EXPECT_EQ(w.window->file_model()->rows(), 0);
  EXPECT_NE(w.log().find(" Process interrupted"), std::string::npos) << w.log();
  // Stopping is no lack of rights: no error, no box, and no second question for the drive.
  EXPECT_EQ(w.log().find("rights"), std::string::npos) << w.log();
  EXPECT_EQ(w.log().find("ERROR"), std::string::npos) << w.log();
  EXPECT_TRUE(w.boxes.empty()) << w.boxes.front();
  EXPECT_EQ(w.service->asked(), 1);
  w.service->release();  // the late answer is closed by the request's own thread

  // The next scan asks again (Stop decided nothing); the answer lets it read the drive.
  pumped = 0;
  when(w.window.get(), [&] {
    if (w.service->asked() < 2) return false;
    ++pumped;
    EXPECT_TRUE(stop->isEnabled());
    w.service->release();
    return true;
  });
  w.click("StartAdvToolButton");
  EXPECT_EQ(w.service->asked(), 2);
  EXPECT_GE(pumped, 1);
  EXPECT_EQ(w.window->file_model()->rows(), 4) << w.log();

  // "Refresh List" asks for the named image while nothing else runs: the window locks itself
  // until the answer comes, and Stop is there meanwhile.
  bool locked = false;
  w.boxes.clear();
  when(w.window.get(), [&] {
    if (w.service->asked() < 3) return false;
    locked = !w.window->centralWidget()->isEnabled() && stop->isEnabled() &&
             w.window->running() == gui::MainWindow::Operation::Other;
    w.service->release();
    return true;
  });
  w.click("RefreshAdvRepeatButton");
  EXPECT_TRUE(locked);
  EXPECT_EQ(w.service->asked(), 3);
  EXPECT_TRUE(w.window->centralWidget()->isEnabled());
  EXPECT_FALSE(stop->isEnabled());
  EXPECT_EQ(w.window->running(), gui::MainWindow::Operation::None);
  ASSERT_EQ(w.window->results().drives.size(), 1u);
  EXPECT_FALSE(w.window->results().drives[0].fs_name.empty()) << "read through the service's descriptor";
  for (const std::string& p : w.service->paths()) EXPECT_EQ(p, image.string() + " ro");
  EXPECT_TRUE(w.boxes.empty()) << w.boxes.front();
}

}  // namespace
}  // namespace norvex::test
