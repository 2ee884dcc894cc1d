/*
 * Checks the configured addresses, the search for the help page and the manual in the source tree.
 * The search runs in a temporary folder holding bin and share/doc/norvex, and its steps build on
 * each other: the page is put into the doc folder first and beside the program second, so the last
 * lookups show which copy wins.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "links.h"

namespace norvex {
namespace {

TEST(Links, AddressesAreWellFormedAndTheHelpPageIsFoundBesideTheProgramFirst) {
  const Links links = Links::configured();
  for (const QUrl& url : {links.site, links.help, links.download, links.donation}) {
    EXPECT_TRUE(url.isValid()) << url.toString().toStdString();
    EXPECT_TRUE(url.scheme() == "https" || url.scheme() == "http") << url.toString().toStdString();
  }
  EXPECT_EQ(links.mail_url().scheme(), "mailto");
  EXPECT_TRUE(links.mail.contains('@'));

  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString bin = root.path() + "/bin";
  const QString doc = root.path() + "/share/doc/norvex";
  ASSERT_TRUE(QDir().mkpath(bin));
  ASSERT_TRUE(QDir().mkpath(doc));
  // Nothing installed there: the web help pages.
  if (find_help_page(bin).isEmpty()) {
    EXPECT_EQ(help_target(bin, links), links.help);
  }

  // The file is closed when the lambda returns, so each page is complete before the next lookup. A
  // failed ASSERT leaves only the lambda, not the test.
  auto write = [](const QString& path) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("<html></html>");
  };
  write(doc + "/norvex-help.html");
  EXPECT_EQ(find_help_page(bin), doc + "/norvex-help.html");
  write(bin + "/norvex-help.html");
  EXPECT_EQ(find_help_page(bin), bin + "/norvex-help.html");
  EXPECT_EQ(help_target(bin, links), QUrl::fromLocalFile(bin + "/norvex-help.html"));
}

TEST(Links, TheManualShippedWithTheSourcesIsAPageOfItsOwn) {
  // The macro has to be a string literal, since it is joined to the rest of the path at compile
  // time.
  QFile page(QStringLiteral(NORVEX_FIXTURE_DIR "/../../docs/norvex-help.html"));
  ASSERT_TRUE(page.open(QIODevice::ReadOnly));
  const QByteArray html = page.readAll();
  EXPECT_TRUE(html.contains("<title>Norvex manual</title>"));
  EXPECT_TRUE(html.contains("Start Scan"));
  EXPECT_TRUE(html.contains("Ctrl"));
}

}  // namespace
}  // namespace norvex
