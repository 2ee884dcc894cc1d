// The preview of the selected file: a picture, a text and a binary file of the preview
// fixture each get their view; a file whose data cannot be read says so.
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QToolButton>
#include <cstdlib>

#include "gui_test_support.h"

namespace norvex::test {
namespace {

namespace fs = std::filesystem;

int row_named(gui::MainWindow& w, const std::string& suffix) {
  for (int r = 0; r < w.file_model()->rows(); ++r) {
    // Names that fit 8.3 are listed by their short entry, in upper case.
    const QString name = QString::fromStdString(w.file_model()->record(r)->name);
    if (name.endsWith(QString::fromStdString(suffix), Qt::CaseInsensitive)) return r;
  }
  return -1;
}

TEST(PreviewTest, PicturesTextsAndBinaryFilesEachGetTheirView) {
  TempDir dir;
  const fs::path image = unpack_fixture("preview.img.gz", dir);
  WindowOn w(image);
  w.press("StartAdvToolButton");
  ASSERT_EQ(w->file_model()->rows(), 4);
  gui::PreviewPanel* preview = w->preview_panel();
  auto* text = widget<QPlainTextEdit>(w.window.get(), "PreviewText");
  auto* log = widget<QPlainTextEdit>(w.window.get(), "AdvMemo");
  auto* pages = widget<QStackedWidget>(w.window.get(), "PanelBottom");

  struct Case {
    const char* suffix;
    gui::PreviewKind kind;
    QSize picture;
    const char* starts;
  };
  const std::vector<Case> cases = {
      {"png", gui::PreviewKind::Picture, {96, 64}, nullptr},
      {"jpg", gui::PreviewKind::Picture, {80, 60}, nullptr},
      {"txt", gui::PreviewKind::Text, {}, "Line 001: the quick brown fox"},
      {"bin", gui::PreviewKind::Hex, {}, "00000000  00 9e 3c da"},
  };
  for (const Case& c : cases) {
    const int row = row_named(*w, c.suffix);
    ASSERT_GE(row, 0) << c.suffix;
    w.click_cell(row, gui::FileListModel::kPath);
    EXPECT_TRUE(preview->preview_active()) << c.suffix;
    EXPECT_NE(pages->currentWidget(), log) << "the log gives way to the preview";
    EXPECT_EQ(preview->shown_kind(), c.kind) << c.suffix;
    if (c.kind == gui::PreviewKind::Picture) {
      EXPECT_EQ(preview->shown_picture().size(), c.picture) << c.suffix;
    } else {
      EXPECT_TRUE(text->toPlainText().startsWith(c.starts)) << text->toPlainText().left(80).toStdString();
    }
  }
  // The dump covers the first 4 KiB only: 256 lines of 16 bytes.
  EXPECT_EQ(text->toPlainText().count('\n'), 256);

  // "Status" on the strip brings the log back.
  QTest::mouseClick(preview->strip(), Qt::LeftButton, {}, QPoint(gui::StatusStrip::kSplitX - 1, 5));
  EXPECT_FALSE(preview->preview_active());
  EXPECT_EQ(pages->currentWidget(), log);
  QTest::mouseClick(preview->strip(), Qt::LeftButton, {}, QPoint(gui::StatusStrip::kSplitX, 5));
  EXPECT_TRUE(preview->preview_active());

  // Data that cannot be read (the image has lost its data area) gives the message instead.
  fs::resize_file(image, 16 * 1024);
  w.click_cell(row_named(*w, "png"), gui::FileListModel::kSize);
  EXPECT_EQ(preview->shown_kind(), gui::PreviewKind::None);
  auto* message = widget<QLabel>(w.window.get(), "PreviewStatusHTMLabel");
  EXPECT_TRUE(message->isVisible());
  EXPECT_TRUE(message->text().contains("Preview is not available for this type of file"));
  EXPECT_TRUE(w.boxes.empty());
}

// A picture smaller than the panel shows at its own size until "Fit to panel" (or a double
// click on it) enlarges it to the panel, proportions kept; the choice holds for the next
// picture, and the button only shows with a picture.
TEST(PreviewTest, APictureCanBeEnlargedToThePanel) {
  TempDir dir;
  WindowOn w(unpack_fixture("preview.img.gz", dir));
  w->resize(1100, 700);
  w.press("StartAdvToolButton");
  gui::PreviewPanel* preview = w->preview_panel();
  auto* fit = widget<QToolButton>(w.window.get(), "PreviewFitButton");
  QWidget* view = widget<QWidget>(w.window.get(), "PreviewPicture");
  EXPECT_FALSE(fit->accessibleName().isEmpty());
  EXPECT_FALSE(fit->toolTip().isEmpty());

  auto enlarged = [&](QSize picture) {
    const QRect r = preview->picture_rect();
    // As large as the view allows in one direction, the proportions within a pixel.
    EXPECT_TRUE(r.width() == view->width() || r.height() == view->height()) << r.width() << "x" << r.height();
    EXPECT_LE(std::abs(r.width() * picture.height() - r.height() * picture.width()),
              std::max(picture.width(), picture.height()));
    EXPECT_TRUE(view->rect().contains(r));
    EXPECT_GT(r.width(), picture.width());
  };
  w.click_cell(row_named(*w, "png"), gui::FileListModel::kPath);
  ASSERT_EQ(preview->shown_kind(), gui::PreviewKind::Picture);
  ASSERT_GT(view->height(), 64) << "the panel is too small for the test";
  EXPECT_TRUE(fit->isVisible());
  EXPECT_FALSE(fit->isChecked());
  EXPECT_EQ(preview->picture_rect().size(), QSize(96, 64));

  QTest::mouseClick(fit, Qt::LeftButton);
  EXPECT_TRUE(fit->isChecked());
  enlarged({96, 64});

  // The next picture is enlarged as well.
  w.click_cell(row_named(*w, "jpg"), gui::FileListModel::kPath);
  ASSERT_EQ(preview->shown_kind(), gui::PreviewKind::Picture);
  enlarged({80, 60});

  // A double click on the picture gives back its own size, and another enlarges it again.
  QTest::mouseDClick(view, Qt::LeftButton, {}, view->rect().center());
  EXPECT_FALSE(fit->isChecked());
  EXPECT_EQ(preview->picture_rect().size(), QSize(80, 60));
  QTest::mouseDClick(view, Qt::LeftButton, {}, view->rect().center());
  enlarged({80, 60});

  // No picture, no button.
  w.click_cell(row_named(*w, "txt"), gui::FileListModel::kPath);
  EXPECT_FALSE(fit->isVisible());
  EXPECT_TRUE(preview->picture_rect().isEmpty());
}

TEST(PreviewTest, PreviewWithNoRowSelectedSaysSo) {
  TempDir dir;
  WindowOn w(unpack_fixture("preview.img.gz", dir));
  w.press("StartAdvToolButton");
  QTest::mouseClick(w->preview_panel()->strip(), Qt::LeftButton, {}, QPoint(gui::StatusStrip::kSplitX + 10, 5));
  ASSERT_EQ(w.boxes.size(), 1u);
  EXPECT_EQ(w.boxes[0], " No files to preview");
  EXPECT_NE(w.log().find(" No files to preview"), std::string::npos);
}

}  // namespace
}  // namespace norvex::test
