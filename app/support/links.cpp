/*
 * Gathers the build-time link settings and finds the manual on disk. help_target goes through the
 * folders of help_page_folders by way of find_help_page and falls back to the web address when no
 * folder has a readable page.
 */
#include "links.h"

#include <QDir>
#include <QFileInfo>

#include "links_config.h"

namespace norvex {

Links Links::configured() {
  Links l;
  l.site = QUrl(QStringLiteral(NORVEX_SITE_URL));
  l.help = QUrl(QStringLiteral(NORVEX_HELP_URL));
  l.download = QUrl(QStringLiteral(NORVEX_DOWNLOAD_URL));
  l.donation = QUrl(QStringLiteral(NORVEX_DONATION_URL));
  l.mail = QStringLiteral(NORVEX_SUPPORT_MAIL);
  return l;
}

QStringList help_page_folders(const QString& program_folder) {
  QStringList folders;
  folders << program_folder;
  // A program folder of /usr/bin gives /usr/share/doc/norvex.
  folders << QDir::cleanPath(program_folder + QStringLiteral("/../share/doc/norvex"));
  const QString installed = QStringLiteral(NORVEX_INSTALL_DOCDIR);
  // Skipped when the build names no folder or when it is already in the list.
  if (!installed.isEmpty() && !folders.contains(QDir::cleanPath(installed))) folders << QDir::cleanPath(installed);
  return folders;
}

QString find_help_page(const QString& program_folder) {
  for (const QString& folder : help_page_folders(program_folder)) {
    const QFileInfo page(QDir(folder), QString::fromLatin1(kHelpPageName));
    // An unreadable page counts as absent, so the search moves on.
    if (page.isFile() && page.isReadable()) return page.absoluteFilePath();
  }
  return {};
}

QUrl help_target(const QString& program_folder, const Links& links) {
  const QString page = find_help_page(program_folder);
  return page.isEmpty() ? links.help : QUrl::fromLocalFile(page);
}

}  // namespace norvex
