// The column of 27 language buttons under its header "Lng". Each button shows its language's
// badge and carries that language's own name, in that language, as hint and accessible name,
// whatever language is current. A click asks for that language.
#pragma once

#include <QLabel>
#include <QToolButton>
#include <QWidget>
#include <cstdint>
#include <vector>

namespace norvex {

class UiText;

class LanguageColumn : public QWidget {
  Q_OBJECT

 public:
  explicit LanguageColumn(QWidget* parent = nullptr);

  // The languages from top to bottom, by LanguageBase.
  static const std::vector<int32_t>& order();

  // The header (text 89 of the current language) and every button's own name.
  void relabel(const UiText& ui);

  QToolButton* button(int32_t base) const;
  QLabel* header() const { return header_; }

 signals:
  void language_chosen(int32_t base);

 private:
  QLabel* header_;
  std::vector<QToolButton*> buttons_;
};

// Hebrew and Arabic are written right to left; every other table left to right.
Qt::LayoutDirection layout_direction_for(int32_t base);

}  // namespace norvex
