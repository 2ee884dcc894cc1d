/*
 * Shows and edits the destination folder and the total size of the ticked files. The path lives
 * only in the line edit: the chooser and set_folder write it there, and folder() and the open link
 * read it back when asked. A change by code and a finished edit by the user both end in
 * folderChanged. apply_texts fetches the captions by number and can run again after construction,
 * so the last total is kept to be redrawn. New captions and new widths both lead to fit_caption,
 * which moves the caption between two rows.
 */
#include "destination_panel.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QResizeEvent>
#include <QStandardPaths>
#include <QToolButton>
#include <QUrl>
#include <algorithm>

#include "recovery/size_text.h"

namespace norvex::gui {

namespace {
QString u8(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

DestinationPanel::DestinationPanel(const UiText& ui, QWidget* parent) : QWidget(parent), ui_(ui) {
  setObjectName("SelectFolderPanel");
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 2, 4, 2);
  keep_ = new QCheckBox(this);
  keep_->setObjectName("KeepFolderHTMLCheckBox");
  caption_ = new QLabel(this);
  caption_->setObjectName("UndelHTMLStaticText");
  edit_ = new QLineEdit(this);
  edit_->setObjectName("SaveAdvDirectoryEdit");
  edit_->setText(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
  caption_->setBuddy(edit_);
  browse_ = new QToolButton(this);
  browse_->setObjectName("SaveAdvDirectoryEditButton");
  browse_->setText("...");
  open_ = new QLabel(this);
  open_->setObjectName("OpenLabel");
  open_->setTextFormat(Qt::RichText);
  open_->setCursor(Qt::PointingHandCursor);
  open_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  total_ = new QLabel(this);
  total_->setObjectName("TotalFilesizeHTMLStaticText");
  total_->setTextFormat(Qt::RichText);
  total_->hide();

  // Two rows: the folder with its buttons across the whole width, then the check box and the
  // total; so a narrow window still leaves the folder field room.
  layout->setDirection(QBoxLayout::TopToBottom);
  layout->setSpacing(2);
  // The caption sits before the folder, or above it when the two would not fit side by side.
  caption_row_ = new QHBoxLayout;
  auto* folder_row = new QHBoxLayout;
  folder_row_ = folder_row;
  folder_row->addWidget(caption_);
  folder_row->addWidget(edit_, 1);
  folder_row->addWidget(browse_);
  folder_row->addWidget(open_);
  auto* options_row = new QHBoxLayout;
  options_row->addWidget(keep_);
  options_row->addStretch(1);
  options_row->addWidget(total_);
  layout->addLayout(caption_row_);
  layout->addLayout(folder_row);
  layout->addLayout(options_row);
  edit_->setMinimumWidth(140);

  connect(browse_, &QToolButton::clicked, this, [this] {
    const QString chosen = QFileDialog::getExistingDirectory(this, "Select Directory", edit_->text());
    if (!chosen.isEmpty()) set_folder(chosen);
  });
  // A typed or pasted folder counts once the user presses Enter or leaves the field.
  connect(edit_, &QLineEdit::editingFinished, this, [this] { emit folderChanged(edit_->text()); });
  // A default that the owner may replace or empty; the link handler tests it first, since calling
  // an empty std::function throws.
  open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  connect(open_, &QLabel::linkActivated, this, [this] {
    if (open_url) open_url(QUrl::fromLocalFile(edit_->text()));
  });
  // Comes last because it writes to the child widgets and measures the two rows; before their
  // creation it would follow null pointers.
  apply_texts();
}

QString DestinationPanel::folder() const { return edit_->text(); }

// Compares the panel's width with what one row needs, counting the folder field at its minimum.
// With a caption of 120, field 140, buttons 24 and 60, three gaps of 6 and margins of 4 and 4, the
// row needs 370: at 370 the caption stays beside, at 369 it moves above. It is moved only when its
// place changes, so repeated resizes leave the layout alone.
void DestinationPanel::fit_caption() {
  const QMargins m = layout()->contentsMargins();
  const int spacing = std::max(0, folder_row_->spacing());
  const int beside = caption_->sizeHint().width() + edit_->minimumWidth() + browse_->sizeHint().width() +
                     open_->sizeHint().width() + 3 * spacing + m.left() + m.right();
  const bool above = beside > width();
  const bool is_above = caption_row_->indexOf(caption_) >= 0;
  if (above && !is_above) {
    folder_row_->removeWidget(caption_);
    caption_row_->addWidget(caption_);
  } else if (!above && is_above) {
    caption_row_->removeWidget(caption_);
    folder_row_->insertWidget(0, caption_);
  }
}

void DestinationPanel::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  fit_caption();
}

// QLineEdit::setText does not raise editingFinished, so the signal is sent here; it goes out even
// when the folder is the same as before.
void DestinationPanel::set_folder(const QString& folder) {
  edit_->setText(folder);
  emit folderChanged(folder);
}

bool DestinationPanel::keep_folders() const { return keep_->isChecked(); }

void DestinationPanel::set_folder_enabled(bool enabled) {
  edit_->setEnabled(enabled);
  browse_->setEnabled(enabled);
}

// A negative total counts as 0 and hides the label. The label shows rich text, so caption and size
// are escaped before the bold tags go round the size.
void DestinationPanel::show_total(int64_t total) {
  total_bytes_ = std::max<int64_t>(0, total);
  if (total_bytes_ > 0) {
    total_->setText(u8(ui_(91)).toHtmlEscaped() + " <b>" + u8(size_text(total_bytes_)).toHtmlEscaped() + "</b>");
    total_->show();
  } else {
    total_->hide();
  }
}

void DestinationPanel::apply_texts() {
  keep_->setText(u8(ui_(90)));
  caption_->setText(u8(ui_(23)));
  edit_->setAccessibleName(u8(ui_(23)));
  browse_->setToolTip("Select Directory");
  browse_->setAccessibleName("Select Directory");
  open_->setText("<a href=\"open\"><b>" + u8(ui_(24)).toHtmlEscaped() + "</b></a>");
  open_->setAccessibleName(u8(ui_(24)));
  show_total(total_bytes_);
  fit_caption();
}

}  // namespace norvex::gui
