// The top bar and the destination panel at the window's usual sizes and its smallest one, in
// a left-to-right language with long captions (German) and a right-to-left one: no control is
// narrower than its size hint, none sticks out of its bar; the Sort By box and the drive
// captions show whole.
#include <QAbstractButton>
#include <QComboBox>
#include <QTreeWidget>
#include <QLabel>
#include <QLayout>
#include <QSettings>
#include <QTemporaryDir>

#include "gui_test_support.h"
#include "window_extras.h"

namespace norvex::test {
namespace {

namespace fs = std::filesystem;

// Every shown button, check box and label under `bar` whose text or picture is cut.
std::vector<std::string> cut_controls(QWidget* bar) {
  std::vector<std::string> cut;
  for (QWidget* w : bar->findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    if (!qobject_cast<QAbstractButton*>(w) && !qobject_cast<QLabel*>(w)) continue;
    const QString what = w->objectName() + " \"" + w->property("text").toString() + "\"";
    if (w->width() < w->sizeHint().width()) {
      cut.push_back(QString("%1 is %2 px of %3").arg(what).arg(w->width()).arg(w->sizeHint().width()).toStdString());
    }
    const QRect in_bar(w->mapTo(bar, QPoint(0, 0)), w->size());
    if (!bar->rect().contains(in_bar)) cut.push_back((what + " lies outside its bar").toStdString());
  }
  return cut;
}

TEST(TopBar, EveryCaptionShowsWholeAtTheUsualAndTheSmallestSize) {
  QTemporaryDir config;
  ASSERT_TRUE(config.isValid());
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
  TempDir dir;
  const fs::path image = unpack_fixture("demo/demo-disk.img.gz", dir);
  struct Case {
    int32_t language;
    QSize size;
  };
  const Case cases[] = {{10000, {1100, 700}}, {10000, {640, 480}}, {30000, {1100, 700}},
                        {30000, {640, 480}},  {5000, {1100, 700}},  {5000, {640, 480}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(QString("language %1 at %2x%3").arg(c.language).arg(c.size.width()).arg(c.size.height()).toStdString());
    WindowOn w(image);
    auto* extras = new gui::WindowExtras(*w);  // the Help, Update, menu and donation controls
    extras->desktop_locale = [] { return QLocale(QLocale::English, QLocale::UnitedStates); };
    extras->startup();
    extras->apply_language(c.language, false);
    w->resize(c.size);
    w->show();
    QTest::qWait(100);
    ASSERT_EQ(w->size(), c.size);
    QWidget* top = widget<QWidget>(w.window.get(), "PanelTop");
    ASSERT_NE(top, nullptr);
    EXPECT_TRUE(widget<QWidget>(w.window.get(), "DeepScanCheckBox")->isVisible());
    EXPECT_TRUE(widget<QWidget>(w.window.get(), "SearchContentsCheckBox")->isVisible());
    for (const std::string& s : cut_controls(top)) ADD_FAILURE() << "top bar: " << s;
    QWidget* destination = widget<QWidget>(w.window.get(), "SelectFolderPanel");
    for (const std::string& s : cut_controls(destination)) ADD_FAILURE() << "destination: " << s;
    // The Sort By box shows its longest item whole (not squeezed to its first letter).
    auto* sort_box = widget<QComboBox>(w.window.get(), "SortByALComboBox");
    QString longest;
    for (int i = 0; i < sort_box->count(); ++i)
      if (sort_box->itemText(i).size() > longest.size()) longest = sort_box->itemText(i);
    EXPECT_GE(sort_box->width(), sort_box->sizeHint().width()) << longest.toStdString();
    EXPECT_GT(sort_box->width(), QFontMetrics(sort_box->font()).horizontalAdvance(longest)) << longest.toStdString();
    // The drive captions show whole in the drive panel at the usual size.
    auto* drives = widget<QTreeWidget>(w.window.get(), "DriveHTMLTreeview");
    if (c.size.width() >= 1000) {
      EXPECT_LE(static_cast<QAbstractItemView*>(drives)->sizeHintForColumn(0), drives->viewport()->width());
    }
    // The bar's two main actions keep their captions at every size.
    for (const char* name : {"StartAdvToolButton", "UndeleteAdvToolButton"}) {
      EXPECT_EQ(widget<QToolButton>(w.window.get(), name)->toolButtonStyle(), Qt::ToolButtonTextBesideIcon) << name;
    }
    extras->apply_language(kEnglishBase, false);  // the language is the program's, not the window's
  }
}

}  // namespace
}  // namespace norvex::test
