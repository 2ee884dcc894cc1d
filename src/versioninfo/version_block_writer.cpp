/*
 * Builds a version block in two stages: first a tree of VersionNode values in memory, then its
 * bytes. standard_version_root makes the tree from the caller's fields, turning UTF-8 text into
 * UTF-16 on the way, and encode_version_node walks it depth first into one growing buffer. Each
 * node's length is known only after its children are written, so it goes in as zero and is patched
 * afterwards. Alignment is measured from the start of that buffer, so a block has to begin at
 * offset 0.
 */
#include "versioninfo/version_block_writer.h"

#include <stdexcept>

#include "versioninfo/version_layout.h"

namespace norvex {
namespace {

// Low byte first whatever the host's byte order: 0x04B0 is stored as B0 04.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
  put16(out, static_cast<uint16_t>(v >> 16));
}

void pad4(std::vector<uint8_t>& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

// The terminating zero is part of the bytes and so of the value length: "1.2" gives 8 bytes,
// counted as 4 units.
std::vector<uint8_t> text_bytes(const std::u16string& text) {
  std::vector<uint8_t> out;
  for (char16_t c : text) put16(out, static_cast<uint16_t>(c));
  put16(out, 0);
  return out;
}

// Appends the node at out.size(), which must be 4-aligned relative to the block start.
void encode_into(std::vector<uint8_t>& out, const VersionNode& node) {
  // Kept as an index, not a pointer, because the recursion below grows the vector and may move its
  // storage. For the key "Translation" with a 4-byte value, header, key and terminator take 30
  // bytes, padding makes 32, and the length patched in is 36.
  const std::size_t start = out.size();
  put16(out, 0);  // total length, patched below
  const uint16_t value_length =
      static_cast<uint16_t>(node.type == version_layout::kTypeText ? node.value.size() / 2 : node.value.size());
  // Tests the full count, not the 16-bit copy: 65536 units would have become 0 there.
  if ((node.type == version_layout::kTypeText ? node.value.size() / 2 : node.value.size()) > 0xFFFF) {
    throw std::length_error("version node value too long");
  }
  put16(out, value_length);
  put16(out, node.type);
  for (char16_t c : node.key) put16(out, static_cast<uint16_t>(c));
  put16(out, 0);
  pad4(out);
  out.insert(out.end(), node.value.begin(), node.value.end());
  std::size_t end = out.size();
  for (const VersionNode& child : node.children) {
    // Padding before a child counts in this node's length but not in the length of the sibling
    // before it, so a reader must round up to find the next child.
    pad4(out);
    encode_into(out, child);
    end = out.size();
  }
  // The total length covers everything up to the end of the last part, without the padding
  // that may follow it.
  const std::size_t length = end - start;
  if (length > 0xFFFF) throw std::length_error("version node too long");
  out[start] = static_cast<uint8_t>(length & 0xFF);
  out[start + 1] = static_cast<uint8_t>(length >> 8);
}

}  // namespace

std::vector<uint8_t> encode_version_node(const VersionNode& node) {
  std::vector<uint8_t> out;
  encode_into(out, node);
  // This last padding rounds up the buffer only; the root's length field does not include it.
  pad4(out);
  return out;
}

VersionNode version_string(std::u16string key, std::u16string value) {
  VersionNode node;
  node.key = std::move(key);
  node.type = version_layout::kTypeText;
  node.value = text_bytes(value);
  return node;
}

VersionNode standard_version_root(const VersionFields& f) {
  VersionNode root;
  root.key = version_layout::kRootKey;
  root.type = version_layout::kTypeBinary;
  std::vector<uint8_t>& fixed = root.value;
  const uint32_t version_ms = (uint32_t{f.major} << 16) | f.minor;
  const uint32_t version_ls = (uint32_t{f.patch} << 16) | f.build;
  put32(fixed, version_layout::kFixedSignature);
  put32(fixed, version_layout::kFixedStructVersion);
  put32(fixed, version_ms);  // file version
  put32(fixed, version_ls);
  put32(fixed, version_ms);  // product version
  put32(fixed, version_ls);
  put32(fixed, version_layout::kFixedFlagsMask);
  put32(fixed, 0);  // flags
  put32(fixed, version_layout::kFixedOsNtWindows32);
  put32(fixed, version_layout::kFixedTypeApplication);
  put32(fixed, 0);  // subtype
  put32(fixed, 0);  // date
  // Low half of the date. This is the thirteenth word, which makes the fixed value 52 bytes.
  put32(fixed, 0);

  VersionNode table;
  // Language 0x0409 and code page 0x04B0 (1200) in hexadecimal; it has to agree with the
  // translation entry below.
  table.key = u"040904B0";
  table.type = version_layout::kTypeText;
  auto add = [&table](const char16_t* key, const std::string& value) {
    // An empty field leaves its key out altogether, so a lookup finds no entry rather than an
    // empty string.
    if (!value.empty()) table.children.push_back(version_string(key, utf8_to_utf16(value)));
  };
  add(u"CompanyName", f.company_name);
  add(u"FileDescription", f.file_description);
  add(u"FileVersion", f.version_text);
  add(u"InternalName", f.internal_name);
  add(u"LegalCopyright", f.copyright);
  add(u"ProductName", f.product_name);
  add(u"ProductVersion", f.version_text);

  VersionNode strings;
  strings.key = version_layout::kStringFileInfoKey;
  strings.type = version_layout::kTypeText;
  strings.children.push_back(std::move(table));

  VersionNode translation;
  translation.key = version_layout::kTranslationKey;
  translation.type = version_layout::kTypeBinary;
  // Language first, then code page; read back as one little-endian 32-bit word this is 0x04B00409.
  put16(translation.value, 0x0409);  // US English
  put16(translation.value, 1200);    // UTF-16
  VersionNode vars;
  vars.key = version_layout::kVarFileInfoKey;
  vars.type = version_layout::kTypeText;
  vars.children.push_back(std::move(translation));

  root.children.push_back(std::move(strings));
  root.children.push_back(std::move(vars));
  return root;
}

std::u16string utf8_to_utf16(const std::string& text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // Stays U+FFFD when no branch below matches. A stray or cut-off byte then uses up one byte, so
    // E2 82 at the end of the text yields two replacements.
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    auto cont = [&](std::size_t k) {
      // The range test comes first, so a sequence cut off by the end of the text is never read
      // past it.
      return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    };
    if (b0 < 0x80) {
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0 && cont(1)) {
      cp = ((b0 & 0x1Fu) << 6) | (text[i + 1] & 0x3F);
      len = 2;
      // Rejects overlong forms: C0 80 would decode to 0 and becomes one U+FFFD for both bytes.
      if (cp < 0x80) cp = 0xFFFD;
    } else if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
      cp = ((b0 & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3F);
      len = 3;
      // Surrogate code points are refused too, since they would put unpaired halves into the
      // UTF-16 output.
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
      cp = ((b0 & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) |
           (text[i + 3] & 0x3F);
      len = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    if (cp >= 0x10000) {
      // Splits the 20 bits left after the subtraction into two surrogates: U+1F600 leaves 0xF600,
      // giving D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

}  // namespace norvex
