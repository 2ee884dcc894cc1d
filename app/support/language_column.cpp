/*
 * Builds a column of language buttons and reports which one was clicked. The constructor walks
 * order(), looks up each base in languages() and stores the base on the button as a property;
 * relabel() and button() read it back from there. The buttons have no tooltips until relabel() is
 * called, and a click only emits language_chosen, leaving the switch to whoever is connected.
 */
#include "language_column.h"

#include <QVBoxLayout>

#include "i18n/ui_text.h"
#include "language_badge.h"

namespace norvex {
namespace {

constexpr int32_t kHebrew = 5000;
constexpr int32_t kArabic = 53000;

QString qt_text(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

const LanguageInfo* info_of(int32_t base) {
  for (const LanguageInfo& l : languages()) {
    if (l.base == base) return &l;
  }
  return nullptr;
}

}  // namespace

// Built on the first call and kept for the whole run, so the reference stays valid.
const std::vector<int32_t>& LanguageColumn::order() {
  // English, German, French, Italian, Spanish, Greek, Finnish, Swedish, Danish, Dutch,
  // Russian, Ukrainian, Serbian, Bulgarian, Czech, Slovak, Hungarian, Romanian, Polish,
  // Chinese (Simplified), Chinese (Traditional), Japanese, Afrikaans, Portuguese, Turkish,
  // Hebrew, Arabic.
  static const std::vector<int32_t> bases = {10000, 30000, 25000, 60000, 35000, 47000, 23000, 33000, 27000,
                                             63000, 20000, 37000, 57000, 50000, 0,     1500,  3000,  15000,
                                             43000, 45000, 55000, 40000, 17000, 13000, 7000,  5000,  53000};
  return bases;
}

LanguageColumn::LanguageColumn(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("PanelCenterLang"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->setSpacing(1);
  header_ = new QLabel(this);
  header_->setObjectName(QStringLiteral("HTMLabelLangs"));
  header_->setTextFormat(Qt::RichText);
  header_->setAlignment(Qt::AlignCenter);
  layout->addWidget(header_);
  for (int32_t base : order()) {
    // Each base in order() needs an entry in languages(), because the result is used without a
    // null test. Adding a language means extending both.
    const LanguageInfo* info = info_of(base);
    auto* b = new QToolButton(this);
    b->setObjectName(QString::fromLatin1(info->button));
    b->setAutoRaise(true);
    b->setIcon(language_badge(base));
    b->setIconSize(QSize(26, 18));
    // Reachable with Tab, while a mouse click leaves the keyboard focus where it was.
    b->setFocusPolicy(Qt::TabFocus);
    b->setProperty("language_base", base);
    // The base is captured by value, as the loop variable is gone by the time of a click.
    connect(b, &QToolButton::clicked, this, [this, base] { emit language_chosen(base); });
    layout->addWidget(b, 0, Qt::AlignHCenter);
    buttons_.push_back(b);
  }
  layout->addStretch(1);
}

void LanguageColumn::relabel(const UiText& ui) {
  // The label shows rich text, so a "<" or "&" in the translation would be taken as markup unless
  // escaped.
  header_->setText(QStringLiteral("<b>") + qt_text(ui(89)).toHtmlEscaped() + QStringLiteral("</b>"));
  for (QToolButton* b : buttons_) {
    const int32_t base = b->property("language_base").toInt();
    // Read from the button's own language table, not from ui, which is why these names stay the
    // same in every language.
    const QString own_name = qt_text(UiText::text(base, 0));
    b->setToolTip(own_name);
    b->setAccessibleName(own_name);
  }
}

// Returns null when no button carries this base.
QToolButton* LanguageColumn::button(int32_t base) const {
  for (QToolButton* b : buttons_) {
    if (b->property("language_base").toInt() == base) return b;
  }
  return nullptr;
}

Qt::LayoutDirection layout_direction_for(int32_t base) {
  return base == kHebrew || base == kArabic ? Qt::RightToLeft : Qt::LeftToRight;
}

}  // namespace norvex
