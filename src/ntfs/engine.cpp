// The NTFS engine behind the engine interface.
#include "base/engine.h"
#include "ntfs/ntfs.h"
#include "volume/fs_detect.h"
#include "volume/tbuffer.h"

namespace norvex {

namespace {

// Adapts the NTFS functions to the engine interface. Scanning, restoring, wiping and the
// free-space walk are passed straight on, with the session carrying their state; the class has no
// fields, so one const instance can serve every caller.
class NtfsEngine final : public Engine {
 public:
  std::string_view id() const override { return "ntfs"; }
  std::string recognise(ByteView boot_sector, uint64_t) const override {
    std::string name = detect_fs_name(boot_sector);
    return name == "NTFS" ? name : std::string();
  }
  std::optional<VolumeFigures> figures(SourceProvider& sources, Feedback& fb, char letter) const override {
    const auto d = read_ntfs_volume_data(sources, fb, letter);
    if (!d || d->bytes_per_cluster == 0) return std::nullopt;
    const uint64_t cluster = d->bytes_per_cluster;
    // Saturates instead of wrapping, and its division relies on the zero check above. With
    // 4096-byte clusters, a count of 2^52 would wrap to 0 and gives UINT64_MAX instead.
    auto times = [&](uint64_t n) { return n > UINT64_MAX / cluster ? UINT64_MAX : n * cluster; };
    return VolumeFigures{d->bytes_per_cluster, times(d->total_clusters), times(d->free_clusters)};
  }
  std::string volume_label(SourceProvider& sources, Feedback& fb, char letter) const override {
    return read_ntfs_volume_label(sources, fb, letter);
  }
  bool scan(Session& s) const override { return scan_ntfs(s); }
  void restore(Session& s, const FoundFileRecord& r, RestoreTarget& out) const override { recover_ntfs_to(s, r, out); }
  bool wipe(Session& s, const FoundFileRecord& r) const override { return wipe_ntfs(s, r); }
  // The callback receives a byte position and a byte length, not clusters. A stop request during
  // the walk over the listed files also returns true, with no extent reported.
  bool free_space(Session& s, const std::function<bool(uint64_t, uint64_t)>& extent) const override {
    return ntfs_free_space(s, extent);
  }
  bool read_raw_record(Session& s, const FoundFileRecord& r, std::array<uint8_t, 1024>& dest) const override;
  // ntfs_time converts the stored UTC count without any zone shift.
  bool local_times() const override { return false; }
};

// The record's sector is its cluster times sectors per cluster plus its offset in whole
// sectors; 1024 bytes are read there whatever the volume's record size.
bool NtfsEngine::read_raw_record(Session& s, const FoundFileRecord& r, std::array<uint8_t, 1024>& dest) const {
  // Cluster 0 holds the boot sector, so no record can start there.
  if (r.entry_cluster <= 0 || r.entry_offset < 0) return false;
  TBuffer buffer(s.sources, s.feedback, r.drive_letter, s.feedback.buffer_sectors);
  if (buffer.error != 0) return false;
  std::array<uint8_t, 512> boot{};
  if (buffer.read(512, boot.data(), 0) != 512) return false;
  const ByteView view(boot.data(), boot.size());
  const int64_t bytes_per_sector = view.u16(11);
  const int64_t sectors_per_cluster = decode_sectors_per_cluster(view.u8(13));
  if (bytes_per_sector == 0 || sectors_per_cluster == 0) return false;
  int64_t sector = 0;
  int64_t position = 0;
  // Cluster 100 at 8 sectors per cluster with offset 1536 gives sector 800 + 3 = 803, byte 411136
  // for 512-byte sectors.
  if (__builtin_mul_overflow(r.entry_cluster, sectors_per_cluster, &sector) ||
      __builtin_add_overflow(sector, r.entry_offset / bytes_per_sector, &sector) ||
      __builtin_mul_overflow(sector, bytes_per_sector, &position)) {
    return false;
  }
  // Read into a local array first, so a short read leaves dest unchanged.
  std::array<uint8_t, 1024> got{};
  if (buffer.read(1024, got.data(), position) != 1024) return false;
  dest = got;
  return true;
}

}  // namespace

// Built on the first call and kept until the program ends; callers never own it.
const Engine& ntfs_engine() {
  static const NtfsEngine engine;
  return engine;
}

}  // namespace norvex
