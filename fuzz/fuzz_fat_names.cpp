// FAT directory-entry text over arbitrary bytes: the long-name assembly of a run of entries,
// the short name, the trims and the name tests. The text must be well-formed UTF-8 without NUL
// characters and no longer than the entries can spell.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fat/fat_names.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// True when s is well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void check_text(std::string_view what, std::string_view text) {
  if (!valid_utf8(text)) fail("not UTF-8", text);
  if (text.find('\0') != std::string_view::npos) fail("NUL inside a name", text);
  (void)what;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace norvex::fat;
  const std::size_t entries = size / 32;
  const norvex::ByteView run(data, entries * 32);

  std::string long_name = assemble_long_name(run);
  check_text("long name", long_name);
  // 13 UTF-16 units per entry; a unit takes at most 3 UTF-8 bytes (a pair of them, 4).
  if (long_name.size() > entries * 13 * 3) fail("long name longer than its entries", long_name);

  strip_trailing_question_marks(long_name);
  if (!long_name.empty() && long_name.back() == '?') fail("trailing ? left", long_name);
  const std::string_view trimmed = trim_blanks(long_name);
  if (!trimmed.empty() && (static_cast<unsigned char>(trimmed.front()) <= 32 ||
                           static_cast<unsigned char>(trimmed.back()) <= 32))
    fail("blank left by the trim", trimmed);
  const bool valid = valid_entry_name(long_name);
  if (valid && long_name.empty()) fail("empty name accepted", long_name);

  if (entries > 0) {
    const norvex::ByteView first = run.sub(0, 32);
    const ShortName sn = short_entry_name(first);
    check_text("short name", sn.text(true));
    check_text("short name", sn.text(false));
    if (sn.raw.size() > 12) fail("short name longer than 8.3", sn.raw);
    valid_entry_attributes(first.u8(entry::kAttributes));
  }
  return 0;
}
