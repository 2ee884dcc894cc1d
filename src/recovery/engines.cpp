/*
 * Gathers the NTFS, FAT and exFAT engines into one shared registry.
 */
#include "recovery/engines.h"

#include "exfat/exfat.h"
#include "fat/fat.h"
#include "ntfs/ntfs.h"

namespace norvex {

// Built on the first call, even with several threads, then reused.
const EngineRegistry& engine_registry() {
  // One line per engine.
  static const EngineRegistry registry({
      &ntfs_engine(),
      &fat_engine(),
      &exfat_engine(),
  });
  return registry;
}

}  // namespace norvex
