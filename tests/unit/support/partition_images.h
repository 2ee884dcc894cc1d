// Helpers for the partitioned fixture images and their ".expect" files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace norvex::test {

// One line of an image's ".expect" file, written by the fixture builder from what sfdisk,
// fsck.fat and an ntfs-3g mount said.
struct Expected {
  uint32_t number;
  uint64_t offset, length;
  std::string fs_name;
  int64_t cluster, total, free;
};

inline std::vector<Expected> expectations(const std::string& image) {
  std::ifstream in(fixture_path(image + ".expect"));
  std::vector<Expected> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream s(line);
    Expected e;
    if (s >> e.number >> e.offset >> e.length >> e.fs_name >> e.cluster >> e.total >> e.free) out.push_back(e);
  }
  return out;
}

// n bytes of a file at offset (whole images are too large to read byte by byte).
inline std::vector<uint8_t> read_range(const std::filesystem::path& p, uint64_t offset, std::size_t n) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> out(n);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

}  // namespace norvex::test
