// The four per-user settings of the window, kept through QSettings (organisation "Talmora",
// application "Norvex"): `language`, `path`, `kfs` and `admin_mode`, each a text value, the
// numbers as decimal text. Reading never creates anything; each store writes one value.
#pragma once

#include <QLocale>
#include <QString>
#include <cstdint>
#include <optional>

namespace norvex {

class Settings {
 public:
  static constexpr const char* kOrganisation = "Talmora";
  static constexpr const char* kApplication = "Norvex";

  Settings();

  // Whether the settings exist at all (the settings file is there). On a first start they do
  // not, and nothing creates them until the user changes a setting.
  bool exists() const;

  // `language`: the LanguageBase; 10000 (English) when missing or not a number.
  int32_t language() const;
  // `path`: the destination folder; `fallback` (the Documents folder) when missing or empty.
  QString path(const QString& fallback) const;
  // `kfs` and `admin_mode`: on only for the number 1.
  bool keep_folders() const;
  bool admin_mode() const;

  // English is stored by removing the value (the settings still come to exist, so that the
  // choice outlives a desktop in another language); any other base as its decimal text.
  void store_language(int32_t base);
  // Stored only when it differs (exactly, with case) from the Documents folder's path.
  void store_path(const QString& text, const QString& documents);
  void store_keep_folders(bool on);
  void store_admin_mode(bool on);

  // The decimal number a stored text holds: optional sign and digits, surrounding blanks
  // allowed, within 32 bits. nullopt for anything else.
  static std::optional<int32_t> parse_number(const QString& text);

  // Where the settings are kept.
  static QString file_name();

  // The user's Documents folder, or the home folder when the desktop names none.
  static QString documents_folder();

 private:
  int32_t number(const char* key, int32_t fallback) const;
};

// The language a start begins in: the stored one whenever settings exist, else the desktop
// locale's language when it is one of the 27, else English.
int32_t startup_language(const Settings& settings, const QLocale& desktop);

}  // namespace norvex
