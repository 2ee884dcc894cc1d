// The desktop window on one disk image, measured the way a user meets it: the time from the
// Start Scan click to the painted, filled list; sorting the full list by name; the model calls
// each repaint costs while the full list is scrolled; the window's resident memory. Prints one
// JSON object; bench/window_bench.py runs it beside norvex-cli and reports the ratios.
//   norvex_window_bench IMAGE [--deep] [--sorts N] [--scroll-steps N]
// Runs under any Qt platform; the script uses QT_QPA_PLATFORM=offscreen.
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QScrollBar>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "main_window.h"
#include "recovery/table_view.h"
#include "window_extras.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Norvex");
  QApplication::setOrganizationName("Talmora");
  const QStringList args = QApplication::arguments();
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: norvex_window_bench IMAGE [--deep] [--sorts N] [--scroll-steps N]\n");
    return 2;
  }
  const std::string image = args[1].toStdString();
  const bool deep = args.contains("--deep");
  auto number_after = [&](const char* flag, int fallback) {
    const qsizetype at = args.indexOf(flag);
    return at >= 0 && at + 1 < args.size() ? args[at + 1].toInt() : fallback;
  };
  const int sorts = std::max(1, number_after("--sorts", 5));
  const int scroll_steps = std::max(1, number_after("--scroll-steps", 60));

  norvex::gui::WindowOptions options;
  options.sources = {image};
  options.include_system = false;
  norvex::gui::MainWindow window(options);
  new norvex::gui::WindowExtras(window);
  window.show();
  settle();
  const long rss_before_kib = status_kib("VmRSS");

  // Scan: the click's handler runs the whole scan; the list is filled once it returns and
  // the rows on screen are painted.
  window.drive_panel()->select_all();
  window.deep_scan_box()->setChecked(deep);
  auto* start = window.findChild<QToolButton*>("StartAdvToolButton");
  norvex::gui::ResultListView* view = window.list_view();
  norvex::gui::FileListModel* model = window.file_model();
  const Clock::time_point scan_start = Clock::now();
  start->click();
  view->viewport()->repaint();
  const double scan_s = seconds_since(scan_start);
  settle();
  const int rows = model->rows();
  const long rss_after_scan_kib = status_kib("VmRSS");

  // Sorting by name, each time from another order (by size) so that no sort starts sorted.
  std::vector<double> sort_times;
  for (int i = 0; i < sorts; ++i) {
    window.sort_by_box(norvex::kSortSize);
    settle();
    const Clock::time_point t0 = Clock::now();
    window.sort_by_box(norvex::kSortFilename);
    view->viewport()->repaint();
    sort_times.push_back(seconds_since(t0));
    settle();
  }
  const int rows_after_sort = model->rows();

  // Scrolling: the scroll bar moved a page at a time across the whole list; per step, the
  // model calls of the repaint the scroll causes, and of a full repaint of the viewport.
  QScrollBar* bar = view->verticalScrollBar();
  const int row_height = view->verticalHeader()->defaultSectionSize();
  const int page_rows = (view->viewport()->height() + row_height - 1) / row_height + 1;
  int shown_columns = 0;
  for (int c = 0; c < model->columnCount(); ++c) {
    if (!view->isColumnHidden(c) && view->columnViewportPosition(c) < view->viewport()->width()) ++shown_columns;
  }
  std::vector<double> scroll_calls, scroll_texts, full_calls, full_texts;
  const int span = std::max(1, bar->maximum());
  for (int step = 1; step <= scroll_steps; ++step) {
    const int target = static_cast<int>(static_cast<long long>(span) * step / scroll_steps);
    model->data_calls = 0;
    model->text_calls = 0;
    bar->setValue(target);
    settle();
    scroll_calls.push_back(static_cast<double>(model->data_calls));
    scroll_texts.push_back(static_cast<double>(model->text_calls));
    model->data_calls = 0;
    model->text_calls = 0;
    view->viewport()->repaint();
    full_calls.push_back(static_cast<double>(model->data_calls));
    full_texts.push_back(static_cast<double>(model->text_calls));
  }
  // A row at a time (the wheel or the arrow keys), from the middle of the list.
  std::vector<double> line_calls;
  bar->setValue(span / 2);
  settle();
  for (int step = 0; step < scroll_steps; ++step) {
    model->data_calls = 0;
    bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    settle();
    line_calls.push_back(static_cast<double>(model->data_calls));
  }
  const long rss_end_kib = status_kib("VmRSS");
  const long hwm_kib = status_kib("VmHWM");

  std::printf(
      "{\"rows\": %d, \"scan_s\": %.4f, \"rss_before_scan_kib\": %ld, \"rss_after_scan_kib\": %ld, "
      "\"rss_end_kib\": %ld, \"peak_rss_kib\": %ld, \"sort_name_s\": %.4f, \"sort_name_max_s\": %.4f, "
      "\"rows_after_sort\": %d, \"page_rows\": %d, \"shown_columns\": %d, "
      "\"scroll_data_calls_median\": %.0f, \"scroll_data_calls_max\": %.0f, "
      "\"scroll_text_calls_median\": %.0f, \"scroll_text_calls_max\": %.0f, "
      "\"repaint_data_calls_median\": %.0f, \"repaint_data_calls_max\": %.0f, "
      "\"repaint_text_calls_median\": %.0f, \"repaint_text_calls_max\": %.0f, "
      "\"line_data_calls_median\": %.0f, \"line_data_calls_max\": %.0f}\n",
      rows, scan_s, rss_before_kib, rss_after_scan_kib, rss_end_kib, hwm_kib, median(sort_times),
      *std::max_element(sort_times.begin(), sort_times.end()), rows_after_sort, page_rows, shown_columns,
      median(scroll_calls), *std::max_element(scroll_calls.begin(), scroll_calls.end()), median(scroll_texts),
      *std::max_element(scroll_texts.begin(), scroll_texts.end()), median(full_calls),
      *std::max_element(full_calls.begin(), full_calls.end()), median(full_texts),
      *std::max_element(full_texts.begin(), full_texts.end()), median(line_calls),
      *std::max_element(line_calls.begin(), line_calls.end()));
  return rows > 0 ? 0 : 1;
}
