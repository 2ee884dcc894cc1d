// Shared helpers of the test suite: temporary folders and fixture images.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace norvex::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Path of a committed fixture file under tests/fixtures.
std::filesystem::path fixture_path(const std::string& name);
// True when the fixture exists (tests skip with a message otherwise).
bool have_fixture(const std::string& name);
// Copies a fixture into dir, unpacking it when its name ends in ".gz"; returns the copy's
// path (".gz" dropped). Tests that write work on the copy only.
std::filesystem::path unpack_fixture(const std::string& name, const TempDir& dir);

std::vector<uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

}  // namespace norvex::test
