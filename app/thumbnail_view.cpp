/*
 * Shows the picture files of the file list as thumbnails, made on a worker thread. Painting a cell
 * asks the loader for its image; on a miss the request is queued, the worker reads and decodes the
 * file, and a queued call hands the image back to the loader's own thread, which caches it and
 * emits ready so that the view repaints and now finds it. The mutex m_ guards the queue, the set
 * of asked keys, the generation and the flags. The cache is used without a lock and must be
 * touched only on that one thread.
 */
#include "thumbnail_view.h"

#include <QApplication>
#include <QBuffer>
#include <QImageReader>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cctype>

#include "types/catalogue.h"

namespace norvex::gui {

namespace {

constexpr int kCaption = 34;      // the name and the rating under the picture
constexpr int kMargin = 6;
constexpr int kBoxSide = 16;
constexpr std::size_t kQueueLimit = 256;  // older requests (items scrolled past) are dropped
constexpr int kCacheItems = 2000;

// Runs on the worker thread. A null image means the bytes could not be shown as a picture.
QImage decode_thumbnail(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return {};
  // The array only wraps the bytes without copying them, so the vector must outlive the buffer and
  // the reader.
  QByteArray raw = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&raw);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  const QSize full = reader.size();
  // A crafted header may claim any size: nothing is decoded beyond what a camera makes.
  if (!full.isValid() || full.width() > 30000 || full.height() > 30000) return {};
  QSize scaled = full;
  if (scaled.width() > ThumbnailLoader::kSide || scaled.height() > ThumbnailLoader::kSide) {
    // Scaling while decoding saves memory: a 4000 × 3000 photo comes out kSide wide and three
    // quarters of that high. The short side of a very long strip would round to 0, hence the
    // minimum of 1 × 1.
    scaled.scale(ThumbnailLoader::kSide, ThumbnailLoader::kSide, Qt::KeepAspectRatio);
    reader.setScaledSize(scaled.expandedTo(QSize(1, 1)));
  }
  QImage image = reader.read();
  if (image.isNull()) return {};
  if (image.width() > ThumbnailLoader::kSide || image.height() > ThumbnailLoader::kSide) {
    image = image.scaled(ThumbnailLoader::kSide, ThumbnailLoader::kSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  // The conversion is done here, on the worker, because this format draws quickly and painting
  // happens on the GUI thread.
  return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

class PictureFilter : public QSortFilterProxyModel {
 public:
  PictureFilter(FileListModel* model, QObject* parent) : QSortFilterProxyModel(parent), model_(model) {
    setSourceModel(model);
    // Changed data does not make the proxy filter again by itself; the view calls refilter() when
    // that is needed.
    setDynamicSortFilter(false);
  }

 protected:
  bool filterAcceptsRow(int row, const QModelIndex&) const override {
    const FoundFileRecord* r = model_->record(row);
    return r && is_picture_name(r->name);
  }
  // Just the name column passes, so an index has to be mapped from that column, as index_of_row
  // does.
  bool filterAcceptsColumn(int column, const QModelIndex&) const override { return column == FileListModel::kName; }

 private:
  FileListModel* model_;
};

class ThumbnailDelegate : public QStyledItemDelegate {
 public:
  ThumbnailDelegate(ThumbnailView* view, FileListModel* model) : QStyledItemDelegate(view), view_(view), model_(model) {}

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return {ThumbnailLoader::kSide + 2 * kMargin, ThumbnailLoader::kSide + kCaption + 2 * kMargin};
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const int row = view_->source_row(index);
    FoundFileRecord* r = model_->record(row);
    if (!r) return;
    const QRect cell = option.rect.adjusted(2, 2, -2, -2);
    const bool selected = option.state & QStyle::State_Selected;
    p->save();
    p->fillRect(cell, selected ? option.palette.highlight() : option.palette.base());
    const QRect picture(cell.left() + kMargin - 2, cell.top() + kMargin - 2, ThumbnailLoader::kSide, ThumbnailLoader::kSide);
    // The record's address serves as the key. Addresses can be reused once the model is reset,
    // which is why the view then calls forget().
    const QImage* thumb = view_->loader()->thumbnail(reinterpret_cast<quintptr>(r), *r);
    if (thumb && !thumb->isNull()) {
      const QRect at(picture.left() + (picture.width() - thumb->width()) / 2,
                     picture.top() + (picture.height() - thumb->height()) / 2, thumb->width(), thumb->height());
      p->drawImage(at, *thumb);
    } else {
      p->fillRect(picture, option.palette.alternateBase());
      p->setPen(option.palette.color(QPalette::PlaceholderText));
      // A null pointer means the image is still to come and shows "…"; a null image behind a valid
      // pointer means decoding failed and shows "?".
      p->drawText(picture, Qt::AlignCenter, thumb ? QStringLiteral("?") : QStringLiteral("…"));
    }
    // The rating as a badge in the picture's lower corner, in the list's colours.
    const QString rating = model_->data(model_->index(row, FileListModel::kStatus), Qt::DisplayRole).toString().trimmed();
    if (!rating.isEmpty()) {
      QFont small = option.font;
      // A font sized in pixels reports a point size of -1 and so ends up at 6 as well.
      small.setPointSizeF(std::max(6.0, small.pointSizeF() * 0.85));
      p->setFont(small);
      const QFontMetrics fm(small);
      const int w = std::min(picture.width(), fm.horizontalAdvance(rating) + 8);
      // QRect::right() is the last pixel inside, hence the + 1: with right at 99 and a width of 40
      // the badge covers 60 to 99.
      const QRect badge(picture.right() - w + 1, picture.bottom() - fm.height() - 1, w, fm.height() + 2);
      p->fillRect(badge, FileListModel::status_colour(r->quality));
      p->setPen(Qt::white);
      p->drawText(badge, Qt::AlignCenter, fm.elidedText(rating, Qt::ElideRight, w - 4));
      p->setFont(option.font);
    }
    QStyleOptionButton box;
    // The same rectangle that mousePressEvent tests, so the drawn box and the clickable area stay
    // together.
    box.rect = view_->check_box_rect(index);
    box.state = QStyle::State_Enabled | (r->ticked ? QStyle::State_On : QStyle::State_Off);
    view_->style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, p, view_);
    const QRect caption(cell.left() + 2, picture.bottom() + 3, cell.width() - 4, kCaption - 4);
    p->setPen(selected ? option.palette.color(QPalette::HighlightedText) : option.palette.color(QPalette::Text));
    const QString name = index.data(Qt::DisplayRole).toString();
    // The name may wrap onto two lines, so it is shortened to about twice the caption's width,
    // losing its middle and keeping the extension visible.
    p->drawText(caption, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWrapAnywhere,
                option.fontMetrics.elidedText(name, Qt::ElideMiddle, caption.width() * 2 - 8));
    p->restore();
  }

 private:
  ThumbnailView* view_;
  FileListModel* model_;
};

}  // namespace

// Goes by the extension alone, in any case: "a.jpg" and "A.JPG" both pass. The content is judged
// later, by decoding.
bool is_picture_name(std::string_view name) {
  std::string ext(file_extension(name));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::toupper(c); });
  return ext == ".JPG" || ext == ".JPEG" || ext == ".PNG" || ext == ".GIF" || ext == ".BMP";
}

// ---- Loader ----

ThumbnailLoader::ThumbnailLoader(Reader read, QObject* parent) : QObject(parent), read_(std::move(read)) {
  cache_.setMaxCost(kCacheItems);
  // Started last, when all members the worker uses are ready. The reader function is called on
  // that thread.
  worker_ = std::thread([this] { work(); });
}

ThumbnailLoader::~ThumbnailLoader() {
  {
    std::lock_guard g(m_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  // Joined without holding m_, because the worker needs the mutex to see stopping_ and leave. A
  // read already under way is waited for.
  worker_.join();
}

// Never blocks on a read: it returns the cached image or null after queueing the request. The
// pointer belongs to the cache and may be gone after the next insertion, so it should be used at
// once and not kept.
const QImage* ThumbnailLoader::thumbnail(quintptr key, const FoundFileRecord& record) {
  if (const QImage* cached = cache_.object(key)) return cached;
  std::lock_guard g(m_);
  // Nothing is noted down while paused, so the next paint after resume() asks afresh.
  if (paused_ || stopping_) return nullptr;
  if (asked_.insert(key).second) {
    queue_.push_back(Job{key, generation_, record});
    while (queue_.size() > kQueueLimit) {
      // A dropped request must also leave asked_, or its item could never be queued again. With
      // 257 waiting, the oldest goes.
      asked_.erase(queue_.front().key);
      queue_.pop_front();
    }
    wake_.notify_one();
  } else {
    // Asked before and painted again: it is on screen now, so it goes first.
    auto it = std::find_if(queue_.begin(), queue_.end(), [key](const Job& j) { return j.key == key; });
    // A job missing from the queue is being read or delivered and needs nothing; one already at
    // the back is next anyway.
    if (it != queue_.end() && it + 1 != queue_.end()) {
      Job job = std::move(*it);
      queue_.erase(it);
      queue_.push_back(std::move(job));
    }
  }
  return nullptr;
}

void ThumbnailLoader::pause() {
  std::unique_lock g(m_);
  paused_ = true;
  queue_.clear();
  asked_.clear();
  // Waiting releases m_, letting the worker finish its job. Once this returns, read_ is not called
  // again until resume().
  idle_.wait(g, [this] { return !busy_; });
}

void ThumbnailLoader::resume() {
  std::lock_guard g(m_);
  // The worker needs no waking here: pause() emptied the queue and nothing was added since, so the
  // next request wakes it.
  paused_ = false;
}

void ThumbnailLoader::forget() {
  {
    std::lock_guard g(m_);
    // The new number marks the job in progress as outdated, so its image is not cached under a key
    // that may now mean another record.
    ++generation_;
    queue_.clear();
    asked_.clear();
  }
  cache_.clear();
}

int ThumbnailLoader::made() const {
  std::lock_guard g(m_);
  return made_;
}

int ThumbnailLoader::waiting() const {
  std::lock_guard g(m_);
  return static_cast<int>(queue_.size());
}

void ThumbnailLoader::work() {
  std::unique_lock g(m_);
  for (;;) {
    wake_.wait(g, [this] { return stopping_ || (!paused_ && !queue_.empty()); });
    if (stopping_) return;
    Job job = std::move(queue_.back());  // the newest request: what is on screen now
    queue_.pop_back();
    // Set before the mutex is released, so pause() cannot take the worker for idle while a read is
    // starting.
    busy_ = true;
    g.unlock();
    PreviewBytes bytes;
    {
      // Held for the read alone; decoding runs with neither mutex.
      std::lock_guard io(io_);
      bytes = read_(job.record);
    }
    const QImage image = bytes.readable ? decode_thumbnail(bytes.bytes) : QImage();
    g.lock();
    busy_ = false;
    // Counts finished jobs, including those that failed to decode or belong to an old generation.
    ++made_;
    idle_.notify_all();
    if (job.generation != generation_) continue;
    // Runs deliver() in this object's thread. With this object as context, calls still pending
    // when it is destroyed are dropped.
    QMetaObject::invokeMethod(
        this, [this, key = job.key, generation = job.generation, image] { deliver(key, generation, image); },
        Qt::QueuedConnection);
  }
}

void ThumbnailLoader::deliver(quintptr key, uint64_t generation, const QImage& image) {
  {
    std::lock_guard g(m_);
    asked_.erase(key);
    // Checked a second time, as forget() may have run between posting the call and this point.
    if (generation != generation_) return;
  }
  // The cache takes ownership. Each image costs 1, so the limit of 2000 counts images. Failed ones
  // are stored too, which keeps them from being read again at every paint.
  cache_.insert(key, new QImage(image), 1);
  emit ready(key);
}

// ---- View ----

ThumbnailView::ThumbnailView(FileListModel* model, ThumbnailLoader* loader, QWidget* parent)
    : QListView(parent), model_(model), loader_(loader), proxy_(new PictureFilter(model, this)) {
  setObjectName("ThumbnailListView");
  setViewMode(QListView::IconMode);
  setMovement(QListView::Static);
  setResizeMode(QListView::Adjust);
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSpacing(2);
  setWordWrap(true);
  setModel(proxy_);
  setItemDelegate(new ThumbnailDelegate(this, model));
  connect(model, &QAbstractItemModel::modelReset, this, [this] {
    // The old images go first, so that repainting the new rows cannot pick one up through a reused
    // key.
    loader_->forget();
    refilter();
  });
  connect(model, &QAbstractItemModel::rowsInserted, this, [this] { refilter(); });
  // The whole viewport is repainted whichever key is ready, since keys are not mapped back to
  // cells.
  connect(loader_, &ThumbnailLoader::ready, viewport(), [this] { viewport()->update(); });
}

void ThumbnailView::refilter() { proxy_->invalidate(); }

// Returns the row in the file list model, not in the filtered view, or -1 for an invalid index.
int ThumbnailView::source_row(const QModelIndex& index) const {
  if (!index.isValid()) return -1;
  const QModelIndex s = proxy_->mapToSource(index);
  return s.isValid() ? s.row() : -1;
}

// The result is invalid when the filter hides the row, that is, when it is not a picture.
QModelIndex ThumbnailView::index_of_row(int source_row) const {
  return proxy_->mapFromSource(model_->index(source_row, FileListModel::kName));
}

QRect ThumbnailView::check_box_rect(const QModelIndex& index) const {
  // The inset must match the cell computed in the delegate's paint().
  const QRect cell = visualRect(index).adjusted(2, 2, -2, -2);
  return {cell.left() + 2, cell.top() + 2, kBoxSide, kBoxSide};
}

void ThumbnailView::mousePressEvent(QMouseEvent* e) {
  const QModelIndex index = indexAt(e->position().toPoint());
  if (e->button() == Qt::LeftButton && index.isValid() && check_box_rect(index).contains(e->position().toPoint())) {
    // The press is not passed on to QListView, so ticking leaves the selection as it is. Shift is
    // handed to the model along with the row.
    model_->click(source_row(index), FileListModel::kName, e->modifiers() & Qt::ShiftModifier);
    e->accept();
    return;
  }
  QListView::mousePressEvent(e);
}

void ThumbnailView::keyPressEvent(QKeyEvent* e) {
  // Space with a modifier keeps its usual list view meaning. Plain Space is consumed even when
  // there is no current item.
  if (e->key() == Qt::Key_Space && e->modifiers() == Qt::NoModifier) {
    const int row = source_row(currentIndex());
    if (row >= 0) model_->toggle(row);
    e->accept();
    return;
  }
  QListView::keyPressEvent(e);
}

void ThumbnailView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QListView::currentChanged(current, previous);
  // Sends -1 when no item is current, so receivers must accept that value.
  emit rowSelected(source_row(current));
}

}  // namespace norvex::gui
