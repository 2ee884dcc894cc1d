// Reads of a drive in whole windows, for many small reads that go forward over it: the
// content checks after a scan read the first bytes of thousands of files in the order they
// lie on the disk, and one large read then serves the files of a stretch instead of one small
// read each.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "volume/source.h"

namespace norvex {

class WindowedSourceProvider : public SourceProvider {
 public:
  // The sources of `inner`; those of the drives in `letters` are read in windows of `window`
  // bytes (a power of two) for reads of up to a quarter of it; larger reads, failing windows
  // and writes go straight through. A drive's windows are shared by every source opened on it.
  WindowedSourceProvider(SourceProvider& inner, uint64_t window, std::set<char> letters)
      : inner_(inner), window_(window), letters_(std::move(letters)) {}

  OpenResult open(char letter, bool write) override;
  std::string mount_point_of(char letter) override { return inner_.mount_point_of(letter); }
  std::string folder_on_drive(char letter, const std::string& folder) override {
    return inner_.folder_on_drive(letter, folder);
  }

  struct Window {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;  // what the read of the window gave (short at the end)
    bool valid = false;
    uint64_t used = 0;  // when it last served a read
  };
  // A drive's windows: a few, so that reads of the file system's tables between the files'
  // bytes do not push the files' window out.
  struct Windows {
    std::vector<Window> held = std::vector<Window>(kWindowsPerDrive);
    uint64_t clock = 0;
  };
  static constexpr std::size_t kWindowsPerDrive = 4;

 private:
  SourceProvider& inner_;
  uint64_t window_;
  std::set<char> letters_;
  std::map<char, std::shared_ptr<Windows>> windows_;
};

}  // namespace norvex
