// TVersionInfo: the program's version information, read from a version block in the standard
// version-resource layout. The program's own block is generated from the project version at
// build time and compiled in (program_version_block); the keys read are ProductName (window
// titles) and FileVersion (the status bar).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace norvex {

// The errors TVersionInfo reports, with their fixed texts:
// "Unable to load version info resource", "Invalid version resource", "Key not found".
class TVersionInfoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One string value, with the language and code page of the string table it came from.
struct TVersionStringValue {
  std::string key;    // UTF-8
  std::string value;  // UTF-8
  uint16_t language = 0;
  uint16_t code_page = 0;
};

class TVersionInfo {
 public:
  // Over the given block, which must outlive the object. An empty block throws
  // TVersionInfoError("Unable to load version info resource").
  explicit TVersionInfo(std::span<const uint8_t> block);
  // Over the block compiled into this program.
  static TVersionInfo of_program();

  // The value of `key` (compared without regard to ASCII case). Throws
  // TVersionInfoError("Key not found") when the key is absent or the block could not be parsed.
  std::string value(std::string_view key) const;
  // The same without throwing: nullopt instead of the error.
  std::optional<std::string> find(std::string_view key) const;

  // Whether the block parsed; the parse runs once, at the first lookup or here.
  bool parsed_ok() const;
  // Why the parse failed ("Invalid version resource" or the first fault met), empty when it
  // did not.
  const std::string& parse_error() const;

  const std::vector<TVersionStringValue>& strings() const;
  // Translation entries as stored: language in the low 16 bits, code page in the high.
  const std::vector<uint32_t>& translations() const;

 private:
  void parse() const;

  std::span<const uint8_t> block_;
  mutable bool parsed_ = false;
  mutable bool ok_ = false;
  mutable std::string error_;
  mutable std::vector<TVersionStringValue> strings_;
  mutable std::vector<uint32_t> translations_;
};

// The version block generated at build time from the project's version.
std::span<const uint8_t> program_version_block();

}  // namespace norvex
