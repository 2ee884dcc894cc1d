/*
 * Asks the registered engines in turn which one knows a boot sector, and gets a file's on-disk
 * runs by a dry run of that engine's virtual restore().
 */
#include "base/engine.h"

#include "base/restore_output.h"

namespace norvex {

EngineRegistry::Match EngineRegistry::recognise(ByteView boot_sector, uint64_t volume_bytes) const {
  for (const Engine* e : engines_) {
    std::string name = e->recognise(boot_sector, volume_bytes);
    if (!name.empty()) return {e, std::move(name)};
  }
  return {};
}

std::vector<ByteRun> Engine::byte_runs(Session& s, const FoundFileRecord& r, std::string* why) const {
  RestoreMemory nothing(0);
  ByteRunList list;
  nothing.set_placement(&list);
  // The restore's progress figures are not this caller's.
  const int64_t total = s.feedback.undelete_total;
  const int64_t done = s.feedback.undelete_done;
  restore(s, r, nothing);
  s.feedback.undelete_total = total;
  s.feedback.undelete_done = done;
  // restore() returns void, so a failure shows only here; the runs gathered are returned either
  // way, and a caller that passes no why cannot tell partial runs from whole ones.
  if (why != nullptr) *why = nothing.failure();
  return list.take();
}

}  // namespace norvex
