/*
 * Wires the language choice, stored settings, administrator mode, help pages and web links into an
 * existing main window. The constructor builds and labels the controls without storing anything;
 * the window's first show event then runs startup(), which loads the settings and only afterwards
 * connects the signals that write folder changes back. An event filter on the window, its native
 * handle and the language column's place brings in that show event, Ctrl+A and the column's
 * locking. open_url and find_manual are looked up at each click, so they can be replaced after
 * construction.
 */
#include "window_extras.h"

#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QTextBrowser>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QToolBox>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#ifdef NORVEX_HAVE_CLEAN_DIALOG
#include "clean_dialog.h"
#endif
#include "language_badge.h"
#include "language_column.h"
#include "log_time.h"
#include "main_window.h"

namespace norvex::gui {
namespace {

QString u8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Window titles put one blank between words, whatever the texts bring along.
QString one_blank(QString title) {
  while (title.contains("  ")) title.replace("  ", " ");
  // One pass only shortens a run of blanks, which is why the loop repeats: four become two, then
  // one.
  return title;
}

// A control whose text the user edits or selects with the keyboard.
bool takes_text(const QWidget* w) {
  // No focus widget means no text to select, so Ctrl+A is free for the administrator mode.
  if (!w) return false;
  if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w)) return true;
  if (const auto* box = qobject_cast<const QComboBox*>(w)) return box->isEditable();
  // QPlainTextEdit does not derive from QTextEdit, so each needs its own test. A read-only one,
  // such as a log or a QTextBrowser in its default state, does not count as taking text.
  if (const auto* edit = qobject_cast<const QPlainTextEdit*>(w)) return !edit->isReadOnly();
  if (const auto* edit = qobject_cast<const QTextEdit*>(w)) return !edit->isReadOnly();
  return false;
}

}  // namespace

// The window is also the QObject parent, so this object is deleted with the window's children,
// after the derived parts of the window are already gone. build() must come before
// apply_language(), which uses the controls it creates.
WindowExtras::WindowExtras(MainWindow& window)
    : QObject(&window), window_(window), links_(Links::configured()), version_(TVersionInfo::of_program()) {
  documents_ = Settings::documents_folder();
  choose_save_file = [this] { return QFileDialog::getSaveFileName(&window_); };
  open_url = [this](const QUrl& url) { window_.open_url(url); };
  find_manual = [] { return find_help_page(QCoreApplication::applicationDirPath()); };
  desktop_locale = [] { return QLocale::system(); };
  build();
  window_.installEventFilter(this);
  // Keys are watched on the window's own window-system handle, before any control gets
  // them; a window shown already has it now, any other gets it when first shown.
  if (QWindow* handle = window_.windowHandle()) handle->installEventFilter(this);
  // Passing false keeps the mere construction of a window from storing a language, so startup()
  // can still tell a first start from a later one.
  apply_language(window_.ui().current_language, false);
}

WindowExtras::~WindowExtras() = default;

QString WindowExtras::product_name() const {
  return u8(version_.find("ProductName").value_or("Norvex"));
}

QString WindowExtras::file_version() const { return u8(version_.find("FileVersion").value_or("")); }

void WindowExtras::build() {
  // The language column in the window's place for it.
  QWidget* place = window_.language_column();
  auto* place_layout = new QVBoxLayout(place);
  place_layout->setContentsMargins(0, 0, 0, 0);
  column_ = new LanguageColumn(place);
  place_layout->addWidget(column_);
  // At least 35 pixels, more if the column asks for it: a hint of 28 gives 35, a hint of 52 gives
  // 52.
  place->setFixedWidth(std::max(35, column_->sizeHint().width()));
  place->show();
  connect(column_, &LanguageColumn::language_chosen, this, [this](int32_t base) { apply_language(base); });

  // The Types panel's English button.
  if (QWidget* types = window_.findChild<QWidget*>("AdvNavBarPanelFilesExt")) {
    english_types_button_ = new QToolButton(types);
    english_types_button_->setObjectName("AdvToolButton3");
    english_types_button_->setAutoRaise(true);
    english_types_button_->setIcon(language_badge(kEnglishBase));
    english_types_button_->setIconSize(QSize(26, 18));
    if (auto* l = qobject_cast<QBoxLayout*>(types->layout())) l->insertWidget(0, english_types_button_, 0, Qt::AlignLeft);
    connect(english_types_button_, &QToolButton::clicked, this, [this] { apply_language(kEnglishBase); });
    // It is locked and unlocked with the language column.
    place->installEventFilter(this);
  }

  // Top bar: Update, Help, Clean Drive, the donation label, and the menu with the
  // administrator mode.
  auto* update = window_.findChild<QToolButton*>("UpdateAdvToolButton");
  // The window must already hold children with these object names; findChild gives null for a name
  // it does not know, and the pointers are used directly below.
  auto* help = window_.findChild<QToolButton*>("HelpAdvToolButton");
  auto* clean = window_.findChild<QToolButton*>("CleanAdvToolButton");
  auto* wipe = window_.findChild<QToolButton*>("WipeAdvToolButton");
  update->show();
  help->show();
  connect(update, &QToolButton::clicked, this, [this] { open_url(links_.download); });
  connect(help, &QToolButton::clicked, this, &WindowExtras::help_clicked);
  connect(wipe, &QToolButton::clicked, this, &WindowExtras::wipe_clicked);

  auto* donation = window_.findChild<QLabel*>("SoftwareHTMLabel");
  // The href is only a placeholder that makes the label clickable. The handler ignores it and
  // opens links_.donation, as the site and mail labels do with their own addresses.
  donation->setText(QStringLiteral("<a href=\"donation\" style=\"color:#c00000; font-weight:bold; "
                                   "text-decoration:none\">make a 10$ donation</a>"));
  donation->setToolTip(links_.donation.toString());
  donation->setAccessibleName(QStringLiteral("make a 10$ donation"));
  donation->setCursor(Qt::PointingHandCursor);
  connect(donation, &QLabel::linkActivated, this, [this] { open_url(links_.donation); });
  donation->show();

  auto* menu_button = new QToolButton(window_.findChild<QWidget*>("PanelTop"));
  menu_button->setObjectName("MenuToolButton");
  menu_button->setText(QStringLiteral("☰"));
  menu_button->setToolTip(QStringLiteral("Menu"));
  menu_button->setAccessibleName(QStringLiteral("Menu"));
  menu_button->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(menu_button);
  menu->setObjectName("MainMenu");
  // The part after the tab is only shown in the menu's shortcut column. No shortcut is set on the
  // action, because eventFilter handles the key and has to leave it to text fields.
  admin_action_ = menu->addAction(QStringLiteral("Administrator mode\tCtrl+A"));
  admin_action_->setObjectName("AdminModeAction");
  admin_action_->setCheckable(true);
  // triggered comes from the user's choice and not from setChecked(), so
  // set_admin_controls_visible() can update the tick without switching the mode again.
  connect(admin_action_, &QAction::triggered, this, [this] { toggle_admin_mode(); });
  menu_button->setMenu(menu);
  window_.top_bar()->addWidget(menu_button);

  // The site and the support address under the drive tree.
  if (QWidget* drives = window_.drive_panel(); drives && drives->layout()) {
    auto* site = new QLabel(drives);
    site->setObjectName("SiteLabel");
    // Escaped because the label reads its text as HTML, where an & or < in the address would be
    // taken as markup.
    site->setText("<a href=\"site\">" + links_.site.toString().toHtmlEscaped() + "</a>");
    site->setToolTip(links_.site.toString());
    connect(site, &QLabel::linkActivated, this, [this] { open_url(links_.site); });
    auto* mail = new QLabel(drives);
    mail->setObjectName("Label3");
    mail->setText("<a href=\"mail\">mailto:" + links_.mail.toHtmlEscaped() + "</a>");
    mail->setToolTip(links_.mail_url().toString());
    connect(mail, &QLabel::linkActivated, this, [this] { open_url(links_.mail_url()); });
    drives->layout()->addWidget(site);
    drives->layout()->addWidget(mail);
  }

  // The administrator entries of the two pop-up menus.
  connect(window_.list_view()->wipe_action(), &QAction::triggered, this, &WindowExtras::wipe_clicked);
  connect(window_.list_view()->read_mft_action(), &QAction::triggered, this, &WindowExtras::read_mft_clicked);
  connect(window_.drive_panel()->read_first_sector_action(), &QAction::triggered, this,
          &WindowExtras::read_first_sector_clicked);
  // Has to follow the creation of admin_action_, whose tick it sets.
  set_admin_controls_visible(false);

#ifdef NORVEX_HAVE_CLEAN_DIALOG
  // The Clean Disk dialog, created once and only hidden between uses.
  clean_ = new CleanDialog(window_.ui(), window_.results(), window_.volumes(), &window_);
  // exec() blocks here until the dialog closes, while the window goes on handling events through
  // the dialog's own loop.
  connect(clean, &QToolButton::clicked, this, [this] { clean_->exec(); });
  clean->show();
#else
  clean->hide();
#endif
}

// Also serves as the general relabelling step, so the constructor and startup() call it even when
// the language stays the same. The window title is built afresh here, without the administrator
// suffix.
void WindowExtras::apply_language(int32_t base, bool store) {
  UiText& ui = window_.ui();
  column_->relabel(ui);  // every button keeps its own language's name
  ui.current_language = base;
  column_->relabel(ui);  // the header in the new language
  QApplication::setLayoutDirection(layout_direction_for(base));
  window_.apply_texts();
  window_.setWindowTitle(one_blank(product_name() + u8(ui(5))));
  if (auto* version = window_.findChild<QLabel*>("VersionPanel")) version->setText(u8(ui(6)) + file_version());
  if (auto* sort = window_.findChild<QComboBox*>("SortByALComboBox")) {
    const QSignalBlocker quiet(sort);  // the list keeps its order; only the box shows "None"
    sort->setCurrentIndex(0);
  }
  if (english_types_button_) {
    // It switches the whole window to English; it says so.
    const QString english = u8(UiText::text(kEnglishBase, 0));
    english_types_button_->setToolTip(english);
    english_types_button_->setAccessibleName(english);
  }
  window_.filter_dialog()->setWindowTitle(one_blank(product_name() + u8(ui(62))));
#ifdef NORVEX_HAVE_CLEAN_DIALOG
  clean_->relabel(product_name());
#endif
  if (store) settings_.store_language(base);
}

void WindowExtras::startup() {
  if (started_) return;
  // Set before the work, so that a show event arriving during it cannot start a second run.
  started_ = true;
  if (!settings_.exists()) {
    // First start: the desktop's language when it is one of ours; nothing is stored.
    apply_language(startup_language(settings_, desktop_locale()), false);
    window_.destination()->set_folder(documents_);
  } else {
    window_.ui().current_language = settings_.language();
    window_.destination()->set_folder(settings_.path(documents_));
    // Only an on setting is applied; otherwise the box keeps the state the window gave it.
    if (settings_.keep_folders()) window_.destination()->keep_box()->setChecked(true);
    apply_language(window_.ui().current_language);
    // Comes after apply_language(), which sets the title that toggle_admin_mode() saves and
    // extends. The second test is needed because a toggle would switch a mode that is already on
    // off again.
    if (settings_.admin_mode() && !admin_mode()) toggle_admin_mode();
  }
  log(window_.ui()(42) + log_time_text(QDateTime::currentDateTime()).toStdString());

  // Connected only now, so that the set_folder() calls above do not write the loaded folder back
  // through these handlers.
  connect(window_.destination(), &DestinationPanel::folderChanged, this,
          [this](const QString& folder) { settings_.store_path(folder, documents_); });
  // textEdited is sent for the user's typing and not for setText(), so folders set by code do not
  // pass through this handler.
  connect(window_.destination()->folder_edit(), &QLineEdit::textEdited, this,
          [this](const QString& folder) { settings_.store_path(folder, documents_); });
  // clicked, unlike toggled, is not sent by setChecked(), so only the user's own click is stored.
  connect(window_.destination()->keep_box(), &QCheckBox::clicked, this,
          [this](bool on) { settings_.store_keep_folders(on); });
}

bool WindowExtras::eventFilter(QObject* watched, QEvent* event) {
  // The event type is tested first: while the window is being torn down its children still
  // send events here, and the window's own members must not be called then.
  const QEvent::Type type = event->type();
  if (type == QEvent::Show && watched == &window_ && !started_) {
    if (QWindow* handle = window_.windowHandle()) {
      // The constructor may have put the filter on this handle already. Taking it off first leaves
      // it installed once in either case.
      handle->removeEventFilter(this);
      handle->installEventFilter(this);
    }
    startup();
  } else if (type == QEvent::EnabledChange && watched == window_.language_column()) {
    // The English button sits in another panel, so it does not inherit the column's disabled state
    // and has to copy it.
    if (english_types_button_) english_types_button_->setEnabled(window_.language_column()->isEnabled());
  } else if (type == QEvent::KeyPress && watched == window_.windowHandle()) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // In a field that takes text Ctrl+A selects that text, as everywhere else on the desktop.
    if (key->key() == Qt::Key_A && (key->modifiers() & Qt::ControlModifier) && !key->isAutoRepeat() &&
        !takes_text(QApplication::focusWidget())) {
      toggle_admin_mode();
    }
  }
  // The base class returns false, so the event still reaches its receiver, even after Ctrl+A has
  // switched the mode.
  return QObject::eventFilter(watched, event);
}

void WindowExtras::help_clicked() {
  // An unset find_manual counts like an empty path: both lead to the web help.
  const QString page = find_manual ? find_manual() : QString();
  if (page.isEmpty()) {
    open_url(links_.help);
    return;
  }
  if (!manual_) {
    // Qt::Window makes it a separate window although it has a parent; the parent still deletes it.
    // It is built on the first use and kept for later ones.
    manual_ = new QWidget(&window_, Qt::Window);
    manual_->setObjectName("ManualWindow");
    manual_->resize(760, 620);
    auto* layout = new QVBoxLayout(manual_);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* browser = new QTextBrowser(manual_);
    browser->setObjectName("ManualBrowser");
    // Pages of the manual open here; other addresses go to the desktop.
    browser->setOpenLinks(false);
    connect(browser, &QTextBrowser::anchorClicked, this, [this, browser](const QUrl& link) {
      const QUrl target = browser->source().resolved(link);
      // toLocalFile() leaves out the fragment, so "b.html#x" on the page /m/a.html resolves to
      // /m/b.html, passes the test and opens at x.
      if (target.isLocalFile() && target.toLocalFile().endsWith(".html", Qt::CaseInsensitive)) {
        browser->setSource(target);
      } else if (link.isRelative() && link.hasFragment() && link.path().isEmpty()) {
        // Reached for a bare "#x" when the current page's own name does not end in .html, since
        // the test above catches the others.
        browser->scrollToAnchor(link.fragment());
      } else {
        // Local files of other kinds come here too, not just web addresses.
        open_url(target);
      }
    });
    layout->addWidget(browser);
  }
  auto* browser = manual_->findChild<QTextBrowser*>("ManualBrowser");
  // Set on every click, so Help returns to the start page, and the titles below follow a language
  // changed since the last time.
  browser->setSource(QUrl::fromLocalFile(page));
  browser->setAccessibleName(u8(window_.ui()(88)));
  manual_->setWindowTitle(product_name() + " - " + u8(window_.ui()(88)));
  manual_->show();
  manual_->raise();
}

void WindowExtras::toggle_admin_mode() {
  // An empty saved_caption_ means the mode is off, so the title must not be empty when the mode is
  // switched on.
  if (saved_caption_.isEmpty()) {
    saved_caption_ = window_.windowTitle();
    window_.setWindowTitle(saved_caption_ + u8(window_.ui()(61)));
    set_admin_controls_visible(true);
    settings_.store_admin_mode(true);
  } else {
    window_.setWindowTitle(saved_caption_);
    // Cleared only after the title is restored from it; from here admin_mode() gives false.
    saved_caption_.clear();
    set_admin_controls_visible(false);
    settings_.store_admin_mode(false);
  }
}

void WindowExtras::set_admin_controls_visible(bool shown) {
  ResultListView* list = window_.list_view();
  // The separators are switched with their actions, so that no stray lines stay behind in the two
  // menus.
  for (QAction* a : {list->wipe_action(), list->wipe_separator(), list->read_mft_separator(), list->read_mft_action(),
                     window_.drive_panel()->admin_separator(), window_.drive_panel()->read_first_sector_action()}) {
    a->setVisible(shown);
  }
  window_.findChild<QToolButton*>("WipeAdvToolButton")->setVisible(shown);
  // Keeps the menu tick right when the mode was changed by Ctrl+A or by startup() and not through
  // the menu.
  admin_action_->setChecked(shown);
}

void WindowExtras::log(const std::string& text, int kind, bool box) { window_.feedback().out_text(text, kind, box); }

}  // namespace norvex::gui
