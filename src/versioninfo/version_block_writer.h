// Builds version blocks in the standard version-resource layout: nodes of a 16-bit total
// length, a 16-bit value length, a 16-bit type (0 binary, 1 text), a zero-terminated UTF-16LE
// key and a value, each part padded to a 4-byte boundary, followed by the node's children.
// The build uses it to generate the program's own block; tests use it to make variants.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norvex {

struct VersionNode {
  std::u16string key;
  uint16_t type = 0;             // 1: the value is text, its length counted in 16-bit units
  std::vector<uint8_t> value;    // raw value bytes (text: UTF-16LE with its terminator)
  std::vector<VersionNode> children;
};

// Encodes a node with its children. Throws std::length_error when a node outgrows the 16-bit
// length field.
std::vector<uint8_t> encode_version_node(const VersionNode& node);

// A text value node: key and value, the value stored with its terminating zero.
VersionNode version_string(std::u16string key, std::u16string value);

struct VersionFields {
  uint16_t major = 0, minor = 0, patch = 0, build = 0;
  std::string product_name;
  std::string company_name;
  std::string file_description;
  std::string version_text;    // FileVersion and ProductVersion
  std::string internal_name;
  std::string copyright;
};

// The root node of a program's block: the fixed file information, one string table
// "040904B0" (US English, UTF-16) and the matching translation entry.
VersionNode standard_version_root(const VersionFields& fields);

// UTF-8 to UTF-16 for building keys and values (bytes that are not UTF-8 become U+FFFD).
std::u16string utf8_to_utf16(const std::string& text);

}  // namespace norvex
