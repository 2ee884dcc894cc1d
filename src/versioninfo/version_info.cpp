/*
 * Decodes a version block into a list of strings and a list of translation words, on first use.
 * The constructor only refuses an empty block; the accessors call parse(), which does its work
 * once and keeps the outcome in the mutable members. Reader turns offsets into Node records and
 * holds each child within its parent's end, so a bad length raises a ParseFault instead of a stray
 * read. A fault never leaves parse(): it becomes ok_ = false with a text in error_, and value()
 * reports it as a missing key.
 */
#include "versioninfo/version_info.h"

#include <cstddef>

#include "base/scan_results.h"
#include "versioninfo/version_layout.h"

namespace norvex {
namespace {

namespace vl = version_layout;

// A parse fault; caught in TVersionInfo::parse, which marks the parse failed.
struct ParseFault {
  std::string what;
};

// Rounds up to a multiple of 4: 30 becomes 32, 36 stays 36.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z only, independent of the locale; bytes of non-ASCII UTF-8 characters must match
    // exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One node's header, key and the places of its value and children, all checked against the
// end of the enclosing node.
struct Node {
  std::size_t start = 0;
  std::size_t end = 0;            // start + total length
  uint16_t type = 0;
  std::u16string key;
  std::size_t value_start = 0;
  std::size_t value_size = 0;     // in bytes
  std::size_t children_start = 0;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> block) : block_(block) {}

  uint16_t u16(std::size_t at, std::size_t limit) const {
    // The order matters: limit - at is unsigned and would wrap if at were past limit.
    if (at > limit || limit - at < 2 || limit > block_.size()) throw ParseFault{"read past the end of a node"};
    return static_cast<uint16_t>(block_[at] | (block_[at + 1] << 8));
  }

  // Checks the header, then the length against the enclosing limit, and from there on uses the
  // node's own end as the limit. A node at 0 with length 36, key "Translation" and value length 4
  // has its key end at 30, its value at 32 and children_start at 36, which equals end, so it has
  // no children.
  Node node(std::size_t start, std::size_t limit) const {
    Node n;
    n.start = start;
    if (start > limit || limit - start < vl::kHeaderSize) throw ParseFault{"node header past the end"};
    const uint16_t length = u16(start, limit);
    const uint16_t value_length = u16(start + 2, limit);
    n.type = u16(start + 4, limit);
    // The lower bound also guarantees that children() moves forward with each node, so its loop
    // ends.
    if (length < vl::kHeaderSize || length > limit - start) throw ParseFault{"node length out of range"};
    n.end = start + length;
    std::size_t at = start + vl::kHeaderSize;
    for (;;) {
      // Bounded by the node's end, so a key without its zero is a fault and does not run on into
      // the next node.
      const uint16_t unit = u16(at, n.end);
      at += 2;
      if (unit == 0) break;
      n.key.push_back(static_cast<char16_t>(unit));
    }
    n.value_start = align4(at);
    // Text lengths count 16-bit units: 4 units are 8 bytes.
    n.value_size = n.type == vl::kTypeText ? std::size_t{value_length} * 2 : value_length;
    if (n.value_start > n.end) {
      // A node may end right after its key (no value, no padding); nothing may follow then.
      if (n.value_size != 0) throw ParseFault{"value past the end of its node"};
      // Pulled back to the end so that the subtraction below cannot wrap. A one-letter key ends at
      // 10 and aligns to 12; with a node length of 10 the value start becomes 10.
      n.value_start = n.end;
    }
    if (n.value_size > n.end - n.value_start) throw ParseFault{"value past the end of its node"};
    n.children_start = align4(n.value_start + n.value_size);
    return n;
  }

  // Calls visit(child) for each child of `parent`, in order.
  template <class Visit>
  void children(const Node& parent, Visit&& visit) const {
    std::size_t at = parent.children_start;
    while (at < parent.end) {
      const Node child = node(at, parent.end);
      // A false from visit stops the walk over the remaining siblings without raising a fault.
      if (!visit(child)) return;
      // May land past the parent's end when the last child is unpadded; the loop then simply
      // stops.
      at = align4(child.end);
    }
  }

  // Stops at the first zero unit or at the end of the value, so a value stored without a
  // terminator is read whole.
  std::u16string text(const Node& n) const {
    std::u16string out;
    for (std::size_t at = n.value_start; at + 1 < n.value_start + n.value_size; at += 2) {
      const uint16_t unit = u16(at, n.end);
      if (unit == 0) break;
      out.push_back(static_cast<char16_t>(unit));
    }
    return out;
  }

  uint32_t u32(std::size_t at, std::size_t limit) const {
    return u16(at, limit) | (uint32_t{u16(at + 2, limit)} << 16);
  }

 private:
  std::span<const uint8_t> block_;
};

// Both callers pass four digits, so the result fits in 16 bits: "04B0" gives 0x04B0. On a bad
// digit, out is left untouched.
bool parse_hex16(std::u16string_view digits, uint16_t& out) {
  uint32_t v = 0;
  for (char16_t c : digits) {
    v <<= 4;
    if (c >= u'0' && c <= u'9') v |= c - u'0';
    else if (c >= u'a' && c <= u'f') v |= c - u'a' + 10;
    else if (c >= u'A' && c <= u'F') v |= c - u'A' + 10;
    else return false;
  }
  out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

TVersionInfo::TVersionInfo(std::span<const uint8_t> block) : block_(block) {
  if (block_.empty()) throw TVersionInfoError("Unable to load version info resource");
}

TVersionInfo TVersionInfo::of_program() { return TVersionInfo(program_version_block()); }

void TVersionInfo::parse() const {
  if (parsed_) return;
  // Set before the work, so a block that failed is not parsed again and its error stays.
  parsed_ = true;
  strings_.clear();
  translations_.clear();
  const Reader r(block_);
  try {
    const Node root = r.node(0, block_.size());
    // A root without a value is accepted; one with a value must open with the signature.
    if (root.value_size != 0) {
      if (root.value_size < 4 || r.u32(root.value_start, root.end) != vl::kFixedSignature) {
        throw ParseFault{"Invalid version resource"};
      }
    }
    r.children(root, [&](const Node& child) {
      if (child.key == vl::kStringFileInfoKey) {
        r.children(child, [&](const Node& table) {
          uint16_t language = 0;
          uint16_t code_page = 0;
          const std::u16string_view key(table.key);
          // The size test has to come first: substr(4, 4) on a key shorter than four units throws
          // std::out_of_range, which the catch below does not take.
          if (key.size() != vl::kStringTableKeyLength || !parse_hex16(key.substr(0, 4), language) ||
              !parse_hex16(key.substr(4, 4), code_page)) {
            throw ParseFault{"string table key is not eight hexadecimal digits"};
          }
          // Only the last string table of the block counts.
          strings_.clear();
          r.children(table, [&](const Node& s) {
            TVersionStringValue v;
            v.key = wide_to_ansi(s.key);
            // A key with no value is still listed, with an empty string, so find() returns "" for
            // it and not nullopt.
            if (s.value_size != 0) v.value = wide_to_ansi(r.text(s));
            v.language = language;
            v.code_page = code_page;
            strings_.push_back(std::move(v));
            return true;
          });
          return true;
        });
        return true;
      }
      if (child.key == vl::kVarFileInfoKey) {
        r.children(child, [&](const Node& var) {
          if (var.key == vl::kTranslationKey) {
            // Whole 4-byte entries only: a 6-byte value yields one entry and its last two bytes
            // are ignored.
            for (std::size_t at = var.value_start; at + 4 <= var.value_start + var.value_size; at += 4) {
              translations_.push_back(r.u32(at, var.end));
            }
          }
          return true;
        });
        return true;
      }
      // This is not a fault: what was gathered so far is kept and ok_ becomes true.
      return false;  // any other key ends the parse
    });
    ok_ = true;
  } catch (const ParseFault& fault) {
    ok_ = false;
    error_ = fault.what;
    // Drops entries gathered before the fault, so a failed parse never shows a partial list.
    strings_.clear();
    translations_.clear();
  }
}

bool TVersionInfo::parsed_ok() const {
  parse();
  return ok_;
}

const std::string& TVersionInfo::parse_error() const {
  parse();
  return error_;
}

// The reference stays good for the object's life as long as it is not assigned to or moved from,
// since parse() fills the list only once.
const std::vector<TVersionStringValue>& TVersionInfo::strings() const {
  parse();
  return strings_;
}

const std::vector<uint32_t>& TVersionInfo::translations() const {
  parse();
  return translations_;
}

std::optional<std::string> TVersionInfo::find(std::string_view key) const {
  parse();
  if (!ok_) return std::nullopt;
  // With duplicate keys the first in block order wins.
  for (const TVersionStringValue& v : strings_) {
    if (equal_ascii_nocase(v.key, key)) return v.value;
  }
  return std::nullopt;
}

std::string TVersionInfo::value(std::string_view key) const {
  std::optional<std::string> found = find(key);
  // An absent key and a failed parse give the same error here; parsed_ok() tells them apart.
  if (!found) throw TVersionInfoError("Key not found");
  return *found;
}

}  // namespace norvex
