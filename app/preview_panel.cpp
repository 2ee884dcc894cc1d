/*
 * Shows the log or the selected file's content under a strip with two tabs. show_preview tries the
 * bytes as a picture, then as text, and falls back to a hex dump; the text test and the text shown
 * use the same decoder and limit, so what was judged is what appears. set_strip redraws the tabs
 * from preview_active_, while kind_ records what the last preview turned out to be. The strip's
 * Status press is handled here, but its Preview press is left to the panel's owner, who has to
 * supply the bytes.
 */
#include "preview_panel.h"

#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QStringDecoder>
#include <QToolButton>
#include <QVBoxLayout>

namespace norvex::gui {

namespace {

QString u8(const std::string& s) { return QString::fromStdString(s); }

// FF FE marks little-endian text and FE FF big-endian; content shorter than two bytes has no mark.
bool utf16_mark(const std::vector<uint8_t>& b) {
  return b.size() >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF));
}

QString decode_text(const std::vector<uint8_t>& bytes) {
  // Longer content is cut at 65536 bytes, which may fall inside a character.
  const std::size_t n = std::min(bytes.size(), kPreviewTextBytes);
  const QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(n));
  if (utf16_mark(bytes)) {
    QStringDecoder d(bytes[0] == 0xFF ? QStringDecoder::Utf16LE : QStringDecoder::Utf16BE);
    // The mark has already given the byte order, so decoding starts after it: FF FE 41 00 becomes
    // "A".
    return d(raw.mid(2));
  }
  // Invalid bytes become replacement characters here instead of an error, which is why
  // looks_like_text runs a strict decoder of its own.
  return QString::fromUtf8(raw);
}

}  // namespace

bool looks_like_text(const std::vector<uint8_t>& bytes) {
  // Empty content is not text, so show_preview ends with an empty hex dump for it.
  if (bytes.empty()) return false;
  const QString text = decode_text(bytes);
  // Marked content skips the strict check, since its first bytes FF and FE never occur in valid
  // UTF-8.
  if (!utf16_mark(bytes)) {
    // A stateful decoder keeps a character cut at the preview's limit as pending input
    // rather than an error; anything else that is not UTF-8 is not text.
    QStringDecoder strict(QStringDecoder::Utf8);
    const std::size_t n = std::min(bytes.size(), kPreviewTextBytes);
    (void)strict(QByteArrayView(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(n)));
    if (strict.hasError()) return false;
  }
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u == '\t' || u == '\n' || u == '\r' || u == '\f') continue;
    // Rejects the control characters below space, DEL, and U+0080 to U+009F, so a single zero
    // character makes the content a hex dump. The replacement character left by a cut at the limit
    // lies above these ranges and passes.
    if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0)) return false;
  }
  return true;
}

QString hex_dump(const std::vector<uint8_t>& bytes) {
  const std::size_t n = std::min(bytes.size(), kPreviewHexBytes);
  QString out;
  // A full line takes 77 characters: 10 for the offset, 49 for the bytes with their middle gap, 1
  // blank, 16 characters and the line break. With 80 a line, 4096 bytes reserve 257 * 80 = 20560,
  // so the string need not grow.
  out.reserve(static_cast<qsizetype>(n / 16 + 1) * 80);
  for (std::size_t line = 0; line < n; line += 16) {
    out += QString("%1  ").arg(line, 8, 16, QChar('0'));
    QString chars;
    for (std::size_t i = line; i < line + 16; ++i) {
      if (i < n) {
        out += QString("%1 ").arg(bytes[i], 2, 16, QChar('0'));
        chars += bytes[i] >= 0x20 && bytes[i] < 0x7F ? QChar(bytes[i]) : QChar('.');
      } else {
        // Pads a short last line so that its character column stays aligned: 18 bytes give a
        // second line with 2 values and 14 of these blanks.
        out += "   ";
      }
      if (i == line + 7) out += ' ';
    }
    out += ' ' + chars + '\n';
  }
  return out;
}

// A picture drawn as large as the area allows, keeping its proportions. A picture smaller than
// the area keeps its own size unless `fit` is on, which enlarges it to the area. A double click
// asks for the other way.
class PictureView : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  void set_image(QImage image) {
    image_ = std::move(image);
    update();
  }
  const QImage& image() const { return image_; }
  void set_fit(bool fit) {
    fit_ = fit;
    update();
  }
  // Scales when the picture is too large in either direction or fit_ is on, then centres it. A
  // 4000 x 3000 picture in an 800 x 400 view becomes 533 x 400 at x = 133, y = 0.
  QRect target() const {
    if (image_.isNull()) return {};
    QSize s = image_.size();
    if (fit_ || s.width() > width() || s.height() > height()) s.scale(size(), Qt::KeepAspectRatio);
    return QRect((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height());
  }

 signals:
  void doubleClicked();

 protected:
  void paintEvent(QPaintEvent*) override {
    if (image_.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target(), image_);
  }
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && !image_.isNull()) emit doubleClicked();
  }

 private:
  QImage image_;
  bool fit_ = false;
};

StatusStrip::StatusStrip(QWidget* parent) : QLabel(parent) {
  setObjectName("HTMLabelStatus");
  setTextFormat(Qt::RichText);
  // Without this the label would not paint the gradient set as its Window brush below.
  setAutoFillBackground(true);
  setMinimumHeight(25);
  QPalette pal = palette();
  QLinearGradient g(0, 0, 0, 25);
  g.setColorAt(0, QColor(0x5b, 0x84, 0xb8));
  g.setColorAt(1, QColor(0x2f, 0x55, 0x86));
  pal.setBrush(QPalette::Window, g);
  setPalette(pal);
  setCursor(Qt::PointingHandCursor);
}

void StatusStrip::show_state(const QString& status, const QString& preview, bool preview_active) {
  // The label renders rich text, so captions are escaped; a "&" or "<" in a translation would
  // otherwise be read as markup.
  auto word = [](const QString& w, bool bold) {
    const QString inner = bold ? "<b>" + w.toHtmlEscaped() + "</b>" : w.toHtmlEscaped();
    return "<font color=\"#FFFFFF\">" + inner + "</font>";
  };
  // Non-breaking spaces, because rich text collapses ordinary ones. The press boundary is the
  // fixed kSplitX, not measured from this text, so check it when changing the spacing.
  setText(QString("&nbsp;").repeated(4) + word(status, !preview_active) + QString("&nbsp;").repeated(19) +
          word(preview, preview_active));
  // Screen readers get the plain captions instead of the markup.
  setAccessibleName(status + " / " + preview);
}

void StatusStrip::mousePressEvent(QMouseEvent* e) {
  if (e->position().x() >= kSplitX) emit previewPressed();
  else emit statusPressed();
}

PreviewPanel::PreviewPanel(const UiText& ui, QWidget* parent) : QWidget(parent), ui_(ui) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  strip_ = new StatusStrip(this);
  layout->addWidget(strip_);

  pages_ = new QStackedWidget(this);
  pages_->setObjectName("PanelBottom");
  log_ = new QPlainTextEdit(pages_);
  log_->setObjectName("AdvMemo");
  log_->setReadOnly(true);
  log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  pages_->addWidget(log_);

  preview_page_ = new QWidget(pages_);
  preview_page_->setObjectName("PreviewPage");
  auto* pl = new QVBoxLayout(preview_page_);
  pl->setContentsMargins(0, 0, 0, 0);
  message_ = new QLabel(preview_page_);
  message_->setObjectName("PreviewStatusHTMLabel");
  message_->setTextFormat(Qt::RichText);
  message_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  message_->setStyleSheet("color: #c00000; font-weight: bold; padding-top: 26px;");
  fit_ = new QToolButton(preview_page_);
  fit_->setObjectName("PreviewFitButton");
  fit_->setCheckable(true);
  fit_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  picture_ = new PictureView(preview_page_);
  picture_->setObjectName("PreviewPicture");
  picture_->setAccessibleName(u8(ui_(22)));
  text_ = new QPlainTextEdit(preview_page_);
  text_->setObjectName("PreviewText");
  text_->setReadOnly(true);
  text_->setAccessibleName(u8(ui_(22)));
  pl->addWidget(message_);
  pl->addWidget(fit_, 0, Qt::AlignLeft);
  pl->addWidget(picture_, 1);
  pl->addWidget(text_, 1);
  pages_->addWidget(preview_page_);
  layout->addWidget(pages_, 1);

  connect(strip_, &StatusStrip::statusPressed, this, &PreviewPanel::show_status);
  connect(fit_, &QToolButton::toggled, picture_, &PictureView::set_fit);
  // A double click goes through the button, which then calls set_fit, so the button's checked
  // state and the view cannot disagree. The choice also carries over to the next picture.
  connect(picture_, &PictureView::doubleClicked, fit_, &QToolButton::toggle);
  fit_->hide();
  show_status();
}

QImage PreviewPanel::shown_picture() const { return picture_->image(); }

// Also empty while the Status page is up, since the picture view is then not visible.
QRect PreviewPanel::picture_rect() const { return picture_->isVisible() ? picture_->target() : QRect(); }

void PreviewPanel::apply_texts() {
  set_strip();
  fit_->setText(u8(ui_(207)));
  fit_->setAccessibleName(u8(ui_(207)));
  fit_->setToolTip(u8(ui_(208)));
  fit_->setAccessibleDescription(u8(ui_(208)));
  log_->setAccessibleName(u8(ui_(21)));
}

void PreviewPanel::set_strip() { strip_->show_state(u8(ui_(21)), u8(ui_(22)), preview_active_); }

// Leaves kind_ and the loaded content alone, so shown_kind still names the last preview while the
// log is on view.
void PreviewPanel::show_status() {
  preview_active_ = false;
  set_strip();
  pages_->setCurrentWidget(log_);
  message_->hide();
}

void PreviewPanel::clear_message() {
  message_->clear();
  message_->hide();
}

void PreviewPanel::show_preview(const PreviewBytes& content) {
  preview_active_ = true;
  set_strip();
  pages_->setCurrentWidget(preview_page_);
  // Everything is emptied and hidden first; each branch below then shows just the widgets it
  // needs, and nothing of the previous file remains.
  message_->clear();
  picture_->set_image({});
  text_->clear();
  picture_->hide();
  fit_->hide();
  text_->hide();
  message_->hide();
  kind_ = PreviewKind::None;
  if (!content.readable) {
    message_->setText("<p align=\"center\">" + u8(ui_(76)).toHtmlEscaped() + "</p>");
    message_->show();
    return;
  }
  QImage image;
  // Pictures come before text, so a loadable format that is itself plain text, such as XPM,
  // appears as a picture.
  if (image.loadFromData(content.bytes.data(), static_cast<int>(content.bytes.size()))) {
    kind_ = PreviewKind::Picture;
    picture_->set_image(std::move(image));
    picture_->show();
    fit_->show();
  } else if (looks_like_text(content.bytes)) {
    kind_ = PreviewKind::Text;
    text_->setPlainText(decode_text(content.bytes));
    text_->show();
  } else {
    kind_ = PreviewKind::Hex;
    QFont mono("monospace");
    mono.setStyleHint(QFont::Monospace);
    text_->setFont(mono);
    text_->setPlainText(hex_dump(content.bytes));
    text_->show();
  }
  // Text and hex share one widget; this takes back the monospace font a previous hex dump left on
  // it.
  if (kind_ == PreviewKind::Text) text_->setFont(font());
}

}  // namespace norvex::gui

#include "preview_panel.moc"
