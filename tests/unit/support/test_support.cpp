/*
 * Gives tests a private folder and files to work on. The folder's name comes from mkdtemp, and its
 * destructor removes the whole tree. Unpacking resolves a fixture's path, then either copies the
 * file or inflates it into such a folder, so the fixture itself is only read. Failures to create,
 * read or unpack are thrown as exceptions.
 */
#include "support/test_support.h"

#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace norvex::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "norvex-test-XXXXXX").string();
  // mkdtemp overwrites the six X characters in the string's own buffer, so pattern holds the real
  // folder name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw a filesystem error out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path fixture_path(const std::string& name) {
  return std::filesystem::path(NORVEX_FIXTURE_DIR) / name;
}

bool have_fixture(const std::string& name) { return std::filesystem::exists(fixture_path(name)); }

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path unpack_fixture(const std::string& name, const TempDir& dir) {
  const std::filesystem::path src = fixture_path(name);
  std::string out_name = name;
  const bool gz = out_name.size() > 3 && out_name.ends_with(".gz");
  if (gz) out_name.resize(out_name.size() - 3);
  const std::filesystem::path dst = dir / std::filesystem::path(out_name).filename().string();
  if (!gz) {
    std::filesystem::copy_file(src, dst, std::filesystem::copy_options::overwrite_existing);
    return dst;
  }
  gzFile in = gzopen(src.c_str(), "rb");
  if (!in) throw std::runtime_error("cannot open " + src.string());
  std::ofstream out(dst, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(1 << 20);
  int got = 0;
  while ((got = gzread(in, buf.data(), static_cast<unsigned>(buf.size()))) > 0) out.write(buf.data(), got);
  // Closed before the check, so the throw below does not leak the handle; a negative got means
  // gzread failed.
  gzclose(in);
  if (got < 0 || !out) throw std::runtime_error("cannot unpack " + src.string());
  return dst;
}

}  // namespace norvex::test
