// norvex: the desktop window. Disk images or block devices named on the command line come
// first in the drive list, then the machine's own block devices.
#include <QApplication>
#include <QCheckBox>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QIcon>
#include <QTimer>
#include <QToolButton>

#include "main_window.h"
#include "report_actions.h"
#include "window_extras.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Norvex");
  QApplication::setOrganizationName("Talmora");
  QApplication::setApplicationVersion(NORVEX_VERSION);
  QGuiApplication::setDesktopFileName("example.talmora.Norvex");
  QApplication::setWindowIcon(QIcon::fromTheme("example.talmora.Norvex"));

  QCommandLineParser parser;
  parser.setApplicationDescription("Finds and restores deleted files on FAT, exFAT and NTFS volumes.");
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addOption({"no-devices", "Leave the machine's block devices out of the drive list."});
  // Aids for scripts: tick every drive and scan once the window is up; then save a picture of
  // the window and quit.
  QCommandLineOption scan_option("scan-at-start");
  scan_option.setFlags(QCommandLineOption::HiddenFromHelp);
  QCommandLineOption picture_option("screenshot", "", "file");
  picture_option.setFlags(QCommandLineOption::HiddenFromHelp);
  QCommandLineOption size_option("screenshot-size", "", "WIDTHxHEIGHT");
  size_option.setFlags(QCommandLineOption::HiddenFromHelp);
  QCommandLineOption language_option("screenshot-language", "", "base");
  language_option.setFlags(QCommandLineOption::HiddenFromHelp);
  // The first steps of a user as pictures: OUT-1 the window as it starts, OUT-2 after the scan,
  // OUT-3 photos ticked in the thumbnail view, OUT-4 the destination typed, OUT-5 after the
  // undelete into that folder (which must exist).
  // Ticks "Search file contents" before the first scan (for pictures of a card's found files).
  QCommandLineOption contents_option("search-contents");
  contents_option.setFlags(QCommandLineOption::HiddenFromHelp);
  parser.addOption(contents_option);
  QCommandLineOption steps_option("screenshot-steps", "", "destination");
  steps_option.setFlags(QCommandLineOption::HiddenFromHelp);
  parser.addOption(steps_option);
  parser.addOption(scan_option);
  parser.addOption(picture_option);
  parser.addOption(size_option);
  parser.addOption(language_option);
  parser.addPositionalArgument("sources", "Disk image files or block devices to list first.", "[IMAGE|DEVICE ...]");
  parser.process(app);

  norvex::gui::WindowOptions options;
  for (const QString& s : parser.positionalArguments()) options.sources.push_back(s.toStdString());
  options.include_system = !parser.isSet("no-devices");
  norvex::gui::MainWindow window(options);
  // Languages, settings, administrator mode, links and Clean Disk; owned by the window.
  auto* extras = new norvex::gui::WindowExtras(window);
  // Disk images, the list and the undelete's report saved as files; owned by the window.
  new norvex::gui::ReportActions(window);
  if (parser.isSet(size_option)) {
    const QStringList wh = parser.value(size_option).split('x');
    if (wh.size() == 2) window.resize(wh[0].toInt(), wh[1].toInt());
  }
  window.show();
  if (parser.isSet(contents_option)) {
    if (auto* box = window.findChild<QCheckBox*>("SearchContentsCheckBox")) box->setChecked(true);
  }
  // A picture in another language leaves the stored settings alone.
  if (parser.isSet(language_option)) extras->apply_language(parser.value(language_option).toInt(), false);
  if (parser.isSet(steps_option) && parser.isSet(picture_option)) {
    QTimer::singleShot(0, &window, [&] {
      QString base = parser.value(picture_option);
      if (base.endsWith(".png", Qt::CaseInsensitive)) base.chop(4);
      auto shot = [&](int n, const char* what) {
        QApplication::processEvents();
        if (!window.grab().save(QString("%1-%2-%3.png").arg(base).arg(n).arg(what), "PNG")) QApplication::exit(1);
      };
      shot(1, "start");
      window.start_scan_clicked();
      shot(2, "scanned");
      window.thumbnails_button()->click();
      norvex::gui::ThumbnailView* view = window.thumbnail_view();
      // The photos on screen are ticked one by one, the first one is looked at.
      const QRect area = view->viewport()->rect();
      for (int i = 0; i < view->model()->rowCount(); ++i) {
        const QModelIndex index = view->model()->index(i, 0);
        if (!view->visualRect(index).intersects(area)) break;
        window.file_model()->click(view->source_row(index), norvex::gui::FileListModel::kName, false);
      }
      view->setCurrentIndex(view->model()->index(0, 0));
      // Until the worker has made the thumbnails on screen (at most ten seconds).
      QElapsedTimer waited;
      waited.start();
      while (waited.elapsed() < 10000 && (view->loader()->waiting() > 0 || view->loader()->made() == 0)) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
      }
      QApplication::processEvents(QEventLoop::AllEvents, 200);
      shot(3, "picked");
      window.destination()->folder_edit()->setFocus();
      window.destination()->folder_edit()->setText(parser.value(steps_option));
      emit window.destination()->folder_edit()->editingFinished();
      shot(4, "folder");
      window.undelete_clicked();
      window.preview_panel()->show_status();  // the log with the restored files
      shot(5, "undeleted");
      QApplication::exit(0);
    });
  } else if (parser.isSet(scan_option) || parser.isSet(picture_option)) {
    QTimer::singleShot(0, &window, [&] {
      if (parser.isSet(scan_option)) {
        window.drive_panel()->select_all();
        window.start_scan_clicked();
      }
      if (!parser.isSet(picture_option)) return;
      // The picture shows a few ticked files and the preview of the first text file or photo.
      norvex::gui::FileListModel* model = window.file_model();
      for (int row = 1; row <= 3 && row < model->rows(); ++row) model->click(row, 0, false);
      for (int row = 0; row < model->rows(); ++row) {
        const QString name = QString::fromStdString(model->record(row)->name);
        if (name.endsWith(".txt", Qt::CaseInsensitive) || name.endsWith(".jpg", Qt::CaseInsensitive)) {
          window.list_view()->selectRow(row);
          break;
        }
      }
      // Settle the layout, then take the picture.
      QTimer::singleShot(200, &window, [&] {
        const bool saved = window.grab().save(parser.value(picture_option), "PNG");
        QApplication::exit(saved ? 0 : 1);
      });
    });
  }
  return QApplication::exec();
}
