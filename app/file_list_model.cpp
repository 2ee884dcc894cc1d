/*
 * Serves the result table to the view from the shared scan results without holding cell text. A
 * row passes through two steps: the visible list gives a position, and the position gives the
 * record; cell() then formats what the role asks for. The row count is a separate number that
 * changes only inside the model's reset and insert calls, so the view stays in step while the
 * results change beneath it. Ticks are written through set_tick, which keeps the running total
 * right, and the public commands then announce the total and repaint where needed.
 */
#include "file_list_model.h"

#include <QGuiApplication>

#include "recovery/date_text.h"
#include "recovery/size_text.h"

namespace norvex::gui {

namespace {

QString u8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The formatter returns the length it wrote, and only that many characters are taken, so the text
// needs no closing zero.
QString date_cell(bool found_by_content, double days) {
  char text[kDateTextMax];
  const std::size_t n = format_file_date(found_by_content, days, text);
  return QString::fromLatin1(text, static_cast<qsizetype>(n));
}

}  // namespace

FileListModel::FileListModel(ScanResults& results, const UiText& ui, QObject* parent)
    : QAbstractTableModel(parent), results_(results), ui_(ui) {}

int FileListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int FileListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumnCount; }

// Checks the row against both the count given to the view and the present visible list, then the
// position against the table, since either may have shrunk since the last reset. Callers must
// expect null.
FoundFileRecord* FileListModel::record(int row) const {
  if (row < 0 || row >= rows_ || static_cast<std::size_t>(row) >= results_.visible.size()) return nullptr;
  const int32_t position = results_.visible[static_cast<std::size_t>(row)];
  if (position < 0 || position >= results_.found.found_count()) return nullptr;
  return &results_.found[static_cast<std::size_t>(position)];
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
  ++data_calls;
  const FoundFileRecord* f = record(index.row());
  return f ? cell(*f, index.column(), role) : QVariant();
}

// A row without a record still sets each role, to an empty value, so nothing stale stays in the
// span.
void FileListModel::multiData(const QModelIndex& index, QModelRoleDataSpan roleDataSpan) const {
  ++data_calls;
  const FoundFileRecord* f = record(index.row());
  for (QModelRoleData& d : roleDataSpan) d.setData(f ? cell(*f, index.column(), d.role()) : QVariant());
}

// The limits belong to the better class: 67 is green, 66 and 34 are amber, 33 and 0 are red, and
// -1 is grey.
QColor FileListModel::status_colour(int quality) {
  // Green where the content can be expected whole, amber for part of it, red for little or
  // none; the codes without a percentage in grey.
  if (quality >= 67) return QColor(0x1b, 0x7f, 0x2a);
  if (quality >= 34) return QColor(0xb0, 0x6a, 0x00);
  if (quality >= 0) return QColor(0xc0, 0x1c, 0x1c);
  return QColor(0x70, 0x70, 0x70);
}

// Roles that need no text are answered first, so a repaint of ticks or colours costs no formatting
// and does not raise text_calls. Screen readers get the same text as the display but without the
// direction marks.
QVariant FileListModel::cell(const FoundFileRecord& f, int column, int role) const {
  if (role == Qt::CheckStateRole) {
    if (column != kName) return {};
    return f.ticked ? Qt::Checked : Qt::Unchecked;
  }
  if (role == Qt::TextAlignmentRole && column == kSize) {
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  }
  if (role == Qt::ForegroundRole && column == kStatus) return status_colour(f.quality);
  if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) return {};
  ++text_calls;
  // In a right-to-left window names and paths keep their own direction and sizes and dates
  // read left to right, each isolated from the cell's direction ("8 Kb", not "Kb 8").
  const bool rtl = role == Qt::DisplayRole && QGuiApplication::layoutDirection() == Qt::RightToLeft;
  auto own = [rtl](QString t) { return rtl ? QChar(0x2068) + t + QChar(0x2069) : t; };        // FSI .. PDI
  auto ltr = [rtl](QString t) { return rtl ? QChar(0x2066) + t + QChar(0x2069) : t; };        // LRI .. PDI
  switch (column) {
    case kName: return own(u8(f.name));
    case kPath: return own(u8(f.path));
    case kStatus: {
      // A negative message number means the rating has no text, and the cell stays empty.
      const int message = quality_message(f.quality);
      return message < 0 ? QString() : u8(ui_(message));
    }
    case kSize: return ltr(u8(size_text(f.size)));
    case kCreated: return ltr(date_cell(f.by_content, f.created));
    case kModified: return ltr(date_cell(f.by_content, f.modified));
    default: return {};
  }
}

// The captions follow the column order: Size is column 3 and so takes text 30, and Date Modified,
// column 5, takes text 32. Reordering the columns breaks this.
QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // "Filename" is text 27, then Path, Status, Size, Date Created, Date Modified; the filler
  // column has no caption.
  if (section >= kName && section <= kModified) return u8(ui_(27 + section));
  return QString();
}

Qt::ItemFlags FileListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  // Ticks are set by the click rules below, never by the view on its own.
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// Call it once the visible list is final; the reset makes the view drop its selection and current
// row.
void FileListModel::show_visible() {
  beginResetModel();
  rows_ = static_cast<int>(results_.visible.size());
  endResetModel();
}

void FileListModel::clear_rows() {
  beginResetModel();
  rows_ = 0;
  endResetModel();
}

// Relies on rows already shown being in found order, as after clear_rows. With 10 rows shown and
// 13 files found, positions 10 to 12 are appended and rows 10 to 12 announced. The count changes
// between the begin and end calls, as Qt requires.
void FileListModel::show_found_so_far() {
  const int32_t found = results_.found.found_count();
  if (found <= rows_) return;
  results_.visible.resize(static_cast<std::size_t>(found));
  for (int32_t p = rows_; p < found; ++p) results_.visible[static_cast<std::size_t>(p)] = p;
  beginInsertRows({}, rows_, found - 1);
  rows_ = found;
  endInsertRows();
}

// The early return keeps the total exact: ticking a ticked file of 4096 bytes again must not add
// 4096 twice.
void FileListModel::set_tick(FoundFileRecord& r, bool ticked) {
  if (r.ticked == ticked) return;
  r.ticked = ticked;
  ticked_total_ += ticked ? r.size : -r.size;
}

void FileListModel::row_changed(int row) {
  const QModelIndex i = index(row, kName);
  emit dataChanged(i, i, {Qt::CheckStateRole});
}

// With the anchor at 2, a shift-click on an unticked row 5 ticks it and gives rows 4, 3 and 2 the
// same state, whatever they had. With no anchor, row 3 leads down to row 0. A shift-click moves
// the anchor in any column; a plain click does so only in the name column.
void FileListModel::click(int row, int column, bool shift) {
  if (shift) {
    FoundFileRecord* first = record(row);
    if (column == kName && first) {
      set_tick(*first, !first->ticked);
      const bool tick = first->ticked;
      // From the clicked row towards the anchor (down to row 0 when there is none).
      const int step = shift_anchor_ >= 0 && shift_anchor_ >= row ? 1 : -1;
      const int end = shift_anchor_ >= 0 ? shift_anchor_ : 0;
      for (int r = row + step; step > 0 ? r <= end : r >= end; r += step) {
        if (FoundFileRecord* f = record(r)) set_tick(*f, tick);
      }
      // The anchor may lie beyond a list that has become shorter, so the repainted range is cut to
      // the present rows.
      const int lo = std::max(0, std::min(row, end));
      const int hi = std::min(rows_ - 1, std::max(row, end));
      if (lo <= hi) emit dataChanged(index(lo, kName), index(hi, kName), {Qt::CheckStateRole});
    }
    shift_anchor_ = row;
  } else if (FoundFileRecord* f = record(row); f && column == kName) {
    set_tick(*f, !f->ticked);
    row_changed(row);
    shift_anchor_ = row;
  }
  emit totalChanged(ticked_total_);
}

void FileListModel::toggle(int row) {
  if (FoundFileRecord* f = record(row)) {
    set_tick(*f, !f->ticked);
    row_changed(row);
  }
  emit totalChanged(ticked_total_);
}

// Ticks the whole list first and repaints once, instead of one signal per row.
void FileListModel::select_all() {
  for (int r = 0; r < rows_; ++r) {
    if (FoundFileRecord* f = record(r)) set_tick(*f, true);
  }
  refresh_rows();
  emit totalChanged(ticked_total_);
}

void FileListModel::unselect_all() {
  for (int r = 0; r < rows_; ++r) {
    if (FoundFileRecord* f = record(r)) set_tick(*f, false);
  }
  refresh_rows();
  emit totalChanged(ticked_total_);
}

void FileListModel::reverse_selection() {
  for (int r = 0; r < rows_; ++r) {
    if (FoundFileRecord* f = record(r)) set_tick(*f, !f->ticked);
  }
  refresh_rows();
  emit totalChanged(ticked_total_);
}

// set_tick would return early here and leave the total as it was, so the size is taken off
// directly. Call it once per cleared record, with its size unchanged.
void FileListModel::untick_processed(const FoundFileRecord& r) {
  // The run has already cleared the record's tick; only the total follows.
  ticked_total_ -= r.size;
  emit totalChanged(ticked_total_);
}

// Resets only the model's own numbers; ticks still set in the records would no longer be in the
// total.
void FileListModel::reset_ticks() {
  ticked_total_ = 0;
  shift_anchor_ = -1;
  emit totalChanged(ticked_total_);
}

// Runs over the whole table, hidden files included, and passes over records with an empty name.
void FileListModel::recount_total() {
  int64_t total = 0;
  for (const FoundFileRecord& r : results_.found.entries()) {
    if (r.ticked && !r.name.empty()) total += r.size;
  }
  ticked_total_ = total;
  emit totalChanged(ticked_total_);
}

// An empty list is skipped because its last row would be -1, which gives no valid index. Without a
// role list the signal covers all roles.
void FileListModel::refresh_rows() {
  if (rows_ > 0) emit dataChanged(index(0, 0), index(rows_ - 1, kColumnCount - 1));
}

}  // namespace norvex::gui
