// Right-to-left interfaces: drive captions and the log's paths read left to right inside the
// right-to-left layout; left-to-right interfaces get the texts unchanged.
#include <QGuiApplication>

#include "drive_panel.h"
#include "gui_feedback.h"
#include "gui_test_support.h"

namespace norvex::test {
namespace {

constexpr QChar kLri(0x2066);
constexpr QChar kPdi(0x2069);

TEST(Bidi, LogLinesIsolateThePathTheyEndWith) {
  struct Case {
    QString line;
    QString isolated;
  };
  const QString he = QString::fromUtf8(" לא ניתן לפתוח: ");
  const std::vector<Case> cases = {
      {he + "/media/card.img", he + kLri + "/media/card.img" + kPdi},
      {QString::fromUtf8(" שוחזר: ") + "C:\\Photos\\IMG_0001.JPG",
       QString::fromUtf8(" שוחזר: ") + kLri + "C:\\Photos\\IMG_0001.JPG" + kPdi},
      {QString::fromUtf8("אין כוננים לסריקה"), QString::fromUtf8("אין כוננים לסריקה")},
      {"/dev/sdb1: no medium", kLri + QString("/dev/sdb1: no medium") + kPdi},
      {"1/2 done", "1/2 done"},  // a slash inside a word starts no path
  };
  for (const Case& c : cases) EXPECT_EQ(gui::isolate_path(c.line), c.isolated) << c.line.toStdString();
}

TEST(Bidi, DriveCaptionsReadLeftToRightInARightToLeftInterface) {
  DriveInfo d;
  d.letter = 'c';
  d.fs_name = "FAT32";
  d.total_bytes = 64 << 20;
  const QString ltr = gui::DrivePanel::drive_caption(d, "CAMERA");
  EXPECT_TRUE(ltr.startsWith("C:\\ CAMERA (FAT32, ")) << ltr.toStdString();
  QGuiApplication::setLayoutDirection(Qt::RightToLeft);
  const QString rtl = gui::DrivePanel::drive_caption(d, "CAMERA");
  QGuiApplication::setLayoutDirection(Qt::LeftToRight);
  EXPECT_EQ(rtl, kLri + ltr + kPdi);
}

}  // namespace
}  // namespace norvex::test
