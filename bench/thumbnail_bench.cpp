// The photo browser over 5,000 pictures, scrolled from top to bottom a quarter page at a time
// while the thumbnails are being made: how long each repaint of the grid takes (the goal is
// none over 50 ms) and how long each pass of the event loop between the steps takes. Every
// picture is the same 6-megapixel JPEG, given by the reader at once (no disk): the cost
// measured is the window's own. For comparison, the same scroll with each thumbnail decoded
// inside the repaint that first shows it, as a view without the worker would do.
//   norvex_thumbnail_bench [--pictures N] [--steps N]
// Prints one JSON object. Runs under any Qt platform; use QT_QPA_PLATFORM=offscreen.
#include <QApplication>
#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <vector>

#include "file_list_model.h"
#include "thumbnail_view.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Figures {
  double max = 0, p99 = 0, median = 0;
  std::size_t count = 0;
};

Figures figures(std::vector<double> v) {
  Figures f;
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  f.count = v.size();
  f.max = v.back();
  f.median = v[v.size() / 2];
  f.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  return f;
}

std::vector<uint8_t> camera_jpeg() {
  QImage photo(3000, 2000, QImage::Format_RGB32);
  std::mt19937 rng(7);
  for (int y = 0; y < photo.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(photo.scanLine(y));
    for (int x = 0; x < photo.width(); ++x) {
      const int n = static_cast<int>(rng() % 24);
      line[x] = qRgb((x / 12 + n) & 0xFF, (y / 8 + n) & 0xFF, ((x + y) / 20 + n) & 0xFF);
    }
  }
  QByteArray out;
  QBuffer b(&out);
  b.open(QIODevice::WriteOnly);
  photo.save(&b, "JPEG", 85);
  return {out.begin(), out.end()};
}

struct Run {
  Figures repaint;
  Figures loop;
  int made = 0;
};

Run scroll(norvex::gui::ThumbnailView& view, int steps) {
  QScrollBar* bar = view.verticalScrollBar();
  std::vector<double> repaints, loops;
  for (int step = 0; step <= steps; ++step) {
    bar->setValue(static_cast<int>(static_cast<int64_t>(bar->maximum()) * step / steps));
    auto t0 = Clock::now();
    view.viewport()->repaint();
    repaints.push_back(ms_since(t0));
    t0 = Clock::now();
    QCoreApplication::processEvents();  // thumbnails delivered, the grid updated
    loops.push_back(ms_since(t0));
  }
  return {figures(repaints), figures(loops), view.loader()->made()};
}

void print(const char* name, const Run& r, bool last) {
  std::printf("  \"%s\": {\"repaint_ms\": {\"max\": %.2f, \"p99\": %.2f, \"median\": %.2f, \"count\": %zu}, "
              "\"event_loop_ms\": {\"max\": %.2f, \"p99\": %.2f, \"median\": %.2f}, \"thumbnails_made\": %d}%s\n",
              name, r.repaint.max, r.repaint.p99, r.repaint.median, r.repaint.count, r.loop.max, r.loop.p99, r.loop.median,
              r.made, last ? "" : ",");
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  int pictures = 5000;
  int steps = 400;
  const QStringList args = QApplication::arguments();
  for (int i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--pictures") pictures = args[++i].toInt();
    if (args[i] == "--steps") steps = args[++i].toInt();
  }
  const std::vector<uint8_t> jpeg = camera_jpeg();
  norvex::ScanResults results;
  results.drives.emplace_back();  // the card the pictures are found on
  results.drives.back().letter = 'c';
  for (int i = 0; i < pictures; ++i) {
    norvex::FoundFileRecord& f = results.add_found();
    f.set_name(QString("IMG_%1.JPG").arg(i, 4, 10, QChar('0')).toStdString());
    f.set_path("C:\\DCIM\\100CANON\\");
    f.size = static_cast<int64_t>(jpeg.size());
    f.quality = static_cast<int8_t>(i % 101);
    results.visible.push_back(i);
  }
  norvex::UiText ui;
  norvex::gui::FileListModel model(results, ui);
  model.show_visible();
  auto reader = [&](const norvex::FoundFileRecord&) {
    norvex::gui::PreviewBytes p;
    p.readable = true;
    p.bytes = jpeg;
    return p;
  };

  // The window's browser: thumbnails made by the worker.
  norvex::gui::ThumbnailLoader loader(reader);
  norvex::gui::ThumbnailView view(&model, &loader);
  view.resize(860, 560);
  view.show();
  QCoreApplication::processEvents();
  const Run worker = scroll(view, steps);

  // The comparison: each thumbnail decoded inside the repaint that first needs it.
  std::vector<uint8_t> none;
  norvex::gui::ThumbnailLoader inline_loader(reader);
  norvex::gui::ThumbnailView inline_view(&model, &inline_loader);
  inline_loader.pause();  // the worker takes no work; the paint below decodes
  class Decoding : public QObject {
   public:
    Decoding(norvex::gui::ThumbnailView* v, const std::vector<uint8_t>& bytes) : view_(v), bytes_(bytes) {}
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() != QEvent::Paint) return false;
      // Decode every shown item not decoded before, as a view without the worker does.
      const QRect area = view_->viewport()->rect();
      for (int i = 0; i < view_->model()->rowCount(); ++i) {
        const QModelIndex index = view_->model()->index(i, 0);
        if (!view_->visualRect(index).intersects(area) || done_.count(i)) continue;
        done_.insert(i);
        QByteArray raw = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
        QBuffer b(&raw);
        b.open(QIODevice::ReadOnly);
        QImageReader r(&b);
        r.setScaledSize(QSize(128, 85));
        (void)r.read();
      }
      return false;
    }
    norvex::gui::ThumbnailView* view_;
    const std::vector<uint8_t>& bytes_;
    std::set<int> done_;
  } decoding(&inline_view, jpeg);
  inline_view.viewport()->installEventFilter(&decoding);
  inline_view.resize(860, 560);
  inline_view.show();
  QCoreApplication::processEvents();
  const Run in_paint = scroll(inline_view, steps);

  std::printf("{\n  \"pictures\": %d, \"jpeg_bytes\": %zu, \"steps\": %d,\n", pictures, jpeg.size(), steps);
  print("worker", worker, false);
  print("decode_in_paint", in_paint, false);
  std::printf("  \"max_repaint_ratio\": %.1f\n}\n", worker.repaint.max > 0 ? in_paint.repaint.max / worker.repaint.max : 0.0);
  return worker.repaint.max <= 50.0 ? 0 : 1;
}
