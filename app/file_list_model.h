// The result list's model: an owner-data table over the scan results. Row r shows the found
// file at position visible[r] of the table, formatted when the view asks for it; nothing is
// copied. The ticks live in the records; the model keeps the running total of the ticked
// files' sizes and the anchor of shift-click ranges.
#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <cstdint>

#include "i18n/ui_text.h"
#include "base/scan_results.h"

namespace norvex::gui {

class FileListModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { kName, kPath, kStatus, kSize, kCreated, kModified, kFiller, kColumnCount };

  FileListModel(ScanResults& results, const UiText& ui, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // Every role the view's delegate asks for one cell, in one call and one record lookup.
  void multiData(const QModelIndex& index, QModelRoleDataSpan roleDataSpan) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // Takes the visible list's new length (after set_folder_filter); rows() stays what the
  // view was last given, so the table may change under it while an operation runs.
  void show_visible();
  // No rows (a scan is filling the table).
  void clear_rows();
  // While a scan runs: the files found so far, in the order found, added below the rows shown
  // (the view keeps its place). The end of the scan shows the visible list as usual.
  void show_found_so_far();
  int rows() const { return rows_; }

  // The record shown at a row, or null.
  FoundFileRecord* record(int row) const;

  // A left click on a cell: with shift, a tick range from the anchor; without, the tick of
  // a click in the name column. The anchor is the row of the last click.
  void click(int row, int column, bool shift);
  // Space on the selected row.
  void toggle(int row);
  // Over the visible rows only; hidden files keep their ticks.
  void select_all();
  void unselect_all();
  void reverse_selection();
  // After the undelete run cleared a file's tick.
  void untick_processed(const FoundFileRecord& r);
  // A new scan: no ticks, no anchor.
  void reset_ticks();
  // The total counted afresh from the table (after a wipe emptied ticked records).
  void recount_total();
  // Repaints every visible row (after ticks changed under the view).
  void refresh_rows();

  int64_t ticked_total() const { return ticked_total_; }
  int32_t shift_anchor() const { return shift_anchor_; }

  // How often data() or multiData() was asked, and how often for a cell's text, for the
  // benchmark of scrolling.
  mutable uint64_t data_calls = 0;
  mutable uint64_t text_calls = 0;

  // The colour of the Status column for a rating: green "Good" and better, amber "Middle",
  // red "Bad" and "Overwritten", grey for the codes.
  static QColor status_colour(int quality);

 signals:
  void totalChanged(qint64 total);

 private:
  QVariant cell(const FoundFileRecord& f, int column, int role) const;
  void set_tick(FoundFileRecord& r, bool ticked);
  void row_changed(int row);

  ScanResults& results_;
  const UiText& ui_;
  int rows_ = 0;
  int64_t ticked_total_ = 0;
  int32_t shift_anchor_ = -1;
};

}  // namespace norvex::gui
