// What every volume fuzz target needs: the fuzzer's input served as drive c through a
// MemorySourceProvider, an application-like session around it, and checks that hold for any
// input (the source is never written).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "i18n/ui_text.h"
#include "recovery/recording_feedback.h"
#include "base/scan_results.h"
#include "base/session.h"
#include "volume/source.h"

namespace norvex::fuzz {

// Small reader windows: a fuzz input is at most a few MiB, and the default 10240 sectors would
// make every run allocate tens of MiB; small windows also refill more often.
inline constexpr uint16_t kFuzzBufferSectors = 128;

// One drive, letter c, whose bytes are a copy of the input.
class FuzzVolume {
 public:
  FuzzVolume(const uint8_t* data, std::size_t size, const std::string& fs_name);

  Session& session() { return session_; }
  ScanResults& results() { return results_; }
  RecordingFeedback& feedback() { return feedback_; }
  // Aborts (a finding) when the engines changed a byte of the source.
  void check_unchanged() const;

 private:
  const uint8_t* input_;  // the fuzzer's own copy, unchanged while the target runs
  std::shared_ptr<std::vector<uint8_t>> bytes_;
  ScanResults results_;
  RecordingFeedback feedback_;
  UiText ui_;
  MemorySourceProvider sources_;
  Session session_{results_, feedback_, ui_, sources_};
};

// "FAT32" when the boot sector's 16-bit FAT size is 0, else "FAT": the rule the volume table
// applies, without its other checks, so damaged boot sectors still reach the engine.
std::string fat_fs_name(const uint8_t* data, std::size_t size);

// Fills the drive's total, free and cluster sizes from the volume's own structures, as the
// volume table does for an unmounted FAT volume; leaves the input size when they cannot be read.
void set_fat_sizes(FuzzVolume& v);

// The same for an exFAT volume, from its bitmap.
void set_exfat_sizes(FuzzVolume& v);

// A private folder for recovered files, made once per process, and a cap on the size of any
// file the process writes (so a record that claims a huge size fails its writes with EFBIG
// instead of filling the disk).
const std::filesystem::path& output_dir();

// Recovers every file the scan listed into output_dir() with `recover`, checking each result
// against its record, and removes the output again.
template <typename Recover>
void recover_all(FuzzVolume& v, Recover recover);

// Aborts when the file at path is larger than the record's size allows.
void check_output_size(const std::filesystem::path& path, int64_t size);

template <typename Recover>
void recover_all(FuzzVolume& v, Recover recover) {
  const auto target = output_dir() / "recovered";
  auto& found = v.results().found.entries();
  for (std::size_t i = 0; i < found.size(); ++i) {
    v.feedback().undelete_total = found[i].size;
    v.feedback().undelete_done = 0;
    recover(v.session(), found[i], target.string());
    check_output_size(target, found[i].size);
    std::error_code ec;
    std::filesystem::remove(target, ec);
  }
}

}  // namespace norvex::fuzz
