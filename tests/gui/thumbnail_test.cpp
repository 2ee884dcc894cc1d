// The photo browser: the pictures of the list as thumbnails made off the GUI thread, a click
// that selects and previews, a check box and Space that tick the same files as the list.
#include <QBuffer>
#include <QImage>
#include <QListView>
#include <QSortFilterProxyModel>

#include "gui_test_support.h"
#include "thumbnail_view.h"

namespace norvex::test {
namespace {

namespace fs = std::filesystem;

TEST(ThumbnailTest, PicturesShowAsThumbnailsThatSelectAndTickLikeTheList) {
  TempDir dir;
  const fs::path image = unpack_fixture("preview.img.gz", dir);
  WindowOn w(image);
  w->resize(1100, 700);
  w->show();
  w.press("StartAdvToolButton");
  ASSERT_EQ(w->file_model()->rows(), 4);
  gui::ThumbnailView* view = w->thumbnail_view();
  QToolButton* toggle = w->thumbnails_button();
  EXPECT_FALSE(view->isVisible());
  EXPECT_FALSE(toggle->accessibleName().isEmpty());
  toggle->click();
  ASSERT_TRUE(view->isVisible());
  EXPECT_FALSE(w->list_view()->isVisible());

  // Only the two pictures (a PNG of 96 x 64 and a JPEG of 80 x 60), never enlarged.
  ASSERT_EQ(view->model()->rowCount(), 2);
  std::map<std::string, QSize> expected = {{"png", {96, 64}}, {"jpg", {80, 60}}};
  QTest::qWaitFor(
      [&] {
        for (int i = 0; i < 2; ++i) {
          const FoundFileRecord* r = w->file_model()->record(view->source_row(view->model()->index(i, 0)));
          if (!view->loader()->thumbnail(reinterpret_cast<quintptr>(r), *r)) return false;
        }
        return true;
      },
      5000);
  for (int i = 0; i < 2; ++i) {
    const QModelIndex index = view->model()->index(i, 0);
    const int row = view->source_row(index);
    const FoundFileRecord* r = w->file_model()->record(row);
    ASSERT_NE(r, nullptr);
    const std::string ext = QString::fromStdString(r->name).right(3).toLower().toStdString();
    ASSERT_TRUE(expected.count(ext)) << r->name;
    const QImage* thumb = view->loader()->thumbnail(reinterpret_cast<quintptr>(r), *r);
    ASSERT_NE(thumb, nullptr) << r->name;
    EXPECT_EQ(thumb->size(), expected[ext]) << r->name;

    // A click on the picture selects and previews, and ticks nothing.
    const QPoint middle = view->visualRect(index).center();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, middle);
    EXPECT_EQ(view->source_row(view->currentIndex()), row);
    EXPECT_EQ(w->preview_panel()->shown_kind(), gui::PreviewKind::Picture);
    EXPECT_EQ(w->preview_panel()->shown_picture().size(), expected[ext]);
    EXPECT_FALSE(r->ticked);
    // The check box ticks and unticks; so does Space on the current item.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->check_box_rect(index).center());
    EXPECT_TRUE(r->ticked) << r->name;
    QTest::keyClick(view, Qt::Key_Space);
    EXPECT_FALSE(r->ticked) << r->name;
    QTest::keyClick(view, Qt::Key_Space);
    EXPECT_TRUE(r->ticked) << r->name;
  }
  // The list sees the same ticks, and comes back with the current file.
  const int current = view->source_row(view->currentIndex());
  EXPECT_EQ(w->file_model()->ticked_total(), 0 + [&] {
    int64_t total = 0;
    for (int r = 0; r < w->file_model()->rows(); ++r) {
      if (w->file_model()->record(r)->ticked) total += w->file_model()->record(r)->size;
    }
    return total;
  }());
  toggle->click();
  EXPECT_TRUE(w->list_view()->isVisible());
  EXPECT_EQ(w->list_view()->selected_row(), current);

  // A scan locks the browser as it locks the list; it comes back afterwards.
  bool locked_during_scan = false;
  when(w.window.get(), [&] {
    if (w->running() != gui::MainWindow::Operation::Scan) return false;
    locked_during_scan = !view->isEnabled();
    return true;
  });
  w.press("StartAdvToolButton");
  EXPECT_TRUE(locked_during_scan);
  EXPECT_TRUE(view->isEnabled());
}

// Bytes that are no picture, or a picture header claiming a size no camera makes, give an
// empty thumbnail (drawn as "?"), not a crash or a huge allocation.
TEST(ThumbnailTest, BrokenAndOversizedPicturesGiveNoThumbnail) {
  QByteArray huge_png;
  {
    QImage small(4, 4, QImage::Format_RGB32);
    small.fill(Qt::red);
    QBuffer b(&huge_png);
    b.open(QIODevice::WriteOnly);
    small.save(&b, "PNG");
  }
  // The IHDR's width and height (bytes 16..23) claim 100000 x 100000.
  for (int i : {16, 20}) {
    huge_png[i] = 0;
    huge_png[i + 1] = 0x01;
    huge_png[i + 2] = static_cast<char>(0x86);
    huge_png[i + 3] = static_cast<char>(0xA0);
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"empty.jpg", {}, true},
      {"noise.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01}, true},
      {"huge.png", std::vector<uint8_t>(huge_png.begin(), huge_png.end()), true},
      {"unreadable.png", {}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    gui::ThumbnailLoader loader([&](const FoundFileRecord&) {
      gui::PreviewBytes p;
      p.readable = cases[i].readable;
      p.bytes = cases[i].bytes;
      return p;
    });
    FoundFileRecord r;
    r.name = cases[i].name;
    EXPECT_EQ(loader.thumbnail(1, r), nullptr);  // asked for, not there yet
    ASSERT_TRUE(QTest::qWaitFor([&] { return loader.thumbnail(1, r) != nullptr; }, 5000));
    EXPECT_TRUE(loader.thumbnail(1, r)->isNull());
  }
}

}  // namespace
}  // namespace norvex::test
