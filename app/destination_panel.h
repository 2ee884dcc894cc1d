// The destination panel under the result list: "Keep folder structure", the destination
// folder with its chooser, "Open ..." and the total size of the ticked files.
#pragma once

#include <QWidget>
#include <QUrl>
#include <cstdint>
#include <functional>

#include "i18n/ui_text.h"

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QToolButton;

namespace norvex::gui {

class DestinationPanel : public QWidget {
  Q_OBJECT
 public:
  DestinationPanel(const UiText& ui, QWidget* parent = nullptr);

  QString folder() const;
  void set_folder(const QString& folder);
  bool keep_folders() const;
  QCheckBox* keep_box() const { return keep_; }
  QLineEdit* folder_edit() const { return edit_; }
  QToolButton* browse_button() const { return browse_; }
  QLabel* total_label() const { return total_; }

  // The folder field and its chooser, locked during a scan or an undelete.
  void set_folder_enabled(bool enabled);
  // "Total file size: " and the size in bold, shown while the total is above 0.
  void show_total(int64_t total);
  void apply_texts();

  // How "Open ..." shows the folder; the window sets it.
  std::function<void(const QUrl&)> open_url;

 signals:
  void folderChanged(const QString& folder);

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void fit_caption();

  const UiText& ui_;
  QHBoxLayout* caption_row_ = nullptr;
  QHBoxLayout* folder_row_ = nullptr;
  QCheckBox* keep_ = nullptr;
  QLabel* caption_ = nullptr;
  QLineEdit* edit_ = nullptr;
  QToolButton* browse_ = nullptr;
  QLabel* open_ = nullptr;
  QLabel* total_ = nullptr;
  int64_t total_bytes_ = 0;
};

}  // namespace norvex::gui
