/*
 * Formats with the system locale, read afresh on each call, with one blank between.
 */
#include "log_time.h"

#include <QLocale>

namespace norvex {

QString log_time_text(const QDateTime& when) {
  const QLocale locale = QLocale::system();
  return locale.toString(when.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
         locale.toString(when.time(), QLocale::LongFormat);
}

}  // namespace norvex
