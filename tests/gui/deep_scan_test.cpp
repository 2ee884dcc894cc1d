// The "Deep scan" box beside Start Scan, on a FAT volume whose lost folders only the deep scan
// finds (tests/fixtures/builders/fat_lost.sh says what the image holds): ticked, the list also
// shows the files of those folders, under "$Lost folder" paths; unticked, it does not.
#include <QStyle>
#include <QStyleOptionButton>
#include <QTreeWidget>
#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "gui_test_support.h"
#include "recovery/engines.h"
#include "recovery/recording_feedback.h"
#include "volume/volume_table.h"

namespace norvex::test {
namespace {

using Row = std::pair<std::string, std::string>;  // path, name

std::multiset<Row> listed(gui::MainWindow& w) {
  std::multiset<Row> out;
  for (int r = 0; r < w.file_model()->rows(); ++r) {
    const QModelIndex name = w.list_view()->model()->index(r, gui::FileListModel::kName);
    const QModelIndex path = w.list_view()->model()->index(r, gui::FileListModel::kPath);
    out.insert({path.data().toString().toStdString(), name.data().toString().toStdString()});
  }
  return out;
}

// What the core lists on the image, without any window.
int32_t core_count(const std::filesystem::path& image, bool deep) {
  VolumeTable table{engine_registry()};
  table.build({image.string()}, false);
  ScanResults results;
  get_drives(table, results);
  for (DriveInfo& d : results.drives) d.selected = true;
  RecordingFeedback fb;
  UiText ui;
  Session s{results, fb, ui, table};
  s.deep_scan = deep;
  ListState list;
  run_scan(s, list);
  return results.found.found_count();
}

void click_box(QCheckBox* box) {
  QStyleOptionButton option;
  option.initFrom(box);
  const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
  QTest::mouseClick(box, Qt::LeftButton, {}, indicator.center());
}

TEST(DeepScanBox, TickedBoxAlsoListsTheFilesOfLostFolders) {
  if (!have_fixture("fat-lost.img.gz")) GTEST_SKIP() << "fixture fat-lost.img.gz missing";
  TempDir dir;
  const std::filesystem::path image = unpack_fixture("fat-lost.img.gz", dir);
  WindowOn w(image);
  auto* box = widget<QCheckBox>(w.window.get(), "DeepScanCheckBox");
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->text(), "Deep scan");
  EXPECT_EQ(box->accessibleName(), box->text());
  EXPECT_FALSE(box->isChecked());
  w.tick_all_drives();

  w.press("StartAdvToolButton");
  const std::multiset<Row> fast = listed(*w);
  ASSERT_FALSE(fast.empty()) << w.log();
  EXPECT_EQ(static_cast<int32_t>(fast.size()), core_count(image, false));
  for (const Row& r : fast) EXPECT_EQ(r.first.find("$Lost folder"), std::string::npos) << r.first << r.second;

  click_box(box);
  ASSERT_TRUE(box->isChecked());
  w.press("StartAdvToolButton");
  EXPECT_TRUE(box->isEnabled());
  const std::multiset<Row> deep = listed(*w);
  EXPECT_GT(deep.size(), fast.size()) << w.log();
  EXPECT_EQ(static_cast<int32_t>(deep.size()), core_count(image, true));
  EXPECT_TRUE(std::includes(deep.begin(), deep.end(), fast.begin(), fast.end()));
  std::vector<Row> extra;
  std::set_difference(deep.begin(), deep.end(), fast.begin(), fast.end(), std::back_inserter(extra));
  EXPECT_FALSE(extra.empty());
  for (const Row& r : extra) EXPECT_NE(r.first.find("\\$Lost folder "), std::string::npos) << r.first << r.second;
  // The lost folders are nodes of the Folders tree as well.
  const auto nodes = w->folder_tree()->findItems("$Lost folder", Qt::MatchStartsWith | Qt::MatchRecursive);
  EXPECT_FALSE(nodes.isEmpty());

  // Unticked again, the next scan is the fast one.
  click_box(box);
  ASSERT_FALSE(box->isChecked());
  w.press("StartAdvToolButton");
  EXPECT_EQ(listed(*w), fast);
}

}  // namespace
}  // namespace norvex::test
