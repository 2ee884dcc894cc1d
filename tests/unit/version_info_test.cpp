/*
 * Checks how TVersionInfo parses a version block and answers lookups by key. Most tests build a
 * VersionNode tree, encode it to bytes and parse those, so a test can alter the tree before
 * encoding or patch the bytes after it. Three outcomes are kept apart: an empty block makes the
 * constructor throw, a malformed one constructs but leaves parsed_ok() false, and a good one
 * answers value() with text or throws for a missing key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "versioninfo/version_block_writer.h"
#include "versioninfo/version_info.h"

namespace norvex {
namespace {

VersionFields sample_fields() {
  VersionFields f;
  f.major = 2;
  f.minor = 7;
  f.patch = 1;
  f.product_name = "Norvex";
  f.company_name = "Talmora";
  f.file_description = "Recovery — tool";  // one character outside ASCII
  f.version_text = "2.7.1";
  return f;
}

// Gives the exception's text, or an empty string when the lookup succeeds, so comparing with "Key
// not found" also fails if a value was found. Other exception types pass through and fail the
// test.
std::string error_of(const TVersionInfo& info, const std::string& key) {
  try {
    (void)info.value(key);
  } catch (const TVersionInfoError& e) {
    return e.what();
  }
  return "";
}

TEST(VersionInfo, ProgramBlockCarriesProductNameAndProjectVersion) {
  const TVersionInfo info = TVersionInfo::of_program();
  ASSERT_TRUE(info.parsed_ok()) << info.parse_error();
  EXPECT_EQ(info.value("ProductName"), "Norvex");
  EXPECT_EQ(info.value("FileVersion"), NORVEX_PROJECT_VERSION);
  EXPECT_EQ(info.value("CompanyName"), "Talmora");
  ASSERT_EQ(info.translations().size(), 1u);
  // The language is in the low half and the code page in the high half, the reverse of the order
  // in a table key such as 040904B0.
  EXPECT_EQ(info.translations()[0], 0x04B00409u);  // US English, UTF-16
}

TEST(VersionInfo, LookupIgnoresCaseAndReportsMissingKeys) {
  const std::vector<uint8_t> block = encode_version_node(standard_version_root(sample_fields()));
  const TVersionInfo info(block);
  EXPECT_EQ(info.value("productname"), "Norvex");
  EXPECT_EQ(info.value("FILEVERSION"), "2.7.1");
  EXPECT_EQ(info.value("FileDescription"), "Recovery — tool");
  EXPECT_EQ(error_of(info, "Comments"), "Key not found");
  EXPECT_FALSE(info.find("Comments").has_value());
  for (const TVersionStringValue& v : info.strings()) {
    EXPECT_EQ(v.language, 0x0409);
    EXPECT_EQ(v.code_page, 1200);
  }
}

TEST(VersionInfo, EmptyBlockCannotBeLoaded) {
  try {
    // Braces are needed: with parentheses this line would declare a function instead of an object.
    TVersionInfo info{std::span<const uint8_t>()};
    FAIL() << "created over an empty block";
  } catch (const TVersionInfoError& e) {
    EXPECT_STREQ(e.what(), "Unable to load version info resource");
  }
}

// The last string table of the block is the one that counts; an empty value stays empty; a
// child with an unknown key ends the parse without failing it.
TEST(VersionInfo, LastStringTableWinsAndUnknownChildEndsParse) {
  VersionNode root = standard_version_root(sample_fields());
  VersionNode second;
  second.key = u"040704B0";
  second.type = 1;
  second.children.push_back(version_string(u"ProductName", u"Norvex DE"));
  VersionNode empty_value;
  empty_value.key = u"Comments";
  empty_value.type = 1;
  second.children.push_back(empty_value);
  root.children[0].children.push_back(second);
  VersionNode unknown;
  unknown.key = u"Something";
  // The position matters: index 0 holds the string tables and must stay first, since the parse
  // stops at the unknown node and would otherwise reach no strings.
  root.children.insert(root.children.begin() + 1, unknown);  // before VarFileInfo
  const std::vector<uint8_t> block = encode_version_node(root);
  const TVersionInfo info(block);
  ASSERT_TRUE(info.parsed_ok()) << info.parse_error();
  EXPECT_EQ(info.value("ProductName"), "Norvex DE");
  EXPECT_EQ(info.value("Comments"), "");
  EXPECT_EQ(error_of(info, "FileVersion"), "Key not found");  // dropped with the first table
  EXPECT_EQ(info.strings()[0].language, 0x0407);
  EXPECT_TRUE(info.translations().empty());  // VarFileInfo came after the unknown child
}

// Stores the low byte first, so 0x7FFF becomes FF 7F; at() throws if the offset lies outside the
// block.
void patch16(std::vector<uint8_t>& b, std::size_t at, uint16_t v) {
  b.at(at) = static_cast<uint8_t>(v & 0xFF);
  b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

// Returns the offset of the node's length field: the value length is at +2 and the key's first
// character at +6. The key must occur in the block, because a miss yields b.size() - 6 rather than
// an error.
std::size_t find_key(const std::vector<uint8_t>& b, const std::u16string& key) {
  std::vector<uint8_t> needle;
  for (char16_t c : key) {
    needle.push_back(static_cast<uint8_t>(c & 0xFF));
    needle.push_back(static_cast<uint8_t>(c >> 8));
  }
  auto it = std::search(b.begin(), b.end(), needle.begin(), needle.end());
  return static_cast<std::size_t>(it - b.begin()) - 6;  // the node header precedes the key
}

// Each malformed block fails the parse: every lookup reports "Key not found" and nothing is
// read out of bounds (the sanitizer pass would see it).
TEST(VersionInfo, MalformedBlocksFailTheParse) {
  const std::vector<uint8_t> good = encode_version_node(standard_version_root(sample_fields()));
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string error;
  };
  // Offset 40 is the fixed information's signature: 6 header bytes and 32 for the terminated root
  // key make 38, padded to 40. In the 20-byte case only 14 bytes follow the header, seven
  // characters with no terminator. An empty error text means that only the failure is checked, not
  // its message.
  const std::vector<Case> cases = {
      {"wrong signature", [](auto& b) { b.at(40) ^= 0xFF; }, "Invalid version resource"},
      {"root longer than the block", [&](auto& b) { patch16(b, 0, static_cast<uint16_t>(b.size() + 4)); }, ""},
      {"root shorter than its header", [](auto& b) { patch16(b, 0, 4); }, ""},
      {"key runs off the end", [](auto& b) { b.resize(20); patch16(b, 0, 20); }, ""},
      {"string value past its node",
       [](auto& b) { patch16(b, find_key(b, u"ProductName") + 2, 0x7FFF); }, ""},
      {"string node longer than its table",
       [](auto& b) { patch16(b, find_key(b, u"ProductName"), 0xFFF0); }, ""},
      {"table key not hexadecimal", [](auto& b) { b.at(find_key(b, u"040904B0") + 6) = 'x'; }, ""},
      {"truncated block", [](auto& b) { b.resize(b.size() / 2); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    c.damage(bad);
    const TVersionInfo info(bad);
    EXPECT_FALSE(info.parsed_ok());
    if (!c.error.empty()) {
      EXPECT_EQ(info.parse_error(), c.error);
    }
    EXPECT_EQ(error_of(info, "ProductName"), "Key not found");
  }
}

TEST(VersionInfo, RootWithoutFixedInformationIsAccepted) {
  VersionNode root = standard_version_root(sample_fields());
  // An absent value is accepted, whereas a value with a wrong signature fails the parse.
  root.value.clear();
  const std::vector<uint8_t> block = encode_version_node(root);
  const TVersionInfo info(block);
  EXPECT_EQ(info.value("ProductName"), "Norvex");
}

}  // namespace
}  // namespace norvex
