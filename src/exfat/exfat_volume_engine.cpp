// The exFAT engine behind the engine interface.
#include "base/engine.h"
#include "exfat/exfat.h"

namespace norvex {

namespace {

// Holds no fields: each call gets the session, sources or record it works on as arguments, so one
// const instance can serve every caller.
class ExfatEngine final : public Engine {
 public:
  std::string_view id() const override { return "exfat"; }
  std::string recognise(ByteView boot_sector, uint64_t volume_bytes) const override {
    return recognise_exfat(boot_sector, volume_bytes);
  }
  std::optional<VolumeFigures> figures(SourceProvider& sources, Feedback& fb, char letter) const override {
    const auto x = read_exfat_volume_stats(sources, fb, letter);
    // A failed read and a zero cluster size both come back as no figures, so a caller that gets
    // figures can divide by the cluster size.
    if (!x || x->cluster_size == 0) return std::nullopt;
    return VolumeFigures{x->cluster_size, x->total_bytes, x->free_bytes};
  }
  std::string volume_label(SourceProvider& sources, Feedback& fb, char letter) const override {
    return read_exfat_volume_label(sources, fb, letter);
  }
  bool scan(Session& s) const override { return scan_exfat_volume(s); }
  void restore(Session& s, const FoundFileRecord& r, RestoreTarget& out) const override { recover_exfat_file_to(s, r, out); }
  // False does not mean the volume is unchanged: sectors are scrubbed one by one, so a set across
  // two sectors whose second write fails has already lost its entries in the first.
  bool wipe(Session& s, const FoundFileRecord& r) const override { return wipe_exfat_file(s, r); }
  bool free_space(Session& s, const std::function<bool(uint64_t, uint64_t)>& extent) const override {
    return exfat_free_space(s, extent);
  }
  // Entry stamps are UTC (each carries the writer's offset from it).
  bool local_times() const override { return false; }
};

}  // namespace

const Engine& exfat_engine() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and callers never delete it.
  static const ExfatEngine engine;
  return engine;
}

}  // namespace norvex
