// The bottom of the right pane: a strip with two tabs, "Status" and "Preview", over either the
// log or the preview of the selected file. The preview shows what a restore would give: a
// picture scaled down to fit (or, on request, up to the panel's size), the start of a text, or a hex dump of the first bytes.
#pragma once

#include <QLabel>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "i18n/ui_text.h"

class QPlainTextEdit;
class QStackedWidget;
class QToolButton;

namespace norvex::gui {

// What the preview is given: the first bytes of a deleted file's content as the engine
// recovers them, or nothing when they cannot be read.
struct PreviewBytes {
  bool readable = false;
  std::vector<uint8_t> bytes;
  std::string name;
};

enum class PreviewKind { None, Picture, Text, Hex };

// The limits of what is shown: a text's first 64 KiB, a hex dump's first 4 KiB.
inline constexpr std::size_t kPreviewTextBytes = 64 * 1024;
inline constexpr std::size_t kPreviewHexBytes = 4 * 1024;

// Text when the bytes are UTF-8 (or UTF-16 with a byte-order mark) without control
// characters other than tabs, line and page breaks.
bool looks_like_text(const std::vector<uint8_t>& bytes);
// "00000000  50 4b 03 04 ...  PK.." lines, 16 bytes each, of at most the first 4 KiB.
QString hex_dump(const std::vector<uint8_t>& bytes);

// The rich-text strip; a press left of x = 80 means "Status", at or right of it "Preview".
class StatusStrip : public QLabel {
  Q_OBJECT
 public:
  explicit StatusStrip(QWidget* parent = nullptr);
  void show_state(const QString& status, const QString& preview, bool preview_active);
  static constexpr int kSplitX = 80;

 signals:
  void statusPressed();
  void previewPressed();

 protected:
  void mousePressEvent(QMouseEvent* e) override;
};

class PreviewPanel : public QWidget {
  Q_OBJECT
 public:
  PreviewPanel(const UiText& ui, QWidget* parent = nullptr);

  QPlainTextEdit* log() const { return log_; }
  StatusStrip* strip() const { return strip_; }
  bool preview_active() const { return preview_active_; }
  PreviewKind shown_kind() const { return kind_; }
  // The picture shown (null when none is).
  QImage shown_picture() const;
  // Where the picture is drawn inside its view (empty when none is shown).
  QRect picture_rect() const;

  // The Status state: the log, "Status" in bold.
  void show_status();
  // The Preview state with the given content.
  void show_preview(const PreviewBytes& content);
  // Leaves the preview's message empty (as when the list loses the focus).
  void clear_message();
  void apply_texts();

 private:
  void set_strip();

  const UiText& ui_;
  StatusStrip* strip_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
  QWidget* preview_page_ = nullptr;
  QLabel* message_ = nullptr;
  class PictureView* picture_ = nullptr;
  QToolButton* fit_ = nullptr;  // enlarges a small picture to the panel
  QPlainTextEdit* text_ = nullptr;
  bool preview_active_ = false;
  PreviewKind kind_ = PreviewKind::None;
};

}  // namespace norvex::gui
