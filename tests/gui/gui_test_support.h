// Helpers of the window tests: a window on a fixture image, widgets found by object name,
// clicks on list rows, and the demo disk's list of deleted files.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "main_window.h"
#include "support/test_support.h"

namespace norvex::test {

// A deleted file of the demo disk, as tests/fixtures/demo/expected.txt lists it.
struct DemoFile {
  int partition;
  std::string folder;
  std::string listed_name;
  int64_t size;
  bool intact;
  std::string sha256;
};
std::vector<DemoFile> demo_files(int partition);
std::string sha256_hex(const std::filesystem::path& file);

template <typename T>
T* widget(QObject* parent, const char* name) {
  T* w = parent->findChild<T*>(name);
  EXPECT_NE(w, nullptr) << name;
  return w;
}

// A window on one image, without the machine's devices; message boxes are recorded.
struct WindowOn {
  // With a device service, what the user has no rights on is opened through it.
  explicit WindowOn(const std::filesystem::path& image, std::shared_ptr<DeviceService> service = {});
  gui::MainWindow& operator*() { return *window; }
  gui::MainWindow* operator->() { return window.get(); }

  // Presses a top-bar or status-bar button as the user would.
  void press(const char* name);
  // A left click (with Shift when asked) on a cell of the result list.
  void click_cell(int row, int column, bool shift = false);
  // A left click (with Shift when asked) on a row's check box.
  void click_box(int row, bool shift = false);
  // The log's text.
  std::string log() const;
  // Ticks every drive of the list.
  void tick_all_drives();

  std::unique_ptr<gui::MainWindow> window;
  std::vector<std::string> boxes;
};

// Runs `step` from the event loop every few milliseconds (inside the engines' message pump
// while an operation runs) until it returns true.
void when(QObject* owner, std::function<bool()> step);

}  // namespace norvex::test
