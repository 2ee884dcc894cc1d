// The FAT engine behind the engine interface.
#include "base/engine.h"
#include "fat/fat.h"
#include "volume/fs_detect.h"

namespace norvex {

namespace {

// Holds no data members, so one shared const instance can serve every caller; work on a volume
// goes to the free FAT functions, with the session or sources passed in.
class FatEngine final : public Engine {
 public:
  std::string_view id() const override { return "fat"; }
  std::string recognise(ByteView boot_sector, uint64_t) const override {
    std::string name = detect_fs_name(boot_sector);
    // These two names are the ones claimed; for others the empty string tells that the sector is
    // not FAT.
    return name == "FAT32" || name == "FAT" ? name : std::string();
  }
  std::optional<VolumeFigures> figures(SourceProvider& sources, Feedback& fb, char letter) const override {
    const auto f = read_fat_volume_stats(sources, fb, letter);
    // A zero cluster size counts as no figures at all, so figures that are returned can be divided
    // by it.
    if (!f || f->cluster_size == 0) return std::nullopt;
    return VolumeFigures{f->cluster_size, f->total_bytes, f->free_bytes};
  }
  bool scan(Session& s) const override { return scan_fat_volume(s); }
  void restore(Session& s, const FoundFileRecord& r, RestoreTarget& out) const override { recover_fat_file_to(s, r, out); }
  bool wipe(Session& s, const FoundFileRecord& r) const override { return wipe_fat_file(s, r); }
  bool free_space(Session& s, const std::function<bool(uint64_t, uint64_t)>& extent) const override {
    return fat_free_space(s, extent);
  }
  bool local_times() const override { return true; }
  uint64_t entry_number(Session& s, const FoundFileRecord& r) const override { return fat_entry_number(s, r); }
};

}  // namespace

const Engine& fat_engine() {
  // Built on the first call and kept until program exit, so the returned reference may be held.
  static const FatEngine engine;
  return engine;
}

}  // namespace norvex
