// The date and time that log lines such as " Application was started at " end with: the
// desktop's short date and long time.
#pragma once

#include <QDateTime>
#include <QString>

namespace norvex {

QString log_time_text(const QDateTime& when);

}  // namespace norvex
