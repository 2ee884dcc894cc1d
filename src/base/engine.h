// One file system engine behind one small interface, and the registry that picks an engine
// for a volume by recognising its boot sector.
//
// The volume table asks the registry which engine recognises each volume and asks that
// engine for the volume's figures; dispatch sends a drive's scan, and the restore, wipe and
// raw-record read of its files, to the engine stored in the drive's record. Nothing routes by
// comparing file-system names. A new engine implements Engine in its own folder and adds one
// line to the registry's list (recovery/engines.cpp).
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_runs.h"
#include "base/bytes.h"
#include "base/feedback.h"
#include "base/scan_results.h"
#include "base/session.h"

namespace norvex {

class RestoreTarget;
class SourceProvider;

// What a mounted volume would report, for the drive list.
struct VolumeFigures {
  uint32_t cluster_size = 0;  // bytes per cluster
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // A short fixed name for logs and tests ("fat", "ntfs").
  virtual std::string_view id() const = 0;
  // The file-system name to show ("FAT32", "NTFS", ...) when this engine handles the volume
  // whose first 512 bytes are `boot_sector` and whose source holds `volume_bytes`; empty when
  // it does not. Looks at the given bytes only.
  virtual std::string recognise(ByteView boot_sector, uint64_t volume_bytes) const = 0;
  // Cluster size, total and free bytes of the volume at `letter`, read from its own
  // structures; nothing when they cannot be read or are not usable.
  virtual std::optional<VolumeFigures> figures(SourceProvider& sources, Feedback& fb, char letter) const = 0;
  // The label the volume keeps in its own structures (UTF-8, as stored), for file systems that
  // keep it outside the boot sector; empty when it has none or it cannot be read.
  virtual std::string volume_label(SourceProvider& sources, Feedback& fb, char letter) const {
    (void)sources, (void)fb, (void)letter;
    return {};
  }
  // Appends the deleted files of the drive s.results.current_drive to the scan results.
  // False when the volume cannot be used.
  virtual bool scan(Session& s) const = 0;
  // Writes the content of one found file into `out`, a file the caller has created in a
  // checked folder and ends (length check, log line) when this returns. Whatever keeps the
  // content from being whole (an unreadable cluster, data that does not decompress, a volume
  // that cannot be read) is recorded on `out` with its reason.
  virtual void restore(Session& s, const FoundFileRecord& r, RestoreTarget& out) const = 0;
  // Destroys the on-disk entries by which the found file could be found. False when they were
  // not destroyed (logged).
  virtual bool wipe(Session& s, const FoundFileRecord& r) const = 0;
  // The 1024 bytes of the file's raw record as stored (NTFS: its MFT record); false, dest
  // untouched, where the file system has no such record or it cannot be read.
  virtual bool read_raw_record(Session& s, const FoundFileRecord& r, std::array<uint8_t, 1024>& dest) const {
    (void)s, (void)r, (void)dest;
    return false;
  }
  // Calls `extent` with each run of the volume's free clusters that no file of the drive's
  // scan results claims, as byte offset and length from the volume's start, in increasing
  // order; stops when it returns false. False when the engine cannot tell (nothing called).
  virtual bool free_space(Session& s, const std::function<bool(uint64_t offset, uint64_t length)>& extent) const {
    (void)s, (void)extent;
    return false;
  }
  // True when the file system stores local wall-clock times (FAT), false for UTC (NTFS).
  virtual bool local_times() const = 0;
  // Where the found file's bytes lie on its volume, in file order, as its restore reads them
  // (the restore's own placement, run into a target that keeps no bytes). `why`, when given,
  // gets the reason the runs do not cover the whole file.
  virtual std::vector<ByteRun> byte_runs(Session& s, const FoundFileRecord& r, std::string* why = nullptr) const;
  // The number by which forensic tools know the file's metadata entry: NTFS its MFT record
  // number; FAT the position of its short directory entry, counted in entries from the first
  // sector after the allocation tables, plus 3 (The Sleuth Kit's numbering).
  virtual uint64_t entry_number(Session& s, const FoundFileRecord& r) const {
    (void)s;
    return r.record_no;
  }
};

// The engines in the order they are asked. Engines recognise disjoint sets of boot
// sectors, so the order only matters for speed.
class EngineRegistry {
 public:
  explicit EngineRegistry(std::vector<const Engine*> engines) : engines_(std::move(engines)) {}

  struct Match {
    const Engine* engine = nullptr;
    std::string fs_name;
  };
  // The first engine that recognises the volume, with the name it gives it; no engine and
  // an empty name when none does.
  Match recognise(ByteView boot_sector, uint64_t volume_bytes) const;
  const std::vector<const Engine*>& engines() const { return engines_; }

 private:
  std::vector<const Engine*> engines_;
};

}  // namespace norvex
