/*
 * Checks how Settings stores and reads its values, and how startup_language chooses between a
 * stored language and the desktop's. The tests work on a real file below XDG_CONFIG_HOME, which
 * the test program points at a temporary folder before Qt starts. Values are also written and read
 * through a separate QSettings, so the stored text itself is checked and not just what Settings
 * makes of it.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QSettings>

#include "i18n/ui_text.h"
#include "settings.h"

namespace norvex {
namespace {

// The file is removed before and after each test because its mere presence changes results:
// exists() turns true and the desktop's language no longer counts.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { QFile::remove(Settings::file_name()); }
  void TearDown() override { QFile::remove(Settings::file_name()); }

  // Writes raw text values, as another program or a hand edit would.
  static void put(const char* key, const QString& value) {
    // The object lives for this one call; its destructor writes the value out, so a Settings used
    // afterwards finds it.
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, "Talmora", "Norvex");
    s.setValue(key, value);
  }
  static QVariant raw(const char* key) {
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, "Talmora", "Norvex");
    // A missing key gives an invalid QVariant, which tells a removed value from one stored as
    // empty text.
    return s.value(key);
  }
};

TEST_F(SettingsTest, KeptInTheUsersConfigFolderUnderTheMakersName) {
  EXPECT_EQ(Settings::file_name(), qEnvironmentVariable("XDG_CONFIG_HOME") + "/Talmora/Norvex.conf");
}

TEST_F(SettingsTest, MissingSettingsGiveDefaultsAndReadingCreatesNothing) {
  const Settings s;
  EXPECT_FALSE(s.exists());
  EXPECT_EQ(s.language(), kEnglishBase);
  EXPECT_EQ(s.path("/home/u/Documents"), "/home/u/Documents");
  EXPECT_FALSE(s.keep_folders());
  EXPECT_FALSE(s.admin_mode());
  // Asked a second time because the getters above must not have created the file.
  EXPECT_FALSE(s.exists());
}

TEST_F(SettingsTest, ValuesRoundTripAsDecimalText) {
  Settings s;
  s.store_language(30000);
  s.store_path("/srv/rescued", "/home/u/Documents");
  s.store_keep_folders(true);
  s.store_admin_mode(true);
  EXPECT_TRUE(s.exists());
  EXPECT_EQ(raw("language").toString(), "30000");
  EXPECT_EQ(raw("kfs").toString(), "1");
  EXPECT_EQ(raw("admin_mode").toString(), "1");
  const Settings again;
  EXPECT_EQ(again.language(), 30000);
  EXPECT_EQ(again.path("/home/u/Documents"), "/srv/rescued");
  EXPECT_TRUE(again.keep_folders());
  EXPECT_TRUE(again.admin_mode());
  s.store_keep_folders(false);
  s.store_admin_mode(false);
  EXPECT_EQ(raw("kfs").toString(), "0");
  EXPECT_EQ(raw("admin_mode").toString(), "0");
  // `again` was built before these two changes, so its getters have to give the current values,
  // not those from its construction.
  EXPECT_FALSE(again.keep_folders());
  EXPECT_FALSE(again.admin_mode());
}

TEST_F(SettingsTest, EnglishRemovesTheValueButKeepsTheSettings) {
  Settings s;
  s.store_language(5000);
  s.store_language(kEnglishBase);
  EXPECT_FALSE(raw("language").isValid());
  EXPECT_EQ(s.language(), kEnglishBase);
  // Chosen on a first start, English still leaves settings behind, so the next start does
  // not fall back to the desktop's language.
  QFile::remove(Settings::file_name());
  s.store_language(kEnglishBase);
  EXPECT_TRUE(s.exists());
  // Without the file a German desktop would give 30000; the file alone, with no language in it, is
  // enough for English.
  EXPECT_EQ(startup_language(s, QLocale(QLocale::German, QLocale::Germany)), kEnglishBase);
}

TEST_F(SettingsTest, DocumentsFolderIsNotStoredAsPath) {
  Settings s;
  s.store_path("/home/u/Documents", "/home/u/Documents");
  // The second argument is the default folder. A path equal to it is not written, so not even the
  // file appears.
  EXPECT_FALSE(s.exists());
  s.store_path("/home/u/documents", "/home/u/Documents");  // differs in case: stored
  EXPECT_EQ(raw("path").toString(), "/home/u/documents");
}

TEST_F(SettingsTest, BadValuesGiveTheDefaults) {
  // The two texts of a row are independent of each other: in the last one "0x10" falls back to
  // English while "01" still switches the flags on. The flag text goes into both kfs and
  // admin_mode, which must read it alike.
  const struct {
    const char* language;
    const char* flag;
    int32_t want_language;
    bool want_on;
  } cases[] = {
      {"abc", "2", kEnglishBase, false},          // not a number; only 1 is on
      {"12345", "1", 12345, true},                // any number is taken as it is
      {" 3000 ", " 1", 3000, true},               // blanks around the digits
      {"", "", kEnglishBase, false},              // empty
      {"99999999999", "-1", kEnglishBase, false}, // beyond 32 bits; negative
      {"30000x", "1.0", kEnglishBase, false},     // trailing garbage
      {"0x10", "01", kEnglishBase, true},         // no hexadecimal; a leading zero is still 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " / " + c.flag);
    put("language", c.language);
    put("kfs", c.flag);
    put("admin_mode", c.flag);
    const Settings s;
    EXPECT_EQ(s.language(), c.want_language);
    EXPECT_EQ(s.keep_folders(), c.want_on);
    EXPECT_EQ(s.admin_mode(), c.want_on);
  }
}

TEST_F(SettingsTest, FirstStartFollowsTheDesktopLocaleAndAStoredChoiceWins) {
  const Settings s;
  EXPECT_EQ(startup_language(s, QLocale(QLocale::German, QLocale::Germany)), 30000);
  EXPECT_EQ(startup_language(s, QLocale(QLocale::Hebrew, QLocale::Israel)), 5000);
  EXPECT_EQ(startup_language(s, QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan)),
            55000);
  // Korean and the C locale lead to no other language, so both end at English.
  EXPECT_EQ(startup_language(s, QLocale(QLocale::Korean, QLocale::SouthKorea)), kEnglishBase);
  EXPECT_EQ(startup_language(s, QLocale::c()), kEnglishBase);
  put("path", "/srv/x");  // settings exist, language missing: English
  EXPECT_EQ(startup_language(s, QLocale(QLocale::German, QLocale::Germany)), kEnglishBase);
  put("language", "25000");
  // The stored 25000 wins over the 30000 that the German desktop gave at the top of this test.
  EXPECT_EQ(startup_language(s, QLocale(QLocale::German, QLocale::Germany)), 25000);
}

}  // namespace
}  // namespace norvex
