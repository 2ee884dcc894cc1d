/*
 * Builds a modal dialog whose controls describe a file filter and turns them into one
 * TCustomFilter record. The constructor creates the controls, wires their signals, then fills in
 * the captions and sets which fields are open. The set button reads the controls into a record,
 * emits filterSet and only then accepts, while cancelling emits nothing. The date and size ticks
 * gate editing only: the record carries those values either way, with its on flags telling whether
 * they count.
 */
#include "filter_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace norvex::gui {

namespace {
QString u8(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// 1899-12-30 itself gives 0, 1900-01-01 gives 2, and earlier dates come out negative. An invalid
// date also gives 0, because daysTo returns 0 for one.
double FilterDialog::day_count(const QDate& date) { return static_cast<double>(QDate(1899, 12, 30).daysTo(date)); }

// Keeps a reference to the texts, so the UiText object must outlive the dialog.
FilterDialog::FilterDialog(const UiText& ui, QWidget* parent) : QDialog(parent), ui_(ui) {
  setObjectName("T_fileterForm");
  setModal(true);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

  auto* panel = new QFrame(this);
  panel->setFrameShape(QFrame::StyledPanel);
  auto* grid = new QGridLayout(panel);

  name_check_ = new QCheckBox(panel);
  name_check_->setObjectName("NameHTMLCheckBox");
  name_edit_ = new QLineEdit(panel);
  name_edit_->setObjectName("NameAdvEdit");
  name_edit_->setMaxLength(255);
  // textEdited fires for the user's typing but not for setText, so filling the field from code
  // leaves the tick alone. Emptying the field does not untick it either.
  connect(name_edit_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (!text.isEmpty()) name_check_->setChecked(true);
  });
  grid->addWidget(name_check_, 0, 0, 1, 4);
  grid->addWidget(name_edit_, 1, 0, 1, 4);

  date_check_ = new QCheckBox(panel);
  date_check_->setObjectName("DateHTMLCheckBox");
  date_kind_ = new QComboBox(panel);
  date_kind_->setObjectName("DateALComboBox");
  // Two blank rows hold the places that apply_texts fills, since setItemText changes only rows
  // that already exist.
  date_kind_->addItems({QString(), QString()});
  from_label_ = new QLabel(panel);
  from_label_->setObjectName("FromHTMLStaticText");
  from_ = new QDateEdit(QDate::currentDate().addMonths(-1), panel);
  from_->setObjectName("FromDateDBAdvSpinEdit");
  from_->setCalendarPopup(true);
  from_->setDisplayFormat("yyyy-MM-dd");
  to_label_ = new QLabel(panel);
  to_label_->setObjectName("ToHTMLStaticText");
  to_ = new QDateEdit(QDate::currentDate(), panel);
  to_->setObjectName("ToDateDBAdvSpinEdit");
  to_->setCalendarPopup(true);
  to_->setDisplayFormat("yyyy-MM-dd");
  from_label_->setBuddy(from_);
  to_label_->setBuddy(to_);
  grid->addWidget(date_check_, 2, 0, 1, 4);
  grid->addWidget(date_kind_, 3, 0, 1, 4);
  grid->addWidget(from_label_, 4, 0);
  grid->addWidget(from_, 4, 1);
  grid->addWidget(to_label_, 4, 2);
  grid->addWidget(to_, 4, 3);

  size_check_ = new QCheckBox(panel);
  size_check_->setObjectName("SizeHTMLCheckBox");
  size_mode_ = new QComboBox(panel);
  size_mode_->setObjectName("SizeALComboBox");
  size_mode_->addItems({QString(), QString()});
  size_ = new QSpinBox(panel);
  size_->setObjectName("SizeDBAdvSpinEdit");
  size_->setRange(0, 999999);
  size_->setSingleStep(100);
  kb_label_ = new QLabel("Kb", panel);
  kb_label_->setBuddy(size_);
  grid->addWidget(size_check_, 5, 0, 1, 4);
  grid->addWidget(size_mode_, 6, 0, 1, 2);
  grid->addWidget(size_, 6, 2);
  grid->addWidget(kb_label_, 6, 3);

  overwritten_ = new QCheckBox(panel);
  overwritten_->setObjectName("OverwrittenHTMLCheckBox");
  temporary_ = new QCheckBox(panel);
  temporary_->setObjectName("TemporaryHTMLCheckBox");
  grid->addWidget(overwritten_, 7, 0, 1, 4);
  grid->addWidget(temporary_, 8, 0, 1, 4);

  set_ = new QPushButton(this);
  set_->setObjectName("SetAdvToolButton");
  set_->setDefault(true);
  cancel_ = new QPushButton(this);
  cancel_->setObjectName("CancelAdvToolButton");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(set_);
  buttons->addWidget(cancel_);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(panel);
  layout->addLayout(buttons);

  for (QCheckBox* box : {name_check_, date_check_, size_check_}) {
    connect(box, &QCheckBox::toggled, this, &FilterDialog::update_enabled);
  }
  connect(set_, &QPushButton::clicked, this, [this] {
    emit filterSet(filter_from_controls());
    accept();
  });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  apply_texts();
  // The boxes start unticked and toggled has not fired yet; without this call the date and size
  // fields would start open.
  update_enabled();
}

// Can be called again when the language changes. Both combo boxes then return to their first
// entry, while ticks, dates, size and name stay as they were.
void FilterDialog::apply_texts() {
  setWindowTitle("Norvex" + u8(ui_(62)));
  name_check_->setText(u8(ui_(63)));
  name_edit_->setAccessibleName(u8(ui_(63)));
  date_check_->setText(u8(ui_(64)));
  date_kind_->setItemText(0, u8(ui_(67)));
  date_kind_->setItemText(1, u8(ui_(68)));
  date_kind_->setCurrentIndex(0);
  date_kind_->setAccessibleName(u8(ui_(64)));
  from_label_->setText(u8(ui_(65)));
  from_->setAccessibleName(u8(ui_(65)));
  to_label_->setText(u8(ui_(66)));
  to_->setAccessibleName(u8(ui_(66)));
  size_check_->setText(u8(ui_(69)));
  size_mode_->setItemText(0, u8(ui_(70)));
  size_mode_->setItemText(1, u8(ui_(71)));
  size_mode_->setCurrentIndex(0);
  size_mode_->setAccessibleName(u8(ui_(69)));
  size_->setAccessibleName(u8(ui_(69)) + " (Kb)");
  overwritten_->setText(u8(ui_(114)));
  temporary_->setText(u8(ui_(115)));
  set_->setText(u8(ui_(86)));
  cancel_->setText(u8(ui_(87)));
}

void FilterDialog::update_enabled() {
  // The name field stays open: typing a name part turns its test on.
  name_edit_->setEnabled(true);
  const bool date = date_check_->isChecked();
  date_kind_->setEnabled(date);
  from_->setEnabled(date);
  to_->setEnabled(date);
  const bool size = size_check_->isChecked();
  size_mode_->setEnabled(size);
  size_->setEnabled(size);
}

TCustomFilter FilterDialog::filter_from_controls() const {
  TCustomFilter f;
  f.name_on = name_check_->isChecked();
  f.name_part = name_edit_->text().toStdString();
  f.date_on = date_check_->isChecked();
  // With no current item the index is -1, which would become 255 in a uint8_t; max turns it into
  // 0.
  f.date_kind = static_cast<uint8_t>(std::max(0, date_kind_->currentIndex()));
  f.date_from = day_count(from_->date());
  // Stretches the end to just under a millisecond before the next midnight, so the last day counts
  // whole: 1900-01-01 gives 2.99999999. The same date in both fields spans that one day.
  f.date_to = day_count(to_->date()) + 0.99999999;
  f.size_on = size_check_->isChecked();
  f.size_mode = static_cast<uint8_t>(std::max(0, size_mode_->currentIndex()));
  // The box counts units of 1024 bytes, so 100 becomes 102400. Widening before the multiplication
  // keeps the product exact even if the box's range is raised.
  f.size_bound = static_cast<int64_t>(size_->value()) * 1024;
  f.hide_overwritten = overwritten_->isChecked();
  f.hide_temporary = temporary_->isChecked();
  return f;
}

// Runs at every show, so a place the user dragged the dialog to is not kept. A parent at (100, 50)
// puts it at (500, 180).
void FilterDialog::showEvent(QShowEvent* e) {
  // Beside the main window's top-left corner, as the dialog always opened.
  if (QWidget* main = parentWidget()) move(main->geometry().topLeft() + QPoint(400, 130));
  QDialog::showEvent(e);
}

}  // namespace norvex::gui
