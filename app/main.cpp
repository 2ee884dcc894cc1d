// norvex: the desktop window. Disk images or block devices named on the command line come
// first in the drive list, then the machine's own block devices.
#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QTimer>
#include <QToolButton>

#include "main_window.h"
#include "window_extras.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Norvex");
  QApplication::setOrganizationName("Talmora");
  QApplication::setApplicationVersion(NORVEX_VERSION);
  QGuiApplication::setDesktopFileName("example.talmora.Norvex");
  QApplication::setWindowIcon(QIcon::fromTheme("example.talmora.Norvex"));

  QCommandLineParser parser;
  parser.setApplicationDescription("Finds and restores deleted files on FAT and NTFS volumes.");
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addOption({"no-devices", "Leave the machine's block devices out of the drive list."});
  // Aids for scripts: tick every drive and scan once the window is up; then save a picture of
  // the window and quit.
  QCommandLineOption scan_option("scan-at-start");
  scan_option.setFlags(QCommandLineOption::HiddenFromHelp);
  QCommandLineOption picture_option("screenshot", "", "file");
  picture_option.setFlags(QCommandLineOption::HiddenFromHelp);
  parser.addOption(scan_option);
  parser.addOption(picture_option);
  parser.addPositionalArgument("sources", "Disk image files or block devices to list first.", "[IMAGE|DEVICE ...]");
  parser.process(app);

  norvex::gui::WindowOptions options;
  for (const QString& s : parser.positionalArguments()) options.sources.push_back(s.toStdString());
  options.include_system = !parser.isSet("no-devices");
  norvex::gui::MainWindow window(options);
  // Languages, settings, administrator mode, links and Clean Disk; owned by the window.
  new norvex::gui::WindowExtras(window);
  window.show();
  if (parser.isSet(scan_option) || parser.isSet(picture_option)) {
    QTimer::singleShot(0, &window, [&] {
      if (parser.isSet(scan_option)) {
        window.drive_panel()->select_all();
        window.start_scan_clicked();
      }
      if (!parser.isSet(picture_option)) return;
      // Settle the layout, then take the picture.
      QTimer::singleShot(200, &window, [&] {
        const bool saved = window.grab().save(parser.value(picture_option), "PNG");
        QApplication::exit(saved ? 0 : 1);
      });
    });
  }
  return QApplication::exec();
}
