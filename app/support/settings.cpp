/*
 * Reads and writes a handful of per-user values as text. Each access opens its own QSettings
 * through store() and closes it again, so no state is held between calls. Numbers pass through
 * parse_number on reading, and a missing or malformed value turns into the caller's fallback.
 * Whether the settings file exists carries meaning of its own: startup_language uses it to tell a
 * first start from a stored choice.
 */
#include "settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <limits>
#include <memory>

#include "i18n/language_codes.h"
#include "i18n/ui_text.h"

namespace norvex {
namespace {

constexpr const char* kLanguage = "language";
constexpr const char* kPath = "path";
constexpr const char* kKeepFolders = "kfs";
constexpr const char* kAdminMode = "admin_mode";

// A fresh QSettings per call: every write lands in the file at once, and a value changed by
// another instance is seen, as the registry would behave.
std::unique_ptr<QSettings> store() {
  return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, Settings::kOrganisation,
                                     Settings::kApplication);
}

}  // namespace

Settings::Settings() = default;

QString Settings::file_name() { return store()->fileName(); }

bool Settings::exists() const { return QFileInfo::exists(file_name()); }

// Parsed as 64 bits first, so that values outside 32 bits are refused instead of wrapped: " 42 "
// gives 42, while "2147483648", "12x" and an empty text give nullopt.
std::optional<int32_t> Settings::parse_number(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return std::nullopt;
  bool ok = false;
  const qlonglong v = t.toLongLong(&ok, 10);
  if (!ok || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

int32_t Settings::number(const char* key, int32_t fallback) const {
  const auto s = store();
  if (!s->contains(key)) return fallback;
  return parse_number(s->value(key).toString()).value_or(fallback);
}

int32_t Settings::language() const { return number(kLanguage, kEnglishBase); }

QString Settings::path(const QString& fallback) const {
  const auto s = store();
  const QString stored = s->value(kPath).toString();
  return stored.isEmpty() ? fallback : stored;
}

bool Settings::keep_folders() const { return number(kKeepFolders, 0) == 1; }

bool Settings::admin_mode() const { return number(kAdminMode, 0) == 1; }

void Settings::store_language(int32_t base) {
  if (base != kEnglishBase) {
    // The temporary QSettings is destroyed at the end of this statement, which writes the value
    // out.
    store()->setValue(kLanguage, QString::number(base));
    return;
  }
  {
    // The enclosing block closes this QSettings, and so writes the removal, before the file is
    // looked for below.
    const auto s = store();
    if (s->contains(kLanguage)) s->remove(kLanguage);
  }
  // Removing a value leaves the settings in place; make sure they exist, so that the next
  // start takes English as the stored choice instead of the desktop's language.
  const QString name = file_name();
  // Opening for writing empties a file, so this is done only when there is none. The folder comes
  // first, since opening does not create it.
  if (!QFileInfo::exists(name)) {
    QDir().mkpath(QFileInfo(name).absolutePath());
    QFile file(name);
    (void)file.open(QIODevice::WriteOnly);
  }
}

void Settings::store_path(const QString& text, const QString& documents) {
  if (text == documents) return;
  const auto s = store();
  s->setValue(kPath, text);
}

void Settings::store_keep_folders(bool on) {
  const auto s = store();
  // Off is written as "0" and not removed, so switching an option off also makes the settings
  // exist.
  s->setValue(kKeepFolders, on ? QStringLiteral("1") : QStringLiteral("0"));
}

void Settings::store_admin_mode(bool on) {
  const auto s = store();
  s->setValue(kAdminMode, on ? QStringLiteral("1") : QStringLiteral("0"));
}

QString Settings::documents_folder() {
  QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (documents.isEmpty()) documents = QDir::homePath();
  return QDir::toNativeSeparators(documents);
}

int32_t startup_language(const Settings& settings, const QLocale& desktop) {
  // After store_language(10000) the file exists without a language value, and language() then
  // falls back to English whatever the desktop's locale.
  if (settings.exists()) return settings.language();
  return language_for_locale(desktop.name().toStdString()).value_or(kEnglishBase);
}

}  // namespace norvex
