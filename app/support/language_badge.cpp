/*
 * Paints small two-coloured badges with a language's short code on them. language_badge asks
 * paint_language_badge for two resolutions of the same picture, which takes its colours from the
 * table by language base and its letters from badge_text. Nothing is cached here: each call paints
 * anew.
 */
#include "language_badge.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <array>

#include "i18n/language_codes.h"

namespace norvex {
namespace {

struct BadgeColours {
  int32_t base;
  QRgb from;
  QRgb to;
};

// Our own pairs, loosely after colours people associate with each language's countries.
constexpr std::array<BadgeColours, 27> kColours = {{
    {0, 0xFF1F4E8C, 0xFFC8102E},     {1500, 0xFF2452A4, 0xFFD52B1E},  {3000, 0xFFCE2939, 0xFF3C7A3C},
    {5000, 0xFF1D4FA3, 0xFF5B8FD6},  {7000, 0xFFD62828, 0xFF8F1111},  {10000, 0xFF1E3A78, 0xFFB22234},
    {13000, 0xFF1B7A3A, 0xFFD01C1F}, {15000, 0xFF1D3F9C, 0xFFCE1126}, {17000, 0xFF1E7B4A, 0xFFE0A100},
    {20000, 0xFF2A52BE, 0xFFC62828}, {23000, 0xFF1F5FAF, 0xFF6C9FD8}, {25000, 0xFF1A3D99, 0xFFD32F2F},
    {27000, 0xFFC8102E, 0xFF8E0B21}, {30000, 0xFF2B2B2B, 0xFFD00000}, {33000, 0xFF0B5CA8, 0xFFD4A300},
    {35000, 0xFFB8161B, 0xFFD99A00}, {37000, 0xFF1F5CC4, 0xFFD6A800}, {40000, 0xFFB0102F, 0xFFE04060},
    {43000, 0xFFDC143C, 0xFF9E0F2B}, {45000, 0xFFD21E1E, 0xFFB88A00}, {47000, 0xFF0D5EAF, 0xFF4F8FD0},
    {50000, 0xFF00966E, 0xFFD62612}, {53000, 0xFF1D7A35, 0xFF2A2A2A}, {55000, 0xFF1B3F94, 0xFFC8102E},
    {57000, 0xFFC6363C, 0xFF0C4076}, {60000, 0xFF0B8A46, 0xFFCD212A}, {63000, 0xFFAE1C28, 0xFF21468B},
}};

// A base without a row gets a grey pair, so a badge is still drawn for it.
BadgeColours colours_of(int32_t base) {
  for (const BadgeColours& c : kColours) {
    if (c.base == base) return c;
  }
  return {base, 0xFF707070, 0xFF404040};
}

}  // namespace

// The two Chinese codes are shortened by hand, since upper-casing would give "ZH-HANS" and
// "ZH-HANT", too long for a badge and alike at the start.
QString badge_text(int32_t base) {
  const std::string_view code = language_code(base);
  if (code == "zh-Hans") return QStringLiteral("ZHS");
  if (code == "zh-Hant") return QStringLiteral("ZHT");
  return QString::fromLatin1(code.data(), static_cast<qsizetype>(code.size())).toUpper();
}

QPixmap paint_language_badge(int32_t base, QSize size, qreal dpr) {
  // Allocated in device pixels: 26 × 18 at ratio 2 gives 52 × 36. With the ratio set before the
  // painter opens, all drawing below stays in logical units.
  QPixmap pixmap(size * dpr);
  pixmap.setDevicePixelRatio(dpr);
  // A new pixmap holds undefined pixels, and the corners outside the rounded shape are never
  // painted.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset puts the 1-pixel outline on whole pixels instead of smearing it over two.
  const QRectF box(0.5, 0.5, size.width() - 1.0, size.height() - 1.0);
  const BadgeColours c = colours_of(base);
  QLinearGradient fill(box.topLeft(), box.bottomRight());
  fill.setColorAt(0.0, QColor::fromRgba(c.from));
  // The stops at 0.55 and 0.56 almost touch, which turns the gradient into two flat areas with a
  // slightly softened diagonal edge.
  fill.setColorAt(0.55, QColor::fromRgba(c.from));
  fill.setColorAt(0.56, QColor::fromRgba(c.to));
  fill.setColorAt(1.0, QColor::fromRgba(c.to));
  QPainterPath shape;
  shape.addRoundedRect(box, 3.0, 3.0);
  p.fillPath(shape, fill);
  p.setPen(QPen(QColor(0, 0, 0, 90), 1.0));
  p.drawPath(shape);

  const QString text = badge_text(base);
  QFont font;
  font.setBold(true);
  // At height 18, two letters get 11 pixels and longer texts 9, so that three letters still fit
  // the width.
  font.setPixelSize(text.size() > 2 ? size.height() * 9 / 18 : size.height() * 11 / 18);
  p.setFont(font);
  p.setPen(QColor(0, 0, 0, 110));
  // A dark copy, slightly offset, goes first as a shadow; the white text must be drawn over it.
  p.drawText(box.translated(0.6, 0.6), Qt::AlignCenter, text);
  p.setPen(Qt::white);
  p.drawText(box, Qt::AlignCenter, text);
  return pixmap;
}

QIcon language_badge(int32_t base) {
  QIcon icon;
  icon.addPixmap(paint_language_badge(base, QSize(26, 18), 1.0));
  icon.addPixmap(paint_language_badge(base, QSize(26, 18), 2.0));
  return icon;
}

}  // namespace norvex
