// The photo browser beside the result list: the picture files of the current list as a grid
// of thumbnails with their tick and their rating. Thumbnails are read and decoded by one
// worker thread, only for the items the view paints, newest request first, and kept in a
// bounded cache. A click on an item's check box ticks it (with Shift a range), any other click
// selects it (and previews it); Space ticks the current item.
#pragma once

#include <QCache>
#include <QImage>
#include <QListView>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "file_list_model.h"
#include "preview_panel.h"

namespace norvex::gui {

// True for the names whose content the preview shows as a picture (JPEG, PNG, GIF, BMP).
bool is_picture_name(std::string_view name);

// Reads and decodes thumbnails on a thread of its own. `read` gives a record's first bytes;
// it runs on the worker under io_mutex(), which every other reader of the source volume
// takes too.
class ThumbnailLoader : public QObject {
  Q_OBJECT
 public:
  using Reader = std::function<PreviewBytes(const FoundFileRecord&)>;
  static constexpr int kSide = 128;  // a thumbnail fits in kSide x kSide

  explicit ThumbnailLoader(Reader read, QObject* parent = nullptr);
  ~ThumbnailLoader() override;

  // The thumbnail of the record at `key`: null while it is being made (it is then asked for);
  // a null QImage inside when the bytes are no picture.
  const QImage* thumbnail(quintptr key, const FoundFileRecord& record);
  // No work until resume(): the queue is dropped and a running read is waited for.
  void pause();
  void resume();
  // The records moved (a new list, a sort): the cache and the queue are dropped.
  void forget();
  std::mutex& io_mutex() { return io_; }
  // How many thumbnails were made, and how many requests wait.
  int made() const;
  int waiting() const;

 signals:
  void ready(quintptr key);

 private:
  struct Job {
    quintptr key;
    uint64_t generation;
    FoundFileRecord record;
  };
  void work();
  void deliver(quintptr key, uint64_t generation, const QImage& image);

  Reader read_;
  mutable std::mutex m_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> queue_;
  std::set<quintptr> asked_;
  bool paused_ = false;
  bool stopping_ = false;
  bool busy_ = false;
  uint64_t generation_ = 0;
  int made_ = 0;
  std::mutex io_;
  QCache<quintptr, QImage> cache_;
  std::thread worker_;
};

class ThumbnailView : public QListView {
  Q_OBJECT
 public:
  ThumbnailView(FileListModel* model, ThumbnailLoader* loader, QWidget* parent = nullptr);

  // The result list's row shown at a view index, or -1.
  int source_row(const QModelIndex& index) const;
  QModelIndex index_of_row(int source_row) const;
  // Where an item's check box is drawn, in viewport coordinates.
  QRect check_box_rect(const QModelIndex& index) const;
  // The list's rows again (after the list changed).
  void refilter();
  QSortFilterProxyModel* pictures() const { return proxy_; }
  ThumbnailLoader* loader() const { return loader_; }

 signals:
  // The current item changed to the result list's row `row` (-1: none).
  void rowSelected(int row);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

 private:
  FileListModel* model_;
  ThumbnailLoader* loader_;
  QSortFilterProxyModel* proxy_;
};

}  // namespace norvex::gui
