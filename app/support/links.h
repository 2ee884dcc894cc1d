// Where the window's links lead: the maker's site, help, download and donation pages and the
// support mailbox (build settings, so a packager can point them elsewhere), and the manual
// installed with the program.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace norvex {

struct Links {
  QUrl site;
  QUrl help;
  QUrl download;
  QUrl donation;
  QString mail;  // the support address, without "mailto:"

  static Links configured();
  QUrl mail_url() const { return QUrl(QStringLiteral("mailto:") + mail); }
};

// The manual's file name.
inline constexpr const char* kHelpPageName = "norvex-help.html";

// Folders searched for the manual, in order: the program's folder, the documentation folder
// relative to it (../share/doc/norvex) and the documentation folder of the installation.
QStringList help_page_folders(const QString& program_folder);

// The first existing manual in those folders, empty when there is none.
QString find_help_page(const QString& program_folder);

// What Help opens: the local manual when one is found, else the web help pages.
QUrl help_target(const QString& program_folder, const Links& links);

}  // namespace norvex
