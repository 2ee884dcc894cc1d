// A content search in the window (the "Search file contents" box ticked, on a source without a
// file system): while it runs, the bar shows the bytes
// searched of the bytes to search and, after a while, the time left, and the file counter the
// files found so far; Stop keeps the files found before it.
#include <QLabel>
#include <QProgressBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>
#include <string>
#include <vector>

#include "gui_test_support.h"
#include "recovery/size_text.h"

namespace norvex::test {
namespace {

void click_box(QCheckBox* box) {
  QStyleOptionButton option;
  option.initFrom(box);
  const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
  QTest::mouseClick(box, Qt::LeftButton, {}, indicator.center());
}

// The number a "Files found: N" counter ends with; -1 when none.
int counted(const QString& text) {
  const QString digits = text.section(' ', -1);
  bool ok = false;
  const int n = digits.toInt(&ok);
  return ok ? n : -1;
}

struct Seen {
  int value;
  int maximum;
  QString format;
  QString counter;
  int64_t total;
};

class CarveProgress : public ::testing::Test {
 protected:
  // A 24 MiB source without a file system (searched whole) holding a photo every 2 MiB, so
  // the files are found one after another as the search goes on.
  void SetUp() override {
    const std::vector<uint8_t> photo = read_file(fixture_path("carve/sample.jpg"));
    ASSERT_FALSE(photo.empty());
    std::vector<uint8_t> bytes(kMiB * 24, 0);
    for (std::size_t at = 0; at + photo.size() <= bytes.size(); at += 2 * kMiB)
      std::copy(photo.begin(), photo.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    image_ = dir_.path() / "stick.img";
    write_file(image_, bytes);
  }
  static constexpr std::size_t kMiB = 1 << 20;
  static constexpr int kPhotos = 12;
  // A window on the card with its drive and the search box ticked.
  std::unique_ptr<WindowOn> window() {
    auto w = std::make_unique<WindowOn>(image_);
    w->tick_all_drives();
    auto* box = widget<QCheckBox>(w->window.get(), "SearchContentsCheckBox");
    click_box(box);
    EXPECT_TRUE(box->isChecked());
    return w;
  }
  // What the bar and the counter show at each pump while the search runs.
  static void watch(WindowOn& w, std::vector<Seen>& seen, const std::function<bool()>& stop_now = nullptr) {
    auto* bar = widget<QProgressBar>(w.window.get(), "ProgressPanel");
    auto* counter = widget<QLabel>(w.window.get(), "FilesPanel");
    when(w.window.get(), [&w, &seen, bar, counter, stop_now] {
      const int64_t total = w->feedback().stage_total;
      if (total > 0) seen.push_back({bar->value(), bar->maximum(), bar->format(), counter->text(), total});
      if (total > 0 && stop_now && stop_now()) {
        QTest::mouseClick(widget<QToolButton>(w.window.get(), "StopButton"), Qt::LeftButton);
        return true;
      }
      return false;
    });
  }

  TempDir dir_;
  std::filesystem::path image_;
};

TEST_F(CarveProgress, TheBarShowsBytesSearchedFilesFoundAndTimeLeft) {
  auto w = window();
  // Each step of the search takes a while, so the run lasts long enough for an estimate.
  (*w)->feedback().pump_delay = std::chrono::milliseconds(150);
  std::vector<Seen> seen;
  watch(*w, seen);
  w->press("StartAdvToolButton");
  ASSERT_GE(seen.size(), 3u) << w->log();
  const QString total = QString::fromStdString(size_text(seen.front().total)).trimmed();
  bool estimate = false;
  int last_value = -1, last_count = 0;
  for (const Seen& s : seen) {
    EXPECT_TRUE(s.format.contains(" / " + total)) << s.format.toStdString() << " / " << total.toStdString();
    EXPECT_GE(s.value, last_value) << "the bar never goes back";
    last_value = s.value;
    const int n = counted(s.counter);
    EXPECT_GE(n, last_count) << s.counter.toStdString();
    last_count = n;
    estimate = estimate || s.format.contains("Time left: ");
  }
  EXPECT_TRUE(estimate) << seen.back().format.toStdString();
  EXPECT_LT(seen.front().value, seen.front().maximum);
  EXPECT_GT(last_count, 0) << "files found while the search runs";
  EXPECT_LE(last_count, (*w)->results().found.found_count());
  EXPECT_LT(seen.front().value, seen.back().value);
  EXPECT_LT(counted(seen.front().counter), last_count) << "the counter grows as files are found";
  EXPECT_EQ((*w)->results().found.found_count(), kPhotos);
}

TEST_F(CarveProgress, StopKeepsTheFilesFoundSoFar) {
  int32_t all = 0;
  {
    auto w = window();
    w->press("StartAdvToolButton");
    all = (*w)->results().found.found_count();
  }
  ASSERT_EQ(all, kPhotos);
  auto w = window();
  (*w)->feedback().pump_delay = std::chrono::milliseconds(30);
  std::vector<Seen> seen;
  watch(*w, seen, [&w] { return (*w)->results().found.found_count() >= 2; });
  w->press("StartAdvToolButton");
  ASSERT_FALSE(seen.empty());
  const int32_t kept = (*w)->results().found.found_count();
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, all) << "stopped before the end";
  EXPECT_EQ((*w)->file_model()->rows(), kept);
  auto* bar = widget<QProgressBar>(w->window.get(), "ProgressPanel");
  EXPECT_LT(bar->value(), bar->maximum()) << "the bar stays where the search stopped";
  EXPECT_TRUE(widget<QToolButton>(w->window.get(), "StartAdvToolButton")->isEnabled());
}

}  // namespace
}  // namespace norvex::test
