// What the main window gains around the recovery work: the language column and apply_language
// with the start-up steps, the stored settings, the administrator mode (Ctrl+A, or the menu
// entry) with Wipe Selected and the two raw dumps, Help, Update and the web links, and the
// Clean Disk dialog. It works on the window through its public parts and object names.
#pragma once

#include <QLocale>
#include <QObject>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>

#include "links.h"
#include "settings.h"
#include "versioninfo/version_info.h"

class QAction;
class QToolButton;

namespace norvex {
class CleanDialog;
class LanguageColumn;
}  // namespace norvex

namespace norvex::gui {

class MainWindow;

class WindowExtras : public QObject {
  Q_OBJECT

 public:
  explicit WindowExtras(MainWindow& window);
  ~WindowExtras() override;

  // Makes `base` the current language, relabels the three windows and, unless told not to,
  // stores the choice.
  void apply_language(int32_t base, bool store = true);
  // Read the settings, apply the language and the administrator mode, log the start line.
  // Runs once, when the window is first shown; later calls do nothing.
  void startup();

  bool admin_mode() const { return !saved_caption_.isEmpty(); }
  void toggle_admin_mode();

  // The administrator commands and the wipe (the "Start Wipe" button and "Wipe Selected").
  void read_mft_clicked();
  void read_first_sector_clicked();
  void wipe_clicked();

  // Replaceable for tests: the save dialog (empty: cancelled) and the opening of addresses.
  std::function<QString()> choose_save_file;
  std::function<void(const QUrl&)> open_url;
  // Where the manual installed with the program is (empty: none, Help opens the web pages).
  std::function<QString()> find_manual;
  // Help: the manual in a window of the program, or the web help pages.
  void help_clicked();
  QWidget* manual_window() const { return manual_; }
  // The desktop's locale, asked on a first start.
  std::function<QLocale()> desktop_locale;

  LanguageColumn* language_column() const { return column_; }
  CleanDialog* clean_dialog() const { return clean_; }
  QAction* admin_action() const { return admin_action_; }
  const Links& links() const { return links_; }
  // ProductName and FileVersion of the program's version information.
  QString product_name() const;
  QString file_version() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build();
  void set_admin_controls_visible(bool shown);
  bool save_bytes(const uint8_t* bytes, std::size_t size);
  QString wipe_question(int files) const;
  bool check_writable(QString& why) const;
  void lock_for_wipe(bool wiping);
  void log(const std::string& text, int kind = 4, bool box = false);

  MainWindow& window_;
  Settings settings_;
  Links links_;
  TVersionInfo version_;
  QString documents_;
  bool started_ = false;
  bool wiping_ = false;
  QString saved_caption_;
  LanguageColumn* column_ = nullptr;
  QToolButton* english_types_button_ = nullptr;
  CleanDialog* clean_ = nullptr;
  QWidget* manual_ = nullptr;
  QAction* admin_action_ = nullptr;
  bool undelete_enabled_before_wipe_ = false;
};

}  // namespace norvex::gui
