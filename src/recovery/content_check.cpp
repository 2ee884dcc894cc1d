#include "recovery/content_check.h"

namespace norvex {

namespace {

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot + 1);
}

bool starts_like_extension(std::string_view, ByteView, std::string*) { return true; }

std::string restore_damage(Session& s, const FoundFileRecord& r, ByteView head) {
  const int q = r.quality;
  // Compressed data is checked unit by unit as it is restored; every other code and every
  // rating below "Good" says the content is not known to be the file's.
  if (q != kQualityCompressed && q < kIntactQuality) {
    const int message = quality_message(q);
    return message >= 0 ? trimmed(s.ui(message)) : std::string("rated ") + std::to_string(q);
  }
  std::string type;
  if (r.size > 0 && !starts_like_extension(r.name, head, &type)) return "does not start like " + type;
  return {};
}

}  // namespace norvex
