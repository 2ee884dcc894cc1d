// What building the drive list runs over every volume: recognition of its boot sector by the
// engines, then the recognising engine's figures and label. Each must end quickly, stay within memory
// and never write, whatever the bytes; the figures never exceed what the source holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/engine.h"
#include "fuzz_support.h"
#include "recovery/engines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  norvex::fuzz::FuzzVolume v(data, size, "");
  const norvex::EngineRegistry& engines = norvex::engine_registry();
  const auto match = engines.recognise(norvex::ByteView(data, size < 512 ? size : 512), size);
  // Every engine answers, not only the first that recognises: each must cope with any bytes.
  for (const norvex::Engine* e : engines.engines()) e->recognise(norvex::ByteView(data, size), size);
  if (match.engine != nullptr) {
    const auto figures = match.engine->figures(v.session().sources, v.feedback(), 'c');
    if (figures && figures->total_bytes > size) std::abort();
    if (figures && figures->free_bytes > figures->total_bytes) std::abort();
    // The label read for the drive's caption: bounded by what its file system allows.
    if (match.engine->volume_label(v.session().sources, v.feedback(), 'c').size() > 128 * 3) std::abort();
  }
  v.check_unchanged();
  return 0;
}
