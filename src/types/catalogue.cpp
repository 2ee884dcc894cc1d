#include "types/catalogue.h"

#include <algorithm>

namespace norvex {

std::string_view file_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot);
}

void TypeCatalogue::load_catalogue() {
  const auto types = catalogue_types();
  types_.assign(types.begin(), types.end());
  for (TypeEntry& t : types_) t.file_count = 0;
  first_row_type_.clear();
  // emplace keeps the first row of an extension that stands in several rows.
  for (const ExtensionRow& row : catalogue_rows()) first_row_type_.emplace(row.extension, row.type_id);
}

uint16_t TypeCatalogue::find_type(std::string_view ext) const {
  // Only the letters a to z change case: every row is plain ASCII, and no other character can
  // become one of its letters. The cut counts bytes; a multi-byte character inside the first
  // five bytes matches no row either way.
  char key[kExtensionCompareLength];
  const std::size_t n = std::min(ext.size(), kExtensionCompareLength);
  for (std::size_t i = 0; i < n; ++i) {
    const char c = ext[i];
    key[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const auto it = first_row_type_.find(std::string_view(key, n));
  return it == first_row_type_.end() ? kOtherFilesType : it->second;
}

void TypeCatalogue::add_file(uint16_t type_id) {
  if (type_id < types_.size()) ++types_[type_id].file_count;
}

void TypeCatalogue::remove_file(uint16_t type_id) {
  if (type_id < types_.size() && types_[type_id].file_count > 0) --types_[type_id].file_count;
}

int32_t TypeCatalogue::file_count(uint16_t type_id) const {
  return type_id < types_.size() ? types_[type_id].file_count : 0;
}

std::vector<TypeEntry> TypeCatalogue::types_with_files() const {
  std::vector<TypeEntry> out;
  for (const TypeEntry& t : types_)
    if (t.file_count > 0) out.push_back(t);
  return out;
}

std::string type_caption(const TypeEntry& type) {
  return std::string(type.type_name) + " (" + std::to_string(type.file_count) + ")";
}

}  // namespace norvex
