/*
 * Checks the column of language buttons, the pictures painted for the languages and the layout
 * direction, mostly by walking the table that languages() returns. The column is built on its own,
 * then relabelled or clicked directly, and its buttons are found by object name or by base, the
 * number that identifies a language to UiText, the badges and the language_chosen signal alike.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <set>

#include "i18n/ui_text.h"
#include "language_badge.h"
#include "language_column.h"

namespace norvex {
namespace {

TEST(LanguageColumn, TwentySevenButtonsNamedInTheirOwnLanguageWhateverIsCurrent) {
  LanguageColumn column;
  const QList<QToolButton*> buttons = column.findChildren<QToolButton*>();
  ASSERT_EQ(buttons.size(), 27);
  // Every button is checked again under each current language, so a tooltip translated along with
  // the interface would fail here. The header is the opposite case: its text has to follow `ui`.
  for (const LanguageInfo& current : languages()) {
    UiText ui;
    ui.current_language = current.base;
    column.relabel(ui);
    EXPECT_EQ(column.header()->text().contains(QString::fromStdString(ui(89))), true) << current.button;
    for (const LanguageInfo& l : languages()) {
      QToolButton* b = column.findChild<QToolButton*>(l.button);
      ASSERT_NE(b, nullptr) << l.button;
      EXPECT_EQ(b->toolTip(), QString::fromUtf8(l.name)) << l.button << " with " << current.button;
      EXPECT_EQ(b->accessibleName(), QString::fromUtf8(l.name)) << l.button;
    }
  }
  EXPECT_EQ(column.findChild<QToolButton*>("GermanAdvToolButton")->toolTip(), "Deutsch");
}

TEST(LanguageColumn, ButtonsRunFromEnglishToArabicAndAskForTheirLanguage) {
  LanguageColumn column;
  // The layout places the buttons when the column is shown; before that their y() would say
  // nothing about the order.
  column.show();
  ASSERT_EQ(LanguageColumn::order().size(), 27u);
  EXPECT_EQ(LanguageColumn::order().front(), kEnglishBase);
  EXPECT_EQ(LanguageColumn::order().back(), 53000);
  int last_y = -1;
  for (int32_t base : LanguageColumn::order()) {
    QToolButton* b = column.button(base);
    ASSERT_NE(b, nullptr);
    EXPECT_GT(b->y(), last_y);
    last_y = b->y();
  }
  QSignalSpy chosen(&column, &LanguageColumn::language_chosen);
  QTest::mouseClick(column.findChild<QToolButton*>("IsraelAdvToolButton"), Qt::LeftButton);
  QTest::mouseClick(column.findChild<QToolButton*>("SpainAdvToolButton"), Qt::LeftButton);
  ASSERT_EQ(chosen.size(), 2);
  EXPECT_EQ(chosen[0][0].toInt(), 5000);
  EXPECT_EQ(chosen[1][0].toInt(), 35000);
}

TEST(LanguageBadges, EachLanguageHasADistinctPicture) {
  std::set<QString> texts;
  std::set<QByteArray> pictures;
  for (const LanguageInfo& l : languages()) {
    // insert() reports false for a text already in the set, so the failure names the second
    // language of a clashing pair.
    EXPECT_TRUE(texts.insert(badge_text(l.base)).second) << l.button;
    const QPixmap badge = paint_language_badge(l.base, QSize(26, 18));
    EXPECT_EQ(badge.size(), QSize(26, 18));
    const QImage image = badge.toImage();
    // QByteArray copies the pixels, which the set needs because `image` is gone after each pass.
    EXPECT_TRUE(pictures.insert(QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes())).second)
        << l.button;
    EXPECT_FALSE(language_badge(l.base).isNull());
  }
  EXPECT_EQ(badge_text(45000), "ZHS");
  EXPECT_EQ(badge_text(30000), "DE");
}

TEST(LanguageColumn, HebrewAndArabicReadRightToLeft) {
  for (const LanguageInfo& l : languages()) {
    const bool rtl = l.base == 5000 || l.base == 53000;
    EXPECT_EQ(layout_direction_for(l.base), rtl ? Qt::RightToLeft : Qt::LeftToRight) << l.button;
  }
}

}  // namespace
}  // namespace norvex
