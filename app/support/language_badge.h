// The pictures of the 27 language buttons: small badges painted here from the language's
// code, each on its own pair of colours.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <cstdint>

namespace norvex {

// The short text a badge shows ("EN", "DE", "ZHS", "ZHT").
QString badge_text(int32_t base);

// A badge of `size` logical pixels at the given device pixel ratio.
QPixmap paint_language_badge(int32_t base, QSize size, qreal device_pixel_ratio = 1.0);

// A badge as an icon, 26 × 18 with a double-size version for high-density screens.
QIcon language_badge(int32_t base);

}  // namespace norvex
