#include "volume/volume_stats.h"

#include <algorithm>
#include <climits>

#include "base/engine.h"
#include "base/feedback.h"

namespace norvex {

namespace {

// Building the drive list is not an operation the user started: nothing is shown in a box,
// and the engine's lines about the volume (a boot sector that claims more than the source
// holds, a read error) become notes of the table, the first few of them.
class NoteFeedback : public Feedback {
 public:
  explicit NoteFeedback(std::vector<std::string>& notes, const std::string& source)
      : notes_(notes), source_(source) {}
  void out_text(std::string_view text, int, bool) override {
    if (kept_++ < 3) notes_.push_back(source_ + ": " + std::string(text));
  }
  void error_box(std::string_view) override {}

 private:
  std::vector<std::string>& notes_;
  const std::string& source_;
  int kept_ = 0;
};

int64_t clamp_i64(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

}  // namespace

bool sizes_from_file_system(VolumeEntry& e, std::vector<std::string>& notes) {
  if (e.engine == nullptr) return false;
  PathSourceProvider one;
  one.add('c', e.source, e.offset, e.length != 0 ? e.length : UINT64_MAX);
  if (e.boot_checked) one.set_boot_backup('c', e.boot_copy);
  NoteFeedback quiet(notes, e.source);
  const auto f = e.engine->figures(one, quiet, 'c');
  if (!f || f->cluster_size == 0) return false;
  e.cluster_size = static_cast<int32_t>(std::min<uint32_t>(f->cluster_size, INT32_MAX));
  e.total_bytes = clamp_i64(f->total_bytes);
  e.free_bytes = clamp_i64(f->free_bytes);
  return true;
}

bool sizes_from_file_system(VolumeEntry& e) {
  std::vector<std::string> ignored;
  return sizes_from_file_system(e, ignored);
}

std::string label_from_file_system(const VolumeEntry& e) {
  if (e.engine == nullptr) return {};
  PathSourceProvider one;
  one.add('c', e.source, e.offset, e.length != 0 ? e.length : UINT64_MAX);
  if (e.boot_checked) one.set_boot_backup('c', e.boot_copy);
  std::vector<std::string> ignored;
  NoteFeedback quiet(ignored, e.source);
  std::string label = e.engine->volume_label(one, quiet, 'c');
  for (char& c : label)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  while (!label.empty() && label.back() == ' ') label.pop_back();
  return label;
}

}  // namespace norvex
