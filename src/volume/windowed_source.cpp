#include "volume/windowed_source.h"

#include <algorithm>
#include <cstring>

namespace norvex {

namespace {

class WindowedSource : public VolumeSource {
 public:
  WindowedSource(std::unique_ptr<VolumeSource> inner, std::shared_ptr<WindowedSourceProvider::Windows> windows,
                 uint64_t window_bytes)
      : inner_(std::move(inner)), windows_(std::move(windows)), window_bytes_(window_bytes) {}

  uint64_t size() const override { return inner_->size(); }

  int64_t read_at(void* dest, std::size_t n, uint64_t offset) override {
    const uint64_t base = offset / window_bytes_ * window_bytes_;
    if (n == 0 || n > window_bytes_ / 4 || offset + n > base + window_bytes_) return inner_->read_at(dest, n, offset);
    WindowedSourceProvider::Window* w = nullptr;
    for (auto& held : windows_->held)
      if (held.valid && held.offset == base) w = &held;
    if (w == nullptr) {
      // The window used least recently is read anew.
      const auto age = [](const WindowedSourceProvider::Window& x) { return x.valid ? x.used : 0; };
      w = &*std::min_element(windows_->held.begin(), windows_->held.end(),
                             [&](const auto& a, const auto& b) { return age(a) < age(b); });
      w->valid = false;
      w->bytes.resize(static_cast<std::size_t>(window_bytes_));
      const int64_t got = inner_->read_at(w->bytes.data(), w->bytes.size(), base);
      // A window that cannot be read whole (a bad sector in it) leaves each read to the
      // source, which reports its own errors as it always did.
      if (got < 0) return inner_->read_at(dest, n, offset);
      w->bytes.resize(static_cast<std::size_t>(got));
      w->offset = base;
      w->valid = true;
    }
    w->used = ++windows_->clock;
    const uint64_t held_end = w->offset + w->bytes.size();
    if (offset + n > held_end) {
      // Past what the window holds: the end of the source (a short read, as the source would
      // give) or a read the device stopped short.
      if (held_end < std::min<uint64_t>(base + window_bytes_, inner_->size())) return inner_->read_at(dest, n, offset);
      if (offset >= held_end) return 0;
      n = static_cast<std::size_t>(held_end - offset);
    }
    std::memcpy(dest, w->bytes.data() + (offset - w->offset), n);
    return static_cast<int64_t>(n);
  }

  int64_t write_at(const void* src, std::size_t n, uint64_t offset) override {
    for (auto& held : windows_->held) held.valid = false;
    return inner_->write_at(src, n, offset);
  }

 private:
  std::unique_ptr<VolumeSource> inner_;
  std::shared_ptr<WindowedSourceProvider::Windows> windows_;
  uint64_t window_bytes_;
};

}  // namespace

OpenResult WindowedSourceProvider::open(char letter, bool write) {
  OpenResult opened = inner_.open(letter, write);
  if (!opened.source || write || letters_.count(letter) == 0) return opened;
  std::shared_ptr<Windows>& w = windows_[letter];
  if (!w) w = std::make_shared<Windows>();
  opened.source = std::make_unique<WindowedSource>(std::move(opened.source), w, window_);
  return opened;
}

}  // namespace norvex
