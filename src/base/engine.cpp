#include "base/engine.h"

namespace norvex {

EngineRegistry::Match EngineRegistry::recognise(ByteView boot_sector, uint64_t volume_bytes) const {
  for (const Engine* e : engines_) {
    std::string name = e->recognise(boot_sector, volume_bytes);
    if (!name.empty()) return {e, std::move(name)};
  }
  return {};
}

}  // namespace norvex
