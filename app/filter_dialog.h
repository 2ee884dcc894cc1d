// The filter dialog: a part of the name, a date range, a size bound and the two hide options.
// "Set Filter" hands the whole record to the window; "Cancel" closes it and changes nothing
// but keeps what was typed. Created once and only hidden between uses.
#pragma once

#include <QDialog>

#include "filter/custom_filter.h"
#include "i18n/ui_text.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace norvex::gui {

class FilterDialog : public QDialog {
  Q_OBJECT
 public:
  FilterDialog(const UiText& ui, QWidget* parent = nullptr);

  // The record the controls describe, as "Set Filter" stores it.
  TCustomFilter filter_from_controls() const;
  void apply_texts();

  // Day count (days since 1899-12-30) of a calendar date at midnight.
  static double day_count(const QDate& date);

 signals:
  // "Set Filter" was pressed with this record.
  void filterSet(const norvex::TCustomFilter& filter);

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void update_enabled();

  const UiText& ui_;
  QCheckBox* name_check_ = nullptr;
  QLineEdit* name_edit_ = nullptr;
  QCheckBox* date_check_ = nullptr;
  QComboBox* date_kind_ = nullptr;
  QLabel* from_label_ = nullptr;
  QDateEdit* from_ = nullptr;
  QLabel* to_label_ = nullptr;
  QDateEdit* to_ = nullptr;
  QCheckBox* size_check_ = nullptr;
  QComboBox* size_mode_ = nullptr;
  QSpinBox* size_ = nullptr;
  QLabel* kb_label_ = nullptr;
  QCheckBox* overwritten_ = nullptr;
  QCheckBox* temporary_ = nullptr;
  QPushButton* set_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

}  // namespace norvex::gui
