/*
 * Drives a real main window for the tests and reads what they compare it with. A WindowOn is built
 * first, with its message boxes and questions replaced by callbacks that do not block; its click
 * helpers then turn rows and columns into mouse events. A step given to when() is polled by a
 * timer, so it can act while a click is still being handled.
 */
#include "gui_test_support.h"

#include <QCryptographicHash>
#include <QFile>
#include <fstream>
#include <sstream>

namespace norvex::test {

std::vector<DemoFile> demo_files(int partition) {
  std::ifstream in(fixture_path("demo/expected.txt"));
  std::vector<DemoFile> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) f.push_back(field);
    // The count is tested first, so f[0] exists when it is read. Lines with fewer than seven
    // fields are skipped like those of other partitions.
    if (f.size() < 7 || std::stoi(f[0]) != partition) continue;
    out.push_back({partition, f[1], f[3], std::stoll(f[4]), f[5] == "1", f[6]});
  }
  return out;
}

// Gives an empty string when the file cannot be opened, which differs from the hash of an empty
// file.
std::string sha256_hex(const std::filesystem::path& file) {
  QFile f(QString::fromStdString(file.string()));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
}

WindowOn::WindowOn(const std::filesystem::path& image, std::shared_ptr<DeviceService> service) {
  gui::WindowOptions options;
  options.sources = {image.string()};
  options.include_system = false;
  options.device_service = std::move(service);
  window = std::make_unique<gui::MainWindow>(options);
  window->feedback().show_box = [this](const QString& text, int) { boxes.push_back(text.toStdString()); };
  // Questions are answered no unless a test puts in its own callback.
  window->confirm = [](const QString&) { return false; };
  window->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
}

// A failed ASSERT leaves this function only; the calling test goes on.
void WindowOn::press(const char* name) {
  auto* b = widget<QToolButton>(window.get(), name);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->isEnabled()) << name;
  QTest::mouseClick(b, Qt::LeftButton);
}

void WindowOn::click_cell(int row, int column, bool shift) {
  gui::ResultListView* view = window->list_view();
  const QRect cell = view->visualRect(view->model()->index(row, column));
  ASSERT_TRUE(cell.isValid()) << row;
  QTest::mouseClick(view->viewport(), Qt::LeftButton, shift ? Qt::ShiftModifier : Qt::NoModifier, cell.center());
}

void WindowOn::click_box(int row, bool shift) {
  gui::ResultListView* view = window->list_view();
  const QRect box = view->check_box_rect(view->model()->index(row, gui::FileListModel::kName));
  ASSERT_TRUE(box.isValid()) << row;
  QTest::mouseClick(view->viewport(), Qt::LeftButton, shift ? Qt::ShiftModifier : Qt::NoModifier, box.center());
}

std::string WindowOn::log() const { return window->preview_panel()->log()->toPlainText().toStdString(); }

void WindowOn::tick_all_drives() { window->drive_panel()->select_all(); }

// The timer is a child of the owner and ends with it. The step is copied, but what it captures by
// reference must live until it returns true.
void when(QObject* owner, std::function<bool()> step) {
  auto* timer = new QTimer(owner);
  timer->setInterval(2);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, step] {
    if (step()) timer->stop();
  });
  timer->start();
}

}  // namespace norvex::test
